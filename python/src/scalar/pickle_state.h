#pragma once
// The tagged state of a Scalar: the value in plain Python data, a tuple of a
// tag text and (but for "null") a payload, nested values as nested states.
// Scalar.__repr__ prints it inside "Scalar._from_pickle(...)" and
// Scalar._from_pickle reads it back. Reading refuses states nested deeper
// than kScalarStateDepthLimit levels and checks every payload as the value
// stream reader does. Both run with the interpreter lock held.
#include <string_view>

#include "kestrum/scalar/scalar.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

inline constexpr unsigned kScalarStateDepthLimit = 128;

PyResult<Ref> scalar_into_pickle_state(const Scalar& value);
// "d", "s", "ms", "us", "ns", "year_month", "day_time" or "month_day_nano".
std::string_view temporal_unit_short_name(scalar::TimeUnit unit);
PyResult<Scalar> scalar_from_pickle_state(Borrowed state, unsigned depth);

}  // namespace kestrum::py
