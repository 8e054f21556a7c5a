#pragma once
// The instants a message states as facts (execution, receipt, expiry,
// snapshot times): read as nanoseconds since the epoch, written back as
// UTC nanosecond datetimes.
//
// Thread-safety: pure functions over the caller's values.
#include <cstdint>
#include <optional>

#include "kestrum/fix/message.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// A datetime of any unit, or an integer count of nanoseconds; nothing for a
// null, another kind, or a datetime whose nanoseconds leave 64 bits.
std::optional<int64_t> instant_ns(const Scalar& value);
// A date, time, datetime or duration as nanoseconds: its count times the
// length of its unit (a day is 86,400 s); nothing for a null, another kind,
// or a count whose nanoseconds leave 64 bits.
std::optional<int64_t> temporal_nanos(const Scalar& value);
// The instant of the message's event fact under `tag`; nothing when absent.
std::optional<int64_t> instant_fact(const FixMsg& m, int32_t tag);
// `ns` as a UTC datetime of nanoseconds.
Scalar utc_instant(int64_t ns);

}  // namespace kestrum::fix
