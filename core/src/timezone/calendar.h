#pragma once
// The proleptic Gregorian calendar over day counts since 1970-01-01, and the
// daylight-saving transition rules of the built-in zones. Pure integer
// routines: no state, no allocation, callable from any thread.
#include <cstdint>

namespace kestrum::temporal {

// Division and remainder rounding toward minus infinity; `b` must be positive.
constexpr int64_t div_floor(int64_t a, int64_t b) noexcept {
  const int64_t q = a / b;
  return (a % b != 0 && a < 0) ? q - 1 : q;
}
constexpr int64_t mod_floor(int64_t a, int64_t b) noexcept {
  const int64_t r = a % b;
  return r < 0 ? r + b : r;
}

constexpr bool is_leap_year(int64_t year) noexcept {
  return mod_floor(year, 4) == 0 && (mod_floor(year, 100) != 0 || mod_floor(year, 400) == 0);
}

// Days of `month` (1 to 12) in `year`.
constexpr uint32_t days_in_month(int64_t year, uint32_t month) noexcept {
  constexpr uint8_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

struct CivilDate {
  int64_t year;
  uint32_t month;  // 1 to 12
  uint32_t day;    // 1 to 31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// The day count of a civil date. The month and day are not checked: callers
// have checked the date. Any year whose day count fits 64 bits is exact; the
// signed 32-bit years are all far inside that.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) noexcept;

// The civil date of a day count; every 64-bit count has one.
CivilDate civil_from_days(int64_t days) noexcept;

// 0 Sunday to 6 Saturday; 1970-01-01 was a Thursday.
uint32_t weekday_from_days(int64_t days) noexcept;

// ---- Transition rules ------------------------------------------------------------
//
// One rule is one 64-bit word:
//   bits 0-31   signed seconds after the transition day's midnight
//   bits 32-39  month, 1 to 12
//   bits 40-47  week: 1 to 4 for the first to fourth such weekday, 5 the last
//   bits 48-55  weekday, 0 Sunday to 6 Saturday
//   bits 56-63  how the time is read (ZoneRuleReference)
enum class ZoneRuleReference : uint8_t { Universal = 0, Standard = 1, Wall = 2, Absent = 255 };

constexpr uint64_t zone_rule_word(int32_t seconds, uint32_t month, uint32_t week, uint32_t weekday,
                                  ZoneRuleReference reference) noexcept {
  return static_cast<uint64_t>(static_cast<uint32_t>(seconds)) | (static_cast<uint64_t>(month & 0xFF) << 32) |
         (static_cast<uint64_t>(week & 0xFF) << 40) | (static_cast<uint64_t>(weekday & 0xFF) << 48) |
         (static_cast<uint64_t>(reference) << 56);
}
// The word of a zone without daylight saving: every field 0, reference absent.
inline constexpr uint64_t kNoZoneRule = zone_rule_word(0, 0, 0, 0, ZoneRuleReference::Absent);

struct ZoneRule {
  int32_t seconds;
  uint32_t month;
  uint32_t week;
  uint32_t weekday;
  ZoneRuleReference reference;
};
constexpr ZoneRule decode_zone_rule(uint64_t word) noexcept {
  return ZoneRule{static_cast<int32_t>(static_cast<uint32_t>(word)), static_cast<uint32_t>((word >> 32) & 0xFF),
                  static_cast<uint32_t>((word >> 40) & 0xFF), static_cast<uint32_t>((word >> 48) & 0xFF),
                  static_cast<ZoneRuleReference>(word >> 56)};
}

// The instant, in seconds since 1970-01-01 UTC, at which `rule` fires in
// `year`, for a zone of `standard_offset` seconds east of UTC whose daylight
// time adds `daylight_delta` seconds; without overflow for any year.
__int128 zone_rule_transition_wide(uint64_t rule, int64_t year, int32_t standard_offset,
                                   int32_t daylight_delta) noexcept;

}  // namespace kestrum::temporal
