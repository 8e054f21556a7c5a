/*
 * Serves Avro framing from either a storage handle or bytes in memory, behind one position and one
 * fixed end. Memory reads slice the bytes directly. Handle reads go through a window that refill
 * loads from the current position when the wanted bytes are not in it, and runs too long for the
 * window go through read_owned. Each read checks against the end before it touches any bytes, and
 * the position moves only forward.
 */
#include "kestrum/avro/container_input.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "kestrum/avro/container_errors.h"
#include "kestrum/avro/varint.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"

namespace kestrum::avro {

ContainerInput::ContainerInput(const iobase::IOBase& handle) : handle_(&handle), end_(handle.size()) {}

// The order of the members in the class matters: owned_ is set first, handle_ is taken from it,
// and end_ is asked of handle_.
ContainerInput::ContainerInput(std::unique_ptr<iobase::IOBase> handle)
    : owned_(std::move(handle)), handle_(owned_.get()), end_(handle_->size()) {}

// Moving keeps handle_ valid, because an owned handle stays at the same heap address when its
// unique_ptr moves.
ContainerInput::ContainerInput(ContainerInput&&) noexcept = default;
ContainerInput& ContainerInput::operator=(ContainerInput&&) noexcept = default;
ContainerInput::~ContainerInput() = default;

ContainerInput ContainerInput::over_bytes(std::string_view bytes) {
  ContainerInput input;
  input.memory_ = bytes;
  input.end_ = bytes.size();
  return input;
}

Status ContainerInput::read_at(uint64_t offset, char* into, uint64_t n) const {
  if (handle_ == nullptr) {
    std::memcpy(into, memory_.data() + offset, static_cast<std::size_t>(n));
    return {};
  }
  return handle_->pread_exact(offset, std::span<char>(into, static_cast<std::size_t>(n)));
}

Result<std::string> ContainerInput::read_owned(uint64_t offset, uint64_t n) const {
  std::string out;
  // The callback can only return a size, so a read error is carried out through this variable and
  // the string is cut to zero length.
  std::optional<Error> failure;
  // The callback's size argument may be the grown capacity: use n.
  out.resize_and_overwrite(static_cast<std::size_t>(n), [&](char* data, std::size_t) {
    Status read = read_at(offset, data, n);
    if (!read) {
      failure = std::move(read).error();
      return std::size_t{0};
    }
    return static_cast<std::size_t>(n);
  });
  if (failure) return std::move(*failure);
  return out;
}

Status ContainerInput::refill() {
  // The inner min keeps the subtraction from wrapping if the position is past the end. With an end
  // of 100,000 and a position of 65,000, n is 35,000.
  const uint64_t n = std::min(end_ - std::min(position_, end_), kContainerWindowBytes);
  std::string fresh;
  if (n > 0) {
    KS_ASSIGN_OR_RETURN(fresh, read_owned(position_, n));
  }
  // Replaced only after the read succeeded, so the window and its start offset still match after a
  // failure.
  window_ = std::move(fresh);
  window_start_ = position_;
  return {};
}

Result<int64_t> ContainerInput::read_long() {
  if (position_ >= end_) return error_avro_end_of_container(position_);
  const uint64_t wanted = std::min(end_ - position_, kAvroLongWindow);
  std::string_view bytes;
  if (handle_ == nullptr) {
    bytes = memory_.substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(wanted));
  } else {
    // The first test keeps the subtraction from wrapping. With a full window starting at 0, a
    // position of 65,530 and 10 bytes wanted, 65,540 passes 65,536 and the window is reloaded from
    // 65,530.
    if (position_ < window_start_ || position_ - window_start_ + wanted > window_.size()) KS_TRY(refill());
    bytes = std::string_view(window_).substr(static_cast<std::size_t>(position_ - window_start_),
                                             static_cast<std::size_t>(wanted));
  }
  const AvroLong read = decode_avro_long(bytes);
  // Moves before the outcome is looked at, so the errors below report the offset after the bytes
  // used.
  position_ += read.used;
  switch (read.end) {
    case AvroLongEnd::Complete: return read.value;
    case AvroLongEnd::Truncated: return error_avro_end_of_container(position_);
    case AvroLongEnd::TooLong: break;
  }
  return error_avro_varint_too_long(position_);
}

Result<uint64_t> ContainerInput::read_length(uint64_t limit) {
  KS_ASSIGN_OR_RETURN(const int64_t n, read_long());
  // Must come before the cast below, which would turn -1 into a huge length and report it as over
  // the limit.
  if (n < 0) return error_avro_negative_length(position_, n);
  if (static_cast<uint64_t>(n) > limit) return error_avro_length_over_limit(position_, limit, n);
  return static_cast<uint64_t>(n);
}


Result<std::string> ContainerInput::take_bytes(uint64_t n) {
  const uint64_t available = end_ - std::min(position_, end_);
  if (n > available) return error_avro_short_bytes(position_, n, available);
  if (n == 0) return std::string();
  if (handle_ == nullptr) {
    std::string out(memory_.substr(static_cast<std::size_t>(position_), static_cast<std::size_t>(n)));
    position_ += n;
    return out;
  }
  auto inside = [&] {
    // Compares n with what is left of the window instead of adding it to an offset, so a large n
    // cannot overflow.
    return position_ >= window_start_ && position_ - window_start_ <= window_.size() &&
           n <= window_.size() - (position_ - window_start_);
  };
  // A refill starts the window at the position, and n is within the remaining bytes, so a run of
  // at most the window's size is inside afterwards.
  if (!inside() && n <= kContainerWindowBytes) KS_TRY(refill());
  if (inside()) {
    std::string out(window_.data() + (position_ - window_start_), static_cast<std::size_t>(n));
    position_ += n;
    return out;
  }
  // A run longer than the window is read once, into its own buffer.
  KS_ASSIGN_OR_RETURN(std::string out, read_owned(position_, n));
  position_ += n;
  return out;
}

Status ContainerInput::skip(uint64_t n) {
  const uint64_t available = end_ - std::min(position_, end_);
  if (n > available) return error_avro_short_bytes(position_, n, available);
  // The window is left alone: if the new position still falls in it, the next read uses it,
  // otherwise that read refills.
  position_ += n;
  return {};
}

}  // namespace kestrum::avro
