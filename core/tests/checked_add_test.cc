/*
 * Checks 256-bit signed addition at the edges of its range, where a sum either just fits or must
 * come back as no value.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kestrum/int256/int256.h"

namespace kestrum::int256 {
namespace {

// 2^254 and -2^254 as raw words (two's complement).
constexpr I256 kTwoTo254 = I256::from_words({0, 0, 0, uint64_t{1} << 62});
// The shift leaves the top two bits of the highest word set, which is -2^254 in two's complement.
constexpr I256 kMinusTwoTo254 = I256::from_words({0, 0, 0, ~uint64_t{0} << 62});

// Comparing text makes a failed check print the numbers, with "none" for an overflow.
std::string text_of(const std::optional<I256>& v) { return v ? i256_text(*v) : "none"; }

TEST(CheckedAdd, HalfRangeSums) {
  struct Case {
    std::string name;
    I256 a;
    I256 b;
    std::optional<I256> expected;
  };
  // The maximum is 2^255 - 1, so 2^254 + 2^254 misses it by one.
  const Case cases[] = {
      {"-2^254 + -2^254 reaches the minimum", kMinusTwoTo254, kMinusTwoTo254, I256::min()},
      {"2^254 + 2^254 is one past the maximum", kTwoTo254, kTwoTo254, std::nullopt},
      {"2^254 + (2^254 - 1) is the maximum", kTwoTo254, *checked_sub(kTwoTo254, I256::from_i64(1)), I256::max()},
      {"-2^254 + 2^254 is zero", kMinusTwoTo254, kTwoTo254, I256::from_i64(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text_of(checked_add(c.a, c.b)), text_of(c.expected)) << c.name;
    EXPECT_EQ(text_of(checked_add(c.b, c.a)), text_of(c.expected)) << c.name << " (swapped)";
  }
}

TEST(CheckedAdd, OppositesCancel) {
  // x + (-x) is zero wherever -x exists; -2^255 has no negation.
  for (const I256& x : {I256::max(), kTwoTo254, kMinusTwoTo254, I256::from_i64(-1), I256::from_u128(~uint128{0})}) {
    std::optional<I256> negated = checked_neg(x);
    ASSERT_TRUE(negated) << i256_text(x);
    EXPECT_EQ(text_of(checked_add(x, *negated)), "0") << i256_text(x);
  }
  // The range is lopsided: 2^255 does not fit.
  EXPECT_FALSE(checked_neg(I256::min()).has_value());
}

}  // namespace
}  // namespace kestrum::int256
