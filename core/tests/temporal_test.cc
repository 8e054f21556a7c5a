/*
 * Pins down the readers and writers of temporal text, and the unit arithmetic under them, with
 * tables of inputs and the exact value or exact refusal each must give. Small helpers unwrap a
 * result or compare an error's type, position and reason, so even a change of wording or offset
 * fails a test. The readers for dates, times, datetimes, timestamps and durations are tested on
 * their own first. The reader that takes a data type follows, since it restates such counts in the
 * type's unit. One test takes its rows from a data file instead of an inline table. The tests
 * share no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/rep.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::temporal {
namespace {

using Tag = DataTypeKindTag;
using U = TemporalUnit;
using timezone::Timezone;

// Unwraps a result inside a larger expression. It reports through ADD_FAILURE because the ASSERT
// macros return without a value and so do not compile in a function that returns one. The
// parameter is taken by value, so a named result has to be moved in, as the data file test does.
template <class T>
T must(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return *std::move(r);
}

// Checks all three parts of a parse refusal: which reader refused, the zero-based offset it points
// at, and the exact wording. The text argument serves the failure message alone.
void expect_error(const Error& error, std::string_view target, uint64_t position, std::string_view reason,
                  std::string_view text) {
  const auto* parse = error_as<errors::Parse>(error);
  // The pointer is null when the error is of another type, so the fields below may be read only
  // after this check. The ASSERT leaves this helper, not the test that called it, so a table loop
  // goes on to its next row.
  ASSERT_NE(parse, nullptr) << text << ": " << error.message();
  EXPECT_EQ(parse->target.view(), target) << text;
  EXPECT_EQ(parse->position, position) << text;
  EXPECT_EQ(parse->reason.view(), reason) << text;
}

// Counterpart of expect_error for refusals that concern the value and not its spelling. These
// carry a path and a reason but no text position, and the path expected here is the root, "$".
void expect_record_error(const Error& error, std::string_view reason, std::string_view what) {
  const auto* record = error_as<errors::InvalidRecord>(error);
  ASSERT_NE(record, nullptr) << what << ": " << error.message();
  EXPECT_EQ(record->path.view(), "$");
  EXPECT_EQ(record->reason.view(), reason) << what;
}

// Turns the writer's optional text into an optional std::string, so that a refusal and a written
// text can both be compared with a field of a data row in one EXPECT_EQ.
std::optional<std::string> text_or_none(std::optional<Text> text) {
  if (!text) return std::nullopt;
  return text->to_string();
}

// Maps the unit column of the data file. A name other than s, ms or us gives nanoseconds, so a new
// unit in the file needs its own line here or its rows are compared in the wrong unit.
U unit_named(std::string_view name) {
  if (name == "s") return U::Second;
  if (name == "ms") return U::Millisecond;
  if (name == "us") return U::Microsecond;
  return U::Nanosecond;
}

// Counts are days from 1970-01-01, negative before it. Year 0000 is accepted and is a leap year:
// its first day is -719528, and February 29 lies 31 + 28 = 59 days later, at -719469.
TEST(TemporalText, Dates) {
  struct Case {
    std::string_view text;
    int32_t days;
  };
  // The first element has to name Case. The list's type is deduced from it, and the bare braces
  // after it are then converted; with bare braces alone there would be nothing to deduce from.
  for (const Case& c : {Case{"2024-02-29", 19782}, {"20240229", 19782}, {"2024-01-31", 19753}, {"20240131", 19753},
                        {"1970-01-01", 0}, {"0000-01-01", -719528}, {"9999-12-31", 2932896}, {"0000-02-29", -719469}}) {
    EXPECT_EQ(must(parse_date_text(c.text)), c.days) << c.text;
  }
  struct Refusal {
    std::string_view text;
    uint64_t position;
    std::string_view reason;
  };
  // A refusal points at the start of the field that failed, not at the offending digit: 5 for the
  // month and 8 for the day in the dashed form. In the compact "2024013" the day starts at 6 and
  // has one digit, hence 6. The year 1900 is there because it divides by 4 yet is no leap year.
  const Refusal refusals[] = {
      {"2023-02-29", 8, "no such day in this month"},
      {"2024-13-01", 5, "month must be 01 to 12"},
      {"2024-00-10", 5, "month must be 01 to 12"},
      {"2024-04-31", 8, "no such day in this month"},
      {"2024-04-00", 8, "no such day in this month"},
      {"1900-02-29", 8, "no such day in this month"},
      {"2024/01/31", 4, "unexpected separator"},
      {"2024", 4, "unexpected separator"},
      {"2024-01/31", 7, "unexpected separator"},
      {"2024-1-31", 5, "expected digits"},
      {"2024-01-3", 8, "expected digits"},
      {"202", 0, "expected digits"},
      {"-2024-01-01", 0, "expected digits"},
      {"2024013", 6, "expected digits"},
      {"2024-01-31 ", 10, "trailing text after the date"},
      {"2024-01-31T00:00:00", 10, "trailing text after the date"},
  };
  for (const Refusal& r : refusals) {
    auto got = parse_date_text(r.text);
    ASSERT_FALSE(got) << r.text;
    expect_error(got.error(), "date", r.position, r.reason, r.text);
  }
}

// A time of day wraps at 24 hours: 25:30:00 is 91800 seconds, less 86400 gives 5400. The unit
// follows from how many fraction digits are written, not from their value: none gives seconds, 1
// to 3 milliseconds, 4 to 6 microseconds, 7 to 9 nanoseconds. So ".0005" reads as microseconds,
// and nine zeros still give nanoseconds.
TEST(TemporalText, TimesOfDay) {
  struct Case {
    std::string_view text;
    int64_t count;
    U unit;
  };
  // An underscore groups fraction digits and does not count as one. In "10:00:00.1_000" there are
  // four digits, so the unit is microseconds and the count is 36000 * 1000000 + 100000 =
  // 36000100000.
  const Case cases[] = {
      {"10:30:00", 37800, U::Second},
      {"103000", 37800, U::Second},
      {"24:00:00", 0, U::Second},
      {"25:30:00", 5400, U::Second},
      {"99:59:59", 359999 % 86400, U::Second},
      {"10:00:00,5", 36000500, U::Millisecond},
      {"10:00:00.5", 36000500, U::Millisecond},
      {"10:00:00.1234567", 36000123456700, U::Nanosecond},
      {"10:00:00.1_000", 36000100000, U::Microsecond},
      {"10:00:00.0005", 36000000500, U::Microsecond},
      {"100000.250", 36000250, U::Millisecond},
      {"00:00:00.000000000", 0, U::Nanosecond},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must(parse_time_text(c.text)), (CountReading{c.count, c.unit})) << c.text;
  }
  struct Refusal {
    std::string_view text;
    uint64_t position;
    std::string_view reason;
  };
  // Minutes or seconds above 59 are refused for the clock as a whole, at 0, while a malformed
  // field is reported where it starts. A fraction with a wrong digit count points at its first
  // character, 9, and a misplaced underscore points at the underscore itself. A trailing
  // underscore counts as a digit count error, so it gives 9 and not 10.
  const Refusal refusals[] = {
      {"10:30", 5, "unexpected separator"},
      {"10:60:00", 0, "clock reading out of range"},
      {"10:00:60", 0, "clock reading out of range"},
      {"10", 2, "unexpected separator"},
      {"1:00:00", 0, "expected digits"},
      {"10:0:00", 3, "expected digits"},
      {"10:00:0", 6, "expected digits"},
      {"10:00-00", 5, "unexpected separator"},
      {"10:00:00.1234567890", 9, "fraction must hold 1 to 9 digits"},
      {"10:00:00.", 9, "fraction must hold 1 to 9 digits"},
      {"10:00:00.5_", 9, "fraction must hold 1 to 9 digits"},
      {"10:00:00._5", 9, "a fraction separator sits between digits"},
      {"10:00:00.5__5", 10, "a fraction separator sits between digits"},
      {"10:00:00.5x", 10, "trailing text after the time"},
      {"10:00:00 ", 8, "trailing text after the time"},
  };
  for (const Refusal& r : refusals) {
    auto got = parse_time_text(r.text);
    ASSERT_FALSE(got) << r.text;
    expect_error(got.error(), "time", r.position, r.reason, r.text);
  }
}

TEST(TemporalText, NaiveDatetimes) {
  // 2024-01-31 is day 19753, and 10:00:00 adds 36000 seconds. The spellings below differ in
  // separator and compactness alone, so they must all give this one count.
  const int64_t expected = int64_t{19753} * 86400 + 36000;
  for (std::string_view text : {"2024-01-31 10:00:00", "2024-01-31t10:00:00", "2024-01-31-10:00:00",
                                "2024-01-31T10:00:00", "20240131T100000", "20240131100000"}) {
    EXPECT_EQ(must(parse_naive_datetime_text(text)), (CountReading{expected, U::Second})) << text;
  }
  // A date alone reads as its midnight, in seconds. The 25-hour case after it is 15 hours past the
  // 10:00 of the expected count; unlike a lone time of day it keeps the extra day instead of
  // wrapping.
  EXPECT_EQ(must(parse_naive_datetime_text("2024-01-31")), (CountReading{int64_t{19753} * 86400, U::Second}));
  // Hours beyond 23 run into the next day.
  EXPECT_EQ(must(parse_naive_datetime_text("2024-01-31T25:00:00")).count, expected + 15 * 3600);

  struct Refusal {
    std::string_view text;
    std::string_view target;
    uint64_t position;
    std::string_view reason;
  };
  // The target tells which stage refused. An impossible day is still reported by the date reader,
  // but a bad clock is reported as a datetime, with its offset counted from the start of the whole
  // text: "10:00" breaks off at 5, plus the 11 characters before it gives 16.
  const Refusal refusals[] = {
      {"2024-01-31X", "datetime", 10, "expected T between date and time"},
      {"2024-01-3110:00:00", "datetime", 10, "expected T between date and time"},
      {"2024-01-31Z", "datetime", 10, "a naive datetime carries no zone"},
      {"2024-01-31T10:00:00Z", "datetime", 19, "a naive datetime carries no zone"},
      {"2024-01-31T10:00:00+01:00", "datetime", 19, "a naive datetime carries no zone"},
      {"2024-01-31T10:00", "datetime", 16, "unexpected separator"},
      {"2024-02-30T10:00:00", "date", 8, "no such day in this month"},
      {"9999-12-31T00:00:00.000000000", "datetime", 0, "datetime is out of range"},
  };
  // The last row is a valid calendar date. Its nine fraction digits force nanoseconds, though, and
  // 2932896 days at 86400000000000 each go far beyond a signed 64-bit count, so the whole value is
  // refused at position 0.
  for (const Refusal& r : refusals) {
    auto got = parse_naive_datetime_text(r.text);
    ASSERT_FALSE(got) << r.text;
    expect_error(got.error(), r.target, r.position, r.reason, r.text);
  }
}

TEST(TemporalText, Timestamps) {
  // 09:00 UTC on 2024-01-31, the instant that the rows with a clock share however their offset is
  // written. An offset is subtracted to reach it: 10:00 at +01:00 and 04:30 at -04:30 are both
  // 09:00 UTC.
  const int64_t nine_utc = int64_t{19753} * 86400 + 9 * 3600;
  const Timezone paris = *timezone::parse_timezone("Europe/Paris");
  struct Case {
    std::string_view text;
    TimestampReading reading;
  };
  // The zone of a plain offset is numbered 1442 plus the offset in minutes: +01:00 gives 1502 and
  // -04:30 gives 1442 - 270. An offset of +00:00 has to give the same zone as Z. A date without a
  // clock takes the offset from its midnight, so +01:00 lands 3600 seconds before it.
  const Case cases[] = {
      {"2024-01-31T10:00:00+01:00", {nine_utc, U::Second, Timezone(1502)}},
      {"2024-01-31T09:00:00+00:00", {nine_utc, U::Second, timezone::UTC}},
      {"2024-01-31T09:00:00Z", {nine_utc, U::Second, timezone::UTC}},
      {"2024-01-31T09:00:00z", {nine_utc, U::Second, timezone::UTC}},
      {"2024-01-31T10:00:00+01:00[Europe/Paris]", {nine_utc, U::Second, paris}},
      // The bracketed zone names the reading's zone; it is not checked against the offset.
      {"2024-01-31T09:00:00Z[Europe/Paris]", {nine_utc, U::Second, paris}},
      {"2024-01-31Z", {int64_t{19753} * 86400, U::Second, timezone::UTC}},
      {"2024-01-31+01:00", {int64_t{19753} * 86400 - 3600, U::Second, Timezone(1502)}},
      {"2024-01-31T04:30:00.5-04:30", {nine_utc * 1000 + 500, U::Millisecond, Timezone(1442 - 270)}},
  };
  for (const Case& c : cases) EXPECT_EQ(must(parse_timestamp(c.text)), c.reading) << c.text;

  struct Refusal {
    std::string_view text;
    std::string_view target;
    uint64_t position;
    std::string_view reason;
  };
  // Refusals from the timezone reader count positions within the zone text, not the whole
  // timestamp. That is why "+25:00" reports 1, its first hour digit, and an empty bracket reports
  // 0. An unclosed bracket is found by the timestamp reader, so it reports 20, where the bracket
  // opens in the full text.
  const Refusal refusals[] = {
      {"2024-01-31T10:00:00", "timestamp", 19, "a timestamp needs Z or a zone offset"},
      {"2024-01-31T10:00:00[Europe/Paris]", "timestamp", 19, "a timestamp needs Z or a zone offset"},
      {"2024-01-31T10:00:00Zx", "timestamp", 20, "trailing text after the zone"},
      {"2024-01-31T10:00:00Z[Europe/Paris", "timestamp", 20, "unclosed zone bracket"},
      {"2024-01-31T10:00:00Z[", "timestamp", 20, "unclosed zone bracket"},
      {"2024-01-31T10:00:00+25:00", "timezone", 1, "a time zone offset hour must be under 24"},
      {"2024-01-31T10:00:00Z[]", "timezone", 0, "a time zone name must not be empty"},
      {"2024-01-31T10:00:00Z[a\tb]", "timezone", 1, "a time zone name must not hold a control character"},
      {"2024-01-31X10:00:00Z", "timestamp", 10, "expected T between date and time"},
      {"2024-13-31T10:00:00Z", "date", 5, "month must be 01 to 12"},
  };
  for (const Refusal& r : refusals) {
    auto got = parse_timestamp(r.text);
    ASSERT_FALSE(got) << r.text;
    expect_error(got.error(), r.target, r.position, r.reason, r.text);
  }
}

TEST(TemporalText, TimestampOutOfRangeAfterTheOffset) {
  // The latest nanosecond datetime that fits, moved further by a negative offset.
  auto near = parse_timestamp("2262-04-11T23:47:16.854775807Z");
  ASSERT_TRUE(near);
  EXPECT_EQ(near->instant, std::numeric_limits<int64_t>::max());
  // An offset of -00:01 puts the UTC instant 60000000000 nanoseconds later than the clock reading.
  // The reading itself just fits, so the overflow appears only when the offset is applied, and the
  // error points at 29, where the offset starts.
  auto over = parse_timestamp("2262-04-11T23:47:16.854775807-00:01");
  ASSERT_FALSE(over);
  expect_error(over.error(), "timestamp", 29, "timestamp is out of range", "over");
}

// Components are summed, and a label may repeat: one day, 2 hours, 3 minutes and 4.5 seconds make
// 93784.5 seconds, held as 93784500 milliseconds. The fraction's digit count picks the unit as it
// does for times. The clock form takes hours of any length and does not wrap, since a duration has
// no day to run into.
TEST(TemporalText, Durations) {
  struct Case {
    std::string_view text;
    int64_t count;
    U unit;
  };
  const Case cases[] = {
      {"P1DT2H3M4.5S", 93784500, U::Millisecond},
      {"PT1H", 3600, U::Second},
      {"pt1h", 3600, U::Second},
      {"P1D", 86400, U::Second},
      {"P1DT", 86400, U::Second},
      {"PT1M1M", 120, U::Second},
      {"PT1.5S2S", 3500, U::Millisecond},
      {"-PT1.500S", -1500, U::Millisecond},
      {"+PT0.000000001S", 1, U::Nanosecond},
      {"-100:00:00.25", -360000250, U::Millisecond},
      {"1:30:00", 5400, U::Second},
      {"0:00:00", 0, U::Second},
      {"123456:00:00", int64_t{123456} * 3600, U::Second},
      {"PT9223372036854775807S", std::numeric_limits<int64_t>::max(), U::Second},
      {"-PT9223372036854775807S", -std::numeric_limits<int64_t>::max(), U::Second},
  };
  for (const Case& c : cases) EXPECT_EQ(must(parse_duration(c.text)), (CountReading{c.count, c.unit})) << c.text;

  struct Refusal {
    std::string_view text;
    uint64_t position;
    std::string_view reason;
  };
  // Labels are checked at their own position and counts at their first digit. Years and weeks are
  // refused like any unknown label, and D after the T is refused too. In the clock form a minute
  // of 60 is reported at the minutes, 2, where the time of day reader reports 0.
  const Refusal refusals[] = {
      {"", 0, "a duration spells P components or a plain clock"},
      {"-", 1, "a duration spells P components or a plain clock"},
      {"x", 0, "a duration spells P components or a plain clock"},
      {"P", 1, "a duration names a component"},
      {"PT", 2, "a duration names a component"},
      {"P1H", 2, "expected D, or T then H, M, S"},
      {"P1Y", 2, "expected D, or T then H, M, S"},
      {"PT1D", 3, "expected D, or T then H, M, S"},
      {"P1W", 2, "expected D, or T then H, M, S"},
      {"PT1.5M", 5, "only the seconds component takes a fraction"},
      {"P1", 2, "component is missing its label"},
      {"PT1.5", 5, "component is missing its label"},
      {"PTH", 2, "expected a component count"},
      {"PT99999999999999999999S", 2, "expected a component count"},
      {"PT1.1234567890S", 4, "fraction must hold 1 to 9 digits"},
      {"P106751991167301D", 1, "duration is out of range"},
      {"PT9223372036854775807S1S", 22, "duration is out of range"},
      {"PT9223372036854775807.5S", 0, "duration is out of range"},
      {"1:30", 4, "unexpected separator"},
      {"1-30:00", 1, "unexpected separator"},
      {"1:3:00", 2, "expected digits"},
      {"1:30:0", 5, "expected digits"},
      {"1:60:00", 2, "clock reading out of range"},
      {"1:30:00x", 7, "trailing text after the duration"},
      {"99999999999999999999:00:00", 0, "duration is out of range"},
      {"9223372036854775807:00:00", 0, "duration is out of range"},
  };
  // The overflow rows fail at different steps. The day count times 86400 passes the 64-bit limit
  // within one component, at 1. The added "1S" passes it in the sum, so it is reported where that
  // component starts, 22. The ".5" row fits in seconds but not once scaled to milliseconds, which
  // concerns the whole value, so 0.
  for (const Refusal& r : refusals) {
    auto got = parse_duration(r.text);
    ASSERT_FALSE(got) << r.text;
    expect_error(got.error(), "duration", r.position, r.reason, r.text);
  }
}

TEST(TemporalText, ValuesOfDataTypes) {
  const DataType paris = must(datatype::datetime64_datatype(U::Millisecond, 2945));
  struct Case {
    DataType datatype;
    std::string_view text;
    TemporalValue value;
  };
  // Shows the second step that the narrow readers lack: the count is restated in the data type's
  // unit. "PT1.5S" reads as 1500 milliseconds and becomes 1500000000 nanoseconds, and the second
  // date becomes one day of 86400000 milliseconds.
  const Case cases[] = {
      {DataType::of(Tag::Date32), "2024-02-29", {Tag::Date32, 19782, U::Day}},
      {DataType::of(Tag::Date64), "1970-01-02", {Tag::Date64, 86400000, U::Millisecond}},
      {must(datatype::time32_datatype(U::Millisecond)), "10:00:00.5", {Tag::Time32, 36000500, U::Millisecond}},
      {must(datatype::time64_datatype(U::Nanosecond)), "00:00:01", {Tag::Time64, 1000000000, U::Nanosecond}},
      {must(datatype::datetime64_datatype(U::Microsecond, 1)), "1970-01-01T00:00:01",
       {Tag::DateTime64, 1000000, U::Microsecond, timezone::NAIVE}},
      // The value carries the data type's zone; the text's offset fixes only the instant.
      {paris, "1970-01-01T01:00:00+01:00", {Tag::DateTime64, 0, U::Millisecond, Timezone(2945)}},
      {must(datatype::duration32_datatype(U::Second)), "PT1M", {Tag::Duration32, 60, U::Second}},
      {must(datatype::duration64_datatype(U::Nanosecond)), "PT1.5S", {Tag::Duration64, 1500000000, U::Nanosecond}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must(parse_temporal_text(c.datatype, c.text)), c.value) << c.datatype.to_string() << " " << c.text;
  }

  struct Refusal {
    DataType datatype;
    std::string_view text;
    std::string_view reason;
  };
  // Restating never rounds: 10:00:00.5 is 36000500 milliseconds, which 1000 does not divide, so a
  // type in seconds refuses it. The 32-bit check applies to the restated count. 3000000 seconds
  // would fit, but the type holds milliseconds, and 3000000000 is above 2147483647.
  const Refusal refusals[] = {
      {must(datatype::time32_datatype(U::Second)), "10:00:00Z",
       "time-of-day cannot carry a timezone; use DateTime64 for a zoned instant"},
      {must(datatype::time32_datatype(U::Second)), "10:00:00+01:00",
       "time-of-day cannot carry a timezone; use DateTime64 for a zoned instant"},
      {must(datatype::time32_datatype(U::Second)), "10:00:00.5", "time32 count is no exact s"},
      {must(datatype::time64_datatype(U::Microsecond)), "10:00:00.0000005", "time64 count is no exact us"},
      {must(datatype::datetime64_datatype(U::Second, 2)), "1970-01-01T00:00:00.5Z", "datetime64 count is no exact s"},
      {must(datatype::duration32_datatype(U::Millisecond)), "PT3000000S", "duration32 count must fit signed 32 bits"},
      {DataType::of(Tag::Int8), "1", "int8 holds no temporal text"},
  };
  for (const Refusal& r : refusals) {
    auto got = parse_temporal_text(r.datatype, r.text);
    ASSERT_FALSE(got) << r.text;
    expect_record_error(got.error(), r.reason, r.text);
  }
  // Reading errors come through unchanged.
  auto bad = parse_temporal_text(DataType::of(Tag::Date32), "2024-02-30");
  ASSERT_FALSE(bad);
  expect_error(bad.error(), "date", 8, "no such day in this month", "2024-02-30");
}

// The common ISO spelling is read at fixed positions before the general
// reader runs; a lowercase t between date and time takes the general reader
// alone, so each text and its twin must read alike, refusals included.
TEST(TemporalText, IsoSpellingsReadAsTheGeneralReaderReadsThem) {
  // A row need not be valid; what counts is that both routes give the same answer. The two texts
  // of 1677 stand at the edge of signed 64-bit nanoseconds: the one ending in 192 is the smallest
  // count and the one ending in 191 lies just below it. Others try odd fraction lengths, a comma,
  // an underscore, and hours of 24 and more.
  const std::string_view texts[] = {
      "2024-02-29T23:59:59",           "2024-02-29T23:59:59.1",        "2024-02-29T23:59:59.12",
      "2024-02-29T23:59:59.123",       "2024-02-29T23:59:59.1234",     "2024-02-29T23:59:59.123456",
      "2024-02-29T23:59:59.1234567",   "2024-02-29T23:59:59.123456789", "2024-02-29T23:59:59.1234567890",
      "2024-02-29T23:59:59,5",         "2024-02-29T23:59:59.5_5",      "2024-02-29T23:59:59.",
      "2024-02-29 23:59:59.25",        "2023-02-29T00:00:00",          "2024-13-01T00:00:00",
      "2024-01-01T24:00:00",           "2024-01-01T99:59:59",          "2024-01-01T00:60:00",
      "2024-01-01T00:00:60",           "0000-01-01T00:00:00",          "9999-12-31T23:59:59.999999999",
      "1677-09-21T00:12:43.145224192", "1677-09-21T00:12:43.145224191", "2024-01-01T00:00:00x",
      "2024-01-01T0:00:00",            "2024-01-01T00:00",
  };
  const DataType naive[] = {
      must(datatype::datetime64_datatype(U::Second, 1)), must(datatype::datetime64_datatype(U::Millisecond, 1)),
      must(datatype::datetime64_datatype(U::Microsecond, 1)), must(datatype::datetime64_datatype(U::Nanosecond, 1)),
  };
  const DataType utc = must(datatype::datetime64_datatype(U::Nanosecond, 2));
  // Two refusals are compared by message, so both routes must agree on the wording and not merely
  // on refusing. The first check is an ASSERT because the lines after it read a value or an error
  // from both sides.
  auto same = [](const Result<TemporalValue>& a, const Result<TemporalValue>& b, std::string_view what) {
    ASSERT_EQ(a.has_value(), b.has_value()) << what;
    if (a) {
      EXPECT_EQ(*a, *b) << what;
    } else {
      EXPECT_EQ(a.error().message(), b.error().message()) << what;
    }
  };
  for (std::string_view text : texts) {
    std::string twin(text);
    // Index 10 is the character between date and time. A text added to the list therefore needs a
    // ten-character date followed by a separator; otherwise this write would change some other
    // part and the pair would no longer mean the same.
    twin[10] = 't';
    // Running each text through all four units also compares the exact restatement. A fraction
    // such as ".1234" is refused by seconds and milliseconds and accepted by microseconds and
    // nanoseconds, on both routes alike.
    for (const DataType& datatype : naive) {
      same(parse_temporal_text(datatype, text), parse_temporal_text(datatype, twin), text);
    }
    same(parse_temporal_text(utc, std::string(text) + "Z"), parse_temporal_text(utc, twin + "Z"), text);
  }
  // A date alone, against its compact spelling.
  for (const DataType& datatype : naive) {
    EXPECT_EQ(must(parse_temporal_text(datatype, "2024-02-29")), must(parse_temporal_text(datatype, "20240229")));
  }
}

TEST(TemporalText, Writers) {
  const Timezone london = *timezone::parse_timezone("Europe/London");
  const Timezone paris = *timezone::parse_timezone("Europe/Paris");
  const Timezone sydney = *timezone::parse_timezone("Australia/Sydney");
  const Timezone mars = *timezone::parse_timezone("Mars/Olympus");
  struct Case {
    std::optional<Text> got;
    std::optional<std::string_view> expected;
  };
  // An empty expectation means the writer refuses: years outside 0000 to 9999, a time outside one
  // day, a unit that does not suit the kind. The unit fixes the fraction width, so whole
  // milliseconds still write ".000". Counts before 1970 round down to the day or second, so -1
  // millisecond belongs to 1969-12-31. Durations write a sign and a magnitude instead, and do not
  // split seconds: 90 gives "PT90S".
  const Case cases[] = {
      {format_date_text(0), "1970-01-01"},
      {format_date_text(-719528), "0000-01-01"},
      {format_date_text(2932896), "9999-12-31"},
      {format_date_text(-719529), std::nullopt},
      {format_date_text(2932897), std::nullopt},
      {format_time_text(3723000, U::Millisecond), "01:02:03.000"},
      {format_time_text(1000, U::Millisecond), "00:00:01.000"},
      {format_time_text(86399999999999, U::Nanosecond), "23:59:59.999999999"},
      {format_time_text(-1, U::Second), std::nullopt},
      {format_time_text(86400, U::Second), std::nullopt},
      {format_time_text(1, U::Day), std::nullopt},
      {format_naive_datetime_text(-1, U::Second), "1969-12-31T23:59:59"},
      {format_naive_datetime_text(-1, U::Microsecond), "1969-12-31T23:59:59.999999"},
      {format_naive_datetime_text(0, U::Day), std::nullopt},
      {format_naive_datetime_text(std::numeric_limits<int64_t>::max(), U::Second), std::nullopt},
      {format_datetime_text(0, U::Second, london), "1970-01-01T00:00:00+00:00[Europe/London]"},
      {format_datetime_text(15638400, U::Second, london), "1970-07-01T01:00:00+01:00[Europe/London]"},
      {format_datetime_text(0, U::Second, timezone::UTC), "1970-01-01T00:00:00Z"},
      {format_datetime_text(15638400, U::Second, timezone::UTC), "1970-07-01T00:00:00Z"},
      {format_datetime_text(int64_t{1719835200} * 1000, U::Millisecond, paris),
       "2024-07-01T14:00:00.000+02:00[Europe/Paris]"},
      {format_datetime_text(1705320000, U::Second, sydney), "2024-01-15T23:00:00+11:00[Australia/Sydney]"},
      {format_datetime_text(0, U::Second, Timezone(1442 - 270)), "1969-12-31T19:30:00-04:30"},
      {format_datetime_text(0, U::Second, Timezone(1443)), "1970-01-01T00:01:00+00:01"},
      {format_datetime_text(0, U::Second, mars), "1970-01-01T00:00:00Z[Mars/Olympus]"},
      {format_datetime_text(0, U::Second, timezone::NAIVE), "1970-01-01T00:00:00"},
      {format_datetime_text(0, U::Day, timezone::UTC), std::nullopt},
      {format_datetime_text(std::numeric_limits<int64_t>::max(), U::Nanosecond, Timezone(2881)), std::nullopt},
      {format_duration_text(-1500, U::Millisecond), "-PT1.500S"},
      {format_duration_text(90, U::Second), "PT90S"},
      {format_duration_text(1, U::Nanosecond), "PT0.000000001S"},
      {format_duration_text(std::numeric_limits<int64_t>::min(), U::Second), "-PT9223372036854775808S"},
      {format_duration_text(1, U::Day), std::nullopt},
      {format_temporal_text({Tag::Date64, -1, U::Millisecond}), "1969-12-31"},
      {format_temporal_text({Tag::Date64, std::numeric_limits<int64_t>::max(), U::Millisecond}), std::nullopt},
      {format_temporal_text({Tag::Time32, 61, U::Second}), "00:01:01"},
      {format_temporal_text({Tag::DateTime64, 0, U::Second, timezone::NAIVE}), "1970-01-01T00:00:00"},
      {format_temporal_text({Tag::Duration32, 5, U::Second}), "PT5S"},
      {format_temporal_text({Tag::Interval, 5, U::MonthDayNano}), std::nullopt},
  };
  // Two rows deserve care when the writer changes. The largest nanosecond count at Timezone(2881),
  // which is +23:59, has a valid instant but a local time beyond 64 bits, so it is refused. The
  // smallest 64-bit duration is written in full, although its magnitude, 9223372036854775808, does
  // not fit a signed 64-bit integer.
  for (const Case& c : cases) {
    // Both sides are brought to the same optional string type. A refusal then equals only an
    // expected refusal, and an absent text cannot pass for an empty one.
    const std::optional<std::string> got = c.got ? std::optional<std::string>(c.got->to_string()) : std::nullopt;
    const std::optional<std::string> expected =
        c.expected ? std::optional<std::string>(std::string(*c.expected)) : std::nullopt;
    EXPECT_EQ(got, expected);
  }
}

// Texts and counts whose answers come from Python's datetime.
TEST(TemporalText, AgreesWithAnIndependentCalendar) {
  const auto path = std::filesystem::path(KESTRUM_TEST_DATA_DIR) / "temporal_cases.tsv";
  std::ifstream in(path);
  // Stops at once when the file cannot be opened. The loop would otherwise read nothing, and the
  // row count at the end would be the only sign of it.
  ASSERT_TRUE(in) << path;
  std::string line;
  int rows = 0;
  while (std::getline(in, line)) {
    // Blank lines must be skipped before splitting, because they yield no fields and f[0] would
    // then not exist.
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f;
    std::istringstream fields(line);
    // Splits on tabs. A tab at the very end of a line adds no empty last field, so a row cannot
    // express an empty last column.
    for (std::string field; std::getline(fields, field, '\t');) f.push_back(field);
    // The first field decides what the others mean. Readers are given text, unit, count, with the
    // date rows leaving out the unit and the timestamp rows adding a zone number. Writers are
    // given count, unit, text, with the zoned rows putting a zone number before the text.
    const std::string& kind = f[0];
    ++rows;
    if (kind == "date") {
      EXPECT_EQ(must(parse_date_text(f[1])), std::stoll(f[2])) << line;
      // The writer gives the dashed form, which is ten characters for four-digit years. Rows with
      // the compact eight-character spelling can therefore be read but not compared with what is
      // written.
      if (f[1].size() == 10) { EXPECT_EQ(text_or_none(format_date_text(std::stoll(f[2]))), f[1]) << line; }
    } else if (kind == "datetime") {
      auto got = parse_naive_datetime_text(f[1]);
      // A count column starting with "err:" holds the expected reason after those four characters.
      // Position 0 and the target "datetime" are fixed here, so such rows suit refusals of the
      // whole value, like one out of range, and not those that point into the text.
      if (f[3].starts_with("err:")) {
        ASSERT_FALSE(got) << line;
        expect_error(got.error(), "datetime", 0, f[3].substr(4), line);
      } else {
        EXPECT_EQ(must(std::move(got)), (CountReading{std::stoll(f[3]), unit_named(f[2])})) << line;
      }
    } else if (kind == "timestamp") {
      const auto got = must(parse_timestamp(f[1]));
      EXPECT_EQ(got, (TimestampReading{std::stoll(f[3]), unit_named(f[2]), Timezone(std::stoul(f[4]))})) << line;
    } else if (kind == "zoned") {
      // The round trip may compare bare counts because the writer's fraction width, 0, 3, 6 or 9
      // digits, makes the reader choose the same unit again.
      const U unit = unit_named(f[2]);
      EXPECT_EQ(text_or_none(format_datetime_text(std::stoll(f[1]), unit, Timezone(std::stoul(f[3])))), f[4]) << line;
      // What is written reads back as the same instant.
      EXPECT_EQ(must(parse_timestamp(f[4])).instant, std::stoll(f[1])) << line;
    } else if (kind == "duration") {
      EXPECT_EQ(must(parse_duration(f[1])), (CountReading{std::stoll(f[3]), unit_named(f[2])})) << line;
    } else if (kind == "written") {
      const U unit = unit_named(f[2]);
      EXPECT_EQ(text_or_none(format_duration_text(std::stoll(f[1]), unit)), f[3]) << line;
      // The smallest 64-bit count is written but not read back. The reader's lowest case in this
      // file is -9223372036854775807, and the magnitude here is one larger than that.
      if (f[1] != std::to_string(std::numeric_limits<int64_t>::min())) {
        EXPECT_EQ(must(parse_duration(f[3])), (CountReading{std::stoll(f[1]), unit})) << line;
      }
    } else {
      ADD_FAILURE() << "unknown row " << line;
    }
  }
  // A file that opens but holds nothing except comments and blank lines must not count as a pass.
  EXPECT_GT(rows, 0);
}

TEST(TemporalArithmetic, Restatement) {
  struct Case {
    int64_t count;
    U from, to;
    std::optional<int64_t> expected;
  };
  // A result is given only when it is exact and fits 64 bits. 106751 days are 9223286400000000000
  // nanoseconds and fit; one more day gives 9223372800000000000, above the limit of
  // 9223372036854775807. Year-month and day-time units are refused, and the year-month case even
  // when both units are the same.
  const Case cases[] = {
      {90, U::Second, U::Millisecond, 90000},
      {1500, U::Millisecond, U::Second, std::nullopt},
      {1500, U::Millisecond, U::Microsecond, 1500000},
      {1500, U::Microsecond, U::Millisecond, std::nullopt},
      {1, U::Day, U::Millisecond, 86400000},
      {1, U::Day, U::Second, 86400},
      {-1, U::Day, U::Nanosecond, -86400000000000},
      {172800000, U::Millisecond, U::Day, 2},
      {172800001, U::Millisecond, U::Day, std::nullopt},
      {std::numeric_limits<int64_t>::max(), U::Nanosecond, U::Nanosecond, std::numeric_limits<int64_t>::max()},
      {std::numeric_limits<int64_t>::max(), U::Second, U::Millisecond, std::nullopt},
      {106751, U::Day, U::Nanosecond, int64_t{106751} * 86400000000000},
      {106752, U::Day, U::Nanosecond, std::nullopt},
      {5, U::YearMonth, U::YearMonth, std::nullopt},
      {5, U::Second, U::DayTime, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(restate_exact(c.count, c.from, c.to), c.expected) << c.count;

  // restate_count takes the same step but turns a missing answer into an error, built from the
  // caller's name for the value and the target unit's name. "minute" is just a label here and has
  // no effect on the arithmetic.
  EXPECT_EQ(must(restate_count(90, U::Second, U::Millisecond, "minute")), 90000);
  expect_record_error(restate_count(1500, U::Millisecond, U::Second, "minute").error(), "minute count is no exact s",
                      "restate");
  expect_record_error(restate_count(1, U::Second, U::YearMonth, "minute").error(),
                      "minute count is no exact year_month", "restate");
  EXPECT_EQ(must(check_i32_count(2147483647, "minute")), 2147483647);
  expect_record_error(check_i32_count(2147483648, "minute").error(), "minute count must fit signed 32 bits", "i32");
  expect_record_error(check_i32_count(-2147483649LL, "minute").error(), "minute count must fit signed 32 bits", "i32");

  EXPECT_TRUE(is_date64_whole_days(0));
  EXPECT_TRUE(is_date64_whole_days(-86400000));
  EXPECT_FALSE(is_date64_whole_days(1));
  // Builds the first multiple of 86400000 above the 64-bit maximum: add one day, then drop the
  // remainder, which is less than a day. It divides evenly, so it can be refused only for its
  // range. The sum is done in 128 bits because it would overflow in 64.
  EXPECT_FALSE(is_date64_whole_days(static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 86400000 -
                                    (static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 86400000) % 86400000));
}

TEST(TemporalArithmetic, Results) {
  const DataType date32 = DataType::of(Tag::Date32);
  EXPECT_EQ(must(temporal_result_value(date32, 5, U::Day)), (TemporalValue{Tag::Date32, 5, U::Day}));
  // 3000000000 days exceed the 32-bit maximum of 2147483647. In a computed result this is an
  // arithmetic overflow naming the operation and the type, not the record error that the same
  // excess gives when it is read from text.
  auto overflow = temporal_result_value(date32, 3000000000, U::Day);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().kind(), ErrorKind::ArithmeticOverflow);
  const auto* fields = error_as<errors::ArithmeticOverflow>(overflow.error());
  EXPECT_EQ(fields->operation.view(), "temporal arithmetic");
  EXPECT_EQ(fields->kind.view(), "date32");
  // The overflow is reported before the unit.
  EXPECT_EQ(temporal_result_value(date32, 3000000000, U::Millisecond).error().kind(), ErrorKind::ArithmeticOverflow);
  expect_record_error(temporal_result_value(date32, 1, U::Millisecond).error(), "date32 unit must be day", "date32");
  expect_record_error(temporal_result_value(DataType::of(Tag::Date64), 1, U::Second).error(),
                      "date64 unit must be millisecond", "date64");

  const DataType micros = must(datatype::datetime64_datatype(U::Microsecond, 2945));
  EXPECT_EQ(must(temporal_result_value(micros, 7, U::Microsecond)),
            (TemporalValue{Tag::DateTime64, 7, U::Microsecond, Timezone(2945)}));
  // For a datetime a wrong unit is refused with its own message, and the count is not converted,
  // even though the value is small. The Utf8String case below gets the same message with
  // "temporal" in place of a type name.
  auto unit = temporal_result_value(micros, 7, U::Nanosecond);
  ASSERT_FALSE(unit);
  EXPECT_EQ(unit.error().message(), "invalid temporal arithmetic for datetime64: invalid result unit");
  EXPECT_EQ(temporal_result_value(DataType::of(Tag::Utf8String), 7, U::Second).error().message(),
            "invalid temporal arithmetic for temporal: invalid result unit");

  const DataType time32 = must(datatype::time32_datatype(U::Second));
  // 1LL << 31 is 2147483648, the first count too large for 32 bits. The LL matters: the same shift
  // on a plain int gives a negative number that does fit, and the check would not be reached.
  EXPECT_EQ(temporal_result_value(time32, 1LL << 31, U::Second).error().kind(), ErrorKind::ArithmeticOverflow);
  const DataType duration32 = must(datatype::duration32_datatype(U::Second));
  EXPECT_EQ(must(temporal_result_value(duration32, -5, U::Second)), (TemporalValue{Tag::Duration32, -5, U::Second}));
  EXPECT_EQ(temporal_result_value(duration32, 1LL << 31, U::Second).error().kind(), ErrorKind::ArithmeticOverflow);
}

}  // namespace
}  // namespace kestrum::temporal
