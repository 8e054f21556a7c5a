/*
 * Checks the functions that read a Scalar without changing it: the rank of its kind, its temporal
 * reading in nanoseconds, the text of codes, and its conversion to a float of a given width or to
 * a double. The larger tests walk a table of inputs, where an empty optional marks a value that
 * has no such reading. Float results are compared by bit pattern, because == finds no NaN equal to
 * itself and cannot tell -0 from 0.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/scalar/views.h"

namespace kestrum::scalar {
namespace {

TEST(ScalarViews, ValueRanksByKind) {
  // The rank of every kind, in kind order.
  const std::vector<uint8_t> expected = {
      0,  1,  2,  2,  2,  2,  2,  2,  2,  2,  2,  2,  3,  3,  3,  4,  4,  4,  4,  7,  7,
      8,  8,  9,  10, 10, 16, 5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,  5,
      5,  5,  5,  18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 18, 17, 19, 20, 25, 21, 22, 23,
      6,  6,  6,  6,  6,  6,  14, 14, 11, 11, 11, 11, 11, 12, 12, 13, 26, 18, 18};
  // The table is indexed by kind number, so its size is checked before the loop. Related kinds
  // share a rank whatever their width: the integers, kinds 2 to 11, are all 2, the three floats 3
  // and the four decimals 4.
  ASSERT_EQ(expected.size(), static_cast<std::size_t>(kScalarKindCount));
  for (int k = 0; k < kScalarKindCount; ++k) {
    uint8_t rank = scalar_value_rank(static_cast<ScalarKind>(k));
    EXPECT_EQ(rank, expected[k]) << scalar_kind_name(static_cast<ScalarKind>(k));
    // Ranks 15 and 24 stay unused: no kind may take them.
    EXPECT_NE(rank, 15);
    EXPECT_NE(rank, 24);
  }
}

TEST(ScalarViews, TemporalViews) {
  struct Case {
    Scalar value;
    std::optional<std::pair<TemporalClass, int128>> expected;
  };
  // One operand is widened to int128 before the multiplication; in 64 bits the largest count of
  // seconds times 10^9 would overflow.
  const int128 max_seconds_ns = int128{std::numeric_limits<int64_t>::max()} * 1'000'000'000;
  // Different units meet in nanoseconds: day 1 and 86,400,000 ms both come to 86,400 s times 10^9.
  // Counts keep their sign, so -3 ms is -3,000,000 ns. An interval of months, days and nanoseconds
  // has no view, as a month has no fixed length.
  const std::vector<Case> cases = {
      {Scalar::temporal(ScalarKind::Date32, 1, TimeUnit::Day), {{TemporalClass::Date, 86'400'000'000'000}}},
      {Scalar::temporal(ScalarKind::Date64, 86'400'000, TimeUnit::Millisecond), {{TemporalClass::Date, 86'400'000'000'000}}},
      {Scalar::temporal(ScalarKind::Time32, 1, TimeUnit::Second), {{TemporalClass::TimeOfDay, 1'000'000'000}}},
      {Scalar::temporal(ScalarKind::Time64, 1'000'000'000, TimeUnit::Nanosecond), {{TemporalClass::TimeOfDay, 1'000'000'000}}},
      {Scalar::temporal(ScalarKind::Time64, 7, TimeUnit::Microsecond), {{TemporalClass::TimeOfDay, 7'000}}},
      {Scalar::temporal(ScalarKind::DateTime64, -3, TimeUnit::Millisecond, 2), {{TemporalClass::DateTime, -3'000'000}}},
      {Scalar::temporal(ScalarKind::Duration32, -1, TimeUnit::Day), {{TemporalClass::Duration, -86'400'000'000'000}}},
      {Scalar::temporal(ScalarKind::Duration64, std::numeric_limits<int64_t>::max(), TimeUnit::Second),
       {{TemporalClass::Duration, max_seconds_ns}}},
      {Scalar::interval({1, 2, 3, TimeUnit::MonthDayNano}), std::nullopt},
      {Scalar::i64(5), std::nullopt},
      {Scalar::null(), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto view = temporal_scalar_view(cases[i].value);
    ASSERT_EQ(view.has_value(), cases[i].expected.has_value()) << i;
    if (!view) continue;
    EXPECT_EQ(view->temporal_class, cases[i].expected->first) << i;
    // Written with == inside EXPECT_TRUE so that gtest need not print a 128-bit integer.
    EXPECT_TRUE(view->nanoseconds == cases[i].expected->second) << i;
  }
  // The timezone number comes back in the view but does not shift the count, as the -3 ms case
  // with timezone 2 shows.
  EXPECT_EQ(temporal_scalar_view(Scalar::temporal(ScalarKind::DateTime64, 0, TimeUnit::Second, 2))->timezone, 2u);
}

TEST(ScalarViews, CodeText) {
  EXPECT_EQ(scalar_datatype_id(Scalar::side(3)), DataTypeId::Side);
  // The text of a side is looked up from its stored number, while the Ccy code below gives back
  // the text it was built with.
  EXPECT_EQ(scalar_text(Scalar::side(3)), std::optional<std::string_view>("BUYMINUS"));
  EXPECT_EQ(scalar_text(Scalar::side(17)), std::optional<std::string_view>("SELLUND"));
  const Scalar ccy = Scalar::code(ScalarKind::Ccy, Text::from_static("EUR"));
  EXPECT_EQ(scalar_datatype_id(ccy), DataTypeId::Ccy);
  EXPECT_EQ(scalar_text(ccy), std::optional<std::string_view>("EUR"));
}

// Widens the raw bits to 64 so that one column serves three float widths. The default branch reads
// a double, so only float kinds may be passed. bit_cast needs equal sizes, hence the step through
// uint32_t for a float.
uint64_t bits_of(const Scalar& s) {
  switch (s.kind()) {
    case ScalarKind::Float16:
      return s.f16_bits();
    case ScalarKind::Float32:
      return std::bit_cast<uint32_t>(s.as_f32());
    default:
      return std::bit_cast<uint64_t>(s.as_f64());
  }
}

TEST(ScalarViews, CanonicalFloatOfWidth) {
  struct Case {
    Scalar input;
    FloatWidth width;
    ScalarKind kind;
    uint64_t bits;
    // True when the kind or the bits differ from the input. A double 1.0 turned into binary16
    // counts as changed although the number is the same.
    bool changed;
  };
  const float nearest_tenth = 0.1f;
  // NaNs collapse to one positive quiet pattern per width, such as 0x7E00 for 0xFE01. Binary16
  // ends at 65504, 0x7BFF, so 70000 becomes infinity, 0x7C00. 1 + 3 * 2^-11 lies halfway between
  // 0x3C01 and 0x3C02 and takes the even one. 2^-14 - 2^-26 is a quarter step below the smallest
  // normal number and rounds up to it, 0x0400, so the carry crosses from subnormal to normal.
  const std::vector<Case> cases = {
      {Scalar::f64(0.1), FloatWidth::Binary32, ScalarKind::Float32, std::bit_cast<uint32_t>(nearest_tenth), true},
      {Scalar::f32(0.1f), FloatWidth::Binary32, ScalarKind::Float32, std::bit_cast<uint32_t>(nearest_tenth), false},
      {Scalar::f32(-std::numeric_limits<float>::quiet_NaN()), FloatWidth::Binary32, ScalarKind::Float32, 0x7FC00000, true},
      {Scalar::f32(std::bit_cast<float>(0x7FC00000u)), FloatWidth::Binary32, ScalarKind::Float32, 0x7FC00000, false},
      {Scalar::f64(std::bit_cast<double>(0x7FF0000000000001ull)), FloatWidth::Binary64, ScalarKind::Float64,
       0x7FF8000000000000ull, true},
      {Scalar::f16_bits(0xFE01), FloatWidth::Binary16, ScalarKind::Float16, 0x7E00, true},
      {Scalar::f16_bits(0x7E00), FloatWidth::Binary64, ScalarKind::Float64, 0x7FF8000000000000ull, true},
      {Scalar::f64(70000), FloatWidth::Binary16, ScalarKind::Float16, 0x7C00, true},
      {Scalar::f64(-70000), FloatWidth::Binary16, ScalarKind::Float16, 0xFC00, true},
      {Scalar::f64(65504), FloatWidth::Binary16, ScalarKind::Float16, 0x7BFF, true},
      // Halfway to the next power of two: ties to even go to infinity.
      {Scalar::f64(65520), FloatWidth::Binary16, ScalarKind::Float16, 0x7C00, true},
      {Scalar::f64(std::nextafter(65520.0, 0.0)), FloatWidth::Binary16, ScalarKind::Float16, 0x7BFF, true},
      {Scalar::f64(1.0), FloatWidth::Binary16, ScalarKind::Float16, 0x3C00, true},
      // 1 + 2^-11 is halfway between 1 and 1 + 2^-10: even is 1.
      {Scalar::f64(1.0 + 0x1p-11), FloatWidth::Binary16, ScalarKind::Float16, 0x3C00, true},
      {Scalar::f64(1.0 + 3 * 0x1p-11), FloatWidth::Binary16, ScalarKind::Float16, 0x3C02, true},
      // Just above halfway rounds up, which rounding through binary32 first would miss.
      {Scalar::f64(1.0 + 0x1p-11 + 0x1p-40), FloatWidth::Binary16, ScalarKind::Float16, 0x3C01, true},
      // Subnormals: 2^-24 is the smallest; half of it ties to zero, a bit more rounds up.
      {Scalar::f64(0x1p-24), FloatWidth::Binary16, ScalarKind::Float16, 0x0001, true},
      {Scalar::f64(0x1p-25), FloatWidth::Binary16, ScalarKind::Float16, 0x0000, true},
      {Scalar::f64(-0x1p-25), FloatWidth::Binary16, ScalarKind::Float16, 0x8000, true},
      {Scalar::f64(0x1.8p-24), FloatWidth::Binary16, ScalarKind::Float16, 0x0002, true},
      {Scalar::f64(0x1p-14 - 0x1p-26), FloatWidth::Binary16, ScalarKind::Float16, 0x0400, true},
      {Scalar::f64(-std::numeric_limits<double>::infinity()), FloatWidth::Binary16, ScalarKind::Float16, 0xFC00, true},
      {Scalar::f64(1e-300), FloatWidth::Binary32, ScalarKind::Float32, 0, true},
      {Scalar::f64(1e300), FloatWidth::Binary32, ScalarKind::Float32, 0x7F800000, true},
      {Scalar::f64(0x1p-149), FloatWidth::Binary32, ScalarKind::Float32, 1, true},
      {Scalar::f16_bits(0x0001), FloatWidth::Binary16, ScalarKind::Float16, 0x0001, false},
      {Scalar::f16_bits(0x0001), FloatWidth::Binary64, ScalarKind::Float64, std::bit_cast<uint64_t>(0x1p-24), true},
      {Scalar::f64(-0.0), FloatWidth::Binary64, ScalarKind::Float64, 0x8000000000000000ull, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto r = canonical_float_of_width(c.input, c.width);
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->value.kind(), c.kind) << i;
    EXPECT_EQ(bits_of(r->value), c.bits) << "case " << i << std::hex << " got 0x" << bits_of(r->value);
    EXPECT_EQ(r->changed, c.changed) << i;
  }
  // Other kinds are refused: an integer or decimal fails even when, like 1, it has an exact
  // double.
  for (const Scalar& other : {Scalar::i32(1), Scalar::d32(1, 0), Scalar::null()}) {
    auto r = canonical_float_of_width(other, FloatWidth::Binary64);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              Error::invalid_record(Text::from_static("$"),
                                    Text::from_static("validated float value could not be canonicalized"))
                  .message());
  }
}

TEST(ScalarViews, ScalarAsF64) {
  struct Case {
    Scalar value;
    std::optional<double> expected;
  };
  // Integers that do not fit are rounded to nearest, so 2^64 - 1 becomes 2^64. The f16 bits 0x3555
  // have exponent 13 - 15 = -2 and fraction 341/1024, about 0.33325. 0.1f widens to its own value,
  // not to the double 0.1. Decimals give nothing, though scalar_is_number counts them as numbers.
  const std::vector<Case> cases = {
      {Scalar::u64(std::numeric_limits<uint64_t>::max()), 18446744073709551616.0},
      {Scalar::i64(std::numeric_limits<int64_t>::min()), -9223372036854775808.0},
      // 2^53 + 1 ties to the even 2^53; 2^53 + 3 ties up to 2^53 + 4.
      {Scalar::i64((int64_t{1} << 53) + 1), 9007199254740992.0},
      {Scalar::i64((int64_t{1} << 53) + 3), 9007199254740996.0},
      {Scalar::u128(static_cast<uint128>(1) << 127), 0x1p127},
      {Scalar::u128(~static_cast<uint128>(0)), 0x1p128},
      {Scalar::i128(-(static_cast<int128>(1) << 100)), -0x1p100},
      {Scalar::i8(-5), -5.0},
      {Scalar::u8(255), 255.0},
      {Scalar::f16_bits(0x3555), static_cast<double>(0x1.554p-2)},
      {Scalar::f32(0.1f), static_cast<double>(0.1f)},
      {Scalar::f64(0.1), 0.1},
      {Scalar::boolean(true), std::nullopt},
      {Scalar::d64(5, 0), std::nullopt},
      {Scalar::string(Text::from_static("1")), std::nullopt},
      {Scalar::null(), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto got = scalar_as_f64(cases[i].value);
    ASSERT_EQ(got.has_value(), cases[i].expected.has_value()) << i;
    if (got) {
      // Exact bits are required; a tolerance would hide a wrongly rounded last place.
      EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*cases[i].expected)) << i;
    }
  }
}

}  // namespace
}  // namespace kestrum::scalar
