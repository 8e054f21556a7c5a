/*
 * Moves bytes from sources into batches and from a buffer into output streams. open_byte_stream
 * wraps a ByteSource in a BatchStream, whose next calls read on the source until a batch is full,
 * the source answers 0 or something fails. A LimitedInput can stand between the two, since it is a
 * source over another source; it caps the bytes and reports them to a LineIndex that several
 * inputs may share under its mutex. A read count of 0 means the end throughout, and the receiver
 * checks counts before using them.
 */
#include "kestrum/iobase/stream.h"

#include <algorithm>
#include <new>

#include <fmt/format.h>

#include "kestrum/parallel/blocking.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/interrupt.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::iobase {
namespace {

Error io_error(IoKind kind, std::string message) {
  return Error::io(IoError::custom(kind, Text::from_lossy(message)));
}

class BatchStream final : public ByteBatchStream {
 public:
  BatchStream(std::unique_ptr<ByteSource> source, uint64_t batch_size)
      : source_(std::move(source)), batch_size_(batch_size) {}

  std::optional<Result<std::string>> next() override {
    if (ended_) return std::nullopt;
    // A failure kept back by the previous call comes out before any new read, and ended_ is set so
    // that the call after it answers the end.
    if (pending_) {
      ended_ = true;
      Error error = std::move(*pending_);
      pending_.reset();
      return Result<std::string>(std::move(error));
    }
    if (Status go_on = check_interrupt(); !go_on) {
      ended_ = true;
      return Result<std::string>(std::move(go_on).error());
    }
    std::string batch;
    try {
      // The batch is allocated at full size before reading, so a batch size too large for memory
      // becomes an error item instead of an exception.
      batch.resize(batch_size_);
    } catch (const std::exception& failure) {
      ended_ = true;
      return Result<std::string>(
          io_error(IoKind::Other, fmt::format("cannot allocate a {}-byte stream batch: {}", batch_size_, failure.what())));
    }
    uint64_t filled = 0;
    while (filled < batch.size()) {
      const uint64_t room = batch.size() - filled;
      auto read = source_->read(std::span<char>(batch.data() + filled, room));
      std::optional<Error> failure;
      if (!read) {
        failure = std::move(read).error();
      } else if (*read > room) {
        failure = io_error(IoKind::InvalidData, fmt::format("byte source reported {} bytes for a {}-byte buffer", *read, room));
      } else if (*read == 0) {
        ended_ = true;
        break;
      } else {
        filled += *read;
        continue;
      }
      if (filled == 0) {
        ended_ = true;
        return Result<std::string>(std::move(*failure));
      }
      // With a batch size of 10, a source that gives 4 bytes and then fails yields a 4-byte batch
      // now, the failure on the next call and the end after that.
      pending_ = std::move(failure);
      break;
    }
    // The source ended exactly at a batch border; answering the end here keeps an empty batch from
    // being delivered.
    if (filled == 0) return std::nullopt;
    batch.resize(filled);
    return Result<std::string>(std::move(batch));
  }

 private:
  std::unique_ptr<ByteSource> source_;
  uint64_t batch_size_;
  std::optional<Error> pending_;
  bool ended_ = false;
};

class HandleSource final : public ByteSource {
 public:
  HandleSource(const IOBase& handle, uint64_t position) : handle_(handle), position_(position) {}
  Result<uint64_t> read(std::span<char> destination) override {
    KS_ASSIGN_OR_RETURN(uint64_t read, handle_.pread(position_, destination));
    if (read > destination.size()) return read;  // the stream reports it
    // Tested before the addition, because an unsigned sum would wrap around to a low position and
    // read the handle again from there.
    if (position_ > UINT64_MAX - read) {
      return io_error(IoKind::InvalidData, "byte stream position exceeds u64::MAX");
    }
    position_ += read;
    return read;
  }

 private:
  const IOBase& handle_;
  uint64_t position_;
};

class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::unique_ptr<InputStream> stream) : stream_(std::move(stream)) {}
  ~StreamSource() override {
    // A destructor cannot return a Status, so a failing close is dropped here. A stream already
    // closed is not closed twice.
    if (!stream_->closed()) (void)stream_->close();
  }
  Result<uint64_t> read(std::span<char> destination) override { return stream_->read(destination); }

 private:
  std::unique_ptr<InputStream> stream_;
};

class BytesSource final : public ByteSource {
 public:
  BytesSource(std::shared_ptr<const std::string> bytes, uint64_t position)
      : bytes_(std::move(bytes)), position_(position) {}
  Result<uint64_t> read(std::span<char> destination) override {
    // Must come before the subtraction below, which would wrap to a huge count for a position past
    // the end.
    if (position_ >= bytes_->size()) return uint64_t{0};
    const uint64_t n = std::min<uint64_t>(destination.size(), bytes_->size() - position_);
    std::copy_n(bytes_->data() + position_, n, destination.data());
    position_ += n;
    return n;
  }

 private:
  std::shared_ptr<const std::string> bytes_;
  uint64_t position_;
};

class EmptySource final : public ByteSource {
 public:
  Result<uint64_t> read(std::span<char>) override { return uint64_t{0}; }
};

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

std::unique_ptr<ByteSource> bytes_source(std::shared_ptr<const std::string> bytes, uint64_t position) {
  return std::make_unique<BytesSource>(std::move(bytes), position);
}

std::unique_ptr<ByteSource> empty_byte_source() { return std::make_unique<EmptySource>(); }

std::vector<uint64_t> LineIndex::starts() const {
  // The copy is made under the lock. Each getter locks on its own, so values from separate calls
  // may belong to different moments.
  auto lock = parallel::lock_blocking(mutex_);
  return {starts_.begin(), starts_.end()};
}
uint64_t LineIndex::dropped() const {
  auto lock = parallel::lock_blocking(mutex_);
  return dropped_;
}
uint64_t LineIndex::total() const {
  auto lock = parallel::lock_blocking(mutex_);
  return total_;
}

// Stores the offset after each newline, counted from the first byte ever recorded. With capacity 2
// and a fresh index, "a\nb\nc\n" gives the starts 2, 4 and 6: 2 is dropped, 4 and 6 stay, and
// total_ becomes 6. Offset 0 is not stored as a start.
void LineIndex::record(std::string_view bytes) {
  auto lock = parallel::lock_blocking(mutex_);
  for (std::size_t j = bytes.find('\n'); j != std::string_view::npos; j = bytes.find('\n', j + 1)) {
    if (capacity_ == 0) {
      dropped_ = saturating_add(dropped_, 1);
      continue;
    }
    if (starts_.size() >= capacity_) {
      starts_.pop_front();
      dropped_ = saturating_add(dropped_, 1);
    }
    starts_.push_back(saturating_add(total_, j + 1));
  }
  // Advanced only after the loop, since the offsets above are relative to the total before these
  // bytes.
  total_ = saturating_add(total_, bytes.size());
}

Result<uint64_t> LimitedInput::read(std::span<char> destination) {
  if (destination.empty() || finished_) return uint64_t{0};
  if (allowance_ > 0) {
    const std::size_t room = static_cast<std::size_t>(std::min<uint64_t>(destination.size(), allowance_));
    KS_ASSIGN_OR_RETURN(uint64_t read, inner_->read(destination.first(room)));
    // Cutting the count to the room keeps the subtraction from wrapping below zero and the
    // recorded view inside the destination.
    read = std::min<uint64_t>(read, room);
    allowance_ -= read;
    if (index_) index_->record(std::string_view(destination.data(), read));
    return read;
  }
  // The allowance is used up, so one more byte is requested to tell an input that ends here from
  // one that is too long.
  char probe;
  KS_ASSIGN_OR_RETURN(uint64_t extra, inner_->read(std::span<char>(&probe, 1)));
  if (extra > 0) return io_error(IoKind::InvalidData, "input byte limit exceeded");
  finished_ = true;
  return uint64_t{0};
}

Status write_all_then_close(std::unique_ptr<OutputStream> stream, std::string_view bytes) {
  Status wrote = ok();
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = stream->write(bytes.substr(done));
    if (!n) {
      wrote = std::move(n).error();
      break;
    }
    // Without this case a stream that accepts nothing would keep the loop running forever.
    if (*n == 0) {
      wrote = io_error(IoKind::WriteZero, "output stream stopped before the complete value was written");
      break;
    }
    if (*n > bytes.size() - done) {
      wrote = io_error(IoKind::InvalidData, "output stream reported writing beyond the supplied buffer");
      break;
    }
    done += *n;
  }
  Status closed = stream->close();
  if (!wrote) return wrote;
  return closed;
}

Result<ByteStreamPtr> open_byte_stream(std::unique_ptr<ByteSource> source, uint64_t batch_size) {
  // With a size of 0 the fill loop would never run, and the stream would look like an empty
  // source.
  if (batch_size == 0) return io_error(IoKind::InvalidInput, "byte stream batch_size must be greater than zero");
  return ByteStreamPtr(std::make_unique<BatchStream>(std::move(source), batch_size));
}

std::unique_ptr<ByteSource> handle_byte_source(const IOBase& handle, uint64_t position) {
  return std::make_unique<HandleSource>(handle, position);
}

std::unique_ptr<ByteSource> input_stream_source(std::unique_ptr<InputStream> stream) {
  return std::make_unique<StreamSource>(std::move(stream));
}

}  // namespace kestrum::iobase
