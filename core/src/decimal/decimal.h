#pragma once
// Exact base-10 numbers: the four decimal widths with their precision and
// scale limits, decimal values (a coefficient and a scale), decimal text in
// both directions, the checks that a value fits a decimal column, and the
// restating of a coefficient at another scale.
//
// Every function is pure: plain values in, a value or an Error out.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/decimal/number.h"
#include "kestrum/error/error.h"

namespace kestrum::decimal {

enum class DecimalWidth : uint8_t { W32, W64, W128, W256 };

// 9, 18, 38, 76.
uint8_t max_precision(DecimalWidth width) noexcept;
// "Decimal32" ... "Decimal256": the kind word of their data type errors.
Word decimal_kind_word(DecimalWidth width) noexcept;

// The parameters a decimal data type holds. Built only through the checked
// constructors below, so a value of this type always satisfies the limits.
struct DecimalParameters {
  DecimalWidth width;
  uint8_t precision;
  int8_t scale;
  friend bool operator==(const DecimalParameters&, const DecimalParameters&) = default;
};

// 1 <= precision <= maximum, and a positive scale at most the precision;
// a zero or negative scale is always accepted. The failure is
// InvalidDataType with `kind`.
Status check_decimal_precision_scale(Word kind, uint8_t precision, int8_t scale, uint8_t maximum);

// The parameters of a decimal of the given width, checked.
Result<DecimalParameters> decimal_parameters(DecimalWidth width, uint8_t precision, int8_t scale);

// ---- Values -----------------------------------------------------------------

struct Decimal32 {
  int32_t coefficient;
  int8_t scale;
};
struct Decimal64 {
  int64_t coefficient;
  int8_t scale;
};
struct Decimal128 {
  int128 coefficient;
  int8_t scale;
};
struct Decimal256 {
  I256 coefficient;
  int8_t scale;
};

// Decimal text read for a target type: a 128-bit value for the 32-, 64- and
// 128-bit targets (their narrowing and precision test belong to the column
// rules), a 256-bit value for a 256-bit target, both at the target's scale.
// Nothing is rounded. Malformed text is a Parse error of target "decimal";
// every other refusal an InvalidRecord at "$".
using ParsedDecimal = std::variant<Decimal128, Decimal256>;
Result<ParsedDecimal> parse_decimal_text(const DecimalParameters& target, std::string_view text);

// The plain text of a coefficient at a scale: positional, never an exponent,
// the scale always shown in full (0 at scale 2 is 0.00; 12 at scale -3 is
// 12000).
std::string decimal_text(const I256& coefficient, int8_t scale);
inline std::string decimal_text(const Decimal32& v) { return decimal_text(I256::from_i64(v.coefficient), v.scale); }
inline std::string decimal_text(const Decimal64& v) { return decimal_text(I256::from_i64(v.coefficient), v.scale); }
inline std::string decimal_text(const Decimal128& v) { return decimal_text(I256::from_i128(v.coefficient), v.scale); }
inline std::string decimal_text(const Decimal256& v) { return decimal_text(v.coefficient, v.scale); }

// ---- Coefficients at a target scale ----------------------------------------

// The coefficient of a decimal value restated exactly at `target_scale`, as
// a signed 128-bit integer; nothing for a value that is not a
// decimal, for a restating that would round, and for one that overflows.
std::optional<int128> decimal_coefficient_at_scale_128(const Number& value, int8_t target_scale) noexcept;

// ---- Ordering --------------------------------------------------------------

// A byte key of a 256-bit decimal coefficient whose byte-wise order (the
// shorter key first on a common prefix) is the numeric order of the
// coefficients. Values of one column share their scale, so this orders the
// column's values.
struct DecimalSortKey {
  std::array<uint8_t, 78> bytes{};
  uint8_t length = 0;
  std::string_view view() const noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), length};
  }
};
DecimalSortKey decimal256_sort_key(const I256& coefficient) noexcept;

}  // namespace kestrum::decimal
