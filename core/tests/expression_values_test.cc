// The value-level semantics of terms: comparisons, like and glob patterns,
// casts, coercions and the built-in functions over single values.
#include <arrow/array.h>
#include <arrow/builder.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/expression/cast_value.h"
#include "kestrum/expression/coerce.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/function_values.h"
#include "kestrum/expression/function_values_kernels.h"
#include "kestrum/expression/glob.h"
#include "kestrum/expression/like.h"
#include "kestrum/expression/like_kernels.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/case.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::expression {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;
using Op = ValueCompareOp;

DataType type_of(DataTypeKindTag tag) { return DataType::of(tag); }
Scalar text(std::string_view s) { return Scalar::string(Text::copy_unchecked(s)); }
Scalar date(int64_t days) { return Scalar::temporal(ScalarKind::Date32, days, TimeUnit::Day); }
// The zone is a timezone id, which is why the calendar test can pass york->id() here. It changes
// how an instant is read as a date, not the stored count.
Scalar seconds_at(int64_t count, uint32_t zone = 1) {
  return Scalar::temporal(ScalarKind::DateTime64, count, TimeUnit::Second, zone);
}
DataType datetime_type(TimeUnit unit, uint32_t zone = 1) { return *datatype::datetime64_datatype(unit, zone); }

// "null", "true"/"false", or the value's text form where it has one.
std::string shown(const Scalar& v) {
  // Null is tested first so that the later branches only read a value that is there. Temporals
  // print as "count N", which keeps a date apart from a plain integer in the expected strings.
  if (v.is_null()) return "null";
  if (v.kind() == ScalarKind::Boolean) return v.as_bool() ? "true" : "false";
  if (auto t = scalar::scalar_text(v)) return std::string(*t);
  if (scalar::is_integer_kind(v.kind())) return std::to_string(static_cast<long long>(v.as_i128()));
  if (scalar::is_temporal_count_kind(v.kind())) return "count " + std::to_string(v.temporal().count);
  return "?";
}

// Success becomes "ok", so a test that expects an error message fails with a readable text when
// the call succeeds.
std::string reason_of(const Result<Scalar>& r) { return r ? "ok" : r.error().message(); }

// Both operands are first read as the declared type. An operand that type can't hold exactly makes
// an ordinary comparison null, while the two distinct-from operators still answer true or false.
TEST(ExpressionCompare, OrdersUnderTheDeclaredType) {
  // Floats follow a total order here: negative NaN, negative infinity, -0.0, 0.0, infinity, NaN.
  // So NaN equals itself and the two zeros are not equal, unlike the built-in operators on double.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    DataType type;
    Scalar left;
    Op op;
    Scalar right;
    std::string expected;
  };
  // An integer is not taken as a float under this type: 1 = 1.0 is null, and 1 is distinct from
  // 1.0. A narrower float is accepted, so 1.5f equals 1.5.
  const DataType f64 = type_of(DataTypeKindTag::Float64);
  const DataType i64 = type_of(DataTypeKindTag::Int64);
  // The declared type decides, not the operand's own type: -1 < 1 is null here because -1 has no
  // unsigned form, yet -1 < 1u is true under Int64.
  const DataType u64 = type_of(DataTypeKindTag::UInt64);
  // Text compares by its encoded bytes with no locale: "B" comes before "a", a prefix before the
  // longer text, and "é" after "z".
  const DataType utf8 = type_of(DataTypeKindTag::Utf8String);
  // Under a date an instant counts only if it is a whole day: 86,400 seconds is day 1, but 86,401
  // seconds has no date and gives null.
  const DataType d32 = type_of(DataTypeKindTag::Date32);
  // Decimals are compared after restating them at the declared scale: 150 at scale 2 and 15 at
  // scale 1 are both 1.5. At a declared scale of 1, 1.55 would lose a digit, so that row is null.
  // Instants of different units and zones compare by the moment they stand for, so 2 seconds
  // equals 2000 milliseconds.
  const std::vector<Row> rows = {
      {i64, Scalar::i64(1), Op::Eq, Scalar::null(), "null"},
      {i64, Scalar::null(), Op::IsNotDistinctFrom, Scalar::null(), "true"},
      {i64, Scalar::i64(1), Op::IsDistinctFrom, Scalar::null(), "true"},
      {i64, Scalar::i64(1), Op::IsDistinctFrom, Scalar::i8(1), "false"},
      {u64, Scalar::i64(-1), Op::Lt, Scalar::i64(1), "null"},
      {i64, Scalar::i64(-1), Op::Lt, Scalar::u64(1), "true"},
      {i64, Scalar::u128(~int256::uint128{0}), Op::Gt, Scalar::i64(1), "null"},
      {u64, Scalar::u64(UINT64_MAX), Op::Gt, Scalar::i8(3), "true"},
      {f64, Scalar::f64(nan), Op::Eq, Scalar::f64(nan), "true"},
      {f64, Scalar::f64(nan), Op::Gt, Scalar::f64(inf), "true"},
      {f64, Scalar::f64(-0.0), Op::Lt, Scalar::f64(0.0), "true"},
      {f64, Scalar::f64(-0.0), Op::Eq, Scalar::f64(0.0), "false"},
      {f64, Scalar::f64(-inf), Op::Gt, Scalar::f64(-nan), "true"},
      {f64, Scalar::f32(1.5f), Op::Eq, Scalar::f64(1.5), "true"},
      {f64, Scalar::i64(1), Op::Eq, Scalar::f64(1.0), "null"},
      {f64, Scalar::i64(1), Op::IsDistinctFrom, Scalar::f64(1.0), "true"},
      {d32, seconds_at(86'400), Op::Eq, date(1), "true"},
      {d32, seconds_at(86'401), Op::Eq, date(1), "null"},
      {datetime_type(TimeUnit::Millisecond), seconds_at(2), Op::Eq,
       Scalar::temporal(ScalarKind::DateTime64, 2000, TimeUnit::Millisecond, 2), "true"},
      {*datatype::decimal128_datatype(10, 2), Scalar::d32(150, 2), Op::Eq, Scalar::d64(15, 1), "true"},
      {*datatype::decimal128_datatype(10, 2), Scalar::d32(150, 2), Op::Gt, Scalar::i32(1), "true"},
      {*datatype::decimal128_datatype(10, 1), Scalar::d32(155, 2), Op::Eq, Scalar::i32(1), "null"},
      {utf8, text("B"), Op::Lt, text("a"), "true"},
      {utf8, text("ab"), Op::Lt, text("abc"), "true"},
      {utf8, text("é"), Op::Gt, text("z"), "true"},
      {utf8, text("a"), Op::Eq, Scalar::i32(1), "null"},
      {type_of(DataTypeKindTag::Binary), Scalar::bytes("\xff"), Op::Gt, Scalar::bytes("\x01\x02"), "true"},
      {type_of(DataTypeKindTag::Version), Scalar::version({1, 10, 0}), Op::Gt, Scalar::version({1, 9, 9}), "true"},
      {type_of(DataTypeKindTag::Boolean), Scalar::boolean(false), Op::Lt, Scalar::boolean(true), "true"},
      // A dictionary column compares as its values.
      {*datatype::dictionary_datatype(type_of(DataTypeKindTag::Int8), f64), Scalar::f64(nan), Op::Gt,
       Scalar::f64(inf), "true"},
      {*datatype::dictionary_datatype(type_of(DataTypeKindTag::Int8), utf8), text("B"), Op::Lt, text("a"), "true"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    // The rows carry no label, so the index in the message is what identifies a failing one.
    EXPECT_EQ(shown(compare_under_op(r.type, r.left, r.op, r.right)), r.expected) << "row " << i;
  }
}

TEST(ExpressionCompare, CountsAndScaledIntegers) {
  EXPECT_EQ(count_in_unit(seconds_at(3), TimeUnit::Millisecond), 3000);
  // 1500 milliseconds is one and a half seconds, and a conversion that would drop a remainder
  // gives no value instead of rounding.
  EXPECT_EQ(count_in_unit(Scalar::temporal(ScalarKind::DateTime64, 1500, TimeUnit::Millisecond), TimeUnit::Second),
            std::nullopt);
  EXPECT_EQ(count_in_unit(Scalar::u64(UINT64_MAX), TimeUnit::Second), std::nullopt);
  EXPECT_EQ(count_in_unit(text("1"), TimeUnit::Second), std::nullopt);
  EXPECT_EQ(scaled_integer(Scalar::i32(-7), 2), -700);
  // 1230 at scale 3 is 1.230, whose last digit is zero, so it becomes 123 at scale 2. The next
  // line has 1.234, which would lose its 4 and gives nothing.
  EXPECT_EQ(scaled_integer(Scalar::d32(1230, 3), 2), 123);
  EXPECT_EQ(scaled_integer(Scalar::d32(1234, 3), 2), std::nullopt);
  // A negative scale counts in powers of ten: at scale -2 the unit is a hundred, so 1200 is 12 and
  // 1201 can't be written.
  EXPECT_EQ(scaled_integer(Scalar::i32(1200), -2), 12);
  EXPECT_EQ(scaled_integer(Scalar::i32(1201), -2), std::nullopt);
  // A float is refused even when its value is whole.
  EXPECT_EQ(scaled_integer(Scalar::f64(1.0), 0), std::nullopt);
}

TEST(ExpressionLike, MatchesWithEscapesAndFolding) {
  struct Row {
    std::string text, pattern;
    bool fold;
    std::optional<char32_t> escape;
    bool expected;
  };
  // An underscore takes one character, not one byte, so "h_llo" matches "héllo". An escape at the
  // very end of a pattern stands for nothing, which is why "ab!" matches "ab". Folding lowers both
  // sides and doesn't expand: "ß" stays as it is and never meets "ss". The text "i̇x" holds three
  // characters, an i, a combining dot and an x, so the pattern "İ_" is one short and "İ__" fits.
  const std::vector<Row> rows = {
      {"abc", "a%", false, {}, true},        {"abc", "a_c", false, {}, true},
      {"abc", "_", false, {}, false},        {"", "%", false, {}, true},
      {"", "", false, {}, true},             {"", "_", false, {}, false},
      {"a%c", "a!%c", false, U'!', true},    {"abc", "a!%c", false, U'!', false},
      {"ab", "ab!", false, U'!', true},      {"ABC", "a%c", true, {}, true},
      {"ABC", "a%c", false, {}, false},      {"ÀB", "àb", true, {}, true},
      {"aXbXc", "a%Xc", false, {}, true},    {"héllo", "h_llo", false, {}, true},
      // The text lowers U+0130 to two characters, the pattern to "i" alone.
      {"straße", "STRASSE", true, {}, false}, {"İ", "İ", true, {}, false},
      {"i̇x", "İ_", true, {}, false},         {"i̇x", "İ__", true, {}, true},
      {"I", "İ%", true, {}, true},           {"a_b", "a\\_b", false, U'\\', true},
      {"axb", "a\\_b", false, U'\\', false}, {"50%", "%!%", false, U'!', true},
      {"mississippi", "%s%s%ipp_", false, {}, true},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(LikeMatcher(r.pattern, r.fold, r.escape).matches(r.text), r.expected) << r.text << " like " << r.pattern;
  }
  // An escaped wildcard is a literal, so this pattern is a plain text once unescaped. Two lines
  // down, the underscore after the escaped percent sign still counts as a wildcard.
  EXPECT_FALSE(like_has_wildcards("a!%b", U'!'));
  EXPECT_TRUE(like_has_wildcards("a%b", std::nullopt));
  EXPECT_TRUE(like_has_wildcards("a!%_", U'!'));
  EXPECT_FALSE(like_has_wildcards("ab!", U'!'));
  // The escape before the percent sign is removed, and so is the one left at the end with nothing
  // to escape, in line with how the matcher reads "ab!".
  EXPECT_EQ(like_unescape("a!%b!", U'!'), "a%b");
  EXPECT_EQ(like_unescape("a!!b", U'!'), "a!b");
  // With no escape declared, an exclamation mark is an ordinary character and the pattern comes
  // back unchanged.
  EXPECT_EQ(like_unescape("a!%b", std::nullopt), "a!%b");
}

TEST(ExpressionLike, ManyWildcardsOverALargeTextFinish) {
  // About a million equal characters give each wildcard a huge number of places to stop. A matcher
  // that retried all earlier wildcards after a failure would not finish in practice.
  std::string big(1 << 20, 'a');
  std::string pattern;
  for (int i = 0; i < 200; ++i) pattern += "%a";
  // The text has no "b", so the match must fail after every "%a" has found a place, which is the
  // worst case for backtracking.
  EXPECT_FALSE(LikeMatcher(pattern + "b", false, std::nullopt).matches(big));
  EXPECT_TRUE(LikeMatcher(pattern + "%", true, std::nullopt).matches(big));
  std::string glob;
  for (int i = 0; i < 200; ++i) glob += "*a";
  EXPECT_FALSE(glob_match(big, glob + "b"));
  EXPECT_TRUE(glob_match(big, "**/" + glob));
}

TEST(ExpressionGlob, FollowsTheGitignoreRules) {
  struct Row {
    std::string pattern, path;
    bool expected;
  };
  // A pattern without an inner slash matches at any depth and also covers what lies below the
  // match, while a leading slash ties it to the root. "dir/" needs something under the directory,
  // so "dir" alone fails. Lines starting with # or ! match nothing, and neither does an unclosed
  // bracket or a backslash at the end. Trailing spaces are dropped unless escaped, and a leading
  // "/" or "./" on the path is ignored.
  const std::vector<Row> rows = {
      {"*.py", "a.py", true},         {"*.py", "src/deep/a.py", true},  {"*.py", "a.pyc", false},
      {"foo", "foo/bar", true},       {"foo", "x/foo", true},           {"/foo", "x/foo", false},
      {"a/*/c", "a/b/c", true},       {"a/*/c", "a/b/x/c", false},      {"a/**/c", "a/c", true},
      {"a/**/c", "a/b/x/c", true},    {"a/**", "a/", true},             {"a/**", "a", false},
      {"dir/", "dir", false},         {"dir/", "dir/x", true},          {"?", "a", true},
      {"?", "ab", false},             {"[a-c]x", "bx", true},           {"[!a-c]x", "dx", true},
      {"[!a-c]x", "bx", false},       {"[abc", "[abc", false},          {"\\*", "*", true},
      {"\\*", "a", false},            {"#x", "#x", false},              {"!x", "x", false},
      {"", "x", false},               {"*", "any/thing", true},         {"**/", "a", false},
      {"**/", "a/b", true},           {"a*b", "a/b", false},            {"x  ", "x", true},
      {"x\\ ", "x ", true},           {"foo", "/foo", true},            {"foo", "./foo", true},
      {"é?", "éü", true},             {"a\\", "a", false},
  };
  for (const Row& r : rows) {
    // The path is the first argument and the pattern the second, the reverse of the row's field
    // order. Both are strings, so swapping them would still compile.
    EXPECT_EQ(glob_match(r.path, r.pattern), r.expected) << r.path << " glob " << r.pattern;
  }
}

TEST(ExpressionCoerce, ShortConversions) {
  // Length counts characters: "héllo" takes six bytes in UTF-8 but has length 5.
  EXPECT_EQ(text_length("héllo", Scalar::null()).as_i128(), 5);
  EXPECT_EQ(text_length("", Scalar::null()).as_i128(), 0);
  // Without a text the second argument comes back as given, so it sets the result for a missing
  // value.
  EXPECT_EQ(shown(text_length(std::nullopt, Scalar::i32(-1))), "-1");
  // This is 2^63, one more than INT64_MAX.
  EXPECT_FALSE(fits_i64(Scalar::u64(9223372036854775808ull)));
  EXPECT_TRUE(fits_i64(Scalar::i128(INT64_MIN)));
  EXPECT_FALSE(fits_i64(Scalar::f64(1.0)));
  EXPECT_EQ(non_negative_integer(Scalar::i8(-1)), std::nullopt);
  EXPECT_EQ(non_negative_integer(Scalar::u64(UINT64_MAX)), static_cast<int256::int128>(UINT64_MAX));
  // 2^127 fits in the unsigned 128-bit type but is one past the signed maximum, the range of the
  // result.
  EXPECT_EQ(non_negative_integer(Scalar::u128(int256::uint128{1} << 127)), std::nullopt);
  EXPECT_EQ(parse_whole_number("+42"), 42);
  EXPECT_EQ(parse_whole_number("-0"), 0);
  // The whole string must be a sign and digits: no spaces, separators or exponent, and a sign
  // alone is not a number.
  for (const char* bad : {" 42", "4_2", "-", "", "1e3"}) EXPECT_EQ(parse_whole_number(bad), std::nullopt) << bad;
  EXPECT_EQ(parse_whole_number("-170141183460469231731687303715884105728"),
            -static_cast<int256::int128>(~int256::uint128{0} >> 1) - 1);
  EXPECT_EQ(parse_whole_number("170141183460469231731687303715884105728"), std::nullopt);
  // Thirty bytes is the longest value kept inside the scalar; one more moves the bytes to shared
  // storage.
  EXPECT_TRUE(optional_bytes(std::string(30, 'x'), Scalar::null()).bytes_are_inline());
  EXPECT_TRUE(optional_bytes(std::string(31, 'x'), Scalar::null()).bytes_are_shared());
}

TEST(ExpressionCast, FollowsTheConversionTable) {
  const DataType i8 = type_of(DataTypeKindTag::Int8);
  const DataType i32 = type_of(DataTypeKindTag::Int32);
  struct Row {
    DataType target;
    Scalar value;
    bool try_cast;
    std::string expected;  // shown value, or the error's message
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A float loses its fraction toward zero, so -2.9 becomes -2, but a decimal must already be
  // whole: 1.50 fails and 1.00 gives 1. An empty string casts to null except where the target is
  // text. 12345.6 at scale 2 would need seven digits and the target holds five. With try_cast the
  // same failures turn into null.
  const std::vector<Row> rows = {
      {i32, text(""), false, "null"},
      {type_of(DataTypeKindTag::Utf8String), text(""), false, ""},
      {i8, text("42"), false, "42"},
      {i8, text("+42"), false, "42"},
      {i8, text(" 42"), false, "expected a whole number, got string"},
      {i8, text("300"), false, "expected a whole number the declared width can hold, got string"},
      {i8, text("300"), true, "null"},
      {i32, Scalar::f64(2.9), false, "2"},
      {i32, Scalar::f64(-2.9), false, "-2"},
      {i32, Scalar::f64(nan), false, "expected a whole number, got f64"},
      {i32, Scalar::f64(nan), true, "null"},
      {i32, Scalar::f64(1e300), false, "expected a whole number the declared width can hold, got f64"},
      {i32, Scalar::d32(150, 2), false, "expected a whole number, got d32"},
      {i32, Scalar::d32(100, 2), false, "1"},
      {type_of(DataTypeKindTag::Boolean), Scalar::i32(5), false, "true"},
      {type_of(DataTypeKindTag::Boolean), text("true"), false, "expected a boolean, got string"},
      {*datatype::decimal32_datatype(5, 2), Scalar::f64(12345.6), false,
       "expected a number within the declared precision, got f64"},
      {*datatype::decimal32_datatype(5, 2), Scalar::f64(nan), true, "null"},
      {type_of(DataTypeKindTag::Date32), seconds_at(19723 * 86'400), false, "count 19723"},
      {type_of(DataTypeKindTag::Date32), seconds_at(19723 * 86'400 + 5), false,
       "expected a temporal of the same family, got datetime64"},
      {type_of(DataTypeKindTag::Date32), text("2024-01-01"), false, "count 19723"},
      {type_of(DataTypeKindTag::Uuid), text("abc"), true, "null"},
      {type_of(DataTypeKindTag::Utf8String), Scalar::i32(7), false, "7"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    auto got = cast_value(r.target, r.value, r.try_cast);
    const std::string seen = got ? shown(*got) : got.error().message();
    // A substring is enough here because the messages carry a prefix in front of the part given in
    // the row.
    EXPECT_NE(seen.find(r.expected), std::string::npos) << "row " << i << ": " << seen;
    // The substring check can't settle these rows: an empty text is found in every string, and
    // "null" could be part of a longer message. They need full equality.
    if (r.expected == "" || r.expected == "null") { EXPECT_EQ(seen, r.expected) << "row " << i; }
  }
  // 12.345 lands on 12.34 (truncated toward zero at the scale).
  auto d = cast_value(*datatype::decimal32_datatype(5, 2), Scalar::f64(12.345), false);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->decimal_coefficient().to_i64(), 1234);
  auto h = cast_value(type_of(DataTypeKindTag::Float16), Scalar::f64(nan), false);
  ASSERT_TRUE(h);
  // The bits are compared because a NaN never equals itself, so comparing values would fail even
  // on a correct result.
  EXPECT_EQ(h->f16_bits(), 0x7E00);
  // The table has the same text with try_cast set, where it gives null; the plain cast must report
  // an error.
  EXPECT_FALSE(cast_value(type_of(DataTypeKindTag::Uuid), text("abc"), false));
  // Date32 counts days in 32 signed bits, at most 2,147,483,647, so three billion days must be
  // refused, not wrapped.
  EXPECT_EQ(reason_of(temporal_from_count(type_of(DataTypeKindTag::Date32), 3'000'000'000, TimeUnit::Day)),
            "invalid record value at $: expected a date32 count");
}

TEST(ExpressionCast, DecimalsAsFloatsAndFloatsAsTheirSpelledDecimals) {
  // A decimal read as a binary64 is the nearest one to its exact digits.
  struct Read {
    Scalar value;
    double expected;
  };
  // Each value is its coefficient divided by ten to the scale, so a negative scale multiplies: 12
  // at scale -3 is 12000.
  for (const Read& r : std::vector<Read>{{Scalar::d32(150, 2), 1.5},
                                         {Scalar::d64(-5, 3), -0.005},
                                         {Scalar::d128(int256::int128{1}, 1), 0.1},
                                         {Scalar::d128(int256::int128{12}, -3), 12000.0}}) {
    const auto got = number_as_f64(r.value);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, r.expected);
  }
  auto f = cast_value(type_of(DataTypeKindTag::Float64), Scalar::d32(12800, 2), false);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->float_value(), 128.0);
  // The shortest digits of a float, restated exactly at a scale.
  struct Spell {
    double value;
    int8_t scale;
    std::optional<int64_t> coefficient;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Digits are never rounded away: -0.005 is -5 at scale 3 but has no form at scale 2. A negative
  // scale shortens the coefficient, so 1e20 at scale -18 is 100. Negative zero becomes plain 0,
  // and infinities, NaN and values too large for a coefficient give nothing.
  for (const Spell& s : std::vector<Spell>{{1.5, 2, 150},
                                           {0.1, 2, 10},
                                           {0.29, 2, 29},  // 0.29 * 100 is 28.999…; the digits are 29
                                           {128.0, 4, 1280000},
                                           {-0.005, 3, -5},
                                           {-0.005, 2, std::nullopt},
                                           {-0.0, 2, 0},
                                           {1e20, -18, 100},
                                           {1e-12, 4, std::nullopt},
                                           {1e300, 2, std::nullopt},
                                           {inf, 2, std::nullopt},
                                           {std::numeric_limits<double>::quiet_NaN(), 2, std::nullopt}}) {
    const auto got = float_as_spelled_decimal(s.value, s.scale);
    // This has to stop the test on a mismatch, because the last check dereferences the expected
    // coefficient once a value was returned.
    ASSERT_EQ(got.has_value(), s.coefficient.has_value()) << s.value;
    if (!got) continue;
    EXPECT_EQ(got->decimal_scale(), s.scale);
    EXPECT_EQ(got->decimal_coefficient().to_i64(), *s.coefficient) << s.value;
  }
}

TEST(ExpressionFunctions, TextFunctions) {
  EXPECT_EQ(shown(*call_length(text("héllo"))), "5");
  // Bytes are counted as bytes, and "é" takes two of them, so the same word is 6 long here and 5
  // as text.
  EXPECT_EQ(shown(*call_length(Scalar::bytes("héllo"))), "6");
  // A value of the wrong kind gives null from these functions instead of an error.
  EXPECT_EQ(shown(*call_length(Scalar::f64(1.0))), "null");
  // One character may become several: "ß" turns into "SS", the ligature into "FI", and "ŉ" into an
  // apostrophe letter and "N".
  EXPECT_EQ(shown(*call_upper(text("straße ﬁ ŉ"))), "STRASSE FI ʼN");
  // Lowering doesn't look at the position in the word: the last sigma becomes "σ", not the final
  // form "ς".
  EXPECT_EQ(shown(*call_lower(text("İSTANBUL ΣΑΣ"))), "i̇stanbul σασ");
  EXPECT_EQ(shown(*call_lower(Scalar::version({1, 2, 0}))), "1.2");
  EXPECT_EQ(shown(*call_trim(text("\u3000\u00a0 x y\u2029\t"))), "x y");
  struct Sub {
    int64_t start;
    std::optional<int64_t> length;
    std::string expected;
  };
  // Positions start at 1, and a negative start counts from the end. The length is measured from
  // the start before clipping: start 0 with length 2 covers positions 0 and 1, leaving "h". Start
  // -9 in five characters is position -3, and six positions from there end at 2, leaving "he".
  // Adding INT64_MAX to start 1 would overflow, so that row guards the end computation.
  for (const Sub& s : std::vector<Sub>{{2, {}, "ello"}, {2, 3, "ell"}, {-3, {}, "llo"}, {0, 2, "h"}, {9, {}, ""},
                                       {-9, 6, "he"}, {3, 0, ""}, {1, INT64_MAX, "hello"}}) {
    // The scalar needs its own variable because the call takes a pointer to it; a null pointer
    // means that no length was given.
    const Scalar length = s.length ? Scalar::i64(*s.length) : Scalar::null();
    auto got = call_substring(text("hello"), Scalar::i64(s.start), s.length ? &length : nullptr);
    ASSERT_TRUE(got);
    EXPECT_EQ(shown(*got), s.expected) << s.start;
  }
  const Scalar minus_one = Scalar::i64(-1);
  EXPECT_EQ(reason_of(call_substring(text("hello"), Scalar::i64(1), &minus_one)),
            "invalid record value at $: expected a substring length that is not negative");
  EXPECT_EQ(shown(*call_substring(text("añob"), Scalar::i64(2), nullptr)), "ñob");
  const Scalar parts[] = {text("a"), Scalar::null()};
  // One null part makes the whole result null, and so does a part that isn't text, as the next
  // case shows with a number.
  EXPECT_EQ(shown(*call_concat(parts)), "null");
  const Scalar mixed[] = {text("a"), Scalar::f64(1.5), text("b")};
  EXPECT_EQ(shown(*call_concat(mixed)), "null");
  const Scalar joined[] = {text("a"), text("é")};
  EXPECT_EQ(shown(*call_concat(joined)), "aé");
  EXPECT_EQ(shown(*call_starts_with(text("abc"), text("ab"))), "true");
  EXPECT_EQ(shown(*call_ends_with(text("abc"), text("ab"))), "false");
  EXPECT_EQ(shown(*call_contains(text("abc"), text(""))), "true");
  const Scalar nulls[] = {Scalar::null(), Scalar::null()};
  EXPECT_EQ(shown(*call_coalesce(nulls)), "null");
  const Scalar firsts[] = {Scalar::null(), Scalar::i32(2), Scalar::i32(3)};
  // The first value that isn't null wins, and later ones are ignored.
  EXPECT_EQ(shown(*call_coalesce(firsts)), "2");
}

TEST(ExpressionFunctions, DateFieldsFromTheCalendar) {
  // 2024-03-05 is day 19787.
  EXPECT_EQ(shown(*call_year(date(19787))), "2024");
  EXPECT_EQ(shown(*call_month(date(19787))), "3");
  EXPECT_EQ(shown(*call_day(date(19787))), "5");
  // A date has no time of day and reads as midnight, so its hour is 0, not null.
  EXPECT_EQ(shown(*call_hour(date(19787))), "0");
  // Years outside what four digits write.
  // Years outside what four digits write: 0000-01-01 is day -719528 and
  // 10000-01-01 day 2932897.
  EXPECT_EQ(shown(*call_year(date(-719'528))), "0");
  // The day before 0000-01-01 is December 31 of year -1, so year and month must both step back
  // over year zero.
  EXPECT_EQ(shown(*call_year(date(-719'529))), "-1");
  EXPECT_EQ(shown(*call_month(date(-719'529))), "12");
  EXPECT_EQ(shown(*call_year(date(2'932'897))), "10000");
  // Date64 counts milliseconds, so this is the same day as -719529 above, reached through the
  // other unit.
  EXPECT_EQ(shown(*call_year(Scalar::temporal(ScalarKind::Date64, -86'400'000LL * 719'529, TimeUnit::Millisecond))),
            "-1");
  // 2024-03-05T10:47:13Z, read in New York (UTC-5 in March before the switch).
  const int64_t instant = 19787LL * 86'400 + 10 * 3600 + 47 * 60 + 13;
  EXPECT_EQ(shown(*call_hour(seconds_at(instant))), "10");
  const auto york = timezone::parse_timezone("America/New_York");
  ASSERT_TRUE(york);
  EXPECT_EQ(shown(*call_hour(seconds_at(instant, york->id()))), "5");
  // One hour past midnight UTC is still eight in the evening of the day before in New York, so
  // both the hour and the day change with the zone.
  EXPECT_EQ(shown(*call_hour(seconds_at(19787LL * 86'400 + 3600, york->id()))), "20");
  EXPECT_EQ(shown(*call_day(seconds_at(19787LL * 86'400 + 3600, york->id()))), "4");
  // A time of day is not a point on the calendar, and even its hour is null.
  EXPECT_EQ(shown(*call_hour(Scalar::temporal(ScalarKind::Time64, 5, TimeUnit::Microsecond))), "null");
  // That many seconds lies far outside any year the calendar can compute, so the result is null
  // and not a wrapped date.
  EXPECT_EQ(shown(*call_year(seconds_at(INT64_MAX))), "null");
}

TEST(ExpressionFunctions, Truncate) {
  const DataType seconds = datetime_type(TimeUnit::Second);
  // This is 10:47:13 as 38,833 seconds; cutting it to the hour leaves 36,000.
  const int64_t at = 10 * 3600 + 47 * 60 + 13;
  EXPECT_EQ(shown(*call_truncate(seconds_at(at), text("HOUR"), seconds)), "count 36000");
  // Truncation goes down, not toward zero: one second before the epoch belongs to the day that
  // starts at -86,400.
  EXPECT_EQ(shown(*call_truncate(seconds_at(-1), text("day"), seconds)), "count -86400");
  // Months differ in length, so they can't be cut by a fixed step, and the error names the unit
  // that was asked for.
  EXPECT_NE(reason_of(call_truncate(seconds_at(at), text("month"), seconds)).find("got month, and a calendar"),
            std::string::npos);
  EXPECT_NE(reason_of(call_truncate(seconds_at(at), Scalar::i32(1), seconds)).find("unit name such as 'hour'"),
            std::string::npos);
  const DataType d32 = type_of(DataTypeKindTag::Date32);
  EXPECT_EQ(shown(*call_truncate(date(19787), text("day"), d32)), "count 19787");
  EXPECT_FALSE(call_truncate(date(19787), text("week"), d32));
  const DataType i64 = type_of(DataTypeKindTag::Int64);
  // Numbers round down as well: the multiples of 5 around -7 are -10 and -5, and the lower one is
  // the result.
  EXPECT_EQ(shown(*call_truncate(Scalar::i64(-7), Scalar::i64(5), i64)), "-10");
  // A step of zero gives null, while the negative step below is an error.
  EXPECT_EQ(shown(*call_truncate(Scalar::i64(7), Scalar::i64(0), i64)), "null");
  EXPECT_EQ(shown(*call_truncate(Scalar::f64(7.5), Scalar::i64(1), i64)), "null");
  EXPECT_EQ(reason_of(call_truncate(Scalar::i64(7), Scalar::i64(-1), i64)),
            "invalid record value at $: expected a whole multiple to truncate a number to");
  // The multiple of 3 below -128 is -129, which Int8 can't hold, so the result is null.
  EXPECT_EQ(shown(*call_truncate(Scalar::i64(-128), Scalar::i64(3), type_of(DataTypeKindTag::Int8))), "null");
}

TEST(ExpressionFunctions, SizeAndSlice) {
  scalar::Run items;
  for (int i = 0; i < 5; ++i) items.push_back(Scalar::i32(i));
  const Scalar serie = Scalar::serie_of(ScalarKind::Serie, Arc<scalar::Run>::make(std::move(items)));
  EXPECT_EQ(shown(*call_size(serie)), "5");
  EXPECT_EQ(shown(*call_size(text("abc"))), "null");
  auto map = scalar::mapping_scalar_from_pairs({{text("a"), Scalar::i32(1)}, {text("b"), Scalar::i32(2)}});
  ASSERT_TRUE(map);
  EXPECT_EQ(shown(*call_size(*map)), "2");
  const Scalar minus_two = Scalar::i64(-2), three = Scalar::i64(3), one = Scalar::i64(1), yes = Scalar::boolean(true);
  auto tail = call_slice(serie, &minus_two, nullptr);
  ASSERT_TRUE(tail);
  // Position -2 in five items is index 3, so the slice keeps the items 3 and 4.
  ASSERT_EQ(tail->serie_items().size(), 2u);
  EXPECT_EQ(tail->serie_items()[0].as_i128(), 3);
  // The second bound is an end position, not a length: from 3 to 1 there is nothing, which gives
  // an empty slice and no error.
  EXPECT_EQ(call_slice(serie, &three, &one)->serie_items().size(), 0u);
  // A boolean is not accepted as a position, even though it could be read as 1.
  EXPECT_EQ(reason_of(call_slice(serie, &yes, nullptr)), "invalid record value at $: expected a whole position to slice at");
  EXPECT_EQ(shown(*call_slice(text("x"), &one, nullptr)), "null");
}

TEST(ExpressionCase, FullMappingsDifferFromSimpleOnes) {
  EXPECT_EQ(string::uppercase_full("ǰ ΐ ᾳ"), "J\u030C \u0399\u0308\u0301 \u0391\u0399");
  EXPECT_EQ(string::uppercase_full("µ"), "Μ");
  // The byte 0xFF is not valid UTF-8 and must come through unchanged instead of failing or being
  // replaced.
  EXPECT_EQ(string::lowercase_full("ÀÉ\xff"), "àé\xff");
  EXPECT_EQ(string::simple_lowercase(U'Ω'), U'ω');
}

// The same cells in each text layout, with nulls, then sliced past the
// first rows so that offsets and validity start inside their buffers.
std::vector<std::shared_ptr<arrow::Array>> text_columns(const std::vector<std::optional<std::string>>& cells) {
  std::vector<std::shared_ptr<arrow::Array>> out;
  // The lambda takes any builder type by value, so the three text layouts go through the same
  // steps with a fresh builder each.
  auto fill = [&](auto builder) {
    for (const auto& cell : cells) {
      if (cell) {
        EXPECT_TRUE(builder.Append(*cell).ok());
      } else {
        EXPECT_TRUE(builder.AppendNull().ok());
      }
    }
    std::shared_ptr<arrow::Array> array;
    EXPECT_TRUE(builder.Finish(&array).ok());
    out.push_back(array);
    // A slice shares the parent's buffers and only moves the offset, so a kernel that reads from
    // the start of a buffer returns the wrong rows here. The cell list must stay longer than three
    // for this to test anything.
    out.push_back(array->Slice(3));
  };
  fill(arrow::StringBuilder());
  fill(arrow::LargeStringBuilder());
  fill(arrow::StringViewBuilder());
  return out;
}

// The second null sits at index 6, so the sliced columns still contain one. The long cell exceeds
// the 12 bytes a string view holds inline, and several cells change their byte length when their
// case changes.
const std::vector<std::optional<std::string>> kCells = {
    "Straße", std::nullopt, "", "ΟΔΟΣ ǰ", "İstanbul", "plain ascii text", std::nullopt, "ÀB%_x", "a long text past the inline view bytes ß",
    "\u00b5", "mississippi"};

TEST(ExpressionKernels, CaseMappingsEqualTheValueRoutines) {
  for (const auto& column : text_columns(kCells)) {
    for (bool upper : {false, true}) {
      auto mapped = upper ? upper_column(*column) : lower_column(*column);
      ASSERT_TRUE(mapped) << mapped.error().message();
      ASSERT_EQ((*mapped)->length(), column->length());
      // The cast isn't checked at run time, so it relies on the kernels returning a plain string
      // array with 32-bit offsets whatever the input layout was.
      const auto& out = static_cast<const arrow::StringArray&>(**mapped);
      for (int64_t i = 0; i < column->length(); ++i) {
        auto scalar = column->GetScalar(i);
        ASSERT_TRUE(scalar.ok());
        if (!(*scalar)->is_valid) {
          EXPECT_TRUE(out.IsNull(i));
          continue;
        }
        const std::string cell = (*scalar)->ToString();
        // The value routine supplies the expected text, so column and single-value results can't
        // drift apart unnoticed.
        auto expected = upper ? call_upper(text(cell)) : call_lower(text(cell));
        EXPECT_EQ(out.GetString(i), shown(*expected)) << cell;
      }
    }
  }
  // A column that isn't text must give an error, even when all of its cells are null.
  EXPECT_FALSE(lower_column(*arrow::MakeArrayOfNull(arrow::int32(), 2).ValueOrDie()));
}

TEST(ExpressionKernels, LikeEqualsTheValueMatcher) {
  // All patterns use "!" as the escape, so the third one looks for a literal "%_", which the cell
  // "ÀB%_x" contains.
  const std::vector<std::pair<std::string, bool>> patterns = {
      {"%s%", false}, {"_t%", true}, {"%!%!_%", false}, {"", false}, {"%", true}, {"i̇%", true}, {"ΟΔΟΣ%", true}};
  for (const auto& column : text_columns(kCells)) {
    for (const auto& [pattern, fold] : patterns) {
      // The same matcher object serves the column kernel and the cell-by-cell check, so a
      // difference can only come from how the kernel reads the column or takes a shortcut.
      const LikeMatcher matcher(pattern, fold, U'!');
      auto matched = like_column(*column, matcher);
      ASSERT_TRUE(matched) << matched.error().message();
      const auto& out = static_cast<const arrow::BooleanArray&>(**matched);
      for (int64_t i = 0; i < column->length(); ++i) {
        auto scalar = column->GetScalar(i);
        ASSERT_TRUE(scalar.ok());
        // A null cell must stay null and not become false, even for the pattern "%" that matches
        // every text.
        if (!(*scalar)->is_valid) {
          EXPECT_TRUE(out.IsNull(i));
          continue;
        }
        const std::string cell = (*scalar)->ToString();
        EXPECT_EQ(out.Value(i), matcher.matches(cell)) << cell << " like " << pattern;
      }
    }
  }
}

}  // namespace
}  // namespace kestrum::expression
