#pragma once
// An output stream over a handle's staged content: what an encoder writes
// reaches the handle in pieces as it comes, and nothing is published until
// the caller flushes the handle. So a record file of any length is written
// with a bounded buffer and still replaces the stored one in one step.
//
// Thread-safety: the sink belongs to one thread, and the handle to the sink
// while it writes.
#include <arrow/io/interfaces.h>
#include <arrow/result.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/ipc/writer.h"

namespace kestrum::iobase {

// Whether a whole content written to `handle` may go in pieces through its
// staged writes: not when it carries a content coding (the content is coded
// whole) or can only replace its resource at once.
bool stages_pieces(const IOBase& handle);

class HandleSink final : public ipc::RewindableSink {
 public:
  // Bytes gathered before they are written to the handle.
  static constexpr uint64_t kPiece = uint64_t{1} << 20;
  // A write of at least this many bytes (a column's buffer) goes to the
  // handle as it is, after what is gathered, without a copy.
  static constexpr uint64_t kDirect = uint64_t{256} << 10;

  explicit HandleSink(IOBase& handle) : handle_(handle) {}

  // Starts a new content: the handle's staged content is emptied when the
  // first bytes reach it, so a write refused before then leaves it alone.
  Status start();

  arrow::Status Close() override;
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> Tell() const override { return static_cast<int64_t>(position_); }
  arrow::Status Write(const void* data, int64_t nbytes) override;
  // Writes what is gathered to the handle (nothing is published).
  arrow::Status Flush() override;
  arrow::Status rewind(int64_t position) override;

  // The failure of the handle that made a call fail, as the system's error.
  std::optional<Error> take_error() { return std::exchange(error_, std::nullopt); }

 private:
  arrow::Status failed(Error error);
  arrow::Status put(const char* data, uint64_t length);

  IOBase& handle_;
  // Bytes on the handle; the gathered bytes follow them.
  uint64_t written_ = 0;
  uint64_t position_ = 0;
  std::string pending_;
  std::optional<Error> error_;
  bool closed_ = false;
  bool emptied_ = false;
};

}  // namespace kestrum::iobase
