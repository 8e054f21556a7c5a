#pragma once
// Byte batch streams: a byte source read in batches of a fixed size. Each
// batch is full except the last; bytes read before a failure are delivered
// first, the failure once after them, and then the stream ends.
#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/iobase/filesystem.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iobase/types.h"

namespace kestrum::iobase {

// Anything read into a buffer: answers the bytes placed, 0 at the end.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Result<uint64_t> read(std::span<char> destination) = 0;
};

// A stream of batches of at most `batch_size` bytes over `source`; a batch
// size of 0 is refused.
Result<ByteStreamPtr> open_byte_stream(std::unique_ptr<ByteSource> source, uint64_t batch_size);

// The handle's pread at a running position from `position`. The source
// refers to the handle, which must outlive it.
std::unique_ptr<ByteSource> handle_byte_source(const IOBase& handle, uint64_t position);
// A filesystem input stream, closed when the source is dropped.
std::unique_ptr<ByteSource> input_stream_source(std::unique_ptr<InputStream> stream);

}  // namespace kestrum::iobase
