#pragma once
// The framing of Arrow IPC messages, shared by the stream scanner and the
// decoding reader so that both read a stream alike: the file magic passed
// over at the start, each message's metadata length (continuation marker or
// legacy framing, message by message), its metadata verified before use,
// its body read or passed over.
#include <arrow/type_fwd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/error/record_error.h"
#include "kestrum/ipc/flatbuf.h"
#include "kestrum/ipc/frame.h"

namespace kestrum::ipc {

// A message's verified metadata block and what it declares.
struct FramedMetadata {
  std::shared_ptr<arrow::Buffer> bytes;
  MessageHead head;  // body_length is never negative
};

// Reads messages from a source it does not own, one after the other.
// Lengths are checked before anything is reserved: metadata of more than
// 2^31 bytes is refused at once, and a buffer is reserved up to 64 MiB and
// grown only as the bytes arrive, so a lying length costs no more than that.
//
// A stream that ends inside a message is the Io error of kind UnexpectedEof
// that names what it cut (the prefix, the metadata or the body of a
// message), the byte at which that part starts and its length, and the
// stream's location when the framer was given one.
class MessageFramer {
 public:
  explicit MessageFramer(ByteSource& source, std::string location = {}) noexcept
      : source_(source), location_(std::move(location)) {}

  // The next message's metadata, verified as a FlatBuffers `Message`;
  // nothing at the end of the source between two messages or at the
  // end-of-stream marker (bytes after the marker are never read).
  ArrowResult<std::optional<FramedMetadata>> next_metadata();
  // The body of `length` bytes, read whole.
  ArrowResult<std::shared_ptr<arrow::Buffer>> body(uint64_t length);
  // Passes over a body of `length` bytes without keeping it.
  ArrowStatus skip(uint64_t length);
  // The stream ended at its end-of-stream marker, not at the end of the source.
  bool saw_end_marker() const noexcept { return end_marker_; }

 private:
  Result<std::optional<uint32_t>> word();
  // Fills `buffer` from the stream, or answers End before its first byte;
  // a stream that ends inside it is the truncation of `what`.
  Result<Frame> frame(std::span<uint8_t> buffer, std::string_view what);
  // Exactly `n` bytes of `what`, the buffer grown as they arrive; null when
  // the stream has no byte left at once.
  ArrowResult<std::shared_ptr<arrow::Buffer>> read_growing(uint64_t n, std::string_view what, bool metadata);
  Error truncated(std::string_view what, uint64_t length, uint64_t at) const;

  ByteSource& source_;
  std::string location_;
  // Bytes of the stream taken so far.
  uint64_t offset_ = 0;
  bool started_ = false;
  bool end_marker_ = false;
  std::array<uint8_t, 8192> scratch_{};
};

}  // namespace kestrum::ipc
