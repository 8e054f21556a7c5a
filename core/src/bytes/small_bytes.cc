/*
 * Stores a byte string in one of three variant alternatives and converts between them and shared
 * buffers. The length picks the form on the way in, with kInlineCapacity as the limit, and
 * small_bytes gives the other functions one view over all forms.
 */
#include "kestrum/bytes/small_bytes.h"

#include <cstring>

#include "kestrum/error/panic.h"
#include "kestrum/messages/diagnostic.h"
#include "kestrum/mem/alloc.h"

namespace kestrum::bytes {

void SmallBytes::ReleaseBlock::operator()(char* block) const noexcept { mem::release(block); }

// Asks for at least one byte, so copying an empty block still makes a valid request. The size
// comes from other.length because data is initialised before length.
SmallBytes::Owned::Owned(const Owned& other)
    : data(static_cast<char*>(mem::alloc(other.length == 0 ? 1 : other.length))), length(other.length) {
  if (length > 0) std::memcpy(data.get(), other.data.get(), length);
}

SmallBytes::Owned& SmallBytes::Owned::operator=(const Owned& other) {
  // The copy is complete before the move assignment releases the old block.
  if (this != &other) *this = Owned(other);
  return *this;
}

SmallBytes SmallBytes::copy(std::string_view bytes) {
  SmallBytes out;
  if (bytes.size() <= kInlineCapacity) {
    Inline& in = std::get<Inline>(out.state_);
    in.length = static_cast<uint8_t>(bytes.size());
    // An empty view may hold a null pointer, which memcpy must not receive even for zero bytes.
    if (!bytes.empty()) std::memcpy(in.data, bytes.data(), bytes.size());
    return out;
  }
  Owned owned;
  owned.data.reset(static_cast<char*>(mem::alloc(bytes.size())));
  std::memcpy(owned.data.get(), bytes.data(), bytes.size());
  owned.length = bytes.size();
  out.state_ = std::move(owned);
  return out;
}

const SharedByteBuffer* SmallBytes::shared_buffer() const noexcept {
  const Shared* shared = std::get_if<Shared>(&state_);
  return shared ? &shared->buffer : nullptr;
}

std::string_view small_bytes(const SmallBytes& value) {
  // form() casts the variant index, so the enumerators must keep the order of the variant's
  // alternatives.
  switch (value.form()) {
    case SmallBytes::Form::Inline: {
      const auto& in = std::get<SmallBytes::Inline>(value.state_);
      KS_ASSERT(in.length <= SmallBytes::kInlineCapacity,
                "an inline byte string holds at most 30 bytes");
      // This view points into the value itself, so it dangles once the value is destroyed.
      return {in.data, in.length};
    }
    case SmallBytes::Form::Owned: {
      const auto& owned = std::get<SmallBytes::Owned>(value.state_);
      return {owned.data.get(), owned.length};
    }
    case SmallBytes::Form::Shared: {
      const auto& buffer = std::get<SmallBytes::Shared>(value.state_).buffer;
      return buffer ? std::string_view(*buffer) : std::string_view();
    }
  }
  return {};
}

SmallBytes small_bytes_from_shared(SharedByteBuffer buffer) {
  const std::string_view bytes = buffer ? std::string_view(*buffer) : std::string_view();
  if (bytes.size() <= SmallBytes::kInlineCapacity) {
    SmallBytes out = SmallBytes::copy(bytes);
    // Released only after the copy, since bytes views this buffer's storage.
    buffer = SharedByteBuffer();  // the caller's reference ends here
    return out;
  }
  SmallBytes out;
  out.state_ = SmallBytes::Shared{std::move(buffer)};
  return out;
}

SharedByteBuffer small_bytes_into_shared(SmallBytes value) {
  // The parameter is this function's own copy, so its reference can be moved out without touching
  // the caller's value.
  if (auto* shared = std::get_if<SmallBytes::Shared>(&value.state_)) return std::move(shared->buffer);
  return SharedByteBuffer::make(std::string(small_bytes(value)));
}

std::string to_string(const SmallBytes& value) {
  std::string out;
  string::write_hex_bytes(out, small_bytes(value));
  return out;
}

}  // namespace kestrum::bytes
