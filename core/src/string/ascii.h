#pragma once
// Whether bytes are all ASCII, read eight at a time.
//
// Thread-safety: pure functions.
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kestrum::string {

// Whether every one of the n bytes is ASCII (no bytes are).
inline bool is_ascii_bytes(const char* p, std::size_t n) noexcept {
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

}  // namespace kestrum::string
