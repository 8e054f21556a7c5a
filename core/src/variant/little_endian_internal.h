#pragma once
// Little-endian integers of 1 to 8 bytes inside Variant byte strings. The
// caller has checked that `width` bytes lie at `at`.
#include <cstdint>
#include <string_view>

namespace kestrum::variant {

inline uint64_t read_le(std::string_view bytes, std::size_t at, uint8_t width) noexcept {
  uint64_t v = 0;
  for (uint8_t i = 0; i < width; ++i) {
    v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return v;
}

}  // namespace kestrum::variant
