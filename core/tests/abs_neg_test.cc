/*
 * Checks scalar_absolute and scalar_negate across integers, floats, decimals and durations, and
 * the errors they give for input they refuse. Both functions share one signature, so each table
 * row holds the operation as a function pointer beside its input. One test pins values together
 * with their kind, scale and unit, one pins the exact bits of floats, and one pins the error kind
 * and the whole message. Rows share no state, so a new case is one more row.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>

#include "kestrum/scalar/abs_neg.h"

namespace kestrum::scalar {
namespace {

using Op = Result<Scalar> (*)(const Scalar&);

// Renders a result for failure messages. The error branch has to come first, since the value may
// be read only from a success; a payload that cannot be displayed shows as "?".
std::string describe(const Result<Scalar>& r) {
  if (!r) return "error: " + r.error().message();
  return std::string(scalar_kind_name(*r)) + " " + scalar_payload_display(*r).value_or("?");
}

TEST(ScalarSign, Values) {
  // The top bit is set in unsigned arithmetic and then cast, which gives -2^127. Its complement
  // ~i128_min is 2^127 - 1, and negating that gives i128_min + 1, so the largest i128 still
  // negates without overflow.
  const int128 i128_min = static_cast<int128>(static_cast<uint128>(1) << 127);
  struct Case {
    const char* name;
    Op op;
    Scalar input;
    Scalar expected;
  };
  // Negating an unsigned number widens by kind, not by value: u8 0 becomes i16 0 just as u8 255
  // becomes i16 -255, and u64 goes as far as i128. Signed kinds keep their width, so -127 is the
  // lowest i8 whose absolute value still fits.
  const Case cases[] = {
      {"abs null", scalar_absolute, Scalar::null(), Scalar::null()},
      {"neg null", scalar_negate, Scalar::null(), Scalar::null()},
      {"abs i8 min + 1", scalar_absolute, Scalar::i8(-127), Scalar::i8(127)},
      {"abs positive i32", scalar_absolute, Scalar::i32(5), Scalar::i32(5)},
      {"neg i64", scalar_negate, Scalar::i64(7), Scalar::i64(-7)},
      {"neg i128 max", scalar_negate, Scalar::i128(~i128_min), Scalar::i128(i128_min + 1)},
      {"abs u8 unchanged", scalar_absolute, Scalar::u8(200), Scalar::u8(200)},
      {"neg u8 zero", scalar_negate, Scalar::u8(0), Scalar::i16(0)},
      {"neg u8 max", scalar_negate, Scalar::u8(255), Scalar::i16(-255)},
      {"neg u16 max", scalar_negate, Scalar::u16(65535), Scalar::i32(-65535)},
      {"neg u32 max", scalar_negate, Scalar::u32(4294967295u), Scalar::i64(-4294967295ll)},
      {"neg u64 max", scalar_negate, Scalar::u64(~uint64_t{0}), Scalar::i128(-static_cast<int128>(~uint64_t{0}))},
      {"abs d128 keeps scale", scalar_absolute, Scalar::d128(-12345, 4), Scalar::d128(12345, 4)},
      {"neg d128 keeps scale", scalar_negate, Scalar::d128(12345, 4), Scalar::d128(-12345, 4)},
      {"neg d32", scalar_negate, Scalar::d32(std::numeric_limits<int32_t>::max(), 2),
       Scalar::d32(-std::numeric_limits<int32_t>::max(), 2)},
      {"abs d256", scalar_absolute, Scalar::d256(I256::from_i64(-9), 0), Scalar::d256(I256::from_i64(9), 0)},
      {"neg duration64 keeps unit", scalar_negate,
       Scalar::temporal(ScalarKind::Duration64, 30, TimeUnit::Millisecond),
       Scalar::temporal(ScalarKind::Duration64, -30, TimeUnit::Millisecond)},
      {"abs duration32", scalar_absolute, Scalar::temporal(ScalarKind::Duration32, -4, TimeUnit::Second),
       Scalar::temporal(ScalarKind::Duration32, 4, TimeUnit::Second)},
      {"abs f64", scalar_absolute, Scalar::f64(-2.5), Scalar::f64(2.5)},
      {"neg f32", scalar_negate, Scalar::f32(1.5f), Scalar::f32(-1.5f)},
      {"abs f16", scalar_absolute, Scalar::f16_bits(0xBC00), Scalar::f16_bits(0x3C00)},
  };
  for (const Case& c : cases) {
    auto r = c.op(c.input);
    // An unexpected error ends the test here, because the checks below read through r, which then
    // holds no value.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The kind has a check of its own, so a result of equal value but wrong width fails whatever
    // operator== makes of mixed kinds.
    EXPECT_EQ(r->kind(), c.expected.kind()) << c.name;
    EXPECT_TRUE(*r == c.expected) << c.name << ": got " << describe(r);
    // -12345 at scale 4 is -1.2345; the same digits at another scale would be another number.
    if (is_decimal_kind(c.expected.kind())) {
      EXPECT_EQ(r->decimal_scale(), c.expected.decimal_scale()) << c.name;
    }
    if (c.expected.kind() == ScalarKind::Duration64 || c.expected.kind() == ScalarKind::Duration32) {
      EXPECT_EQ(r->temporal().unit, c.expected.temporal().unit) << c.name;
    }
  }
}

TEST(ScalarSign, FloatBits) {
  // Negating zero gives negative zero; NaNs of any sign or payload become the
  // canonical quiet NaN of their width, never a NaN with a flipped sign.
  auto neg_zero = scalar_negate(Scalar::f64(0.0));
  ASSERT_TRUE(neg_zero);
  // Compared as bits, since 0.0 == -0.0 holds and would hide a lost sign.
  EXPECT_EQ(std::bit_cast<uint64_t>(neg_zero->as_f64()), uint64_t{1} << 63);
  // The exponent is all ones and the quiet bit is clear, so this is a signaling NaN with payload
  // 0x123; the next one is quiet but has its sign set. Neither is canonical, so both must change.
  const double nan_with_payload = std::bit_cast<double>(uint64_t{0x7FF0000000000123});
  const double negative_nan = std::bit_cast<double>(uint64_t{0xFFF8000000000000});
  for (Op op : {scalar_negate, scalar_absolute}) {
    for (double nan : {nan_with_payload, negative_nan}) {
      auto r = op(Scalar::f64(nan));
      ASSERT_TRUE(r);
      // A NaN is unequal even to itself, so only the bit pattern can be checked.
      EXPECT_EQ(std::bit_cast<uint64_t>(r->as_f64()), uint64_t{0x7FF8000000000000});
    }
    // Sign set, quiet bit set, payload 1: both the sign and the payload must go. The half value
    // 0xFE01 below has the same shape in 16 bits.
    auto single = op(Scalar::f32(std::bit_cast<float>(uint32_t{0xFFC00001})));
    ASSERT_TRUE(single);
    EXPECT_EQ(std::bit_cast<uint32_t>(single->as_f32()), 0x7FC00000u);
    auto half = op(Scalar::f16_bits(0xFE01));
    ASSERT_TRUE(half);
    EXPECT_EQ(half->f16_bits(), 0x7E00);
  }
  // Half infinity is no NaN: only its sign changes.
  auto inf = scalar_negate(Scalar::f16_bits(0x7C00));
  ASSERT_TRUE(inf);
  EXPECT_EQ(inf->f16_bits(), 0xFC00);
}

TEST(ScalarSign, Refusals) {
  const int128 i128_min = static_cast<int128>(static_cast<uint128>(1) << 127);
  struct Case {
    const char* name;
    Op op;
    Scalar input;
    ErrorKind kind;
    const char* message;
  };
  // The lowest two's complement value has no positive counterpart: i8 -128 would need 128, one
  // above the maximum. Decimals meet the same limit on their coefficient, at any scale. Negating
  // u128 is refused by kind, so even 0 fails.
  const Case cases[] = {
      {"abs i8 min", scalar_absolute, Scalar::i8(-128), ErrorKind::ArithmeticOverflow,
       "absolute value overflows i8"},
      {"neg i16 min", scalar_negate, Scalar::i16(-32768), ErrorKind::ArithmeticOverflow, "negation overflows i16"},
      {"neg i128 min", scalar_negate, Scalar::i128(i128_min), ErrorKind::ArithmeticOverflow,
       "negation overflows i128"},
      {"abs d32 min", scalar_absolute, Scalar::d32(std::numeric_limits<int32_t>::min(), 3),
       ErrorKind::ArithmeticOverflow, "absolute value overflows d32"},
      {"neg d64 min", scalar_negate, Scalar::d64(std::numeric_limits<int64_t>::min(), 0),
       ErrorKind::ArithmeticOverflow, "negation overflows d64"},
      {"neg d128 min", scalar_negate, Scalar::d128(i128_min, 1), ErrorKind::ArithmeticOverflow,
       "negation overflows d128"},
      {"abs d256 min", scalar_absolute, Scalar::d256(I256::min(), 0), ErrorKind::ArithmeticOverflow,
       "absolute value overflows d256"},
      {"neg duration32 min", scalar_negate,
       Scalar::temporal(ScalarKind::Duration32, std::numeric_limits<int32_t>::min(), TimeUnit::Second),
       ErrorKind::ArithmeticOverflow, "negation overflows duration32"},
      // The overflow is found before the unit.
      {"neg duration64 min, interval unit", scalar_negate,
       Scalar::temporal(ScalarKind::Duration64, std::numeric_limits<int64_t>::min(), TimeUnit::MonthDayNano),
       ErrorKind::ArithmeticOverflow, "negation overflows duration64"},
      {"abs duration64, interval unit", scalar_absolute,
       Scalar::temporal(ScalarKind::Duration64, 5, TimeUnit::YearMonth), ErrorKind::InvalidRecord,
       "invalid record value at $: duration64 requires a fixed temporal unit"},
      {"neg duration32, interval unit", scalar_negate,
       Scalar::temporal(ScalarKind::Duration32, 5, TimeUnit::DayTime), ErrorKind::InvalidRecord,
       "invalid record value at $: duration32 requires a fixed temporal unit"},
      {"neg u128", scalar_negate, Scalar::u128(0), ErrorKind::InvalidArithmetic,
       "invalid negation for u128: u128 has no lossless signed promotion"},
      {"abs boolean", scalar_absolute, Scalar::boolean(true), ErrorKind::InvalidArithmetic,
       "invalid absolute value for boolean: expected a number or duration"},
      {"neg boolean", scalar_negate, Scalar::boolean(true), ErrorKind::InvalidArithmetic,
       "invalid negation for boolean: expected a signed number or duration"},
      {"neg string", scalar_negate, Scalar::string(Text::from_static("x")), ErrorKind::InvalidArithmetic,
       "invalid negation for string: expected a signed number or duration"},
      {"abs date", scalar_absolute, Scalar::temporal(ScalarKind::Date32, -1, TimeUnit::Day),
       ErrorKind::InvalidArithmetic, "invalid absolute value for date32: expected a number or duration"},
  };
  for (const Case& c : cases) {
    auto r = c.op(c.input);
    // An unexpected success stops the test, as r then has no error to read.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name;
    // The full text is pinned, so rewording a message means changing its row here.
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::scalar
