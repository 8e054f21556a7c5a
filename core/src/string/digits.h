#pragma once
// The reader of plain decimal numbers that every text form shares: an
// optional "+" then decimal digits read as an unsigned 64-bit number under
// a bound.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::string {

// One optional "+" then one or more decimal digits, with a value of at most
// `max`; nothing for any other text (signs, spaces, an empty text) or a
// larger value.
constexpr std::optional<uint64_t> read_decimal_u64(std::string_view text, uint64_t max = UINT64_MAX) noexcept {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (digit > max || value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace kestrum::string
