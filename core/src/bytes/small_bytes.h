#pragma once
// SmallBytes: the byte payload of one value. Up to 30 bytes are held inside
// the value itself; a longer payload is either owned (one heap block of its
// own) or shared (a counted reference to a shared byte buffer, kept as it was
// handed over instead of copied). Conversions to and from a shared buffer
// copy only what is small, or what is not yet shared.
// Thread-safety: a SmallBytes may be read from any number of threads; a
// shared buffer is never changed, and its count is atomic.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/mem/arc.h"

namespace kestrum::bytes {

// A shared, reference-counted, never-changed byte buffer; copies share the
// block and the last holder frees it.
using SharedByteBuffer = Arc<std::string>;

class SmallBytes {
 public:
  static constexpr std::size_t kInlineCapacity = 30;

  // The three forms, told by the tag.
  enum class Form : uint8_t { Inline = 0, Owned = 1, Shared = 2 };

  SmallBytes() noexcept = default;
  // Copies `bytes`: inline up to 30 bytes, else into a block of its own.
  static SmallBytes copy(std::string_view bytes);

  Form form() const noexcept { return static_cast<Form>(state_.index()); }
  // The buffer of the shared form; empty for the other two.
  const SharedByteBuffer* shared_buffer() const noexcept;

 private:
  struct Inline {
    uint8_t length = 0;
    char data[kInlineCapacity];
  };
  struct ReleaseBlock {
    void operator()(char* block) const noexcept;
  };
  struct Owned {
    std::unique_ptr<char[], ReleaseBlock> data;
    std::size_t length = 0;
    Owned() = default;
    Owned(Owned&&) noexcept = default;
    Owned& operator=(Owned&&) noexcept = default;
    Owned(const Owned& other);
    Owned& operator=(const Owned& other);
  };
  struct Shared {
    SharedByteBuffer buffer;
  };

  std::variant<Inline, Owned, Shared> state_{Inline{}};

  friend std::string_view small_bytes(const SmallBytes& value);
  friend SmallBytes small_bytes_from_shared(SharedByteBuffer buffer);
  friend SharedByteBuffer small_bytes_into_shared(SmallBytes value);
  friend struct SmallBytesTestAccess;
};

// The display form: "0x" and two lower-case hexadecimal digits per byte,
// alike for every form ("0x" for no bytes).
std::string to_string(const SmallBytes& value);

// A view of the bytes, whatever the form. An inline length above 30 is a
// broken invariant.
std::string_view small_bytes(const SmallBytes& value);

// A payload of more than 30 bytes keeps the shared buffer (no copy); a
// shorter one is copied inline and the buffer reference is released.
SmallBytes small_bytes_from_shared(SharedByteBuffer buffer);

// The shared form hands its buffer over unchanged; the inline and owned forms
// are copied into a new shared buffer.
SharedByteBuffer small_bytes_into_shared(SmallBytes value);

}  // namespace kestrum::bytes
