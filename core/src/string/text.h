#pragma once
// Text: an immutable UTF-8 string. Up to 23 bytes are held inline; static
// texts are held by reference; longer texts live in one shared, reference
// counted buffer, so copying a Text never copies its bytes. A Text is always
// valid UTF-8: the constructors that take unchecked bytes say so in their name.
// Thread-safety: a Text may be read and copied from any number of threads.
#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kestrum {

class Text {
 public:
  static constexpr std::size_t kInlineCapacity = 23;

  Text() noexcept { raw_[kTag] = 0; }
  Text(const Text& other) noexcept;
  // Moves take the bytes and leave the source empty; they are inline, as is
  // the end of a text that holds no shared buffer.
  Text(Text&& other) noexcept {
    std::memcpy(raw_, other.raw_, sizeof raw_);
    other.raw_[kTag] = 0;
  }
  Text& operator=(const Text& other) noexcept;
  Text& operator=(Text&& other) noexcept {
    if (this != &other) {
      release();
      std::memcpy(raw_, other.raw_, sizeof raw_);
      other.raw_[kTag] = 0;
    }
    return *this;
  }
  ~Text() { release(); }

  // A literal or other text in static storage, held by reference. The text
  // must be valid UTF-8.
  template <std::size_t N>
  static Text from_static(const char (&literal)[N]) noexcept {
    return from_static_unchecked(std::string_view(literal, N - 1));
  }
  static Text from_static_unchecked(std::string_view text) noexcept;

  // Copies `text`, which the caller guarantees to be valid UTF-8.
  static Text copy_unchecked(std::string_view text);
  // Copies `bytes`, replacing each invalid UTF-8 sequence by U+FFFD.
  static Text from_lossy(std::string_view bytes);
  // Copies `bytes` when they are valid UTF-8; otherwise returns false.
  static bool try_copy(std::string_view bytes, Text& out);

  std::string_view view() const noexcept {
    if (is_inline()) return {reinterpret_cast<const char*>(raw_), raw_[kTag]};
    return {ext_ptr(), ext_len()};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return view().data(); }
  std::size_t size() const noexcept { return view().size(); }
  bool empty() const noexcept { return size() == 0; }
  std::string to_string() const { return std::string(view()); }

  bool is_inline() const noexcept { return raw_[kTag] <= kInlineCapacity; }
  bool is_static() const noexcept { return raw_[kTag] == kStaticTag; }
  bool is_shared() const noexcept { return raw_[kTag] == kSharedTag; }

  friend bool operator==(const Text& a, const Text& b) noexcept { return a.view() == b.view(); }
  friend bool operator==(const Text& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const Text& a, const Text& b) noexcept {
    return a.view() <=> b.view();
  }

 private:
  struct SharedBuffer;
  static constexpr std::size_t kTag = 23;
  static constexpr unsigned char kStaticTag = 0xFE;
  static constexpr unsigned char kSharedTag = 0xFF;

  const char* ext_ptr() const noexcept {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  uint32_t ext_len() const noexcept {
    uint32_t n;
    std::memcpy(&n, raw_ + 16, sizeof n);
    return n;
  }
  SharedBuffer* shared() const noexcept {
    SharedBuffer* s;
    std::memcpy(&s, raw_ + 8, sizeof s);
    return s;
  }
  void set_external(const char* p, SharedBuffer* s, uint32_t n, unsigned char tag) noexcept;
  void retain() const noexcept;
  void release() noexcept {
    if (is_shared()) release_shared();
    raw_[kTag] = 0;
  }
  void release_shared() noexcept;

  alignas(8) unsigned char raw_[24];
};

static_assert(sizeof(Text) == 24);

// Checks that `bytes` are valid UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

// The length of the longest prefix of `bytes` that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes) noexcept;

// The first fault of `bytes` as UTF-8, in the words of Python's strict
// decoder ("invalid utf-8 sequence of 1 bytes from index 3", "incomplete
// utf-8 byte sequence from index 7"); empty when the bytes are valid.
std::string utf8_fault_detail(std::string_view bytes);

}  // namespace kestrum

template <>
struct std::hash<kestrum::Text> {
  std::size_t operator()(const kestrum::Text& t) const noexcept {
    return std::hash<std::string_view>()(t.view());
  }
};
