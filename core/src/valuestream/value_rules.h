#pragma once
// The rules that tie a temporal or interval payload to its kind. The reader
// applies them to what it reads; the writer applies them before it writes, so
// that it never stores bytes the reader would refuse.
#include <cstdint>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::valuestream {

// The unit and zone a temporal kind may hold: datetime64 a clock unit and any
// zone; time32 second or millisecond, time64 microsecond or nanosecond, both
// naive only; durations a fixed unit. Dates are always accepted (the stream
// does not carry their unit). Refusals are InvalidRecord at "$".
Status check_temporal_payload(scalar::ScalarKind kind, scalar::TimeUnit unit, uint32_t zone);

// The layout rule of intervals; InvalidRecord at "$" on any breach.
Status check_interval_payload(const scalar::Interval& interval);

}  // namespace kestrum::valuestream
