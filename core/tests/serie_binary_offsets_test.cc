/*
 * Tests binary_array_from_offsets, which builds an Arrow binary array from the end position of
 * each row, a buffer of value bytes and an optional validity bitmap. The template argument picks
 * 32-bit or 64-bit offsets and with them the array type. Accepted input is checked row by row, and
 * refused input runs through a parameterized table.
 */
#include "kestrum/serie/binary_offsets.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>

#include <string>
#include <vector>

namespace {

using namespace kestrum;
using namespace kestrum::serie;

std::shared_ptr<arrow::Buffer> bytes_of(const std::string& s) { return arrow::Buffer::FromString(s); }

// The bitmap starts out all zero, which Arrow reads as null, so just the valid rows need their bit
// set.
std::shared_ptr<arrow::Buffer> bitmap_of(const std::vector<bool>& bits) {
  auto made = arrow::AllocateEmptyBitmap(static_cast<int64_t>(bits.size()));
  EXPECT_TRUE(made.ok());
  for (std::size_t i = 0; i < bits.size(); ++i) {
    if (bits[i]) arrow::bit_util::SetBit((*made)->mutable_data(), static_cast<int64_t>(i));
  }
  return std::move(made).ValueUnsafe();
}

TEST(BinaryArrayFromOffsets, RowsEndToEndBecomeTheArrayOverTheSameValueBytes) {
  std::shared_ptr<arrow::Buffer> values = bytes_of("abcde");
  // A row starts where the one before it ends, the first at 0. Row 0 takes bytes [0, 2), row 1 is
  // empty and row 2 takes [2, 5).
  std::vector<uint64_t> ends = {2, 2, 5};
  auto narrow = binary_array_from_offsets<int32_t>(ends, values, RowValidity{bitmap_of({true, false, true}), 3, 1});
  ASSERT_TRUE(narrow) << narrow.error().message();
  const auto& binary = static_cast<const arrow::BinaryArray&>(**narrow);
  EXPECT_EQ(binary.type_id(), arrow::Type::BINARY);
  EXPECT_EQ(binary.GetView(0), "ab");
  EXPECT_TRUE(binary.IsNull(1));
  EXPECT_EQ(binary.GetView(2), "cde");
  // Equal addresses show that the array shares the value buffer and did not copy it.
  EXPECT_EQ(binary.value_data()->data(), values->data());
  auto wide = binary_array_from_offsets<int64_t>(ends, values, RowValidity{});
  ASSERT_TRUE(wide) << wide.error().message();
  EXPECT_EQ((*wide)->type_id(), arrow::Type::LARGE_BINARY);
  EXPECT_EQ((*wide)->null_count(), 0);
  // Rows that are all empty need no value bytes, whatever the validity says.
  std::vector<uint64_t> empty = {0, 0};
  auto none = binary_array_from_offsets<int32_t>(empty, nullptr, RowValidity{bitmap_of({false, false}), 2, 2});
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ((*none)->length(), 2);
  EXPECT_EQ(static_cast<const arrow::BinaryArray&>(**none).value_offset(2), 0);
}

struct Refusal {
  std::string label;
  std::vector<uint64_t> ends;
  std::string values;
  int64_t validity_bits;  // -1: no validity
  // Chooses int32_t offsets when true and int64_t offsets when false.
  bool narrow;
  std::string message;  // empty: the Arrow library's refusal
};

class BinaryArrayFromOffsetsRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(BinaryArrayFromOffsetsRefusals, AnswerTheirError) {
  const Refusal& c = GetParam();
  RowValidity validity;
  if (c.validity_bits >= 0) {
    validity = RowValidity{bitmap_of(std::vector<bool>(static_cast<std::size_t>(c.validity_bits), true)),
                           c.validity_bits, 0};
  }
  auto made = c.narrow ? binary_array_from_offsets<int32_t>(c.ends, bytes_of(c.values), validity)
                       : binary_array_from_offsets<int64_t>(c.ends, bytes_of(c.values), validity);
  ASSERT_FALSE(made);
  // For the library's own refusals the kind is enough, so the test does not hang on Arrow's
  // wording.
  if (c.message.empty()) {
    EXPECT_EQ(made.error().kind(), RecordErrorKind::Arrow) << made.error().message();
  } else {
    EXPECT_EQ(made.error().message(), c.message);
  }
}

// 2147483647 is the largest 32-bit offset. One more is refused by the width check with its own
// message, while the limit itself passes that check and fails for want of bytes. The 64-bit case
// gets past the width in the same way and fails on its one-byte buffer.
INSTANTIATE_TEST_SUITE_P(
    Cases, BinaryArrayFromOffsetsRefusals,
    ::testing::Values(
        Refusal{"end_past_32_bits", {1, 2'147'483'648ULL}, "a", -1, true,
                "invalid Arrow record value at $: expected a string column within its offset width, got 2147483648"},
        // Within the bound, the end still needs its value bytes.
        Refusal{"end_at_32_bits", {2'147'483'647ULL}, "a", -1, true, ""},
        Refusal{"wide_end_past_32_bits", {2'147'483'648ULL}, "a", -1, false, ""},
        Refusal{"end_past_the_values", {2, 4}, "abc", -1, true, ""},
        Refusal{"validity_one_row_short", {1, 2, 3}, "abc", 2, true, ""}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return info.param.label; });

}  // namespace
