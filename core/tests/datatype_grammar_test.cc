/*
 * Exercises the data type text parser: accepted spellings against the types they must give,
 * refused ones against the exact position and reason, and the text written for a type against what
 * it parses back to. The tables feed parse_datatype, and the refusal tables share expect_refusals,
 * which compares the error field by field. Other tests go a level lower, to lex_datatype for the
 * tokens and to DatatypeParser for its window of tokens read ahead. One test forks a child process
 * to measure how much memory a refused text costs, so it relies on Linux process accounting.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// The zone is a numeric id. In the tables below 1 goes with a naive timestamp and 2 with UTC;
// fixed offsets and named zones have larger ids.
DataType dt64(TimeUnit unit, uint32_t zone) { return must(datetime64_datatype(unit, zone)); }

// One spelling and the type it must parse to; several tests loop over arrays of these.
struct Accepted {
  const char* text;
  DataType expected;
};

TEST(DatatypeGrammar, AcceptedSpellings) {
  const DataType int8 = DataType::of(Tag::Int8);
  const Accepted cases[] = {
      {"INT8", int8}, {"Int_8", int8}, {"int-8", int8}, {"\"int8\"", int8}, {"'int8'", int8},
      {"`int8`", int8}, {"(int8)", int8}, {"<int8>", int8}, {"[int8]", int8}, {"{int8}", int8},
      {"'int\\u0038'", int8}, {"  int8\t", int8},
      {"double precision", DataType::of(Tag::Float64)}, {"float64 precision", DataType::of(Tag::Float64)},
      {"double_precision", DataType::of(Tag::Float64)}, {"unsigned_smallint", DataType::of(Tag::UInt16)},
      {"UnsignedSmallInt", DataType::of(Tag::UInt16)}, {"bigint", DataType::of(Tag::Int64)},
      {"date", DataType::of(Tag::Date32)}, {"variant", DataType::of(Tag::Variant)},
      {"mime", DataType::of(Tag::MimeType)}, {"contenttype", DataType::of(Tag::MediaType)},
      {"Duration(ms)", must(duration64_datatype(TimeUnit::Millisecond))},
      {"duration64(ms)", must(duration64_datatype(TimeUnit::Millisecond))},
      {"duration32<Nanosecond>", must(duration32_datatype(TimeUnit::Nanosecond))},
      {"time32(ms)", must(time32_datatype(TimeUnit::Millisecond))},
      {"time64[ns]", must(time64_datatype(TimeUnit::Nanosecond))},
      {"time", must(time64_datatype(TimeUnit::Microsecond))},
      {"time(0)", must(time32_datatype(TimeUnit::Second))},
      {"time(9)", must(time64_datatype(TimeUnit::Nanosecond))},
      {"time(ms)", must(time32_datatype(TimeUnit::Millisecond))},
      {"decimal", must(decimal128_datatype(38, 0))},
      {"decimal(10, 2)", must(decimal64_datatype(10, 2))},
      {"numeric(precision=5; scale: -2)", must(decimal32_datatype(5, -2))},
      {"decimal256", must(decimal256_datatype(76, 0))},
      {"bignumeric(40)", must(decimal256_datatype(40, 0))},
      {"decimal128(38,-5)", must(decimal128_datatype(38, -5))},
      {"bytea", DataType::of(Tag::Binary)},
      {"fixed_size_binary(16)", must(binary_datatype(Layout::Fixed, 16))},
      {"varbinary_bounded(8)", must(binary_datatype(Layout::Sized, 8))},
      {"large_binary_view", DataType::of(Tag::LargeBinaryView)},
      {"varchar", DataType::of(Tag::Utf8String)},
      {"varchar(20)", must(string_datatype(Charset::Utf8, Layout::Sized, 20))},
      {"char(3)", must(string_datatype(Charset::Utf8, Layout::Fixed, 3))},
      {"character varying", DataType::of(Tag::Utf8String)},
      {"Large_Utf8", DataType::of(Tag::LargeUtf8String)},
      {"LARGEUTF8", DataType::of(Tag::LargeUtf8String)},
      {"ascii_string_view", DataType::of(Tag::AsciiStringView)},
      {"windows1252", DataType::of(Tag::Cp1252String)},
      {"fixed_cp1252(4)", must(string_datatype(Charset::Windows1252, Layout::Fixed, 4))},
      {"string(us-ascii)", DataType::of(Tag::AsciiString)},
      {"fixed_string(cp1252, 2)", must(string_datatype(Charset::Windows1252, Layout::Fixed, 2))},
      {"tztimestamp", dt64(TimeUnit::Nanosecond, 2)},
      {"localmktdate", dt64(TimeUnit::Nanosecond, 1)},
      {"exchange", DataType::of(Tag::MicCode)},
      {"language", must(string_datatype(Charset::UsAscii, Layout::Fixed, 2))},
      {"qty", DataType::of(Tag::Float64)},
      {"geometry", must(new_geometry_type(std::nullopt))},
      {"geometry()", must(new_geometry_type(std::nullopt))},
      {"geography[]", must(new_geography_type(std::nullopt, std::nullopt))},
      {"geography('EPSG:4326', KARNEY)",
       must(new_geography_type(Text::from_static("EPSG:4326"), EdgeAlgorithm::Karney))},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    // Stops at a refused spelling, since the result is dereferenced on the next line; the trace
    // above names the text.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << r->to_string();
  }
}

TEST(DatatypeGrammar, SerieSuffix) {
  // The suffix has no room for a field name or nullability, so the parser supplies them: the item
  // is called "item" and is nullable.
  DataType one = must(parse_datatype("int8[]"));
  ASSERT_EQ(one.tag(), Tag::Serie);
  EXPECT_EQ(one.item_field()->name(), "item");
  EXPECT_TRUE(one.item_field()->nullable());
  EXPECT_EQ(one.item_field()->dtype(), DataType::of(Tag::Int8));
  EXPECT_EQ(must(parse_datatype("int8 [ ]")), one);
  // Suffixes apply from left to right, each wrapping what was read before it, so the item of the
  // outer serie is the whole "int8[]" type.
  DataType two = must(parse_datatype("int8[][]"));
  ASSERT_EQ(two.tag(), Tag::Serie);
  EXPECT_EQ(two.item_field()->dtype(), one);
}

TEST(DatatypeGrammar, TimestampAndInterval) {
  // A digit argument is a count of fractional digits: 0, 3, 6 and 9 give second to nanosecond. A
  // trailing "with time zone" overrides a zone in the brackets, so the New York row gives 2 with
  // it and 2897 without it. The two fixed offsets agree on id = 1442 + minutes: '+05:30' is 330
  // minutes and gives 1772, 'utc-0100' is -60 and gives 1382. A zero offset does not follow that
  // sum but becomes UTC, id 2.
  const Accepted cases[] = {
      {"timestamp", dt64(TimeUnit::Microsecond, 1)},
      {"timestamp(3)", dt64(TimeUnit::Millisecond, 1)},
      {"timestamp(0)", dt64(TimeUnit::Second, 1)},
      {"timestamp(9)", dt64(TimeUnit::Nanosecond, 1)},
      {"timestamp with time zone", dt64(TimeUnit::Microsecond, 2)},
      {"timestamp_with_time_zone", dt64(TimeUnit::Microsecond, 2)},
      {"timestamp_ltz", dt64(TimeUnit::Microsecond, 2)},
      {"timestamp_ntz", dt64(TimeUnit::Microsecond, 1)},
      {"timestamp without time zone", dt64(TimeUnit::Microsecond, 1)},
      {"timestamp(6, timezone = UTC)", dt64(TimeUnit::Microsecond, 2)},
      {"timestamp(6; timezone: UTC)", dt64(TimeUnit::Microsecond, 2)},
      {"Timestamp(Nanosecond, None)", dt64(TimeUnit::Nanosecond, 1)},
      {"Timestamp(Microsecond, Some(\"UTC\"))", dt64(TimeUnit::Microsecond, 2)},
      {"timestamp(6, 'America/New_York') with time zone", dt64(TimeUnit::Microsecond, 2)},
      {"timestamp(6, 'America/New_York')", dt64(TimeUnit::Microsecond, 2882 + 15)},
      {"timestamp(ms, '+05:30')", dt64(TimeUnit::Millisecond, 1772)},
      {"timestamp(ms, 'utc-0100')", dt64(TimeUnit::Millisecond, 1382)},
      {"timestamp(ms, '+00:00')", dt64(TimeUnit::Millisecond, 2)},
      {"datetime64(ns, naive)", dt64(TimeUnit::Nanosecond, 1)},
      // The unit words every unit argument reads.
      {"datetime64(millis, naive)", dt64(TimeUnit::Millisecond, 1)},
      {"datetime64(Micros, naive)", dt64(TimeUnit::Microsecond, 1)},
      {"timestamp()", dt64(TimeUnit::Microsecond, 1)},
      {"interval", must(interval_datatype(TimeUnit::MonthDayNano))},
      {"interval(year_month)", must(interval_datatype(TimeUnit::YearMonth))},
      {"Interval(YearMonth)", must(interval_datatype(TimeUnit::YearMonth))},
      {"Interval(MonthDayNano)", must(interval_datatype(TimeUnit::MonthDayNano))},
      {"interval day", must(interval_datatype(TimeUnit::DayTime))},
  };
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << r->to_string();
  }
}

// A text that must be refused, with the byte position counted from 0.
struct Refused {
  const char* text;
  uint64_t position;
  const char* reason;  // the whole reason, excerpt included
};

// Compares the reason in full rather than searching it, so a change in the wording, the excerpt's
// bounds or its escaping shows up as a failure.
void expect_refusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    ASSERT_FALSE(r) << r->to_string();
    // The pointer is null if the refusal is some other kind of error, so it is asserted before the
    // fields are compared.
    const auto* parse = error_as<errors::Parse>(r.error());
    ASSERT_NE(parse, nullptr) << r.error().message();
    EXPECT_EQ(parse->target.view(), "datatype");
    EXPECT_EQ(parse->position, c.position);
    EXPECT_EQ(parse->reason.view(), c.reason);
  }
}

// The position is where the reader stood when it gave up. Something missing is reported where it
// should have been: "time32" fails at 6, the end of the text, and "time32()" at 7, the closing
// bracket. A bad escape is reported at the character after the backslash, so \x in a quoted text
// is at 2.
TEST(DatatypeGrammar, RefusalsWithPositions) {
  // Where a decimal is refused depends on the stage. In "decimal(300)" the argument itself does
  // not fit and the position is 8, its first digit; in "decimal(10, 11)" both numbers are readable
  // and the pair is refused once the bracket is closed, at 15. Names are matched as single words,
  // so "unsigned smallint" fails while "unsigned_smallint" is accepted above. Letter case matters
  // for one name: "duration(ms)" is refused here, but "Duration(ms)" is a spelling in the accepted
  // table.
  expect_refusals({
      {"", 0, "expected a datatype; near \"\""},
      {"   ", 0, "expected a datatype; near \"   \""},
      {"int8 int16", 5, "unexpected trailing token; near \"int8 int16\""},
      {"(int8]", 5, "expected ')'; near \"(int8]\""},
      {"'int8 x'", 0, "quoted datatype has trailing tokens; near \"'int8 x'\""},
      {"8", 0, "expected a datatype name; near \"8\""},
      {"float8", 0, "unknown datatype \"float8\"; near \"float8\""},
      {"unsigned smallint", 0, "unknown datatype \"unsigned\"; near \"unsigned smallint\""},
      {"duration(ms)", 0, "unknown datatype \"duration\"; near \"duration(ms)\""},
      {"timestamptz", 0, "unknown datatype \"timestamptz\"; near \"timestamptz\""},
      {"foo", 0, "unknown datatype \"foo\"; near \"foo\""},
      {"time32", 6, "expected a temporal unit parameter; near \"time32\""},
      {"time32(us)", 7, "invalid Time32 datatype: unit must be second or millisecond; near \"time32(us)\""},
      {"time32(d)", 7, "expected a temporal resolution; near \"time32(d)\""},
      {"time32()", 7, "expected temporal unit; near \"time32()\""},
      // Inside a bracket only its own closer, "," and ";" end the unit.
      {"time32(ns]", 7, "unknown temporal resolution or interval layout; near \"time32(ns]\""},
      {"time32(ns", 9, "expected ')'; near \"time32(ns\""},
      {"time(10)", 5, "temporal precision must be between 0 and 9"},
      {"time(year_month)", 5, "invalid Time datatype: unit must be a temporal resolution; near \"time(year_month)\""},
      {"'\\x41'", 2, "unsupported escape \\x; near \"'\\\\x41'\""},
      {"'int8", 0, "unterminated quoted value; near \"'int8\""},
      {"'a\\", 3, "unterminated escape sequence; near \"'a\\\\\""},
      {"'\\u00zz'", 2, "invalid Unicode escape; near \"'\\\\u00zz'\""},
      {"'\\u00'", 2, "incomplete Unicode escape; near \"'\\\\u00'\""},
      {"'\\u12", 2, "incomplete Unicode escape; near \"'\\\\u12\""},
      {"'\\ud800'", 2, "invalid Unicode scalar; near \"'\\\\ud800'\""},
      {"int8(12345678901234567890)", 5,
       "integer parameter is outside the i64 range; near \"int8(12345678901234567890)\""},
      {"decimal(10, 11)", 15,
       "invalid Decimal64 datatype: positive scale cannot exceed precision: 11 > 10; near \"decimal(10, 11)\""},
      {"decimal128(39)", 14,
       "invalid Decimal128 datatype: precision must be between 1 and 38: 39; near \"decimal128(39)\""},
      {"decimal(300)", 8, "decimal precision must fit in u8; near \"decimal(300)\""},
      {"fixed_binary(0)", 13,
       "invalid bytes datatype: expected a width of at least one byte, got 0; near \"fixed_binary(0)\""},
      {"utf8(latin1)", 5,
       "invalid string datatype: expected no charset on utf8, got \"latin1\"; string is the spelling that takes "
       "one; near \"utf8(latin1)\""},
      {"geometry('a', karney)", 14,
       "expected no edge algorithm for geometry, got \"karney\"; geography is the type whose edges take one; "
       "near \"geometry('a', karney)\""},
      {"geography('a', flat)", 15,
       "expected one of spherical, vincenty, thomas, andoyer, karney, got \"flat\"; near \"geography('a', flat)\""},
  });
}

TEST(DatatypeGrammar, StringAndByteLeafParameters) {
  // A number turns the plain binary and varchar names into the sized layout, and the bracket style
  // is free. Empty brackets on a name that needs no argument mean the same as none. Where a
  // charset and a number are both given, the charset comes first.
  const Accepted accepted[] = {
      {"fixed_ascii(8)", must(string_datatype(Charset::UsAscii, Layout::Fixed, 8))},
      {"varchar(windows-1252, 40)", must(string_datatype(Charset::Windows1252, Layout::Sized, 40))},
      {"sized_utf8[16]", must(string_datatype(Charset::Utf8, Layout::Sized, 16))},
      {"utf8()", DataType::of(Tag::Utf8String)},
      {"large_string(us-ascii)", DataType::of(Tag::LargeAsciiString)},
      {"binary", DataType::of(Tag::Binary)},
      {"binary(64)", must(binary_datatype(Layout::Sized, 64))},
      {"varbinary[64]", must(binary_datatype(Layout::Sized, 64))},
      {"sized_binary{64}", must(binary_datatype(Layout::Sized, 64))},
      {"fixed_size_binary<16>", must(binary_datatype(Layout::Fixed, 16))},
      {"binary_view()", DataType::of(Tag::BinaryView)},
  };
  for (const Accepted& c : accepted) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << r->to_string();
  }
  // A missing number is reported at the end of the text for "fixed_binary", 12, and at the closing
  // bracket for "fixed_binary()", 13. The width 4294967296 is 2^32, one more than a u32 can hold.
  expect_refusals({
      {"fixed_binary", 12, "invalid bytes datatype: expected fixed_binary(number), got none; near \"fixed_binary\""},
      {"fixed_binary()", 13,
       "invalid bytes datatype: expected fixed_binary(number), got none; near \"fixed_binary()\""},
      {"large_binary(8)", 13,
       "invalid bytes datatype: expected no maximum on this layout; a bounded column is sized_binary(maximum); "
       "near \"large_binary(8)\""},
      {"fixed_binary(4294967296)", 13,
       "invalid bytes datatype: expected a byte width inside u32, got 4294967296; near "
       "\"fixed_binary(4294967296)\""},
      {"sized_utf8", 10, "invalid string datatype: expected sized_utf8(number), got none; near \"sized_utf8\""},
      {"binary(64", 9, "expected ')'; near \"binary(64\""},
  });
}

TEST(DatatypeGrammar, QuotedFailuresAreMovedIntoTheOuterText) {
  // The inner reason keeps its own excerpt; the outer one follows.
  auto r = parse_datatype("'foo'");
  ASSERT_FALSE(r);
  const auto* parse = error_as<errors::Parse>(r.error());
  ASSERT_NE(parse, nullptr);
  // The inner parse fails at 0 in its own text, foo; adding 1 for the opening quote gives the
  // position in the text the caller passed.
  EXPECT_EQ(parse->position, 1u);
  EXPECT_EQ(parse->reason.view(), "unknown datatype \"foo\"; near \"foo\"; near \"'foo'\"");
}

TEST(DatatypeGrammar, ExcerptIsCutAroundThePosition) {
  // 30 letters, then an unknown trailing word: the excerpt runs from 16 bytes
  // before to 24 bytes after the position.
  std::string text = "int8 " + std::string(40, 'x');
  auto r = parse_datatype(text);
  ASSERT_FALSE(r);
  const auto* parse = error_as<errors::Parse>(r.error());
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->position, 5u);
  // Position 5 is less than 16 bytes in, so the excerpt begins at the start of the text. It ends
  // at 5 + 24 = 29, which keeps the five bytes of "int8 " and 24 of the 40 letters.
  EXPECT_EQ(parse->reason.view(), "unexpected trailing token; near \"int8 " + std::string(24, 'x') + "\"");
  // A multi-byte character at the cut is kept whole.
  std::string wide = "int8 " + std::string(23, 'x') + "\xC3\xA9";
  r = parse_datatype(wide);
  ASSERT_FALSE(r);
  parse = error_as<errors::Parse>(r.error());
  // The two bytes of the last character are at 28 and 29, so a cut at byte 29 would fall between
  // them. The excerpt takes in the second byte too instead of ending in half a character.
  EXPECT_EQ(parse->reason.view(), "unexpected trailing token; near \"int8 " + std::string(23, 'x') + "\xC3\xA9\"");
}

TEST(DatatypeGrammar, TimestampRefusals) {
  // Two rows show the excerpt losing its start: "timestamp(6) without time" fails at 25, its end,
  // so the excerpt starts at 25 - 16 = 9, and "timestamp(6, Some UTC)" fails at 18 and starts at
  // 2. In the '+24:00' row two positions appear: byte 1 counts inside the zone text, at the 2
  // after the sign, while 13 is where the quoted argument starts in the whole text.
  expect_refusals({
      {"timestamp(10)", 10, "temporal precision must be between 0 and 9"},
      {"timestamp(-1)", 10, "temporal precision must be between 0 and 9"},
      {"timestamp with zone", 15, "expected \"time\"; near \"timestamp with zone\""},
      {"timestamp(6) without time", 25, "expected \"zone\"; near \"(6) without time\""},
      {"timestamp(some)", 14, "expected Some(timezone); near \"timestamp(some)\""},
      {"timestamp(6, Some UTC)", 18, "expected Some(timezone); near \"mestamp(6, Some UTC)\""},
      {"timestamp(day)", 10, "datetime64 requires a temporal resolution unit; near \"timestamp(day)\""},
      {"timestamp(6, '+24:00')", 13,
       "invalid timezone expression at byte 1: a time zone offset hour must be under 24; "
       "near \"timestamp(6, '+24:00')\""},
      {"interval(day)", 9, "interval requires an interval layout; near \"interval(day)\""},
      {"interval second", 9, "interval requires an interval layout; near \"interval second\""},
  });
}

TEST(DatatypeGrammar, NestingLimit) {
  // Adds depth to the resulting type, with no bracket open inside another.
  auto suffixes = [](int n) {
    std::string s = "int8";
    for (int i = 0; i < n; ++i) s += "[]";
    return s;
  };
  // Adds depth to the text only: the result would be a plain int8, yet the same limit has to hold
  // for it.
  auto parens = [](int n) {
    std::string s(static_cast<std::size_t>(n), '(');
    s.append("int8");
    s.append(static_cast<std::size_t>(n), ')');
    return s;
  };
  EXPECT_TRUE(parse_datatype(suffixes(63)));
  EXPECT_TRUE(parse_datatype(parens(63)));
  // The same refusal is met at different positions in the two texts, so only the shared part of
  // the message is searched for.
  for (const std::string& text : {suffixes(64), parens(64)}) {
    auto r = parse_datatype(text);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("datatype nesting exceeds the limit of 64"), std::string::npos)
        << r.error().message();
  }
  // The 65th opener is where the limit is met.
  auto r = parse_datatype(parens(64));
  // The 64 openers fill bytes 0 to 63, so the position is the byte right after them.
  EXPECT_EQ(error_as<errors::Parse>(r.error())->position, 64u);
}

TEST(DatatypeGrammar, QuotedTokens) {
  struct Case {
    const char* text;
    const char* payload;
  };
  const Case cases[] = {{"'it''s'", "it's"},   {"'\\u0041'", "A"},       {"\"a\\tb\"", "a\tb"},
                        {"`x\\`y`", "x`y"},    {"'\\\\'", "\\"},         {"'\\u00e9'", "\xC3\xA9"}};
  for (const Case& c : cases) {
    auto tokens = lex_datatype(c.text);
    ASSERT_TRUE(tokens) << c.text;
    ASSERT_EQ(tokens->size(), 1u);
    EXPECT_EQ((*tokens)[0].kind, DatatypeToken::Kind::Quoted);
    EXPECT_EQ((*tokens)[0].text.view(), c.payload);
  }
  // Digits end where a letter begins, so "8bit" is two tokens. A sign belongs to the number in
  // "+3", but before a letter it is part of the word "-x", which makes four tokens in total.
  auto tokens = lex_datatype("8bit -x +3");
  ASSERT_TRUE(tokens);
  ASSERT_EQ(tokens->size(), 4u);
  EXPECT_EQ((*tokens)[0].integer, 8);
  EXPECT_EQ((*tokens)[1].text.view(), "bit");
  EXPECT_EQ((*tokens)[2].text.view(), "-x");
  EXPECT_EQ((*tokens)[3].integer, 3);
}

TEST(DatatypeGrammar, TextOfEverySimpleKindReadsBack) {
  std::vector<DataType> types;
  // Walks the tags by ordinal, so a new kind without parameters is covered without editing this
  // test, provided the ordinals stay consecutive from 0. Kinds with parameters are filtered out,
  // as a bare tag would not describe them, and are added by hand below.
  for (int ord = 0; ord < kKindCount; ++ord) {
    Tag tag = static_cast<Tag>(ord);
    if (kind_shape(tag) == ParamShape::None) types.push_back(DataType::of(tag));
  }
  for (TimeUnit u : {TimeUnit::Second, TimeUnit::Millisecond, TimeUnit::Microsecond, TimeUnit::Nanosecond}) {
    // Ids on both sides of the boundaries between groups of zones: 1 and 2 for naive and UTC, 3
    // and 2881 as the ends of the fixed offsets, and 2882 as the base the New York case counts
    // from. By the sum 1442 + minutes, 3 and 2881 are 23:59 behind and ahead.
    for (uint32_t zone : {1u, 2u, 3u, 1772u, 2881u, 2882u, 2953u}) types.push_back(dt64(u, zone));
  }
  types.push_back(must(time32_datatype(TimeUnit::Second)));
  types.push_back(must(time64_datatype(TimeUnit::Microsecond)));
  for (TimeUnit u : {TimeUnit::Second, TimeUnit::Nanosecond}) {
    types.push_back(must(duration32_datatype(u)));
    types.push_back(must(duration64_datatype(u)));
  }
  for (TimeUnit u : {TimeUnit::YearMonth, TimeUnit::DayTime, TimeUnit::MonthDayNano})
    types.push_back(must(interval_datatype(u)));
  // Runs through the string types by index with the largest u32 as the width argument, so a width
  // that is written out must read back without overflowing.
  for (uint8_t leaf = 0; leaf < 18; ++leaf) types.push_back(must(string_datatype_by_leaf(leaf, 4294967295u)));
  for (int l = 0; l < 6; ++l) types.push_back(must(binary_datatype(static_cast<Layout>(l), 1)));
  // The decimals sit at their limits: -128 is the lowest scale an int8_t holds, a scale of 18
  // equals its precision and may not go higher, and 76 is the precision a bare "decimal256" gets.
  types.push_back(must(decimal32_datatype(9, -128)));
  types.push_back(must(decimal64_datatype(18, 18)));
  types.push_back(must(decimal128_datatype(1, 0)));
  types.push_back(must(decimal256_datatype(76, 3)));
  types.push_back(must(new_geometry_type(Text::from_static("EPSG:4326"))));
  types.push_back(must(new_geography_type(std::nullopt, EdgeAlgorithm::Andoyer)));
  // The quote inside the name has to be escaped when the type is written, or the text would end
  // early when it is read back.
  types.push_back(must(new_geography_type(Text::from_static("a\"b"), std::nullopt)));
  // The property under test: the text a type writes for itself must parse to an equal type. The
  // text doubles as the trace, so a failure names the type.
  for (const DataType& t : types) {
    std::string text = t.to_string();
    SCOPED_TRACE(text);
    auto back = parse_datatype(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
  }
}

}  // namespace

namespace {

TEST(DatatypeGrammar, DurationsTakeTheDayTheirTextIsWrittenWith) {
  for (Tag tag : {Tag::Duration32, Tag::Duration64}) {
    // A day is a duration unit but not a temporal resolution, so it could be left out of a unit
    // reader shared with the time types; hence a test of its own.
    const DataType t = must(tag == Tag::Duration32 ? duration32_datatype(TimeUnit::Day) : duration64_datatype(TimeUnit::Day));
    const std::string text = t.to_string();
    SCOPED_TRACE(text);
    auto back = parse_datatype(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t);
    // Besides the written text, the lower-case word and the capitalized spelling must both give
    // the day.
    EXPECT_EQ(must(parse_datatype(tag == Tag::Duration32 ? "duration32(day)" : "Duration64(Day)")), t);
  }
  // The times keep to the resolutions, and durations to day and the resolutions.
  for (const char* text : {"time32(d)", "time64(day)", "duration32(day_time)"}) {
    auto r = parse_datatype(text);
    ASSERT_FALSE(r) << text;
    // The message also holds an excerpt that differs by text, so only the common wording is looked
    // for.
    EXPECT_NE(r.error().message().find("expected a temporal resolution"), std::string::npos) << r.error().message();
  }
}

TEST(DatatypeGrammar, KindNamesFoldThroughUnicodeLowerCase) {
  // The Kelvin sign folds to "k", so this is the FIX name "LocalMktTime".
  EXPECT_EQ(must(parse_datatype("localm\xE2\x84\xAAttime")), must(parse_datatype("LocalMktTime")));
}

// Peak resident memory, in bytes, of a child process running `work`.
long child_peak_growth(const std::function<void()>& work) {
  // Carries the one number from the child back to the parent. A return of -1 stands for a failure
  // here or in the child.
  int fds[2];
  if (pipe(fds) != 0) return -1;
  // The peak that getrusage reports does not fall again, so memory used by earlier tests could
  // hide the cost of the work in this process. A failed fork takes the parent's path below, finds
  // the pipe empty and ends as -1 too.
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The second number in statm is the resident size in pages, hence the page size factor. If it
    // can't be read the result is 0, which makes the growth look larger, so the caller's upper
    // bound gets stricter and not looser.
    auto resident = [] {
      long pages = 0, rss = 0;
      FILE* f = fopen("/proc/self/statm", "r");
      if (f == nullptr || fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
      if (f) fclose(f);
      return rss * sysconf(_SC_PAGESIZE);
    };
    // Taken before the work because the child starts out with memory inherited from the parent,
    // including the test's input text.
    const long before = resident();
    work();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in units of 1024 bytes, while resident() returns bytes.
    const long growth = usage.ru_maxrss * 1024 - before;
    if (write(fds[1], &growth, sizeof growth) != sizeof growth) _exit(2);
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which could print the same output twice. It also keeps the child from returning into the
    // test runner.
    _exit(0);
  }
  // The parent must drop its own copy of the write end. Otherwise a child that exits without
  // writing would leave the read below waiting forever, as the pipe would never reach its end.
  close(fds[1]);
  long growth = -1;
  // A child that left early, for example through _exit(3) in the work, has written nothing; the
  // short read turns that into -1.
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  close(fds[0]);
  int status = 0;
  // Reaps the child so that no zombie stays behind. The status is not looked at, because a failed
  // child has already shown itself through the missing number.
  waitpid(pid, &status, 0);
  return growth;
}

TEST(DatatypeGrammar, TextsCostMemoryInProportionToThemselves) {
  // 16 MB of openers is refused at the 65th; lexing the whole text first
  // would hold sixteen million tokens.
  const std::string openers(16 << 20, '(');
  const long growth = child_peak_growth([&] {
    auto r = parse_datatype(openers);
    // An EXPECT here would be lost with the child process, so a wrong outcome is signalled by
    // leaving before the growth is written, which the parent sees as -1.
    if (r || error_as<errors::Parse>(r.error())->position != 64) _exit(3);
  });
  ASSERT_GE(growth, 0);
  // The bound is 67,108,864 bytes, four for each of the 16,777,216 bytes of text. A token kept for
  // every opener would need more than that, since its start and end alone do not fit in four
  // bytes.
  EXPECT_LT(growth, 64L << 20) << "peak growth of " << growth << " bytes";
}

TEST(DatatypeGrammar, ALexingFailureAnywhereIsReportedBeforeAParseFailure) {
  struct Case {
    const char* text;
    uint64_t position;
    const char* reason;
  };
  // Each text has its lexing failure at the given position, whatever the parser would have said
  // earlier. In the second row the extra "int8" at 5 would be a trailing token, but the oversized
  // number at 10 is reported. In the quoted row the position 7 counts the opening quote, so it
  // points at the q after the backslash.
  const Case cases[] = {
      // The parse would fail at ")" first; the unterminated quote after it wins.
      {"struct() 'open", 9, "unterminated quoted value"},
      {"int8 int8 99999999999999999999", 10, "integer parameter is outside the i64 range"},
      // A quote after a complete type is not a trailing token but a lexing failure.
      {"int8 \"x", 5, "unterminated quoted value"},
      {"'int8 \\q'", 7, "unsupported escape \\q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    ASSERT_FALSE(r);
    const auto* parse = error_as<errors::Parse>(r.error());
    ASSERT_NE(parse, nullptr);
    EXPECT_EQ(parse->position, c.position);
    // Compares the beginning of the reason only, leaving out the excerpt that follows it.
    EXPECT_EQ(parse->reason.view().substr(0, std::string_view(c.reason).size()), c.reason) << parse->reason.view();
  }
}

TEST(DatatypeGrammar, TheParserReadsEveryTokenAfterLookingFarAhead) {
  // Forty words and quoted values alternate; the parser is asked for a token
  // some distance ahead before it walks them in order, so the window it keeps
  // them in has to widen around tokens it holds. The texts of quoted tokens
  // read earlier stay readable after every later one.
  std::string text;
  // Even numbers give bare words, odd ones quoted texts with an escaped backslash: 'q\\1' in the
  // text has the payload q\1. That payload differs from the source bytes, so it cannot simply be a
  // view into the input and needs storage that outlives later reads.
  for (int i = 0; i < 40; ++i) text += i % 2 == 0 ? fmt::format("w{} ", i) : fmt::format("'q\\\\{}' ", i);
  // The full token list serves as the reference that the parser's step-by-step reading is compared
  // with.
  auto all = lex_datatype(text);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 40u);
  // The distances go from no lookahead to the last token, 39, and one past it, 40, where no token
  // may be returned. 15, 16 and 17 lie on either side of a power of two, and 33 just past the
  // next.
  for (std::size_t ahead : {0u, 1u, 15u, 16u, 17u, 33u, 39u, 40u}) {
    SCOPED_TRACE(ahead);
    DatatypeParser p(text);
    // Asked before the walk starts, so tokens nearer than this one are lexed and held while the
    // position is still 0.
    EXPECT_EQ(p.token_at(ahead).has_value(), ahead < 40);
    std::vector<std::string_view> views;
    for (std::size_t i = 0; i < 40; ++i) {
      const MaybeToken t = p.current();
      ASSERT_TRUE(t);
      EXPECT_EQ(t->kind, (*all)[i].kind);
      EXPECT_EQ(t->start, (*all)[i].start);
      EXPECT_EQ(t->end, (*all)[i].end);
      // Stores the view and not a copy, so that the check after the loop sees whether its bytes
      // are still the same.
      views.push_back(p.text_of(*t));
      // The walk moves by changing the position directly; current() then answers for the new one.
      ++p.position;
      // The next one is lexed before the current one is left behind.
      p.peek(3);
    }
    // After 40 steps the position is past the last token, which has to read as no token rather
    // than repeat the last one.
    EXPECT_FALSE(p.current());
    // Checked only once the walk is over: by then later tokens have been stored, and a view into
    // storage that moved or was reused would no longer match.
    for (std::size_t i = 0; i < 40; ++i) EXPECT_EQ(views[i], (*all)[i].text.view()) << i;
  }
}

}  // namespace
