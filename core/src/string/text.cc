#include "kestrum/string/text.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <new>

#include "kestrum/mem/alloc.h"

namespace kestrum {

struct Text::SharedBuffer {
  std::atomic<uint32_t> refs;
  uint32_t size;
  char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
};

Text::Text(const Text& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  retain();
}

Text& Text::operator=(const Text& other) noexcept {
  if (this != &other) {
    other.retain();
    release();
    std::memcpy(raw_, other.raw_, sizeof raw_);
  }
  return *this;
}

void Text::retain() const noexcept {
  if (is_shared()) shared()->refs.fetch_add(1, std::memory_order_relaxed);
}

void Text::release_shared() noexcept {
  SharedBuffer* s = shared();
  if (s->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s->~SharedBuffer();
    mem::release(s);
  }
}

Text Text::from_static_unchecked(std::string_view text) noexcept {
  Text t;
  if (text.size() > std::numeric_limits<uint32_t>::max()) std::abort();
  t.set_external(text.data(), nullptr, static_cast<uint32_t>(text.size()), kStaticTag);
  return t;
}

Text Text::copy_unchecked(std::string_view text) {
  Text t;
  if (text.size() <= kInlineCapacity) {
    if (!text.empty()) std::memcpy(t.raw_, text.data(), text.size());
    t.raw_[kTag] = static_cast<unsigned char>(text.size());
    return t;
  }
  if (text.size() > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
  void* block = mem::alloc(sizeof(SharedBuffer) + text.size());
  auto* s = new (block) SharedBuffer{{1}, static_cast<uint32_t>(text.size())};
  std::memcpy(s->bytes(), text.data(), text.size());
  t.set_external(s->bytes(), s, s->size, kSharedTag);
  return t;
}

namespace {

// Length of the valid UTF-8 sequence at `p`, or 0 when it is invalid.
std::size_t utf8_sequence(const unsigned char* p, std::size_t left) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return left >= 2 && (p[1] & 0xC0) == 0x80 ? 2 : 0;
  if (c < 0xF0) {
    if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;  // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0; // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;  // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0; // above U+10FFFF
    return 4;
  }
  return 0;
}

// Length of the maximal prefix of an invalid sequence that a decoder replaces
// by one U+FFFD (at least one byte).
std::size_t invalid_prefix(const unsigned char* p, std::size_t left) noexcept {
  unsigned char c = p[0];
  std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 1;
  if (want == 1 || c > 0xF4) return 1;
  std::size_t n = 1;
  while (n < want && n < left && (p[n] & 0xC0) == 0x80) {
    if (n == 1) {
      if (c == 0xE0 && p[1] < 0xA0) break;
      if (c == 0xED && p[1] >= 0xA0) break;
      if (c == 0xF0 && p[1] < 0x90) break;
      if (c == 0xF4 && p[1] >= 0x90) break;
    }
    ++n;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) noexcept {
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  constexpr uint64_t kHighBits = 0x8080808080808080ull;
  while (i < n) {
    // Runs of ASCII, the common case, are passed 32 bytes at a time.
    while (i + 32 <= n) {
      uint64_t w[4];
      std::memcpy(w, p + i, 32);
      if (((w[0] | w[1] | w[2] | w[3]) & kHighBits) != 0) break;
      i += 32;
    }
    while (i + 8 <= n) {
      uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & kHighBits) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t k = utf8_sequence(p + i, n - i);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

bool Text::try_copy(std::string_view bytes, Text& out) {
  if (!is_valid_utf8(bytes)) return false;
  out = copy_unchecked(bytes);
  return true;
}

Text Text::from_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return copy_unchecked(bytes);
  std::string fixed;
  fixed.reserve(bytes.size() + 8);
  auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    std::size_t k = utf8_sequence(p + i, n - i);
    if (k != 0) {
      fixed.append(bytes.data() + i, k);
      i += k;
    } else {
      fixed.append("\xEF\xBF\xBD");
      i += invalid_prefix(p + i, n - i);
    }
  }
  return copy_unchecked(fixed);
}

}  // namespace kestrum
