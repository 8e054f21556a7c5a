#include "kestrum/iobase/stream.h"

#include <new>

#include <fmt/format.h>

#include "kestrum/error/try.h"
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
    if (pending_) {
      ended_ = true;
      Error error = std::move(*pending_);
      pending_.reset();
      return Result<std::string>(std::move(error));
    }
    std::string batch;
    try {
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
      pending_ = std::move(failure);
      break;
    }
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
    if (!stream_->closed()) (void)stream_->close();
  }
  Result<uint64_t> read(std::span<char> destination) override { return stream_->read(destination); }

 private:
  std::unique_ptr<InputStream> stream_;
};

}  // namespace

Result<ByteStreamPtr> open_byte_stream(std::unique_ptr<ByteSource> source, uint64_t batch_size) {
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
