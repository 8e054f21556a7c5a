/*
 * Decides whether a temporal or interval payload suits its kind, and answers with ok or a refusal
 * without changing anything. For temporal values only the unit and zone are judged, not the count;
 * for intervals the unit selects which components may be set.
 */
#include "kestrum/valuestream/value_rules.h"

#include <limits>

#include "kestrum/once/tables.h"

namespace kestrum::valuestream {

using scalar::ScalarKind;
using scalar::TimeUnit;

namespace {
Error refusal(const char* reason) {
  return Error::invalid_record(Text::from_static("$"), Text::from_static_unchecked(reason));
}
// Relies on the order of the enum: every unit declared up to Nanosecond counts as fixed, so a unit
// inserted before it becomes valid for durations.
bool is_fixed_unit(TimeUnit u) { return u <= TimeUnit::Nanosecond; }
}  // namespace

Status check_temporal_payload(ScalarKind kind, TimeUnit unit, uint32_t zone) {
  const bool naive = zone == once::kNaiveZoneId;
  switch (kind) {
    case ScalarKind::DateTime64:
      if (!datatype::is_resolution(unit)) return refusal("datetime64 requires an Arrow time unit");
      return ok();
    case ScalarKind::Time32:
      if (unit != TimeUnit::Second && unit != TimeUnit::Millisecond) {
        return refusal("time32 unit must be second or millisecond");
      }
      if (!naive) return refusal("time32 timezone must be NAIVE because its datatype has no timezone");
      return ok();
    case ScalarKind::Time64:
      if (unit != TimeUnit::Microsecond && unit != TimeUnit::Nanosecond) {
        return refusal("time64 unit must be microsecond or nanosecond");
      }
      if (!naive) return refusal("time64 timezone must be NAIVE because its datatype has no timezone");
      return ok();
    case ScalarKind::Duration32:
      if (!is_fixed_unit(unit)) return refusal("duration32 requires a fixed temporal unit");
      return ok();
    case ScalarKind::Duration64:
      if (!is_fixed_unit(unit)) return refusal("duration64 requires a fixed temporal unit");
      return ok();
    // Kinds without a rule pass, so the writer can send dates through the same call as the other
    // temporal kinds.
    default:
      return ok();
  }
}

Status check_interval_payload(const scalar::Interval& v) {
  constexpr int64_t kNanosPerMilli = 1'000'000;
  // Starts as false so that a unit without an interval layout is refused by the default case.
  bool fits = false;
  switch (v.unit) {
    case TimeUnit::YearMonth:
      fits = v.days == 0 && v.nanoseconds == 0;
      break;
    case TimeUnit::DayTime: {
      // The day-time layout counts whole milliseconds in 32 bits. 2,000,000 ns gives 2 and fits;
      // 1,500,000 ns also divides to 1 but leaves a remainder of 500,000, so it is refused instead
      // of being rounded.
      const int64_t millis = v.nanoseconds / kNanosPerMilli;
      fits = v.months == 0 && v.nanoseconds % kNanosPerMilli == 0 &&
             millis >= std::numeric_limits<int32_t>::min() && millis <= std::numeric_limits<int32_t>::max();
      break;
    }
    case TimeUnit::MonthDayNano:
      fits = true;
      break;
    default:
      break;
  }
  if (!fits) return refusal("Interval components do not fit the selected layout");
  return ok();
}

}  // namespace kestrum::valuestream
