/*
 * Turns civil dates into day counts and back with integer arithmetic, and works out when a packed
 * daylight-saving rule fires in a given year. Both conversions count years from March inside
 * 400-year eras, so a change to one must be mirrored in the other. The rule routine decodes its
 * word, finds the first of the month as a day count, steps to the wanted weekday, and only then
 * shifts local seconds to UTC.
 */
#include "kestrum/timezone/calendar.h"

namespace kestrum::temporal {

// Years are shifted to begin in March, so that the leap day is the last day
// of the shifted year; 400-year eras of 146,097 days repeat exactly. Day
// 719,468 of era 0 (which begins 0000-03-01) is 1970-01-01.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) noexcept {
  const int64_t y = month <= 2 ? year - 1 : year;
  const int64_t era = div_floor(y, 400);
  const int64_t year_of_era = y - era * 400;  // 0 to 399
  const int64_t shifted_month = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

uint32_t weekday_from_days(int64_t days) noexcept {
  // Reducing before adding 4 keeps the sum from overflowing at the largest counts. Day -1 gives (6
  // + 4) % 7 = 3, a Wednesday.
  return static_cast<uint32_t>(mod_floor(days, 7) + 4) % 7;
}

CivilDate civil_from_days(int64_t days) noexcept {
  // Widened so that the shift by 719,468 cannot overflow at the ends of the range.
  const __int128 z = static_cast<__int128>(days) + 719468;
  __int128 era = z / 146097;
  if (z % 146097 < 0) --era;
  const int64_t day_of_era = static_cast<int64_t>(z - era * 146097);  // 0 to 146,096
  // The corrections discount leap days before dividing by 365: the era's last day, 146,096,
  // becomes 145,999 and gives year 399, not 400.
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t shifted_month = (5 * day_of_year + 2) / 153;
  const auto day = static_cast<uint32_t>(day_of_year - (153 * shifted_month + 2) / 5 + 1);
  const auto month = static_cast<uint32_t>(shifted_month < 10 ? shifted_month + 3 : shifted_month - 9);
  const int64_t year = static_cast<int64_t>(era * 400) + year_of_era + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

__int128 zone_rule_transition_wide(uint64_t word, int64_t year, int32_t standard_offset,
                                   int32_t daylight_delta) noexcept {
  const ZoneRule rule = decode_zone_rule(word);
  const int64_t first = days_from_civil(year, rule.month, 1);
  const int64_t first_match = first + mod_floor(static_cast<int64_t>(rule.weekday) - weekday_from_days(first), 7);
  int64_t day;
  if (rule.week >= 5) {
    // For the last Sunday of October 2024 the first match is the 6th and (31 - 6) / 7 = 3 whole
    // weeks remain, giving the 27th.
    const int64_t last = first + days_in_month(year, rule.month) - 1;
    day = first_match + 7 * ((last - first_match) / 7);
  } else {
    day = first_match + 7 * (static_cast<int64_t>(rule.week) - 1);
  }
  __int128 instant = static_cast<__int128>(day) * 86400 + rule.seconds;
  switch (rule.reference) {
    case ZoneRuleReference::Standard:
      instant -= standard_offset;
      break;
    case ZoneRuleReference::Wall:
      // Wall time runs ahead of UTC by both amounts: 02:00 at offset -18000 with a delta of 3600
      // is 06:00 UTC.
      instant -= static_cast<int64_t>(standard_offset) + daylight_delta;
      break;
    default:
      break;
  }
  return instant;
}

}  // namespace kestrum::temporal
