#pragma once
// Instants as unix counts: a signed 64-bit number of seconds, milliseconds,
// microseconds or nanoseconds since 1970-01-01T00:00:00 UTC; the reading of
// unit words, the restatement of counts between units and the clock.
#include <cstdint>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/wire/keywords.h"

namespace kestrum::txhash {

using datatype::TimeUnit;

// "d", "s", "ms", "us", "ns", "year_month", "day_time", "month_day_nano".
std::string_view unit_word(TimeUnit unit) noexcept;

// Unit words are read by the one reader every unit argument shares.
using wire::parse_temporal_unit;

// Only second, millisecond, microsecond and nanosecond state unix counts.
Status check_txhash_unit(TimeUnit unit);

// Restates `count` from one resolution into a unix unit: exact
// multiplication (an overflow is an error) or division rounding toward
// negative infinity.
Result<int64_t> restate_unix(int64_t count, TimeUnit from, TimeUnit into);

// Timestamp text read as a unix count of `unit`: first as a timestamp with a
// zone; failing that, as a whole naive datetime taken as UTC; failing both,
// the first reading's error.
Result<int64_t> text_unix_count(std::string_view text, TimeUnit unit);

// A value read as a unix count of `unit`: an integer is a count of the unit
// as it stands (beyond 64 bits an overflow), a date or datetime is restated
// to the unit, text is read as a timestamp; other kinds name no instant.
Result<int64_t> scalar_unix_count(const Scalar& value, TimeUnit unit);

// InvalidRecord at "$": a value of kind `kind` names no instant.
Error no_instant_error(std::string_view kind);

// The wall clock as a unix count of `unit`.
Result<int64_t> unix_now(TimeUnit unit);

}  // namespace kestrum::txhash
