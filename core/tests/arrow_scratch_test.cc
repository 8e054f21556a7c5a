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
  EXPECT_FALSE(alloc_index_buffer(over, 0));

  SizeBudget empty;
  auto none = alloc_index_buffer(empty, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->capacity(), 0u);

  SizeBudget untouched{0, 100};
  for (auto run : {+[](SizeBudget& b) { return alloc_range_buffer(b, uint64_t{1} << 60, "x").has_value(); },
                   +[](SizeBudget& b) { return alloc_index_buffer(b, uint64_t{1} << 61).has_value(); },
                   +[](SizeBudget& b) { return charge_fixed_bytes(b, uint64_t{1} << 63, 4).has_value(); }}) {
    EXPECT_FALSE(run(untouched));
    EXPECT_EQ(untouched.bytes, 100u);
  }
  auto refused = alloc_range_buffer(untouched, uint64_t{1} << 60, "x");
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: masked Arrow source scratch allocation exceeds usize");
}

TEST(ScratchBuffers, ValueBytesOfPresentRows) {
  // ab, a null row whose offsets still span two bytes, xyz.
  auto offsets = arrow::Buffer::FromString(std::string("\0\0\0\0\2\0\0\0\4\0\0\0\7\0\0\0", 16));
  auto values = arrow::Buffer::FromString("ab--xyz");
  uint8_t bits = 0b101;
  auto validity = std::make_shared<arrow::Buffer>(&bits, 1);
  arrow::StringArray with_nulls(3, offsets, values, validity, 1);
  arrow::StringArray without(3, offsets, values);
  SizeBudget a, b;
  ASSERT_TRUE(charge_value_bytes(a, with_nulls, ValueLayout::Utf8));
  EXPECT_EQ(a.bytes, 5u);
  ASSERT_TRUE(charge_value_bytes(b, without, ValueLayout::Utf8));
  EXPECT_EQ(b.bytes, 7u);

  // The exact class of the layout, not a relative.
  arrow::LargeStringBuilder large;
  ASSERT_TRUE(large.Append("q").ok());
  auto large_array = large.Finish().ValueOrDie();
  SizeBudget c;
  auto wrong = charge_value_bytes(c, *large_array, ValueLayout::Utf8);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "incompatible Arrow record schema: Arrow array implementation does not match datatype large_string");
  EXPECT_FALSE(charge_value_bytes(c, without, ValueLayout::Binary));
  EXPECT_EQ(c.bytes, 0u);
  EXPECT_TRUE(charge_value_bytes(c, *large_array, ValueLayout::LargeUtf8));
  EXPECT_EQ(c.bytes, 1u);
}

TEST(ScratchBuffers, ViewBuffersNotHeldByTheReference) {
  arrow::StringViewBuilder builder;
  ASSERT_TRUE(builder.Append("a value longer than twelve bytes").ok());
  auto views = builder.Finish().ValueOrDie();
  SizeBudget same;
  ASSERT_TRUE(charge_view_buffers(same, *views, *views, ViewLayout::Utf8));
  arrow::StringViewBuilder other;
  ASSERT_TRUE(other.Append("another value longer than twelve").ok());
  auto fresh = other.Finish().ValueOrDie();
  SizeBudget differ;
  ASSERT_TRUE(charge_view_buffers(differ, *fresh, *views, ViewLayout::Utf8));
  EXPECT_GT(differ.bytes, same.bytes);
  SizeBudget wrong;
  EXPECT_FALSE(charge_view_buffers(wrong, *views, *views, ViewLayout::Binary));
}

}  // namespace
