#pragma once
// Byte batch streams: a byte source read in batches of a fixed size. Each
// batch is full except the last; bytes read before a failure are delivered
// first, the failure once after them, and then the stream ends.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/error/error.h"
#include "kestrum/iobase/filesystem.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iobase/types.h"

namespace kestrum::iobase {

// Anything read into a buffer (the one byte source of the library, which
// the coding layer's decoders read and are).
using coding::ByteSource;

// A stream of batches of at most `batch_size` bytes over `source`; a batch
// size of 0 is refused.
Result<ByteStreamPtr> open_byte_stream(std::unique_ptr<ByteSource> source, uint64_t batch_size);

// The handle's pread at a running position from `position`. The source
// refers to the handle, which must outlive it.
std::unique_ptr<ByteSource> handle_byte_source(const IOBase& handle, uint64_t position);
// A filesystem input stream, closed when the source is dropped.
std::unique_ptr<ByteSource> input_stream_source(std::unique_ptr<InputStream> stream);
// Shared bytes from `position` on (nothing at or past the end).
std::unique_ptr<ByteSource> bytes_source(std::shared_ptr<const std::string> bytes, uint64_t position);
// A source always at its end.
std::unique_ptr<ByteSource> empty_byte_source();

// The start offsets of the most recent lines read through a LimitedInput,
// oldest first and at most `capacity` of them, with the count of starts
// dropped for room and the bytes read. Shared by the inputs that carry it;
// safe to use from any thread.
class LineIndex {
 public:
  explicit LineIndex(std::size_t capacity) : capacity_(capacity) {}
  std::vector<uint64_t> starts() const;
  uint64_t dropped() const;
  uint64_t total() const;

 private:
  friend class LimitedInput;
  void record(std::string_view bytes);

  mutable std::mutex mutex_;
  const std::size_t capacity_;
  std::deque<uint64_t> starts_;
  uint64_t dropped_ = 0;
  uint64_t total_ = 0;
};

// At most `allowance` bytes of `inner`: an input of exactly the allowance
// ends normally; a byte more fails with "input byte limit exceeded".
class LimitedInput final : public ByteSource {
 public:
  LimitedInput(std::unique_ptr<ByteSource> inner, uint64_t allowance, std::shared_ptr<LineIndex> index = nullptr)
      : inner_(std::move(inner)), allowance_(allowance), index_(std::move(index)) {}
  Result<uint64_t> read(std::span<char> destination) override;

 private:
  std::unique_ptr<ByteSource> inner_;
  uint64_t allowance_;
  std::shared_ptr<LineIndex> index_;
  bool finished_ = false;
};

// Writes every byte of `bytes` to `stream`, then closes it (also after a
// failure, whose error wins over the close's).
Status write_all_then_close(std::unique_ptr<OutputStream> stream, std::string_view bytes);

}  // namespace kestrum::iobase
