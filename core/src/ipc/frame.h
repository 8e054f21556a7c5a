#pragma once
// The frames of an Arrow IPC stream read from a byte source.
//
// A stream reader reads each message in frames of known length (the
// continuation marker, the metadata length, the metadata, the body). Between
// two messages the end of the source is the normal end of the stream; inside
// a message it is a truncation. `read_frame_or_end` tells the two apart.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/error/error.h"

namespace kestrum::ipc {

// A sequential source of bytes, read on one thread.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // The most bytes one read is asked for (at least 1).
  virtual uint64_t read_cap() const noexcept = 0;
  // Reads up to `into.size()` bytes into its start and answers how many;
  // 0 only at the end of the source. An interrupted read is an Io error of
  // kind Interrupted and may be asked again.
  virtual Result<uint64_t> read(std::span<uint8_t> into) = 0;
  // Passes over up to `n` bytes without handing them out, when the source
  // can do so without reading them, and answers how many; 0 when it cannot
  // or is at its end (the caller then reads).
  virtual Result<uint64_t> skip(uint64_t n) {
    (void)n;
    return uint64_t{0};
  }
  // The next `n` bytes as a buffer that shares the source's own storage
  // (kept alive by the buffer), when the source holds its bytes in place;
  // null when it does not (the caller then reads). Fewer than `n` bytes left
  // is the Io error of kind UnexpectedEof "failed to fill whole buffer".
  virtual Result<std::shared_ptr<arrow::Buffer>> view(uint64_t n) {
    (void)n;
    return std::shared_ptr<arrow::Buffer>();
  }
};

// Refuses a source that reports more bytes than it was asked for: an Io error
// "byte source reported {reported} bytes for a {asked}-byte buffer".
Status check_read_count(uint64_t reported, uint64_t asked);

enum class Frame : uint8_t { End, Filled };

// Fills the whole buffer (reads of at most the read cap, interrupted reads
// asked again), or answers End when the source had no byte left before the
// frame began. A source that ends inside the frame is the Io error of kind
// UnexpectedEof "failed to fill whole buffer"; every other failure is an Io
// error (one that is not is wrapped into one that carries its text).
Result<Frame> read_frame_or_end(ByteSource& source, std::span<uint8_t> buffer);

// A source over bytes held in memory (not owned), with its read cap.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::span<const uint8_t> bytes, uint64_t read_cap = 1 << 16) noexcept
      : bytes_(bytes), cap_(read_cap == 0 ? 1 : read_cap) {}
  uint64_t read_cap() const noexcept override { return cap_; }
  Result<uint64_t> read(std::span<uint8_t> into) override;
  Result<uint64_t> skip(uint64_t n) override;

 private:
  std::span<const uint8_t> bytes_;
  uint64_t cap_;
};

class ResidentBytes;

// A source over a buffer it shares (a mapped file, say): reads copy out of
// it, and `view` hands out slices of it without copying. Over mapped bytes
// (`ResidentBytes`) the pages it has passed are given back as it goes, so a
// streamed read keeps about one message resident.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(std::shared_ptr<arrow::Buffer> bytes, uint64_t read_cap = 1 << 16) noexcept;
  ~BufferSource() override;
  uint64_t read_cap() const noexcept override { return cap_; }
  Result<uint64_t> read(std::span<uint8_t> into) override;
  Result<uint64_t> skip(uint64_t n) override;
  Result<std::shared_ptr<arrow::Buffer>> view(uint64_t n) override;

 private:
  std::shared_ptr<arrow::Buffer> bytes_;
  ResidentBytes* resident_ = nullptr;
  uint64_t released_ = 0;
  uint64_t at_ = 0;
  uint64_t cap_;
};

}  // namespace kestrum::ipc
