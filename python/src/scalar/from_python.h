#pragma once
// Any Python value as one native Scalar, with no target type: the kind
// follows from the Python value alone.
//
// Built-in leaves by exact type: None, bool, int (the narrowest of i64, u64,
// i128 and u128 that holds it; a wider integer is OverflowError), float
// (every NaN the one quiet NaN), str, bytes, bytearray, memoryview. Then the
// module's own objects: Version, Scalar (its value, taken whole), DataType
// (its dictionary form, as into_dict gives it). Then path-like objects (the
// text os.fspath gives), uuid.UUID (its text), dates (date32 days), times of
// day (time64 microseconds, naive only), datetimes (datetime64 microseconds
// of the instant, with the zone of an aware value), timedeltas (duration32
// when the microseconds fit 32 bits, else duration64), decimal.Decimal
// (d128/d256 coefficient and scale; NaN and infinities as f64), complex (a
// serie of real and imaginary f64), ranges and slices (start, stop, step),
// enumeration members (their value).
//
// Containers: lists, tuples, deques (a serie in order), sets and frozensets
// (a serie sorted in the order of scalars), dicts and every other
// collections.abc.Mapping (a map, keys in iteration order, equal keys
// refused); named tuples, dataclass instances and other objects with
// attributes become records. An object with no attribute dictionary and no
// slots (a bare object(), a class, a generator) is refused.
//
// Containers nest at most 128 levels ("Python value exceeds the 128-level
// codec limit"; a caller may set another limit), a container met inside itself is ValueError "cyclic Python
// values cannot be serialized", and a value of no supported form is
// TypeError "unsupported value type <module.qualname>; use a dataclass,
// mapping, or supported scalar". Exceptions raised by the Python code the
// walk calls pass unchanged. Runs with the interpreter lock held.
#include <cstdint>
#include <string_view>

#include "kestrum/scalar/scalar.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

inline constexpr unsigned kValueDepthLimit = 128;
inline constexpr std::string_view kIntegerTooWideMessage =
    "integer does not fit the 128 bits a scalar integer holds";

PyResult<Scalar> scalar_from_python(Borrowed value, unsigned depth_limit = kValueDepthLimit);
// Whether the conversion takes `value` as a mapping: a dict (or subclass) or
// any other collections.abc.Mapping, registered classes included.
PyResult<bool> is_python_mapping(Borrowed value);

// The readings of the standard datetime types that the conversion (and the
// hashing of Python values) share. Days since 1970-01-01 of a date's
// toordinal(); microseconds since midnight of a time's hour, minute, second
// and microsecond; microseconds since the epoch of a datetime (of the UTC
// instant when utcoffset() answers an offset, then `aware`), OverflowError
// "datetime is outside the microseconds a timestamp counts" past 64 bits;
// microseconds of a timedelta, OverflowError "timedelta exceeds the
// microseconds a duration counts" past 64 bits.
struct DatetimeMicros {
  int64_t micros = 0;
  bool aware = false;
};
PyResult<int64_t> python_date_epoch_days(Borrowed value);
PyResult<int64_t> python_time_of_day_micros(Borrowed value);
PyResult<DatetimeMicros> python_datetime_micros(Borrowed value);
PyResult<int64_t> python_timedelta_micros(Borrowed value);

}  // namespace kestrum::py
