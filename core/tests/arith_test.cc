/*
 * Checks arithmetic on numbers and temporal values against tables of expected text. Results and
 * errors are both rendered to one string, so a row can expect either in the same way. The first
 * tests hand evaluate_arithmetic a promotion chosen by the row; a later one lets promote_numbers
 * choose it from the operands and then evaluates. The temporal test passes the promoted datatype
 * directly, and ends by sending plain numbers through evaluate_arithmetic under a temporal
 * promotion.
 */
#include <bit>
#include <cmath>
#include <limits>

#include "kestrum/decimal/arithmetic.h"
#include "kestrum/decimal/decimal.h"
#include "kestrum/error/try.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::decimal {
namespace {

using Op = ArithmeticOperation;

// "<kind> <value>" for a result (decimals as "<coefficient>@<scale>", floats
// as their bits in hex), or "<ErrorKind>: <message>".
std::string describe(const Result<Number>& r) {
  // The error kind goes in front of the message, so a row pins both with one string.
  if (!r) return std::string(error_kind_name(r.error().kind())) + ": " + r.error().message();
  std::string out(r->kind_name().view());
  out += ' ';
  if (is_integer_kind(r->kind())) {
    // Integers of each width are printed through the 256-bit text, which has room for the whole
    // range of both i128 and u128.
    out += int256::i256_text(r->integer_value());
  } else if (is_decimal_kind(r->kind())) {
    // The coefficient is printed unscaled, so 1.5 held as 15 at scale 1 reads "15@1". Equal
    // numbers at different scales therefore differ as text, and rows pin the scale too.
    out += int256::i256_text(r->integer_value()) + "@" + std::to_string(r->scale());
  } else {
    char buf[32];
    // %g keeps six significant digits and drops trailing zeros, so 2.0 reads "2" and an infinity
    // "inf". Tests that need exact floats compare bits instead.
    std::snprintf(buf, sizeof buf, "%g", r->float_value());
    out += buf;
  }
  return out;
}

// Both limits are formed in unsigned arithmetic, where 2^127 is representable, and cast
// afterwards.
const int128 kI128Min = static_cast<int128>(uint128{1} << 127);
const int128 kI128Max = static_cast<int128>((uint128{1} << 127) - 1);

// The promotion is given, not derived, so a row can pair operands with a class that
// promote_numbers would not pick, such as i8 + i8 evaluated as i16.
struct Case {
  Number left;
  Op op;
  Number right;
  ArithmeticPromotion promotion;
  std::string expected;
};

// Operands are first brought into the promoted class, and a failure there wins even when the
// result would fit: i8 -1 + u8 1 under u16 is refused for its negative operand, although the sum
// is 0. Integer overflow is an error, whereas float overflow gives infinity: 60000 * 2 under f16
// exceeds the largest half, 65504, and yields inf.
TEST(Arithmetic, EvaluateInPromotedClass) {
  // The pairs are width in bits and signedness.
  const IntegerPromotion i8{8, true}, i16{16, true}, i64{64, true}, i128{128, true};
  const IntegerPromotion u8{8, false}, u16{16, false}, u128{128, false};
  const FloatPromotion f16{16}, f32{32}, f64{64};
  // Integer division truncates toward zero, so 7 / -2 is -3, and a remainder takes the sign of the
  // dividend, so -7 % 2 is -1. A zero divisor is an error for floats too, -0.0 included. kI128Min
  // % -1 counts as overflow like the division, whose quotient 2^127 does not fit. For decimals the
  // promotion fixes the result's scale: 1 / 8 is 125 at scale 3 and 12500 at scale 5, but at scale
  // 2 it would need 12.5 and is inexact. Digits lost in addition or multiplication are reported as
  // overflow instead, as with 0.1 * 0.2 at scale 1.
  const Case cases[] = {
      {Number::i8(127), Op::Addition, Number::i8(1), i8, "ArithmeticOverflow: addition overflows i8"},
      {Number::i8(127), Op::Addition, Number::i8(1), i16, "i16 128"},
      {Number::i8(-128), Op::Subtraction, Number::i8(1), i8, "ArithmeticOverflow: subtraction overflows i8"},
      {Number::i8(-128), Op::Division, Number::i8(-1), i8, "ArithmeticOverflow: division overflows i8"},
      {Number::u8(3), Op::Subtraction, Number::u8(5), u8, "ArithmeticOverflow: subtraction overflows u8"},
      {Number::u8(255), Op::Addition, Number::u8(0), u8, "u8 255"},
      {Number::u8(16), Op::Multiplication, Number::u8(16), u8, "ArithmeticOverflow: multiplication overflows u8"},
      {Number::i8(-1), Op::Addition, Number::u8(1), u16,
       "InvalidArithmetic: invalid addition for i8 and u8: left integer is negative or out of range"},
      {Number::u8(1), Op::Addition, Number::i8(-1), u16,
       "InvalidArithmetic: invalid addition for u8 and i8: right integer is negative or out of range"},
      {Number::u128(uint128{1} << 127), Op::Addition, Number::i8(0), i128,
       "InvalidArithmetic: invalid addition for u128 and i8: left integer is out of range"},
      {Number::i8(0), Op::Addition, Number::f64(1.0), i64,
       "InvalidArithmetic: invalid addition for i8 and f64: right integer is out of range"},
      {Number::u128(~uint128{0}), Op::Subtraction, Number::u8(1), u128, "u128 340282366920938463463374607431768211454"},
      {Number::u128(~uint128{0}), Op::Addition, Number::u8(1), u128, "ArithmeticOverflow: addition overflows u128"},
      {Number::i64(7), Op::Division, Number::i64(-2), i64, "i64 -3"},
      {Number::i64(-7), Op::Remainder, Number::i64(2), i64, "i64 -1"},
      {Number::i64(5), Op::Division, Number::i64(0), i64, "DivisionByZero: division by zero"},
      {Number::i64(5), Op::Remainder, Number::i64(0), i64, "DivisionByZero: remainder by zero"},
      {Number::u8(5), Op::Division, Number::u8(0), u8, "DivisionByZero: division by zero"},
      {Number::i128(kI128Min), Op::Division, Number::i128(-1), i128, "ArithmeticOverflow: division overflows i128"},
      {Number::i128(kI128Min), Op::Remainder, Number::i128(-1), i128, "ArithmeticOverflow: remainder overflows i128"},
      {Number::i128(kI128Max), Op::Addition, Number::i128(1), i128, "ArithmeticOverflow: addition overflows i128"},
      {Number::i128(kI128Max), Op::Multiplication, Number::i8(-1), i128, "i128 -170141183460469231731687303715884105727"},

      {Number::f64(1.5), Op::Addition, Number::i8(1), f64, "f64 2.5"},
      {Number::f64(1.0), Op::Division, Number::f64(-0.0), f64, "DivisionByZero: division by zero"},
      {Number::f64(1.0), Op::Remainder, Number::i32(0), f64, "DivisionByZero: remainder by zero"},
      {Number::f64(1.0), Op::Division, Number::f64(std::nan("")), f64, "f64 nan"},
      {Number::f64(1e308), Op::Multiplication, Number::i32(10), f64, "f64 inf"},
      {Number::f64(-7.5), Op::Remainder, Number::f64(2.0), f64, "f64 -1.5"},
      {Number::d64(1, 0), Op::Addition, Number::f64(1.0), f64,
       "InvalidArithmetic: invalid addition for d64 and f64: left operand is not numeric"},
      {Number::f64(1.0), Op::Addition, Number::d64(1, 0), f64,
       "InvalidArithmetic: invalid addition for f64 and d64: right operand is not numeric"},
      {Number::f32(3e38f), Op::Multiplication, Number::f32(10.0f), f32, "f32 inf"},
      {Number::f16_bits(0x3C00), Op::Addition, Number::f16_bits(0x3C00), f16, "f16 2"},
      {Number::f32(60000.0f), Op::Multiplication, Number::i8(2), f16, "f16 inf"},

      {Number::d128(15, 1), Op::Addition, Number::i32(2), DecimalPromotion{false, 1}, "d128 35@1"},
      {Number::d128(kI128Max, 0), Op::Addition, Number::d128(1, 0), DecimalPromotion{false, 0},
       "ArithmeticOverflow: addition overflows d128"},
      {Number::d128(kI128Max, 0), Op::Addition, Number::d128(1, 0), DecimalPromotion{true, 0},
       "d256 170141183460469231731687303715884105728@0"},
      {Number::d128(1, 0), Op::Division, Number::d128(8, 0), DecimalPromotion{false, 3}, "d128 125@3"},
      {Number::d128(1, 0), Op::Division, Number::d128(8, 0), DecimalPromotion{false, 2},
       "InexactArithmetic: division has no exact d128 result"},
      {Number::d128(1, 0), Op::Division, Number::d128(8, 0), DecimalPromotion{false, 5}, "d128 12500@5"},
      {Number::d128(1, 0), Op::Division, Number::d128(3, 0), DecimalPromotion{false, 10},
       "InexactArithmetic: division has no exact d128 result"},
      {Number::d128(-100, 2), Op::Division, Number::d64(5, 1), DecimalPromotion{false, 0}, "d128 -2@0"},
      {Number::d128(1000, 0), Op::Division, Number::i8(-8), DecimalPromotion{false, 0}, "d128 -125@0"},
      {Number::d128(1, 0), Op::Division, Number::d128(0, 0), DecimalPromotion{false, 0}, "DivisionByZero: division by zero"},
      {Number::d128(1, 0), Op::Remainder, Number::d128(0, 3), DecimalPromotion{false, 3}, "DivisionByZero: remainder by zero"},
      {Number::d128(-75, 1), Op::Remainder, Number::d32(2, 0), DecimalPromotion{false, 1}, "d128 -15@1"},
      {Number::d64(1, 1), Op::Multiplication, Number::d64(2, 1), DecimalPromotion{false, 2}, "d128 2@2"},
      {Number::d64(1, 1), Op::Multiplication, Number::d64(2, 1), DecimalPromotion{false, 1},
       "ArithmeticOverflow: multiplication overflows d128"},
      {Number::d64(1, 100), Op::Multiplication, Number::d64(2, 100), DecimalPromotion{false, 2},
       "ArithmeticOverflow: multiplication overflows d128"},
      {Number::d128(5, 3), Op::Addition, Number::d128(1, 0), DecimalPromotion{false, 1},
       "ArithmeticOverflow: addition overflows d128"},
      {Number::d256(I256::max(), 0), Op::Subtraction, Number::i8(-1), DecimalPromotion{true, 0},
       "ArithmeticOverflow: subtraction overflows d256"},
      {Number::d256(I256::min(), 0), Op::Division, Number::i8(-1), DecimalPromotion{true, 0},
       "ArithmeticOverflow: division overflows d256"},
      {Number::d256(I256::min(), 0), Op::Division, Number::d256(I256::min(), 0), DecimalPromotion{true, 0}, "d256 1@0"},
      {Number::f64(1.0), Op::Addition, Number::d128(1, 0), DecimalPromotion{false, 0},
       "InvalidArithmetic: invalid addition for f64 and d128: left operand is not an exact number"},
      {Number::d128(1, 0), Op::Addition, Number::f32(1.0f), DecimalPromotion{false, 0},
       "InvalidArithmetic: invalid addition for d128 and f32: right operand is not an exact number"},
  };
  for (const auto& c : cases) {
    // The operand kinds and the operation are streamed because rows have no name; rows that share
    // all three are told apart by the expected text.
    EXPECT_EQ(describe(evaluate_arithmetic(c.left, c.op, c.right, c.promotion)), c.expected)
        << c.left.kind_name().view() << " " << arithmetic_operation_name(c.op).view() << " "
        << c.right.kind_name().view();
  }
}

TEST(Arithmetic, FloatWidthsAndCanonicalNaN) {
  // 0.1 + 0.2 in 32 bits differs from the 64-bit sum rounded to 32 bits.
  const auto f32 = evaluate_arithmetic(Number::f64(0.1), Op::Addition, Number::f64(0.2), FloatPromotion{32});
  ASSERT_TRUE(f32);
  EXPECT_EQ(f32->kind(), NumericKind::F32);
  // The expected sum is formed in float and then widened to double, which loses nothing, since
  // each float is exactly a double.
  EXPECT_EQ(f32->float_value(), static_cast<double>(0.1f + 0.2f));

  // Infinity minus infinity is an invalid operation, so it produces a NaN from operands that are
  // not NaN themselves.
  const double inf = std::numeric_limits<double>::infinity();
  // Bits of the narrower widths sit in the low end of the 64-bit field, with zeros above.
  struct NanCase {
    FloatPromotion promotion;
    uint64_t bits;
  };
  // Each pattern has a clear sign, an exponent of all ones and only the quiet bit set in the
  // fraction. Hardware may return another NaN for an invalid operation (x86 sets the sign), so the
  // result has to be normalized at each width.
  for (const auto& c : {NanCase{{64}, 0x7FF8000000000000}, NanCase{{32}, 0x7FC00000}, NanCase{{16}, 0x7E00}}) {
    const auto r = evaluate_arithmetic(Number::f64(inf), Op::Subtraction, Number::f64(inf), c.promotion);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->float_bits(), c.bits) << c.promotion.width;
  }
  // Zero times infinity is the other invalid operation tried; the negative zero must not leave its
  // sign on the NaN.
  const auto neg = evaluate_arithmetic(Number::f64(-0.0), Op::Multiplication, Number::f64(inf), FloatPromotion{64});
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->float_bits(), 0x7FF8000000000000u);
}

// There is no promotion here: it follows from the operands and the operation, so the expected text
// pins the chosen kind and scale as well as the value.
struct PromotedCase {
  Number left;
  Op op;
  Number right;
  std::string expected;
};

// Runs the two steps in the order a caller needs: the promotion is found first and then passed on
// with the same operands. An error from promote_numbers is returned as it is, so a row's expected
// error may come from either step.
Result<Number> promote_then_evaluate(const Number& left, Op op, const Number& right) {
  KS_ASSIGN_OR_RETURN(const ArithmeticPromotion promotion, promote_numbers(left, op, right));
  return evaluate_arithmetic(left, op, right, promotion);
}

TEST(Arithmetic, PromoteThenEvaluate) {
  // Mixed signs need a signed kind that holds both sides: i32 with u64 goes to i128, so -1 +
  // 18446744073709551615 is 18446744073709551614, while i8 with u128 has no such kind. Subtraction
  // takes the larger scale: 1.00 - 0.00001 becomes 100000 - 1 at scale 5. Multiplication adds the
  // scales, so 20 + 20 = 40 exceeds the 38 digits of d128. Division picks the smallest scale from
  // 0 up that is exact: 10 / 4 is 25 at scale 1 and 100 / 4 is 25 at scale 0. 1 / 2^100 is finite
  // but needs 100 decimal places, and counts as overflow, not as inexact.
  const PromotedCase cases[] = {
      {Number::i8(127), Op::Addition, Number::u8(1), "i16 128"},
      {Number::i8(127), Op::Addition, Number::i8(1), "ArithmeticOverflow: addition overflows i8"},
      {Number::i8(1), Op::Addition, Number::u128(1),
       "InvalidArithmetic: invalid addition for i8 and u128: the integer widths have no lossless common promotion"},
      {Number::u128(1), Op::Division, Number::i128(1),
       "InvalidArithmetic: invalid division for u128 and i128: the integer widths have no lossless common promotion"},
      {Number::u64(1), Op::Addition, Number::u128(1), "u128 2"},
      {Number::i32(-1), Op::Addition, Number::u64(UINT64_MAX), "i128 18446744073709551614"},
      {Number::i64(1), Op::Addition, Number::u32(1), "i64 2"},
      {Number::i128(1), Op::Addition, Number::u64(1), "i128 2"},
      {Number::u16(1), Op::Multiplication, Number::u64(3), "u64 3"},
      {Number::f32(1.5f), Op::Addition, Number::i8(1), "f64 2.5"},
      {Number::f16_bits(0x3C00), Op::Addition, Number::f32(0.5f), "f32 1.5"},
      {Number::f32(0.5f), Op::Addition, Number::f32(0.25f), "f32 0.75"},
      {Number::d128(100, 2), Op::Subtraction, Number::d128(1, 5), "d128 99999@5"},
      {Number::d64(1, 1), Op::Multiplication, Number::d64(2, 1), "d128 2@2"},
      {Number::i128(1), Op::Addition, Number::d32(1, 0), "d256 2@0"},
      {Number::u8(1), Op::Addition, Number::d32(15, 1), "d128 25@1"},
      {Number::d128(1, 20), Op::Multiplication, Number::d128(1, 20),
       "InvalidArithmetic: invalid multiplication for d128 and d128: invalid Decimal128 datatype: positive scale "
       "cannot exceed precision: 40 > 38"},
      {Number::d128(1, 100), Op::Multiplication, Number::d128(1, 100),
       "ArithmeticOverflow: multiplication overflows d128"},
      {Number::d128(1, 0), Op::Division, Number::d128(3, 0), "InexactArithmetic: division has no exact d128 result"},
      {Number::d256(I256::from_i64(1), 0), Op::Division, Number::d128(3, 0),
       "InexactArithmetic: division has no exact d256 result"},
      {Number::d128(1, 0), Op::Division, Number::d128(8, 0), "d128 125@3"},
      {Number::d128(1, 0), Op::Division, Number::d128(4, 0), "d128 25@2"},
      {Number::d128(10, 0), Op::Division, Number::d128(4, 0), "d128 25@1"},
      {Number::d128(100, 0), Op::Division, Number::d128(4, 0), "d128 25@0"},
      {Number::d128(0, 0), Op::Division, Number::d128(3, 0), "d128 0@0"},
      {Number::d128(100, 2), Op::Division, Number::d128(5, 1), "d128 2@0"},
      {Number::d128(3, 0), Op::Division, Number::d128(-6, 0), "d128 -5@1"},
      {Number::d128(1, 0), Op::Division, Number::d128(0, 0), "DivisionByZero: division by zero"},
      {Number::d128(1, -3), Op::Division, Number::d128(1, 0), "d128 1000@0"},
      {Number::d128(1, -100), Op::Division, Number::d128(1, 0), "ArithmeticOverflow: division overflows d128"},
      {Number::d128(1, 0), Op::Division,
       Number::d256(I256::from_u128(uint128{1} << 100), 0), "ArithmeticOverflow: division overflows d256"},
      {Number::d128(1, 0), Op::Addition, Number::f64(1.0),
       "InvalidArithmetic: invalid addition for d128 and f64: exact decimals cannot mix with approximate or "
       "non-numeric values"},
      {Number::f64(1.0), Op::Remainder, Number::d32(1, 0),
       "InvalidArithmetic: invalid remainder for f64 and d32: exact decimals cannot mix with approximate or "
       "non-numeric values"},
  };
  for (const auto& c : cases) {
    // Compared as text, so a wrong promotion shows up directly, for example as "i128 2" against
    // "i64 2".
    EXPECT_EQ(describe(promote_then_evaluate(c.left, c.op, c.right)), c.expected)
        << c.left.kind_name().view() << " " << arithmetic_operation_name(c.op).view() << " "
        << c.right.kind_name().view();
  }
}

// ---- Temporal evaluation ---------------------------------------------------------

using datatype::DataTypeKindTag;
using temporal::TemporalValue;

// Unwraps a datatype for the tables. An ASSERT macro cannot be used in a function that returns a
// value, so a failure is recorded with EXPECT and a default DataType lets the test run on.
DataType dt(Result<DataType> r) {
  EXPECT_TRUE(r.has_value());
  return r ? *r : DataType();
}

// Builds a temporal operand that is timezone-naive unless a zone is given, so only the zoned rows
// have to name one.
Operand tv(DataTypeKindTag kind, int64_t count, TimeUnit unit, timezone::Timezone zone = timezone::NAIVE) {
  return Operand::of(TemporalValue{kind, count, unit, zone});
}

std::string describe_temporal(const Result<TemporalValue>& r) {
  if (!r) return std::string(error_kind_name(r.error().kind())) + ": " + r.error().message();
  std::string out(datatype::kind_name(r->kind));
  // The count is printed as stored, next to its unit, so "2100 ms" and an equal time in another
  // unit do not match.
  out += ' ' + std::to_string(r->count) + ' ' + std::string(temporal::unit_text(r->unit));
  // The zone is printed only when there is one, so an expected text without "zone" also asserts a
  // naive result. The number is the zone's id, which ties the UTC row to the value of
  // timezone::UTC.id().
  if (!r->zone.is_naive()) out += " zone " + std::to_string(r->zone.id());
  return out;
}

// The promoted datatype sets the kind, unit and zone of the result, and it is given by the row, so
// it may also be one that does not suit the operands.
struct TemporalCase {
  Operand left;
  Op op;
  Operand right;
  DataType promoted;
  std::string expected;
};

TEST(Arithmetic, EvaluateTemporal) {
  using K = DataTypeKindTag;
  using U = TimeUnit;
  // These datatypes differ in unit, width or zone, so that one operand can be evaluated under
  // several of them.
  const DataType d64s = dt(datatype::duration64_datatype(U::Second));
  const DataType d32ms = dt(datatype::duration32_datatype(U::Millisecond));
  const DataType ts_s = dt(datatype::datetime64_datatype(U::Second, timezone::NAIVE.id()));
  const DataType ts_utc_ms = dt(datatype::datetime64_datatype(U::Millisecond, timezone::UTC.id()));
  const DataType date32 = DataType::of(K::Date32);
  const DataType int64 = DataType::of(K::Int64);
  // Shared by many rows. Under d64s it stays 5, under d32ms it is restated as 5000.
  const Operand five_s = tv(K::Duration64, 5, U::Second);
  // Holds only the part common to the refused additions; each row appends the operand kinds and
  // the reason.
  const std::string invalid_add = "InvalidArithmetic: invalid addition for ";
  // Operands are restated in the promoted unit before the operation, and the restatement must be
  // exact. 1500 ms * 2 under seconds is refused because 1500 ms is no whole number of seconds,
  // although the product would be 3 s. 2 s + 100 ms under milliseconds is 2000 + 100 = 2100. For a
  // date the unit is the day: 172800 s is exactly 2 days, so day 10 becomes day 8, while 3600 s is
  // refused. A zoned and a naive datetime cannot be subtracted, even with equal counts.
  const TemporalCase cases[] = {
      // A duration scaled by an integer.
      {five_s, Op::Division, Operand::of(Number::i32(2)), d64s,
       "InexactArithmetic: division has no exact duration64 result"},
      {five_s, Op::Division, Operand::of(Number::i32(0)), d64s, "DivisionByZero: division by zero"},
      {five_s, Op::Multiplication, Operand::of(Number::i32(3)), d64s, "duration64 15 s"},
      {Operand::of(Number::i32(3)), Op::Multiplication, five_s, d64s, "duration64 15 s"},
      {tv(K::Duration64, 10, U::Second), Op::Division, Operand::of(Number::i8(-5)), d64s, "duration64 -2 s"},
      {five_s, Op::Multiplication, Operand::of(Number::i64(INT64_MAX)), d64s,
       "ArithmeticOverflow: multiplication overflows duration64"},
      // The duration is restated in the result's unit before scaling.
      {five_s, Op::Multiplication, Operand::of(Number::u8(2)), d32ms, "duration32 10000 ms"},
      {Operand::of(Number::i32(3)), Op::Division, five_s, d64s,
       "InvalidArithmetic: invalid division for i32 and duration64: durations support multiplication by an "
       "integer and exact division by an integer"},
      {five_s, Op::Remainder, Operand::of(Number::i32(3)), d64s,
       "InvalidArithmetic: invalid remainder for duration64 and i32: durations support multiplication by an "
       "integer and exact division by an integer"},
      {five_s, Op::Multiplication, Operand::of(Number::f64(3)), d64s,
       "InvalidArithmetic: invalid multiplication for duration64 and f64: expected one duration and one integer"},
      {five_s, Op::Multiplication, five_s, d64s,
       "InvalidArithmetic: invalid multiplication for duration64 and duration64: expected one duration and one "
       "integer"},
      {tv(K::Duration64, 1500, U::Millisecond), Op::Multiplication, Operand::of(Number::i32(2)), d64s,
       "InvalidArithmetic: invalid multiplication for duration64 and i32: invalid duration count"},
      {tv(K::Date32, 1, U::Day), Op::Multiplication, Operand::of(Number::i32(2)), date32,
       "InvalidArithmetic: invalid multiplication for date32 and i32: temporal multiplication, division, and "
       "remainder are undefined"},
      // Temporal plus or minus a duration, restated exactly.
      {tv(K::DateTime64, 100, U::Second), Op::Addition, tv(K::Duration64, 1500, U::Millisecond), ts_s,
       invalid_add + "datetime64 and duration64: temporal unit conversion is inexact or out of range"},
      {tv(K::DateTime64, 100, U::Second), Op::Addition, tv(K::Duration64, 2000, U::Millisecond), ts_s,
       "datetime64 102 s"},
      {tv(K::Duration32, 2, U::Second), Op::Addition, tv(K::DateTime64, 100, U::Millisecond, timezone::UTC),
       ts_utc_ms, "datetime64 2100 ms zone 2"},
      {tv(K::Date32, 10, U::Day), Op::Subtraction, tv(K::Duration64, 172800, U::Second), date32, "date32 8 d"},
      {tv(K::Date32, 10, U::Day), Op::Addition, tv(K::Duration64, 3600, U::Second), date32,
       invalid_add + "date32 and duration64: temporal unit conversion is inexact or out of range"},
      {tv(K::DateTime64, INT64_MAX, U::Second), Op::Addition, tv(K::Duration64, 1, U::Second), ts_s,
       "ArithmeticOverflow: addition overflows datetime64"},
      // Temporal minus temporal, duration plus duration.
      {tv(K::Date32, 10, U::Day), Op::Subtraction, tv(K::Date32, 3, U::Day), dt(datatype::duration64_datatype(U::Day)),
       "duration64 7 d"},
      {tv(K::DateTime64, 5, U::Second), Op::Subtraction, tv(K::DateTime64, 5, U::Second, timezone::UTC), d64s,
       "InvalidArithmetic: invalid subtraction for datetime64 and datetime64: zoned and timezone-naive temporal "
       "values cannot be subtracted"},
      {tv(K::Duration32, 1, U::Second), Op::Addition, tv(K::Duration32, 5, U::Millisecond), d32ms,
       "duration32 1005 ms"},
      {tv(K::Date32, 1, U::Day), Op::Addition, tv(K::Date32, 1, U::Day), date32,
       invalid_add + "date32 and date32: operands do not match the promoted temporal result"},
      {tv(K::Date32, 1, U::Day), Op::Subtraction, tv(K::Time32, 1, U::Second), d64s,
       "InvalidArithmetic: invalid subtraction for date32 and time32: operands do not match the promoted temporal "
       "result"},
      // Operands and promotions that are not temporal.
      {Operand::of(Number::i32(1)), Op::Addition, five_s, d64s, invalid_add + "i32 and duration64: left operand is not temporal"},
      {five_s, Op::Addition, Operand::other("string"), d64s, invalid_add + "duration64 and string: right operand is not temporal"},
      {five_s, Op::Addition, five_s, int64, invalid_add + "duration64 and duration64: the promoted datatype is not temporal"},
  };
  for (const TemporalCase& c : cases) {
    // The promoted type is part of the failure message because similar operands recur under
    // different types: five_s times an integer is evaluated both as duration64 in seconds and as
    // duration32 in milliseconds.
    EXPECT_EQ(describe_temporal(evaluate_temporal_arithmetic(c.left, c.op, c.right, c.promoted)), c.expected)
        << c.left.kind_name.view() << " " << arithmetic_operation_name(c.op).view() << " " << c.right.kind_name.view()
        << " as " << c.promoted.to_string();
  }
  // Numbers under a temporal promotion are refused by the same rules.
  EXPECT_EQ(describe(evaluate_arithmetic(Number::i32(1), Op::Addition, Number::i32(2), TemporalPromotion{d64s})),
            invalid_add + "i32 and i32: left operand is not temporal");
}

}  // namespace
}  // namespace kestrum::decimal
