/*
 * Checks that scratch memory is charged to a byte budget with a cap of 67108864 bytes, and what
 * the counter holds after each kind of refusal.
 */
#include "kestrum/arrow/scratch.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <string>

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using budget::SizeBudget;

TEST(ScratchBuffers, ChargedAgainstTheByteCap) {
  SizeBudget fits;
  // Each range is charged 16 bytes: 4194304 of them reach the cap exactly, and one more makes
  // 67108880.
  auto exact = alloc_range_buffer(fits, 4'194'304, "range scratch");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(fits.bytes, 67'108'864u);
  EXPECT_GE(exact->capacity(), 4'194'304u);
  EXPECT_TRUE(exact->empty());

  SizeBudget over;
  auto past = alloc_range_buffer(over, 4'194'305, "range scratch");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), RecordErrorKind::PhysicalLimit);
  EXPECT_NE(past.error().message().find("67108880"), std::string::npos) << past.error().message();
  // The counter stays above the cap: every later charge fails, zero included.
  EXPECT_FALSE(charge_fixed_bytes(over, 0, 8));
  EXPECT_FALSE(alloc_range_buffer(over, 0, "x"));

  SizeBudget empty;
  auto none = alloc_range_buffer(empty, 0, "x");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->capacity(), 0u);

  // 2^60 ranges of 16 bytes and 2^63 items of 4 bytes both overflow 64 bits. Such a request is
  // refused before anything is charged, so the counter stays at 100.
  SizeBudget untouched{0, 100};
  // The plus turns each lambda into a plain function pointer, which gives the list one type.
  for (auto run : {+[](SizeBudget& b) { return alloc_range_buffer(b, uint64_t{1} << 60, "x").has_value(); },
                   +[](SizeBudget& b) { return charge_fixed_bytes(b, uint64_t{1} << 63, 4).has_value(); }}) {
    EXPECT_FALSE(run(untouched));
    EXPECT_EQ(untouched.bytes, 100u);
  }
  auto refused = alloc_range_buffer(untouched, uint64_t{1} << 60, "x");
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: masked Arrow source scratch allocation exceeds usize");
}

}  // namespace
