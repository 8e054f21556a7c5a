#pragma once
// Temporal counts and their units: every temporal value is a signed count of
// one unit with a zone marker. Restating a count in another unit is exact or
// nothing: the count times its unit's length in nanoseconds, as a 128-bit
// product, divided by the other unit's length with no remainder and a
// quotient that fits 64 bits. Pure functions; callable from any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::temporal {

using TemporalUnit = datatype::TimeUnit;
using datatype::DataTypeKindTag;

// Day to Nanosecond are the fixed units; the rest are interval layouts.
constexpr bool is_fixed_unit(TemporalUnit unit) noexcept { return unit <= TemporalUnit::Nanosecond; }
// Second to Nanosecond count a clock.
constexpr bool is_clock_unit(TemporalUnit unit) noexcept { return datatype::is_resolution(unit); }

// A fixed unit's length in nanoseconds.
std::optional<int64_t> unit_nanoseconds(TemporalUnit unit) noexcept;
// A clock unit's counts per second (1, 1,000, 1,000,000, 1,000,000,000).
std::optional<int64_t> counts_per_second(TemporalUnit unit) noexcept;
// A clock unit's counts per day.
std::optional<int64_t> counts_per_day(TemporalUnit unit) noexcept;
// The text name of a unit ("d", "s", "ms", "us", "ns", "year_month", …).
std::string_view unit_text(TemporalUnit unit) noexcept;

// `count` of `from` restated exactly in `to`; equal units give the count
// unchanged; an interval layout on either side, a remainder or a quotient
// outside 64 bits give nothing.
std::optional<int64_t> restate_exact(int64_t count, TemporalUnit from, TemporalUnit to) noexcept;

// restate_exact, refused with InvalidRecord at "$":
// "{label} count is no exact {unit}".
Result<int64_t> restate_count(int64_t count, TemporalUnit from, TemporalUnit to, std::string_view label);

// The count when it fits 32 signed bits, else InvalidRecord at "$":
// "{label} count must fit signed 32 bits".
Result<int32_t> check_i32_count(int64_t count, std::string_view label);

// Whether a number is a date64 of whole days: it fits 64 signed bits and is
// a multiple of 86,400,000.
bool is_date64_whole_days(__int128 number) noexcept;
inline constexpr std::string_view kDate64WholeDaysReason = "date64 must be signed 64-bit whole-day milliseconds";

// The payload of a temporal value: the kind (date32 to duration64), the
// count (32-bit kinds hold a count that fits 32 bits), its unit, and the zone
// marker (the data type's zone for datetime64, NAIVE for every other kind).
struct TemporalValue {
  DataTypeKindTag kind;
  int64_t count;
  TemporalUnit unit;
  timezone::Timezone zone = timezone::NAIVE;
  friend bool operator==(const TemporalValue&, const TemporalValue&) = default;
};

// Whether a kind is one of the seven kinds of TemporalValue.
constexpr bool is_temporal_value_kind(DataTypeKindTag kind) noexcept {
  return kind >= DataTypeKindTag::DateTime64 && kind <= DataTypeKindTag::Duration64;
}

// The temporal value of `datatype` holding `count` of `unit`, with the
// checks of the result kind in their fixed order.
Result<TemporalValue> temporal_result_value(const DataType& datatype, int64_t count, TemporalUnit unit);

}  // namespace kestrum::temporal
