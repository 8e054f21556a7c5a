#pragma once
// Views of a scalar that comparisons, wire writers and number code start
// from: the unit-free view of a temporal value, the text of a code value,
// a float restated at a declared width, and any integer or float read as a
// binary64 number. (The value rank of a kind is scalar_value_rank in
// scalar.h.)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// What a temporal value measures.
enum class TemporalClass : uint8_t { Date = 0, TimeOfDay = 1, DateTime = 2, Duration = 3 };

struct TemporalView {
  TemporalClass temporal_class;
  int128 nanoseconds;  // the count times the unit's length; never overflows
  uint32_t timezone;
};

// The view of a date, time, datetime or duration scalar; nothing for every
// other kind (interval included).
std::optional<TemporalView> temporal_scalar_view(const Scalar& value) noexcept;

// Float widths a field may declare.
enum class FloatWidth : uint8_t { Binary16 = 0, Binary32 = 1, Binary64 = 2 };

struct CanonicalFloat {
  Scalar value;
  bool changed;  // the kind or the bits differ from the input
};

// A float scalar restated at `width`, rounding to nearest (ties to even) and
// with one quiet NaN per width (0x7E00, 0x7FC00000, 0x7FF8000000000000).
// Any non-float kind is InvalidRecord at "$".
Result<CanonicalFloat> canonical_float_of_width(const Scalar& value, FloatWidth width);

// The nearest binary64 value of an integer or float scalar; nothing for any
// other kind (booleans and decimals included).
std::optional<double> scalar_as_f64(const Scalar& value) noexcept;

// Rounds a binary64 value to binary16 bits (nearest, ties to even; beyond
// the range an infinity of the same sign; NaN keeps its sign and the quiet
// bit).
uint16_t f64_to_f16_bits(double value) noexcept;

// A binary64 value rounded to binary32 (nearest, ties to even), or nothing
// when a finite value lies beyond binary32's range: a float column refuses
// it rather than hold an infinity the value never was. Infinities and NaN
// carry over.
std::optional<float> f64_to_f32(double value) noexcept;

// Why a float column refuses `value`, which f64_to_f32 does not convert.
std::string f32_range_refusal(double value);

}  // namespace kestrum::scalar
