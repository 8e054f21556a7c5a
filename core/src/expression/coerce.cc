/*
 * Reads plain numbers and lengths out of scalars and texts, and wraps optional payloads back into
 * scalars. Input that cannot be used shows as an empty optional, as false or as the caller's
 * fallback, never as an error, so callers such as the integer cast choose their own refusal.
 */
#include "kestrum/expression/coerce.h"

#include <cmath>
#include <limits>

#include "kestrum/scalar/containers.h"

namespace kestrum::expression {

using int256::int128;
using int256::uint128;
using scalar::ScalarKind;

namespace {
constexpr int128 kCoerceI128Max = static_cast<int128>(~uint128{0} >> 1);
constexpr int128 kCoerceI128Min = -kCoerceI128Max - 1;
}  // namespace

uint64_t count_characters(std::string_view text) noexcept {
  uint64_t count = 0;
  // UTF-8 continuation bytes have the top bits 10, which the mask isolates. A two-byte "é"
  // therefore counts once.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

Scalar text_length(std::optional<std::string_view> text, Scalar fallback) {
  if (!text) return fallback;
  const uint64_t n = count_characters(*text);
  return Scalar::i64(n > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(n));
}

bool fits_i64(const Scalar& value) noexcept {
  if (!scalar::is_integer_kind(value.kind())) return false;
  // Unsigned kinds are compared unsigned, because a large u128 has no signed reading.
  if (value.kind() == ScalarKind::UInt64 || value.kind() == ScalarKind::UInt128)
    return value.as_u128() <= static_cast<uint128>(INT64_MAX);
  const int128 v = value.as_i128();
  return v >= INT64_MIN && v <= INT64_MAX;
}

std::optional<int128> non_negative_integer(const Scalar& value) noexcept {
  if (!scalar::is_integer_kind(value.kind())) return std::nullopt;
  if (value.kind() == ScalarKind::UInt128) {
    const uint128 u = value.as_u128();
    if (u > static_cast<uint128>(kCoerceI128Max)) return std::nullopt;
    return static_cast<int128>(u);
  }
  if (value.is_negative_integer()) return std::nullopt;
  return value.as_i128();
}

std::optional<int128> parse_whole_number(std::string_view text) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == text.size()) return std::nullopt;
  int128 acc = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Accumulate toward the sign, so the smallest value is reachable.
    if (negative) {
      // The test runs before the multiplication, which would overflow. The minimum ends in 8: with
      // all its other digits read, a last digit of 8 passes and 9 is refused.
      if (acc < (kCoerceI128Min + digit) / 10) return std::nullopt;
      acc = acc * 10 - digit;
    } else {
      // The same test against the maximum, which ends in 7, so a last 8 is refused.
      if (acc > (kCoerceI128Max - digit) / 10) return std::nullopt;
      acc = acc * 10 + digit;
    }
  }
  return acc;
}

Scalar optional_text(std::optional<Text> text, Scalar fallback) {
  if (!text) return fallback;
  return Scalar::string(std::move(*text));
}

Scalar optional_bytes(std::optional<std::string_view> bytes, Scalar fallback) {
  if (!bytes) return fallback;
  return Scalar::bytes(*bytes);
}

}  // namespace kestrum::expression
