#pragma once
// The readers of single digits and plain decimal numbers that every text
// form shares: a hexadecimal digit's value, and an optional "+" then decimal
// digits read as an unsigned 64-bit number under a bound.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrum::string {

// The value of "0"-"9", "a"-"f" or "A"-"F"; -1 for any other byte.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) noexcept { return hex_digit_value(c) >= 0; }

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
