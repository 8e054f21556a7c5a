/*
 * Checks the conversions between civil dates and day counts from 1970-01-01, the leap-year,
 * weekday and floor-division helpers, and the yearly rules that give the instant of a zone's clock
 * change. Tables pin known dates, and a walk over 400 years shows that the two conversions undo
 * one another without a gap. The rule tests pack a rule into a 64-bit word, resolve it for a year
 * and compare the result with seconds since 1970.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "kestrum/timezone/calendar.h"

namespace kestrum::temporal {
namespace {

// The library's transition instant, narrowed to compare with plain counts.
int64_t zone_rule_transition(uint64_t rule, int32_t year, int32_t standard_offset, int32_t daylight_delta) {
  // The cast would drop the high bits of a larger result, so a rule passed here must resolve to
  // seconds that fit int64. The year 2024 used below stays far inside that range.
  return static_cast<int64_t>(zone_rule_transition_wide(rule, year, standard_offset, daylight_delta));
}

TEST(Calendar, CivilDatesAndDayCounts) {
  struct Case {
    int64_t year;
    uint32_t month, day;
    int64_t days;
  };
  // Year 0 exists and is a leap year: its 1 January (-719528) lies 60 days before its 1 March
  // (-719468), 31 for January and 29 for February. 2100 is not one, so 28 February (47540) is
  // followed directly by 1 March (47541).
  const Case cases[] = {
      {1970, 1, 1, 0},          {1969, 12, 31, -1},         {2000, 3, 1, 11017},
      {2000, 2, 29, 11016},     {2024, 2, 29, 19782},       {0, 3, 1, -719468},
      {0, 1, 1, -719528},       {0, 2, 29, -719469},        {-1, 12, 31, -719529},
      {-4, 2, 29, -720930},     {1, 1, 1, -719162},         {9999, 12, 31, 2932896},
      {1900, 3, 1, -25508},     {2100, 2, 28, 47540},       {2100, 3, 1, 47541},
      {-400, 1, 1, -865625},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_EQ(civil_from_days(c.days), (CivilDate{c.year, c.month, c.day})) << c.days;
  }
}

TEST(Calendar, RoundTripsEveryDayOfFourCenturiesAroundYearZero) {
  // 400 years repeat the calendar exactly, so these days cover every shape of
  // year, on both sides of zero where floor division matters.
  int64_t expected = days_from_civil(-200, 1, 1);
  // expected grows by one for each civil day, so a skipped or repeated count fails at the first
  // date it touches. ASSERT ends the test there instead of reporting up to 146097 dates.
  for (int64_t year = -200; year < 200; ++year) {
    for (uint32_t month = 1; month <= 12; ++month) {
      for (uint32_t day = 1; day <= days_in_month(year, month); ++day) {
        ASSERT_EQ(days_from_civil(year, month, day), expected) << year << "-" << month << "-" << day;
        ASSERT_EQ(civil_from_days(expected), (CivilDate{year, month, day}));
        ++expected;
      }
    }
  }
}

TEST(Calendar, LeapYearsAndMonthLengths) {
  struct Case {
    int64_t year;
    bool leap;
  };
  // The first element names Case so that the element type of the braced list can be deduced; the
  // bare pairs after it could not supply one.
  for (const Case& c : {Case{2024, true}, {2023, false}, {2000, true}, {1900, false}, {2100, false},
                        {0, true}, {-4, true}, {-1, false}, {-100, false}, {-400, true}}) {
    EXPECT_EQ(is_leap_year(c.year), c.leap) << c.year;
    EXPECT_EQ(days_in_month(c.year, 2), c.leap ? 29u : 28u) << c.year;
  }
  EXPECT_EQ(days_in_month(2023, 4), 30u);
  EXPECT_EQ(days_in_month(2023, 12), 31u);
}

TEST(Calendar, WeekdaysAndFloorDivision) {
  EXPECT_EQ(weekday_from_days(0), 4u);    // Thursday 1970-01-01
  EXPECT_EQ(weekday_from_days(-1), 3u);   // Wednesday
  EXPECT_EQ(weekday_from_days(-4), 0u);   // Sunday 1969-12-28
  EXPECT_EQ(weekday_from_days(days_from_civil(2024, 3, 10)), 0u);
  EXPECT_EQ(weekday_from_days(days_from_civil(0, 1, 1)), 6u);  // Saturday
  // C++ division truncates toward zero, so -1 / 86400 would give 0 and put the last second of 1969
  // on day 0. Flooring gives -1, while the exact multiple -86400 must stay at -1 and not slip to
  // -2.
  EXPECT_EQ(div_floor(-1, 86400), -1);
  EXPECT_EQ(div_floor(-86400, 86400), -1);
  EXPECT_EQ(div_floor(-86401, 86400), -2);
  EXPECT_EQ(mod_floor(-1, 7), 6);
  EXPECT_EQ(div_floor(std::numeric_limits<int64_t>::min(), 86400), -106751991167301);
}

TEST(Calendar, ExtremeDayCountsHaveADate) {
  for (int64_t days : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                       std::numeric_limits<int64_t>::min() / 86400, std::numeric_limits<int64_t>::max() / 86400}) {
    const CivilDate date = civil_from_days(days);
    EXPECT_GE(date.month, 1u);
    EXPECT_LE(date.month, 12u);
    EXPECT_GE(date.day, 1u);
    EXPECT_LE(date.day, days_in_month(date.year, date.month));
  }
  // The return trip uses 106751991167300, the whole days in the largest int64 count of seconds.
  // For the two int64 limits above, the loop checks just that month and day are in range.
  const int64_t days = std::numeric_limits<int64_t>::max() / 86400;
  const CivilDate date = civil_from_days(days);
  EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days);
}

TEST(Calendar, RuleTransitions) {
  // One rule, 02:00 on 10 March 2024, read against three clocks. Universal takes 7200 seconds into
  // the day as it stands (1710036000), Standard subtracts the offset of -18000 and so lands 18000
  // later, and Wall also subtracts the daylight delta, 3600 before Standard.
  const uint64_t second_sunday_march = zone_rule_word(7200, 3, 2, 0, ZoneRuleReference::Standard);
  const uint64_t as_wall = zone_rule_word(7200, 3, 2, 0, ZoneRuleReference::Wall);
  const uint64_t as_universal = zone_rule_word(7200, 3, 2, 0, ZoneRuleReference::Universal);
  EXPECT_EQ(zone_rule_transition(second_sunday_march, 2024, -18000, 3600), 1710054000);
  EXPECT_EQ(zone_rule_transition(as_wall, 2024, -18000, 3600), 1710050400);
  EXPECT_EQ(zone_rule_transition(as_universal, 2024, -18000, 3600), 1710036000);

  struct Case {
    uint64_t rule;
    int32_t year;
    int64_t day;  // the expected transition day
  };
  const Case cases[] = {
      // The last Sunday of September 2024 is the 29th: week 5 stays in the month.
      {zone_rule_word(0, 9, 5, 0, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 9, 29)},
      // A month whose last Sunday is its last day.
      {zone_rule_word(0, 3, 5, 0, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 3, 31)},
      {zone_rule_word(0, 10, 5, 0, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 10, 27)},
      // A month that begins on the weekday sought.
      {zone_rule_word(0, 9, 1, 0, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 9, 1)},
      {zone_rule_word(0, 9, 4, 0, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 9, 22)},
      // Last Saturday of February in a leap year lands on the 24th; in 2024 the 29th is a Thursday.
      {zone_rule_word(0, 2, 5, 6, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 2, 24)},
      {zone_rule_word(0, 2, 5, 4, ZoneRuleReference::Universal), 2024, days_from_civil(2024, 2, 29)},
  };
  // With both offsets zero and zero rule seconds, the instant is the start of the day. For week 5
  // and Saturday in February 2024, the Saturdays are 3, 10, 17 and 24, so the last one is the
  // fourth; Thursday does have a fifth, the 29th.
  for (const Case& c : cases) EXPECT_EQ(zone_rule_transition(c.rule, c.year, 0, 0), c.day * 86400) << c.day;
  // Negative seconds and seconds beyond a day move off the rule's day.
  EXPECT_EQ(zone_rule_transition(zone_rule_word(-3600, 9, 1, 0, ZoneRuleReference::Universal), 2024, 0, 0),
            days_from_civil(2024, 9, 1) * 86400 - 3600);
  // 90000 is 86400 + 3600, so the instant falls at 01:00 on the day after the rule's own.
  EXPECT_EQ(zone_rule_transition(zone_rule_word(90000, 9, 1, 0, ZoneRuleReference::Universal), 2024, 0, 0),
            days_from_civil(2024, 9, 2) * 86400 + 3600);
}

TEST(Calendar, RuleWordsKeepTheirFields) {
  const ZoneRule rule = decode_zone_rule(zone_rule_word(-7200, 11, 5, 6, ZoneRuleReference::Wall));
  EXPECT_EQ(rule.seconds, -7200);
  EXPECT_EQ(rule.month, 11u);
  EXPECT_EQ(rule.week, 5u);
  EXPECT_EQ(rule.weekday, 6u);
  EXPECT_EQ(rule.reference, ZoneRuleReference::Wall);
  EXPECT_EQ(decode_zone_rule(kNoZoneRule).reference, ZoneRuleReference::Absent);
  // The literal pins the word itself, so a new encoding for an absent rule fails here even if the
  // decoder changes with it.
  EXPECT_EQ(kNoZoneRule, 0xFF00000000000000ULL);
}

}  // namespace
}  // namespace kestrum::temporal
