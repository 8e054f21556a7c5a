/*
 * Checks the arithmetic of the SizeBudget counters and of the charge functions that take a plain
 * LevelLayout or byte layout instead of a DataType. The tests charge rows or bytes into a budget
 * of known totals, then compare the totals or the exact error text; only the run-end checks need
 * no budget. Totals carry over from one charge to the next, so the order of calls within a test
 * matters. A level is charged slots first, then its bitmap, then its own buffers, and the first
 * charge to fail decides the message.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "kestrum/budget/budget.h"
#include "kestrum/error/record_error.h"

namespace kestrum::budget {
namespace {

std::string limit_message(std::string_view kind, uint64_t limit, uint64_t actual) {
  return fmt::format("Arrow physical materialization exceeds the {} safety limit: expected at most {}, got {}",
                     kind, limit, actual);
}

// The message of a failed charge, or "ok".
std::string outcome(const ArrowStatus& status) { return status ? std::string("ok") : status.error().message(); }

constexpr LevelLayout fixed(uint64_t width) { return {LevelShape::Fixed, width}; }
constexpr LevelLayout shape(LevelShape s) { return {s}; }

TEST(SizeBudget, CapsPassExactlyAndFailOneOver) {
  SizeBudget budget;
  // 999,999 slots and then 1 more reach the cap of 1,000,000 exactly and pass; the next slot is
  // the first to fail.
  ASSERT_TRUE(add_slots(budget, SLOT_BUDGET - 1));
  ASSERT_TRUE(add_slots(budget, 1));
  auto slots = add_slots(budget, 1);
  ASSERT_FALSE(slots);
  EXPECT_EQ(slots.error().kind(), RecordErrorKind::PhysicalLimit);
  EXPECT_EQ(slots.error().message(), limit_message("expanded slots", 1000000, 1000001));
  EXPECT_EQ(budget.slots, 1000001u) << "a failed charge keeps the total that failed";

  ASSERT_TRUE(add_bytes(budget, BYTE_BUDGET));
  EXPECT_EQ(outcome(add_bytes(budget, 1)), limit_message("fixed bytes", 67108864, 67108865));
  EXPECT_EQ(budget.bytes, 67108865u);
}

TEST(SizeBudget, OverflowingSumsKeepTheCounterAndReportTheLargestAmount) {
  // Both counters start at 10, so adding UINT64_MAX would wrap to 9 and look like a small total.
  // The error reports UINT64_MAX in place of the sum and the counter stays at 10, unlike a charge
  // that merely passes the cap, whose total is kept.
  SizeBudget budget{10, 10};
  EXPECT_EQ(outcome(add_bytes(budget, UINT64_MAX)), limit_message("fixed bytes", 67108864, UINT64_MAX));
  EXPECT_EQ(budget.bytes, 10u);
  EXPECT_EQ(outcome(add_slots(budget, UINT64_MAX)), limit_message("expanded slots", 1000000, UINT64_MAX));
  EXPECT_EQ(budget.slots, 10u);
  // A buffer whose size overflows adds nothing.
  EXPECT_EQ(outcome(add_buffer(budget, UINT64_MAX / 2, 4)), limit_message("fixed buffer bytes", 67108864, UINT64_MAX));
  EXPECT_EQ(budget.bytes, 10u);
}

TEST(SizeBudget, BitmapOfRowsThatCannotBeRoundedUp) {
  SizeBudget budget;
  // The smallest row count for which rounding up with (rows + 7) / 8 overflows: UINT64_MAX - 6 + 7
  // wraps to 0, which would charge no bytes. The error therefore names the row count itself.
  const uint64_t rows = UINT64_MAX - 6;
  EXPECT_EQ(outcome(charge_bitmap(budget, rows)), limit_message("bitmap bytes", 67108864, rows));
  EXPECT_EQ(budget.bytes, 0u);
  ASSERT_TRUE(charge_bitmap(budget, 9));
  EXPECT_EQ(budget.bytes, 2u);
}

struct LevelCase {
  const char* name;
  LevelLayout layout;
  uint64_t rows;
  bool count_slots;
  uint64_t slots;  // expected totals after a successful charge
  uint64_t bytes;
};

TEST(ChargeLevel, OwnBuffersByShape) {
  // The first term of each byte total is the validity bitmap, one bit per row rounded up: 8 rows
  // take 1 byte, 9 or 10 take 2. Offsets need one entry more than there are rows, so 10 rows take
  // 11 * 4 = 44 or 11 * 8 = 88 bytes; views take 16 bytes per row. The width given with
  // sized_binary adds nothing to its bytes.
  const LevelCase cases[] = {
      {"null (bitmap only)", shape(LevelShape::None), 8, true, 8, 1},
      {"boolean", shape(LevelShape::Bits), 9, true, 9, 2 + 2},
      {"int64", fixed(8), 10, false, 0, 2 + 80},
      {"fixed_utf8 of width 0", fixed(0), 10, true, 10, 2},
      {"utf8", shape(LevelShape::Offsets32), 10, true, 10, 2 + 44},
      {"large_utf8", shape(LevelShape::Offsets64), 10, true, 10, 2 + 88},
      {"utf8_view", shape(LevelShape::Views), 10, true, 10, 2 + 160},
      {"isin", {LevelShape::CodeOffsets, 12}, 10, true, 10, 2 + 44 + 120},
      {"variant", shape(LevelShape::TwoOffsets32), 10, true, 10, 2 + 88},
      {"sparse union", {LevelShape::Union, 0, ByteLayout::Binary, false}, 10, true, 10, 2 + 10},
      {"dense union", {LevelShape::Union, 0, ByteLayout::Binary, true}, 10, true, 10, 2 + 10 + 40},
      {"dictionary of int16 keys", {LevelShape::DictionaryKeys, 2}, 10, true, 10, 2 + 20},
      {"binary", {LevelShape::Bytes, 0, ByteLayout::Binary}, 10, true, 10, 2 + 44},
      {"large_binary", {LevelShape::Bytes, 0, ByteLayout::LargeBinary}, 10, true, 10, 2 + 88},
      {"binary_view", {LevelShape::Bytes, 0, ByteLayout::BinaryView}, 10, true, 10, 2 + 160},
      {"fixed_binary(5)", {LevelShape::Bytes, 5, ByteLayout::FixedBinary}, 10, true, 10, 2 + 50},
      {"sized_binary(5)", {LevelShape::Bytes, 5, ByteLayout::SizedBinary}, 10, true, 10, 2 + 44},
  };
  for (const LevelCase& c : cases) {
    SizeBudget budget;
    auto status = charge_level_layout(budget, c.layout, c.rows, c.count_slots);
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(budget.slots, c.slots) << c.name;
    EXPECT_EQ(budget.bytes, c.bytes) << c.name;
  }
}

// A fixed_binary of width 0 is refused as soon as it has one row, so the test for zero rows has to
// come before the width check. Totals of 5 and 7 show that the budget is neither charged nor
// reset.
TEST(ChargeLevel, ZeroRowsChargeNothingEvenForRefusedLayouts) {
  SizeBudget budget{5, 7};
  ASSERT_TRUE(charge_level_layout(budget, {LevelShape::Bytes, 0, ByteLayout::FixedBinary}, 0, true));
  ASSERT_TRUE(charge_level_layout(budget, fixed(8), 0, true));
  EXPECT_EQ(budget.slots, 5u);
  EXPECT_EQ(budget.bytes, 7u);
}

TEST(ChargeLevel, Int64LevelMeetsTheCapAtItsBitmap) {
  SizeBudget budget;
  // 536,870,913 / 8 rounds up to 67,108,865 bytes, one past the cap. The error comes from the
  // bitmap, before the 8 bytes per value are added.
  EXPECT_EQ(outcome(charge_level_layout(budget, fixed(8), 536'870'913, false)),
            limit_message("fixed bytes", 67108864, 67108865));
}

TEST(ChargeLevel, SlotsAreCountedBeforeBytes) {
  SizeBudget budget;
  EXPECT_EQ(outcome(charge_level_layout(budget, fixed(8), 1'000'001, true)),
            limit_message("expanded slots", 1000000, 1000001));
  EXPECT_EQ(budget.bytes, 0u);
}

TEST(ChargeByteLayout, RefusedWidths) {
  struct Case {
    ByteLayout layout;
    uint64_t width;
    const char* message;
  } cases[] = {
      {ByteLayout::FixedBinary, 0, "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {ByteLayout::SizedBinary, 0, "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {ByteLayout::FixedBinary, uint64_t{1} << 31,
       "invalid bytes datatype: fixed width 2147483648 is outside the i32 range Arrow counts in"},
  };
  for (const Case& c : cases) {
    // One row and 1000 rows must give the same message: the width is judged as part of the type,
    // not through the bytes it would lead to.
    for (uint64_t rows : {uint64_t{1}, uint64_t{1000}}) {
      SizeBudget budget;
      auto status = charge_byte_layout(budget, rows, c.layout, c.width);
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().kind(), RecordErrorKind::Core);
      EXPECT_EQ(status.error().message(), c.message);
    }
  }
  // The largest width Arrow counts in is a valid type; one row of it simply
  // passes the byte cap.
  SizeBudget budget;
  EXPECT_EQ(outcome(charge_byte_layout(budget, 1, ByteLayout::FixedBinary, (uint64_t{1} << 31) - 1)),
            limit_message("fixed bytes", 67108864, 2147483647));
}

TEST(ChargeUnionBuffers, TypeIdsThenDenseOffsets) {
  SizeBudget sparse;
  ASSERT_TRUE(charge_union_buffers(sparse, 3, false));
  EXPECT_EQ(sparse.bytes, 3u);
  SizeBudget dense;
  ASSERT_TRUE(charge_union_buffers(dense, 3, true));
  EXPECT_EQ(dense.bytes, 3u + 12u);
  // The type ids of 16,777,217 rows fit; their 32-bit offsets do not.
  SizeBudget big;
  // The reported amount is the running total: 16,777,217 type ids plus 67,108,868 bytes of
  // offsets.
  EXPECT_EQ(outcome(charge_union_buffers(big, 16'777'217, true)),
            limit_message("fixed bytes", 67108864, 16'777'217u * 5));
}

TEST(FixedSizeChildRows, SlotsOfANestedWalk) {
  // charge_nulls of a fixed_size_serie of size 3 over 400,000 rows: 400,000
  // slots at the outer level, then 1,200,000 in the child.
  SizeBudget budget;
  ASSERT_TRUE(charge_level_layout(budget, shape(LevelShape::None), 400'000, true));
  auto child = fixed_size_child_rows(400'000, 3);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, 1'200'000u);
  EXPECT_EQ(outcome(charge_level_layout(budget, fixed(8), *child, true)),
            limit_message("expanded slots", 1000000, 1600000));

  EXPECT_EQ(fixed_size_child_rows(10, -1).error().message(),
            "invalid Arrow record value at $: expected a fixed serie size within usize, got -1");
  EXPECT_EQ(fixed_size_child_rows(UINT64_MAX, 2).error().message(),
            limit_message("fixed-size-serie slots", 1000000, UINT64_MAX));
}

// A run end stores the row position where its run stops, so the last one equals the row count, and
// that count has to fit the run-end type. Int16 takes 32,767 rows and refuses 32,768; Int64 has no
// limit here, shown by nullopt, and accepts even UINT64_MAX.
TEST(RunEnds, LimitPerWidth) {
  EXPECT_EQ(run_end_limit(RunEndWidth::Int16), 32767u);
  EXPECT_EQ(run_end_limit(RunEndWidth::Int32), 2147483647u);
  EXPECT_EQ(run_end_limit(RunEndWidth::Int64), std::nullopt);

  EXPECT_TRUE(check_run_end_rows(RunEndWidth::Int16, 32'767));
  EXPECT_EQ(outcome(check_run_end_rows(RunEndWidth::Int16, 32'768)), limit_message("run-end value", 32767, 32768));
  EXPECT_EQ(outcome(check_run_end_rows(RunEndWidth::Int32, 2'147'483'648)),
            limit_message("run-end value", 2147483647, 2147483648));
  EXPECT_TRUE(check_run_end_rows(RunEndWidth::Int64, UINT64_MAX));
  EXPECT_EQ(invalid_run_end_type("int8").message(), "unsupported Arrow record datatype int8: invalid run-end type");
  EXPECT_EQ(invalid_interval_layout().message(), "unsupported Arrow record datatype interval: invalid interval layout");
}

}  // namespace
}  // namespace kestrum::budget
