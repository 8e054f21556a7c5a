#pragma once
// I256: the two's-complement signed 256-bit integer that carries 256-bit
// decimal coefficients and every exact integer and decimal computation.
//
// A plain value (four 64-bit words, least significant first); copy freely,
// share between threads freely. No operation wraps silently: each checked
// step answers std::nullopt when the exact result is not an I256, and the
// caller turns that into its own error.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::int256 {

using int128 = __int128;
using uint128 = unsigned __int128;

// An unsigned 256-bit magnitude, least significant word first.
struct U256 {
  std::array<uint64_t, 4> words{};
  bool is_zero() const noexcept { return (words[0] | words[1] | words[2] | words[3]) == 0; }
  friend bool operator==(const U256&, const U256&) = default;
};

class I256 {
 public:
  constexpr I256() noexcept = default;
  static constexpr I256 from_words(std::array<uint64_t, 4> words) noexcept {
    I256 v;
    v.words_ = words;
    return v;
  }
  static constexpr I256 from_i64(int64_t v) noexcept { return from_i128(v); }
  static constexpr I256 from_u64(uint64_t v) noexcept { return from_u128(v); }
  static constexpr I256 from_i128(int128 v) noexcept {
    const uint64_t fill = v < 0 ? ~uint64_t{0} : 0;
    return from_words({static_cast<uint64_t>(v), static_cast<uint64_t>(static_cast<uint128>(v) >> 64),
                       fill, fill});
  }
  static constexpr I256 from_u128(uint128 v) noexcept {
    return from_words({static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64), 0, 0});
  }
  // -2^255 and 2^255 - 1.
  static constexpr I256 min() noexcept { return from_words({0, 0, 0, uint64_t{1} << 63}); }
  static constexpr I256 max() noexcept {
    return from_words({~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0}, ~uint64_t{0} >> 1});
  }

  constexpr const std::array<uint64_t, 4>& words() const noexcept { return words_; }
  constexpr bool is_negative() const noexcept { return (words_[3] >> 63) != 0; }
  constexpr bool is_zero() const noexcept {
    return (words_[0] | words_[1] | words_[2] | words_[3]) == 0;
  }
  // The magnitude; 2^255 for -2^255.
  U256 magnitude() const noexcept;

  // The value when it lies in the signed 64-bit or 128-bit range.
  std::optional<int64_t> to_i64() const noexcept;
  std::optional<int128> to_i128() const noexcept;

  friend constexpr bool operator==(const I256&, const I256&) = default;
  friend std::strong_ordering operator<=>(const I256& a, const I256& b) noexcept;

 private:
  std::array<uint64_t, 4> words_{};
};

// ---- Checked arithmetic -------------------------------------------------------

std::optional<I256> checked_add(const I256& a, const I256& b) noexcept;
std::optional<I256> checked_sub(const I256& a, const I256& b) noexcept;
std::optional<I256> checked_mul(const I256& a, const I256& b) noexcept;
// The product of two magnitudes; none when it needs more than 256 bits.
std::optional<U256> u256_checked_mul(const U256& a, const U256& b) noexcept;
std::optional<I256> checked_neg(const I256& a) noexcept;
// Quotient truncated toward zero; none for a zero divisor and -2^255 / -1.
std::optional<I256> checked_div(const I256& a, const I256& b) noexcept;
// Truncated remainder, with the sign of the dividend; none for a zero divisor.
std::optional<I256> checked_rem(const I256& a, const I256& b) noexcept;
// a / 10 when the remainder is zero.
std::optional<I256> div10_exact(const I256& a) noexcept;
std::optional<I256> mul10(const I256& a) noexcept;

// The greatest common divisor, non-negative; gcd(a, 0) = |a|, gcd(0, 0) = 0.
// A divisor of 2^255 has no positive form and comes back as -2^255.
I256 gcd_i256(const I256& a, const I256& b) noexcept;

struct Stripped {
  I256 value;
  uint16_t count;
};
// Divides out every factor `d` of a non-zero `x`, counting them. Zero would
// divide without end, so it is a broken invariant.
Stripped strip_factor(const I256& x, uint64_t d);

// The coefficient restated from one scale to another: one multiplication by
// 10 per step up, one exact division by 10 per step down; none as soon as a
// step overflows or leaves a remainder.
std::optional<I256> rescale_exact(const I256& coefficient, int8_t from_scale, int8_t to_scale) noexcept;

// x / divisor for a divisor of 1 or -1; none for any other divisor and for
// -(-2^255).
std::optional<I256> divide_by_unit(const I256& x, const I256& divisor) noexcept;

// ---- Text ------------------------------------------------------------------

// Reads base-10 text with an optional sign; white space around it is
// ignored. Failures are Parse errors of target "i256" at position 0.
Result<I256> parse_i256(std::string_view text);

// Appends the base-10 digits of a magnitude ("0" for zero).
void int256_to_decimal_text(const U256& magnitude, std::string& sink);

// The signed text: "-" and the magnitude's digits for a negative value.
void write_i256(std::string& sink, const I256& value);
std::string i256_text(const I256& value);

}  // namespace kestrum::int256
