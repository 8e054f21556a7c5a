/*
 * Checks decimal limits, reads decimal text into a coefficient at a target scale, writes
 * coefficients as text, and restates or orders them. Reading splits mantissa from exponent,
 * gathers the digits into one unsigned 256-bit integer, applies the sign, then multiplies or
 * divides by ten until the scale matches. Nothing is rounded: a step that would drop a non-zero
 * digit or overflow is refused. The functions share no mutable state.
 */
#include "kestrum/decimal/decimal.h"

#include <limits>

#include <fmt/format.h>

#include "kestrum/decimal/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/int256/digits_internal.h"

namespace kestrum::decimal {

using int256::U256;

Error error_decimal_syntax(Text reason) { return Error::parse("decimal", 0, std::move(reason)); }
Error error_decimal_value(Text reason) {
  return Error::invalid_record(Text::from_static("$"), std::move(reason));
}

uint8_t max_precision(DecimalWidth width) noexcept {
  // Indexed by the enumerator's number, so the entries must keep the order W32, W64, W128, W256;
  // the name table below relies on the same order.
  static constexpr uint8_t kMax[] = {9, 18, 38, 76};
  return kMax[static_cast<int>(width)];
}

Word decimal_kind_word(DecimalWidth width) noexcept {
  static constexpr Word kWords[] = {"Decimal32", "Decimal64", "Decimal128", "Decimal256"};
  return kWords[static_cast<int>(width)];
}

Status check_decimal_precision_scale(Word kind, uint8_t precision, int8_t scale, uint8_t maximum) {
  // precision - 1 as an unsigned byte: precision 0 counts as 255.
  if (static_cast<uint8_t>(precision - 1) >= maximum) {
    return Error::invalid_data_type(
        kind, Text::copy_unchecked(fmt::format("precision must be between 1 and {}: {}", maximum, precision)));
  }
  if (scale > 0 && scale > precision) {
    return Error::invalid_data_type(
        kind, Text::copy_unchecked(fmt::format("positive scale cannot exceed precision: {} > {}", scale, precision)));
  }
  return ok();
}

Result<DecimalParameters> decimal_parameters(DecimalWidth width, uint8_t precision, int8_t scale) {
  KS_TRY(check_decimal_precision_scale(decimal_kind_word(width), precision, scale, max_precision(width)));
  return DecimalParameters{width, precision, scale};
}

// ---- Reading ------------------------------------------------------------------

namespace {

bool all_digits(std::string_view s) noexcept {
  // An empty view passes, so callers test for emptiness themselves; this is what lets "5." and
  // ".5" through with one side blank.
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// An optional sign and one or more ASCII digits, as a signed 32-bit integer.
std::optional<int32_t> read_exponent(std::string_view s) noexcept {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || !all_digits(s)) return std::nullopt;
  int64_t value = 0;
  for (const char c : s) {
    value = value * 10 + (c - '0');
    // The bound is 2147483648, one above the int32 maximum, so that -2147483648 survives until the
    // sign is applied; without a minus it is refused after the loop. Testing at each digit also
    // keeps the int64 product from overflowing.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

// Example at scale 2: "12.5e1" has digits 125, one fraction digit and exponent 1, so its own scale
// is 1 - 1 = 0, the shift is 2 and the coefficient becomes 12500.
Result<ParsedDecimal> parse_decimal_text(const DecimalParameters& target, std::string_view text) {
  const std::string_view body = int256::trim_white_space(text);

  std::string_view mantissa = body;
  int32_t exponent = 0;
  if (const auto marker = body.find_first_of("eE"); marker != std::string_view::npos) {
    mantissa = body.substr(0, marker);
    // Read before the mantissa is looked at, so text with both parts malformed reports the
    // exponent. A second marker, as in "1e5e3", stays in this part and fails as a non-digit.
    const auto e = read_exponent(body.substr(marker + 1));
    if (!e) return error_decimal_syntax(Text::from_static("invalid decimal exponent"));
    exponent = *e;
  }

  bool negative = false;
  if (!mantissa.empty() && (mantissa.front() == '+' || mantissa.front() == '-')) {
    negative = mantissa.front() == '-';
    mantissa.remove_prefix(1);
  }
  std::string_view integer_digits = mantissa;
  std::string_view fraction_digits;
  if (const auto point = mantissa.find('.'); point != std::string_view::npos) {
    integer_digits = mantissa.substr(0, point);
    fraction_digits = mantissa.substr(point + 1);
  }
  if ((integer_digits.empty() && fraction_digits.empty()) || !all_digits(integer_digits) ||
      !all_digits(fraction_digits)) {
    // A second point lands in the fraction digits and fails there.
    return error_decimal_syntax(Text::from_static("invalid decimal digits"));
  }

  U256 magnitude;
  // Both parts run into one integer, so "1.50" gathers 150. The 256-bit limit applies here to the
  // digits as written, before rescaling.
  for (const std::string_view part : {integer_digits, fraction_digits}) {
    for (const char c : part) {
      if (!int256::accumulate_digit(magnitude, static_cast<unsigned>(c - '0'))) {
        return error_decimal_value(Text::from_static("decimal coefficient exceeds 256 bits"));
      }
    }
  }
  I256 coefficient;
  if (int256::signed_from_magnitude(magnitude, negative, coefficient) != int256::DigitsResult::Ok) {
    return error_decimal_value(Text::from_static("decimal coefficient exceeds 256 bits"));
  }

  // Zero is the same at any scale and must skip the shifting: scaling zero by ten does not fail,
  // so "0e-2000000000" would otherwise run two billion steps.
  if (!coefficient.is_zero()) {
    int32_t parsed_scale = 0;
    int32_t shift = 0;
    // The size test comes first because it makes the cast to int32 lossless. The builtins return
    // true on overflow: "1e-2147483648" computes 0 - (-2147483648), which int32 cannot hold.
    if (fraction_digits.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) ||
        __builtin_sub_overflow(static_cast<int32_t>(fraction_digits.size()), exponent, &parsed_scale) ||
        __builtin_sub_overflow(static_cast<int32_t>(target.scale), parsed_scale, &shift)) {
      return error_decimal_value(Text::from_static("decimal scale is too large"));
    }
    // Each loop stops at its first failing step, within about 78 steps for a
    // non-zero coefficient, whatever the exponent.
    for (; shift < 0; ++shift) {
      // At scale 1, "1.50" has shift -1 and 150 becomes 15; "1.55" leaves a remainder on 155 and
      // is refused.
      const auto next = int256::div10_exact(coefficient);
      if (!next) {
        return error_decimal_value(Text::from_static("decimal has more fractional digits than the field allows"));
      }
      coefficient = *next;
    }
    for (; shift > 0; --shift) {
      const auto next = int256::mul10(coefficient);
      if (!next) return error_decimal_value(Text::from_static("decimal coefficient exceeds 256 bits"));
      coefficient = *next;
    }
  }

  if (target.width == DecimalWidth::W256) return Decimal256{coefficient, target.scale};
  const auto narrow = coefficient.to_i128();
  if (!narrow) return error_decimal_value(Text::from_static("decimal coefficient exceeds 128 bits"));
  return Decimal128{*narrow, target.scale};
}

// ---- Writing ------------------------------------------------------------------

std::string decimal_text(const I256& coefficient, int8_t scale) {
  std::string digits;
  int256::int256_to_decimal_text(coefficient.magnitude(), digits);
  std::string out;
  if (coefficient.is_negative()) out.push_back('-');
  if (scale == 0) {
    out += digits;
  } else if (scale < 0) {
    out += digits;
    out.append(static_cast<std::size_t>(-scale), '0');
  } else if (digits.size() > static_cast<std::size_t>(scale)) {
    const std::size_t split = digits.size() - static_cast<std::size_t>(scale);
    out.append(digits, 0, split);
    out.push_back('.');
    out.append(digits, split);
  } else {
    // Also taken when the digit count equals the scale: 12 at scale 2 is 0.12. For -5 at scale 2
    // the sign is already written, 2 - 1 = 1 zero is padded, and the text is -0.05.
    out += "0.";
    out.append(static_cast<std::size_t>(scale) - digits.size(), '0');
    out += digits;
  }
  return out;
}

// ---- Coefficients at a target scale ----------------------------------------

std::optional<int128> decimal_coefficient_at_scale_128(const Number& value, int8_t target_scale) noexcept {
  if (!is_decimal_kind(value.kind())) return std::nullopt;
  const auto c = value.integer_value().to_i128();
  if (!c) return std::nullopt;
  const int scale = value.scale();
  if (target_scale == scale) return *c;
  if (target_scale < scale) {
    const int k = scale - target_scale;
    // 10^38 is the largest power of ten a uint128 holds, so this bound keeps the product below
    // from wrapping.
    if (k > 38) return std::nullopt;
    uint128 power = 1;
    for (int i = 0; i < k; ++i) power *= 10;
    // |c| <= 2^127 and the quotient of a truncating division keeps the sign.
    const bool negative = *c < 0;
    // Negating in uint128 is defined even for -2^127, whose positive counterpart int128 cannot
    // represent.
    const uint128 magnitude = negative ? uint128{0} - static_cast<uint128>(*c) : static_cast<uint128>(*c);
    // From scale 3 to scale 1 the power is 100: 1500 becomes 15, while 1550 leaves 50 and yields
    // nothing.
    if (magnitude % power != 0) return std::nullopt;
    const uint128 q = magnitude / power;
    return negative ? static_cast<int128>(uint128{0} - q) : static_cast<int128>(q);
  }
  int128 out = *c;
  for (int s = scale; s < target_scale; ++s) {
    if (__builtin_mul_overflow(out, int128{10}, &out)) return std::nullopt;
  }
  return out;
}

// ---- Ordering --------------------------------------------------------------

DecimalSortKey decimal256_sort_key(const I256& coefficient) noexcept {
  // Big-endian two's complement with the sign bit flipped: negative values
  // begin below 0x80, non-negative ones at or above it, and within one sign
  // the bytes order like the numbers.
  DecimalSortKey key;
  for (int word = 0; word < 4; ++word) {
    // Words are read from index 3 down, most significant first. After the flip below, -1 starts 7F
    // FF, 0 starts 80 00, and 1 is 80, zeros and a final 01.
    const uint64_t w = coefficient.words()[3 - word];
    for (int b = 0; b < 8; ++b) key.bytes[word * 8 + b] = static_cast<uint8_t>(w >> (56 - 8 * b));
  }
  key.bytes[0] ^= 0x80;
  key.length = 32;
  return key;
}

}  // namespace kestrum::decimal
