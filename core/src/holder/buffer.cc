/*
 * Keeps a resource's bytes in one malloc-family block that grows through realloc, and answers
 * positional reads and writes on it. ByteStore owns the block and separates length (bytes in use)
 * from capacity (bytes allocated); Buffer adds bounds checks, the media type and the identity.
 * Each content change in Buffer ends by dropping the inferred media type, so the next request
 * sniffs the new bytes.
 */
#include "kestrum/holder/buffer.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kestrum/error/local_errors.h"
#include "kestrum/error/try.h"
#include "kestrum/holder/content_sniff.h"
#include "kestrum/iobase/derived.h"

namespace kestrum::holder {

namespace {

// Upper bound of a single reservation; larger requests are refused before the allocator is asked.
constexpr uint64_t kLargestAllocation = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());

Error reserve_error(uint64_t capacity, std::string_view reason) {
  return Error::io(IoError::custom(
      IoKind::Other, Text::copy_unchecked(fmt::format("unable to reserve {} buffer bytes: {}", capacity, reason))));
}

}  // namespace

// Capacity only grows here, and the length is left alone, so callers set it themselves.
Status ByteStore::reserve_exact(uint64_t capacity) {
  if (capacity <= capacity_) return ok();
  if (capacity > kLargestAllocation) return reserve_error(capacity, "capacity overflow");
  if (capacity > std::numeric_limits<std::size_t>::max()) return reserve_error(capacity, "capacity overflow");
  void* grown = std::realloc(data_, static_cast<std::size_t>(capacity));
  // A failed realloc leaves the old block allocated, so data_ and capacity_ are assigned only
  // after this check and the store keeps its content.
  if (grown == nullptr) return reserve_error(capacity, "memory allocation failed");
  data_ = static_cast<uint8_t*>(grown);
  capacity_ = capacity;
  return ok();
}

// Growth at least doubles the capacity so that repeated small appends do not reallocate each time.
// From capacity 8, length 9 allocates 16 and length 100 allocates 100; from nothing, length 3
// allocates 8.
Status ByteStore::resize(uint64_t length) {
  if (length > capacity_) {
    uint64_t doubled = capacity_ > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max()
                                                                             : capacity_ * 2;
    KS_TRY(reserve_exact(std::max({doubled, length, uint64_t{8}})));
  }
  // Zeroing starts at the old length, not at the old capacity: a shrink keeps its bytes in the
  // block, and they must not reappear when the length grows again.
  if (length > length_) std::memset(data_ + length_, 0, static_cast<std::size_t>(length - length_));
  length_ = length;
  return ok();
}

void ByteStore::release() noexcept {
  std::free(data_);
  data_ = nullptr;
  length_ = 0;
  capacity_ = 0;
}

// A constructor has no Status to return, so a refused allocation is thrown as bad_alloc. Empty
// data leaves the store without a block.
Buffer::Buffer(std::string_view data) : Buffer() {
  if (data.empty()) return;
  if (!store_.reserve_exact(data.size())) throw std::bad_alloc();
  std::memcpy(store_.data(), data.data(), data.size());
  store_.set_length(data.size());
}

Result<std::unique_ptr<Buffer>> Buffer::with_capacity(uint64_t capacity, std::string_view data) {
  auto buffer = std::make_unique<Buffer>();
  KS_TRY(buffer->reserve(capacity));
  if (!data.empty()) KS_TRY(buffer->pwrite(0, data));
  return buffer;
}

Result<uint64_t> Buffer::pread(uint64_t offset, std::span<char> out) const {
  // Reading at or past the end answers 0 bytes; this test also keeps the subtraction below from
  // wrapping.
  if (offset >= store_.length()) return uint64_t{0};
  uint64_t count = std::min<uint64_t>(out.size(), store_.length() - offset);
  if (count > 0) std::memcpy(out.data(), store_.data() + offset, static_cast<std::size_t>(count));
  return count;
}

// With length 3, writing 2 bytes at offset 5 resizes to 7, which zeroes bytes 3 to 6, then copies
// over 5 and 6. `data` must not view this buffer's own storage, since growing may move the block.
Result<uint64_t> Buffer::pwrite(uint64_t offset, std::string_view data) {
  uint64_t end;
  if (__builtin_add_overflow(offset, static_cast<uint64_t>(data.size()), &end)) {
    return unaddressable_size_error(std::numeric_limits<uint64_t>::max());
  }
  if (end > store_.length()) KS_TRY(store_.resize(end));
  if (!data.empty()) std::memcpy(store_.data() + offset, data.data(), data.size());
  forget_inferred();
  return static_cast<uint64_t>(data.size());
}

// Shrinking only lowers the length and cannot fail; the storage stays for later growth.
Status Buffer::truncate(uint64_t size) {
  if (size <= store_.length()) {
    store_.set_length(size);
  } else {
    KS_TRY(store_.resize(size));
  }
  forget_inferred();
  return ok();
}

Status Buffer::clear() {
  store_.set_length(0);
  forget_inferred();
  return ok();
}

Status Buffer::remove(bool) {
  store_.release();
  forget_inferred();
  return ok();
}

// A type that was set wins over sniffing. An inferred one is built once per cell, and the
// reference lasts only until the next content change replaces that cell.
const media_type::MediaType& Buffer::media_type() const {
  if (media_type_) return *media_type_;
  return inferred_->get_or_build([this] {
    auto sniffed = sniff_leading_bytes(bytes());
    return sniffed ? std::move(*sniffed) : media_type::MediaType(mime_type::KnownMime::OctetStream);
  });
}

// Built once from the storage address at that moment, so the identity stays the same when later
// growth moves the block.
const uri::Url& Buffer::identity() const {
  return identity_.get_or_build([this] {
    // Storage that was never allocated shows the placeholder address of an
    // empty allocation.
    const void* storage = store_.data() != nullptr ? static_cast<const void*>(store_.data())
                                                   : reinterpret_cast<const void*>(uintptr_t{1});
    return iobase::memory_buffer_identity(storage);
  });
}

std::optional<media_type::MediaType> sniff_leading_bytes(std::string_view bytes) { return sniff_media_type(bytes); }

}  // namespace kestrum::holder

namespace kestrum::holder {

bool Buffer::is_atomic() const {
  const auto& base = media_type().base();
  return !base.is_tabular() && !base.is_directory();
}

}  // namespace kestrum::holder
