#pragma once
// Converting one value to a data type, as `cast`, `try_cast`, the implicit
// casts of binding and the answers of user functions need, and building
// temporal values from counts.
//
// With the try flag set every refusal of the conversion answers null; clear,
// it is InvalidRecord at "$": "expected {what}, got {kind}". A strict cast of
// NaN to an integer is refused (null under try_cast) rather than read as 0;
// an empty text cast to a data type that keeps no empty text (numbers,
// booleans, temporals, …) is null either way. Pure; callable from any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {

// `value` converted to `target` (dictionaries and run-end encodings looked
// through); `try_cast` turns refusals into null.
Result<Scalar> cast_value(const DataType& target, const Scalar& value, bool try_cast);

// The text a value casts to: a float of any width as the literal writer
// writes a float64 ("1.0", "-0.0", "1e16", "nan"), widened; anything else
// its canonical text form.
std::optional<std::string> cast_text_form(const Scalar& value);

// A temporal value of `type` (datetime64, date32, date64, time32, time64,
// duration32, duration64) from a count of `unit`; the unit must be the one
// the data type stores. Refusals are InvalidRecord at "$".
Result<Scalar> temporal_from_count(const DataType& type, int64_t count, TimeUnit unit);

// The integer value of an integer data type kind (int8 … uint64; any other
// kind stands for int64) holding `value`, or null when it does not fit.
Scalar fit_integer_width(datatype::DataTypeKindTag kind, int256::int128 value) noexcept;

// An integer or decimal (to the nearest binary64) or float value (widened
// exactly) as a binary64 number; nothing for any other value.
std::optional<double> number_as_f64(const Scalar& value) noexcept;

// The decimal128 value at `scale` that a float spells in its shortest
// round-trip digits (1.5 is 1.50 at scale 2, 0.1 is 0.10): the value a float
// literal written in text stands for. Nothing when those digits need a finer
// scale (-0.005 at scale 2), for NaN and the infinities, and past 38 digits.
std::optional<Scalar> float_as_spelled_decimal(double v, int8_t scale) noexcept;

}  // namespace kestrum::expression
