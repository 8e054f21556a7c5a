#pragma once
// A Scalar as the plain Python object it stands for: None, bool, int, float,
// decimal.Decimal, str, bytes, the datetime types, list, dict, and Version
// for versions; never a Scalar object.
//
// Temporal values are restated in the microseconds datetime holds
// (sub-microsecond digits dropped toward the earlier instant); a timestamp
// with a zone comes out aware in that zone (zoneinfo when Python knows the
// zone, else the fixed offset of the zone's rules at that instant). Maps
// become dicts whose keys are the hashable key forms, two keys equal under
// Python equality refused; records become dicts by field name. Runs with the
// interpreter lock held.
#include <cstdint>

#include "kestrum/scalar/scalar.h"
#include "kestrum/timezone/timezone.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

PyResult<Ref> scalar_into_python(const Scalar& value);
// The same, with sequences as tuples and maps and records as tuples of
// pairs, so that the answer can be a dict key.
PyResult<Ref> scalar_into_python_key(const Scalar& value);
// The tzinfo of a zone other than NAIVE, for the instant (seconds since the
// epoch) when only the zone's rules can give its offset.
PyResult<Ref> timezone_into_tzinfo(timezone::Timezone zone, int64_t instant);

}  // namespace kestrum::py
