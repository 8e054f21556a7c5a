/*
 * Reads whole frames out of byte sources that may return fewer bytes than asked, and provides two
 * sources over bytes already in memory. read_frame_or_end() calls read_some() until the buffer is
 * full; read_some() bounds the request, retries interruptions and checks the reported count. Both
 * sources hand out their bytes front to back and answer 0 at the end, which the frame reader turns
 * into End or a truncation.
 */
#include "kestrum/ipc/frame.h"

#include <arrow/buffer.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/ipc/resident.h"

namespace kestrum::ipc {

namespace {

constexpr uint64_t kReleaseStep = uint64_t{4} << 20;

bool interrupted(const Error& error) {
  const errors::Io* io = error_as<errors::Io>(error);
  return io != nullptr && io->error.kind() == IoKind::Interrupted;
}

Error as_io_error(Error error) {
  if (error.kind() == ErrorKind::Io) return error;
  return Error::io(IoError::custom(IoKind::Other, Text::copy_unchecked(error.message())));
}

// One read of at most the cap into `into`, interrupted reads asked again.
Result<uint64_t> read_some(ByteSource& source, std::span<uint8_t> into) {
  std::span<uint8_t> asked = into.first(std::min<uint64_t>(into.size(), source.read_cap()));
  for (;;) {
    Result<uint64_t> got = source.read(asked);
    if (!got) {
      if (interrupted(got.error())) continue;
      return as_io_error(std::move(got.error()));
    }
    // A count above the request would carry `filled` past the end of the frame in
    // read_frame_or_end().
    if (Status fits = check_read_count(*got, asked.size()); !fits) return std::move(fits.error());
    return *got;
  }
}

}  // namespace

Status check_read_count(uint64_t reported, uint64_t asked) {
  if (reported <= asked) return {};
  return Error::io(IoError::custom(
      IoKind::InvalidData,
      Text::copy_unchecked(fmt::format("byte source reported {} bytes for a {}-byte buffer", reported, asked))));
}

Result<Frame> read_frame_or_end(ByteSource& source, std::span<uint8_t> buffer) {
  // An empty frame is filled without a read, since a read of 0 bytes would look like the end of
  // the source.
  if (buffer.empty()) return Frame::Filled;
  KS_ASSIGN_OR_RETURN(uint64_t first, read_some(source, buffer));
  if (first == 0) return Frame::End;
  uint64_t filled = first;
  while (filled < buffer.size()) {
    KS_ASSIGN_OR_RETURN(uint64_t got, read_some(source, buffer.subspan(filled)));
    // For an 8-byte frame, reads of 3 and 5 fill it; 3 and then 0 is a truncation, as part of the
    // frame has arrived.
    if (got == 0) {
      return Error::io(IoError::custom(IoKind::UnexpectedEof, Text::from_static("failed to fill whole buffer")));
    }
    filled += got;
  }
  return Frame::Filled;
}

Result<uint64_t> MemorySource::read(std::span<uint8_t> into) {
  uint64_t n = std::min<uint64_t>(into.size(), bytes_.size());
  if (n > 0) std::memcpy(into.data(), bytes_.data(), n);
  bytes_ = bytes_.subspan(n);
  return n;
}

Result<uint64_t> MemorySource::skip(uint64_t n) {
  uint64_t passed = std::min<uint64_t>(n, bytes_.size());
  bytes_ = bytes_.subspan(passed);
  return passed;
}

// resident_ points at the buffer that bytes_ keeps alive and is null for buffers of other kinds.
BufferSource::BufferSource(std::shared_ptr<arrow::Buffer> bytes, uint64_t read_cap) noexcept
    : bytes_(std::move(bytes)), resident_(dynamic_cast<ResidentBytes*>(bytes_.get())), cap_(read_cap == 0 ? 1 : read_cap) {}

BufferSource::~BufferSource() = default;

Result<uint64_t> BufferSource::read(std::span<uint8_t> into) {
  const uint64_t size = bytes_ == nullptr ? 0 : static_cast<uint64_t>(bytes_->size());
  // at_ stays at or below size, so the subtraction cannot wrap.
  uint64_t n = std::min<uint64_t>(into.size(), size - at_);
  if (n > 0) std::memcpy(into.data(), bytes_->data() + at_, n);
  at_ += n;
  return n;
}

Result<uint64_t> BufferSource::skip(uint64_t n) {
  const uint64_t size = bytes_ == nullptr ? 0 : static_cast<uint64_t>(bytes_->size());
  uint64_t passed = std::min<uint64_t>(n, size - at_);
  at_ += passed;
  return passed;
}

Result<std::shared_ptr<arrow::Buffer>> BufferSource::view(uint64_t n) {
  if (bytes_ == nullptr) return std::shared_ptr<arrow::Buffer>();
  const uint64_t size = static_cast<uint64_t>(bytes_->size());
  if (n > size - at_) {
    // A failed view uses up the source: later reads answer 0.
    at_ = size;
    return Error::io(IoError::custom(IoKind::UnexpectedEof, Text::from_static("failed to fill whole buffer")));
  }
  // What came before this view has been read through: its pages go back
  // to the system a few MiB at a time.
  if (resident_ != nullptr && at_ - released_ >= kReleaseStep) {
    // With released_ at 0 and at_ at 5 MiB, the first 5 MiB go back now, and the next release
    // waits for a view that starts at 9 MiB or later.
    resident_->release_resident(released_, at_);
    released_ = at_;
  }
  std::shared_ptr<arrow::Buffer> slice =
      arrow::SliceBuffer(bytes_, static_cast<int64_t>(at_), static_cast<int64_t>(n));
  at_ += n;
  return slice;
}

}  // namespace kestrum::ipc
