/*
 * Checks arithmetic between two dynamically typed scalars: integers, floats, decimals, temporal
 * values, texts, bytes and sequences. Tables of operands go through the operation, and each
 * outcome, value or error, is rendered as one line of text and compared with the expected line.
 * The text includes the result's kind, so a case fails on a wrong promotion even when the number
 * is right. A last group skips the choice of promotion and hands one in directly.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kestrum/decimal/number.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/temporal/arithmetic.h"
#include "kestrum/timezone/timezone.h"

namespace kestrum::scalar {
namespace {

using Op = ArithmeticOperation;
using U = TimeUnit;

// "<kind> <value>", or "<ErrorKind>: <message>". Decimals read
// "<coefficient>@<scale>", temporal values "<count> <unit>" (and the zone id
// when zoned), texts in quotes, sequences their items in brackets.
std::string value_text(const Scalar& s) {
  // An empty text lets describe print the kind name alone, which is why null results read just
  // "null".
  if (s.is_null()) return "";
  // The unsigned 128-bit kind needs its own accessor, because its upper half does not fit a signed
  // 128-bit number. Both routes meet in a 256-bit integer that holds either range.
  if (is_integer_kind(s.kind())) {
    return s.kind() == ScalarKind::UInt128 ? int256::i256_text(I256::from_u128(s.as_u128()))
                                           : int256::i256_text(I256::from_i128(s.as_i128()));
  }
  if (is_decimal_kind(s.kind())) {
    return int256::i256_text(s.decimal_coefficient()) + "@" + std::to_string(s.decimal_scale());
  }
  if (is_float_kind(s.kind())) {
    // The %g format gives at most six significant digits and drops trailing zeros, so 2.5 prints
    // as 2.5 and the buffer is ample.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", s.float_value());
    return buf;
  }
  if (is_temporal_count_kind(s.kind())) {
    const TemporalValue v = s.temporal();
    std::string out = std::to_string(v.count) + " " + std::string(temporal::unit_text(v.unit));
    // Only a zoned datetime gets the suffix; a naive one prints count and unit alone, which lets a
    // case tell the two apart.
    if (s.kind() == ScalarKind::DateTime64 && v.timezone != timezone::NAIVE.id()) {
      out += " zone " + std::to_string(v.timezone);
    }
    return out;
  }
  // Text is tried before bytes, and both are quoted, so the kind name in front is what separates
  // string "a" from bytes "a".
  if (auto t = scalar_text(s)) return "\"" + std::string(*t) + "\"";
  if (is_byte_kind(s.kind())) return "\"" + std::string(s.byte_payload()) + "\"";
  if (is_serie_kind(s.kind())) {
    std::string out = "[";
    for (const Scalar& item : s.serie_items()) {
      // A length above 1 means something follows the opening bracket, so the separator goes
      // between items and not before the first.
      if (out.size() > 1) out += ", ";
      out += value_text(item);
    }
    return out + "]";
  }
  return "?";
}

// Success and failure share one text form, so a table can mix both. An empty string still prints
// its quotes, so it is not mistaken for a null, which adds nothing after the kind.
std::string describe(const Result<Scalar>& r) {
  if (!r) return std::string(error_kind_name(r.error().kind())) + ": " + r.error().message();
  std::string out(scalar_kind_name(*r));
  const std::string v = value_text(*r);
  if (!v.empty()) out += " " + v;
  return out;
}

// Without a zone argument the value is naive; the cases rely on this to set naive against zoned
// operands.
Scalar ts(int64_t count, U unit, timezone::Timezone zone = timezone::NAIVE) {
  return Scalar::temporal(ScalarKind::DateTime64, count, unit, zone.id());
}
Scalar dur64(int64_t count, U unit) { return Scalar::temporal(ScalarKind::Duration64, count, unit); }
Scalar dur32(int64_t count, U unit) { return Scalar::temporal(ScalarKind::Duration32, count, unit); }
Scalar date32(int64_t days) { return Scalar::temporal(ScalarKind::Date32, days, U::Day); }

// The items move into one shared run, so the kind is chosen freely while the content stays the
// same.
Scalar serie(ScalarKind kind, std::vector<Scalar> items) {
  return Scalar::serie_of(kind, Arc<Run>::make(std::move(items)));
}

struct Case {
  Scalar left;
  Op op;
  Scalar right;
  std::string expected;
};

void run(std::span<const Case> cases) {
  // The failure note names both operand kinds and the operation, since the rows carry no label.
  // Mind the argument order: here the operation comes last, while evaluate_arithmetic takes it in
  // the middle.
  for (const Case& c : cases) {
    EXPECT_EQ(describe(scalar_arithmetic(c.left, c.right, c.op)), c.expected)
        << scalar_kind_name(c.left) << " " << decimal::arithmetic_operation_name(c.op).view() << " "
        << scalar_kind_name(c.right);
  }
}

// These are the shared tails of the refusal messages. The first covers pairs with no arithmetic at
// all, the second temporal pairs joined by an unsupported operation.
const std::string kNotNumeric = "expected numeric or compatible temporal operands";
const std::string kTemporalPairs =
    "temporal arithmetic supports temporal +/- duration, temporal subtraction, and duration +/- duration";

// A null on either side wins over every other check: null divided by zero is null and no division
// error, and a string plus null is null and no join.
TEST(ScalarArithmetic, NullsPropagate) {
  const Case cases[] = {
      {Scalar::null(), Op::Addition, Scalar::i32(1), "null"},
      {Scalar::i32(1), Op::Division, Scalar::null(), "null"},
      {Scalar::null(), Op::Division, Scalar::i32(0), "null"},
      {Scalar::string(Text::from_static("a")), Op::Addition, Scalar::null(), "null"},
      {Scalar::null(), Op::Remainder, Scalar::null(), "null"},
  };
  run(cases);
}

// Mixed integers promote to a type that holds both ranges: i8 with u8 gives i16, and i32 with u64
// gives i128. For i8 with u128 no such width exists, so the pair is refused. Equal types are not
// widened, so i8 127 + 1 overflows. Division truncates toward zero, 7 / -2 = -3, and a remainder
// takes the sign of the left operand. Dividing a float by negative zero is an error, not an
// infinity.
TEST(ScalarArithmetic, Numbers) {
  // Decimals are given as coefficient and scale, so (100, 2) is 1.00. Addition and subtraction
  // align to the larger scale: 1.00 - 0.00001 becomes 100000 - 1 = 99999 at scale 5.
  // Multiplication adds the scales, so 20 + 20 = 40 exceeds the 38 digits of d128. Division must
  // be exact: 1 / 8 is 125 at scale 3, 1 / 3 is refused, and 1.00 / 0.5 comes out as 2 at scale 0.
  const Case cases[] = {
      {Scalar::i8(127), Op::Addition, Scalar::u8(1), "i16 128"},
      {Scalar::i8(127), Op::Addition, Scalar::i8(1), "ArithmeticOverflow: addition overflows i8"},
      {Scalar::i8(1), Op::Addition, Scalar::u128(1),
       "InvalidArithmetic: invalid addition for i8 and u128: the integer widths have no lossless common promotion"},
      {Scalar::u64(1), Op::Addition, Scalar::u128(1), "u128 2"},
      {Scalar::i32(1), Op::Addition, Scalar::u64(1), "i128 2"},
      {Scalar::i64(7), Op::Division, Scalar::i64(-2), "i64 -3"},
      {Scalar::i64(-7), Op::Remainder, Scalar::i64(2), "i64 -1"},
      {Scalar::i64(5), Op::Division, Scalar::i64(0), "DivisionByZero: division by zero"},
      {Scalar::u8(3), Op::Subtraction, Scalar::u8(5), "ArithmeticOverflow: subtraction overflows u8"},
      {Scalar::f32(1.5f), Op::Addition, Scalar::i8(1), "f64 2.5"},
      {Scalar::f16_bits(0x3C00), Op::Addition, Scalar::f32(0.5f), "f32 1.5"},
      {Scalar::f32(0.5f), Op::Addition, Scalar::f32(0.25f), "f32 0.75"},
      {Scalar::f64(1.0), Op::Division, Scalar::f64(-0.0), "DivisionByZero: division by zero"},
      {Scalar::d128(100, 2), Op::Subtraction, Scalar::d128(1, 5), "d128 99999@5"},
      {Scalar::d64(1, 1), Op::Multiplication, Scalar::d64(2, 1), "d128 2@2"},
      {Scalar::i128(1), Op::Addition, Scalar::d32(1, 0), "d256 2@0"},
      {Scalar::d128(15, 1), Op::Addition, Scalar::i32(2), "d128 35@1"},
      {Scalar::d128(1, 20), Op::Multiplication, Scalar::d128(1, 20),
       "InvalidArithmetic: invalid multiplication for d128 and d128: invalid Decimal128 datatype: positive scale "
       "cannot exceed precision: 40 > 38"},
      {Scalar::d128(1, 0), Op::Division, Scalar::d128(3, 0), "InexactArithmetic: division has no exact d128 result"},
      {Scalar::d128(1, 0), Op::Division, Scalar::d128(8, 0), "d128 125@3"},
      {Scalar::d128(0, 0), Op::Division, Scalar::d128(3, 0), "d128 0@0"},
      {Scalar::d128(100, 2), Op::Division, Scalar::d128(5, 1), "d128 2@0"},
      {Scalar::d128(1, 0), Op::Division, Scalar::d128(0, 0), "DivisionByZero: division by zero"},
      {Scalar::d128(1, 0), Op::Addition, Scalar::f64(1.0),
       "InvalidArithmetic: invalid addition for d128 and f64: exact decimals cannot mix with approximate or "
       "non-numeric values"},
      {Scalar::d128(1, 0), Op::Addition, Scalar::string(Text::from_static("1")),
       "InvalidArithmetic: invalid addition for d128 and string: exact decimals cannot mix with approximate or "
       "non-numeric values"},
      {Scalar::f64(1.0), Op::Addition, Scalar::string(Text::from_static("1")),
       "InvalidArithmetic: invalid addition for f64 and string: floats combine only with floats or integers"},
      {Scalar::f64(1.0), Op::Subtraction, date32(1),
       "InvalidArithmetic: invalid subtraction for f64 and date32: floats combine only with floats or integers"},
      {Scalar::i32(1), Op::Addition, Scalar::boolean(true),
       "InvalidArithmetic: invalid addition for i32 and boolean: " + kNotNumeric},
  };
  // The last rows fix which message is used: a decimal operand is reported first, then a float,
  // and the general text is left for the remaining pairs.
  run(cases);
}

// Joined results take the plain kind whatever the operands were: a currency code plus a string is
// a string, and a large sequence plus a normal one is a serie. A side contributes its word, so
// side 1 gives BUY.
TEST(ScalarArithmetic, AdditionJoinsTextsBytesAndSequences) {
  const Scalar ab = Scalar::string(Text::from_static("ab"));
  // A url holds its pieces separately and does not count as text here, so adding a string to it is
  // refused, as it is for a uuid.
  const Scalar url = Scalar::url(UriParts{Text::from_static("https"), Text::from_static("x.org"),
                                          Text::from_static("/"), true, std::nullopt, std::nullopt});
  const Case cases[] = {
      {ab, Op::Addition, Scalar::string(Text::from_static("cd")), "string \"abcd\""},
      {Scalar::code(ScalarKind::Ccy, Text::from_static("EUR")), Op::Addition, Scalar::string(Text::from_static("/x")),
       "string \"EUR/x\""},
      {Scalar::string_of(ScalarKind::LargeAsciiString, Text::from_static("a")), Op::Addition,
       Scalar::string_of(ScalarKind::FixedCp1252String, Text::from_static("b"), 1), "string \"ab\""},
      {Scalar::side(1), Op::Addition, ab, "string \"BUYab\""},
      {Scalar::bytes("\x01"), Op::Addition, Scalar::bytes_of(ScalarKind::LargeBinaryView, "\x02"),
       "bytes \"\x01\x02\""},
      {Scalar::bytes_of(ScalarKind::FixedBinary, "xy", 2), Op::Addition, Scalar::bytes(""), "bytes \"xy\""},
      {serie(ScalarKind::LargeSerie, {Scalar::i32(1), Scalar::i32(2)}), Op::Addition,
       serie(ScalarKind::Serie, {Scalar::i32(3)}), "serie [1, 2, 3]"},
      // Only addition joins; other pairings are not numbers.
      {ab, Op::Subtraction, ab, "InvalidArithmetic: invalid subtraction for string and string: " + kNotNumeric},
      {Scalar::bytes("a"), Op::Addition, ab, "InvalidArithmetic: invalid addition for bytes and string: " + kNotNumeric},
      {url, Op::Addition, ab, "InvalidArithmetic: invalid addition for url and string: " + kNotNumeric},
      {Scalar::uuid(uuid::UuidBytes{}), Op::Addition, ab,
       "InvalidArithmetic: invalid addition for uuid and string: " + kNotNumeric},
  };
  run(cases);
  // A long joined text leaves the inline payload.
  const std::string half(20, 'x');
  // Each half has 20 characters, so the joined text has 40. The call goes through add to reach the
  // value itself, which the table's rendering would hide.
  auto joined = add(Scalar::string(Text::copy_unchecked(half)), Scalar::string(Text::copy_unchecked(half)));
  ASSERT_TRUE(joined.has_value());
  EXPECT_EQ(*scalar_text(*joined), half + half);
}

// Subtracting two points in time gives a duration64 in the finer unit: 10 s - 4000 ms is 10000 -
// 4000 = 6000 ms. Two 32-bit durations stay 32-bit, and one 64-bit operand widens the result. A
// duration times an integer works in either order, but dividing an integer by a duration does not,
// and 5 s / 2 is refused because half a second cannot be written in seconds.
TEST(ScalarArithmetic, Temporal) {
  // A point plus a duration keeps the point's unit, so the duration must convert exactly: 2000 ms
  // is 2 s and gives 102 s, while 1500 ms is refused. For dates, 86400 s is one day, so day 3
  // becomes day 4. Addition also accepts the duration on the left: 3 s + 100 ms is 3100 ms, and
  // the zone, whose id prints as 2, carries over.
  const Case cases[] = {
      {ts(5, U::Second), Op::Subtraction, ts(5, U::Second, timezone::UTC),
       "InvalidArithmetic: invalid subtraction for datetime64 and datetime64: zoned and timezone-naive temporal "
       "values cannot be subtracted"},
      {ts(10, U::Second, timezone::UTC), Op::Subtraction, ts(4000, U::Millisecond, timezone::UTC),
       "duration64 6000 ms"},
      {date32(10), Op::Subtraction, date32(3), "duration64 7 d"},
      {date32(1), Op::Addition, date32(1), "InvalidArithmetic: invalid addition for date32 and date32: " + kTemporalPairs},
      {dur32(1, U::Second), Op::Addition, dur32(5, U::Millisecond), "duration32 1005 ms"},
      {dur32(1, U::Second), Op::Subtraction, dur64(5, U::Millisecond), "duration64 995 ms"},
      {dur64(5, U::Second), Op::Multiplication, Scalar::i32(3), "duration64 15 s"},
      {Scalar::i32(3), Op::Multiplication, dur64(5, U::Second), "duration64 15 s"},
      {dur64(6, U::Second), Op::Division, Scalar::u8(3), "duration64 2 s"},
      {dur64(5, U::Second), Op::Division, Scalar::i32(2), "InexactArithmetic: division has no exact duration64 result"},
      {dur64(5, U::Second), Op::Division, Scalar::i32(0), "DivisionByZero: division by zero"},
      {Scalar::i32(3), Op::Division, dur64(5, U::Second),
       "InvalidArithmetic: invalid division for i32 and duration64: " + kNotNumeric},
      {ts(1, U::Second), Op::Subtraction, date32(1),
       "InvalidArithmetic: invalid subtraction for datetime64 and date32: " + kTemporalPairs},
      {ts(100, U::Second), Op::Addition, dur64(1500, U::Millisecond),
       "InvalidArithmetic: invalid addition for datetime64 and duration64: temporal unit conversion is inexact or "
       "out of range"},
      {ts(100, U::Second), Op::Addition, dur64(2000, U::Millisecond), "datetime64 102 s"},
      {dur64(3, U::Second), Op::Addition, ts(100, U::Millisecond, timezone::UTC), "datetime64 3100 ms zone 2"},
      {date32(3), Op::Addition, dur64(86400, U::Second), "date32 4 d"},
      {dur64(86400, U::Second), Op::Subtraction, date32(3),
       "InvalidArithmetic: invalid subtraction for duration64 and date32: " + kTemporalPairs},
      {Scalar::temporal(ScalarKind::Time32, 10, U::Second), Op::Subtraction,
       Scalar::temporal(ScalarKind::Time64, 4000000, U::Microsecond), "duration64 6000000 us"},
      {date32(1), Op::Multiplication, dur64(1, U::Second),
       "InvalidArithmetic: invalid multiplication for date32 and duration64: " + kTemporalPairs},
      {Scalar::i32(1), Op::Addition, date32(1), "InvalidArithmetic: invalid addition for i32 and date32: " + kNotNumeric},
      {Scalar::interval(Interval{1, 0, 0, U::MonthDayNano}), Op::Addition, dur64(1, U::Second),
       "InvalidArithmetic: invalid addition for interval and duration64: " + kNotNumeric},
  };
  // A calendar interval is not treated as a duration, so the last row gets the general refusal and
  // not the temporal one.
  run(cases);
}

// The evaluation reads the operands itself: operands that do not fit a
// promotion handed in from outside are refused, not trusted.
TEST(ScalarArithmetic, EvaluateUnderGivenPromotion) {
  // This text looks like a number but is never parsed as one, so it stands in for an operand that
  // does not fit the promotion.
  const Scalar text = Scalar::string(Text::from_static("1"));
  struct GivenCase {
    Scalar left;
    Op op;
    Scalar right;
    // Holds one of the integer, float or decimal promotions; the rows pass a bare promotion and
    // let it convert.
    ArithmeticPromotion promotion;
    std::string expected;
  };
  // The given promotion decides the result type even when the operands are wider: i32 5 + 6 under
  // 8-bit signed gives i8 11. A zero divisor is reported before a bad left operand, as the
  // remainder row shows. In the last row both sides are brought to scale 2, so 1 and 0.5 become
  // 100 and 50, and the sum is 150 at scale 2.
  const GivenCase cases[] = {
      {Scalar::i32(5), Op::Addition, Scalar::i32(6), decimal::IntegerPromotion{8, true}, "i8 11"},
      {text, Op::Addition, Scalar::i32(6), decimal::IntegerPromotion{8, true},
       "InvalidArithmetic: invalid addition for string and i32: left integer is out of range"},
      {Scalar::i32(6), Op::Division, text, decimal::IntegerPromotion{8, false},
       "InvalidArithmetic: invalid division for i32 and string: right integer is negative or out of range"},
      {text, Op::Remainder, Scalar::i32(0), decimal::IntegerPromotion{8, true}, "DivisionByZero: remainder by zero"},
      {text, Op::Addition, Scalar::f64(1), decimal::FloatPromotion{64},
       "InvalidArithmetic: invalid addition for string and f64: left operand is not numeric"},
      {Scalar::i32(1), Op::Addition, text, decimal::DecimalPromotion{false, 2},
       "InvalidArithmetic: invalid addition for i32 and string: right operand is not an exact number"},
      {Scalar::i32(1), Op::Addition, Scalar::d32(5, 1), decimal::DecimalPromotion{true, 2}, "d256 150@2"},
  };
  for (const GivenCase& c : cases) {
    // The evaluation is called directly, so no earlier pairing check can refuse these operands
    // first.
    EXPECT_EQ(describe(evaluate_arithmetic(c.left, c.op, c.right, c.promotion)), c.expected)
        << scalar_kind_name(c.left) << " " << decimal::arithmetic_operation_name(c.op).view() << " "
        << scalar_kind_name(c.right);
  }
}

}  // namespace
}  // namespace kestrum::scalar
