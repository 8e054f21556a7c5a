/*
 * Tests how child values that lie behind null list rows are handled. child_validity_from_parent
 * marks such values as null, drop_hidden_values removes them and rewrites the offsets, and both do
 * nothing when there is nothing to hide. Two type walks that look for empty unions and
 * dictionaries are checked at the end.
 */
#include "kestrum/arrow/hidden.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <string>
#include <vector>

#include "bitmap_fixtures.h"
#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::field_of;
using serie::fixtures::json_array;

using Validity = arrow_bridge::fixtures::Bits;

// Writes the first p bits as text, lowest bit first, and gives \"none\" when no bitmap was made,
// so a case can tell that from a bitmap of ones.
std::string bits_text(const std::shared_ptr<arrow::Buffer>& bitmap, uint64_t p) {
  if (bitmap == nullptr) return "none";
  std::string out;
  for (uint64_t i = 0; i < p; ++i) out += arrow::bit_util::GetBit(bitmap->data(), static_cast<int64_t>(i)) ? '1' : '0';
  return out;
}

TEST(HiddenValues, ChildValidity) {
  struct Case {
    const char* name;
    std::vector<int32_t> offsets;
    uint64_t p;
    std::vector<int64_t> nulls;
    std::string want;
  };
  // In the first case null row 1 covers values 2 and 3, giving 110011. Values 3 and 4 in the
  // fourth case belong to no row and are cleared along with hidden value 2, yet the same tail
  // makes no bitmap when no parent is null.
  std::vector<Case> cases = {
      {"null row hides its values", {0, 2, 4, 6}, 6, {1}, "110011"},
      {"empty null row hides nothing", {0, 2, 2, 4}, 4, {1}, "none"},
      {"no null parent", {0, 2, 3}, 5, {}, "none"},
      {"values past every row", {0, 2, 3}, 5, {1}, "11000"},
      {"two null rows", {0, 1, 2, 3, 4}, 4, {0, 2}, "0101"},
  };
  for (const Case& c : cases) {
    // There is one more offset than there are rows, hence the minus one.
    Validity v(static_cast<int64_t>(c.offsets.size()) - 1, c.nulls);
    budget::SizeBudget budget;
    auto got = child_validity_from_parent(std::span<const int32_t>(c.offsets), c.p, &v.view, budget);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(bits_text(*got, c.p), c.want) << c.name;
  }
  Validity v(3, {1});
  budget::SizeBudget budget;
  // The last offset, 9, reaches beyond the four child values passed below.
  std::vector<int32_t> past = {0, 2, 3, 9};
  auto refused = child_validity_from_parent(std::span<const int32_t>(past), 4, &v.view, budget);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: nested Arrow offsets select values outside their child array");
  // Two parent rows are set against four offsets, which describe three rows; this call also covers
  // 64-bit offsets.
  Validity wrong(2, {1});
  std::vector<int64_t> wide = {0, 1, 2, 3};
  auto mislength = child_validity_from_parent(std::span<const int64_t>(wide), 3, &wrong.view, budget);
  ASSERT_FALSE(mislength);
  EXPECT_NE(mislength.error().message().find("wrong parent length"), std::string::npos);
}

TEST(HiddenValues, DropBehindNullRows) {
  Field strings = field_of("item", "ascii");
  auto child = json_array(field_of("item", "utf8"), R"(["a", "b", "hidden", "x", "c", "d"])");
  std::vector<int32_t> offsets = {0, 2, 4, 6};
  Validity v(3, {1});
  budget::SizeBudget budget;
  auto dropped = drop_hidden_values(offsets, child, strings.dtype(), &v.view, budget);
  ASSERT_TRUE(dropped) << dropped.error().message();
  ASSERT_TRUE(dropped->has_value());
  const auto* out = reinterpret_cast<const int32_t*>((*dropped)->offsets->data());
  // Null row 1 shrinks from two values to none, so its end falls from 4 to 2 and the last offset
  // from 6 to 4.
  EXPECT_EQ(std::vector<int32_t>(out, out + 4), (std::vector<int32_t>{0, 2, 2, 4}));
  EXPECT_TRUE((*dropped)->child->Equals(*json_array(field_of("item", "utf8"), R"(["a", "b", "c", "d"])")));

  // Nothing to drop: an empty null row, no null row, or values that need no check.
  std::vector<int32_t> empty_null = {0, 2, 2, 4};
  // The child is cut to four values so that it ends where the last offset does.
  auto four = child->Slice(0, 4);
  EXPECT_FALSE(drop_hidden_values(empty_null, four, strings.dtype(), &v.view, budget)->has_value());
  EXPECT_FALSE(drop_hidden_values(offsets, child, strings.dtype(), nullptr, budget)->has_value());
  auto ints = json_array(field_of("i", "int64"), "[1, 2, 3, 4, 5, 6]");
  EXPECT_FALSE(drop_hidden_values(offsets, ints, field_of("i", "int64").dtype(), &v.view, budget)->has_value());
}

TEST(HiddenValues, TypeWalks) {
  // The empty union is wrapped in a list, so the walk has to look below the top type.
  auto empty_union = arrow::sparse_union(arrow::FieldVector{});
  EXPECT_TRUE(has_empty_union(*arrow::list(empty_union)));
  EXPECT_FALSE(has_empty_union(*arrow::list(arrow::int8())));
  EXPECT_TRUE(has_dictionary(*arrow::struct_({arrow::field("d", arrow::dictionary(arrow::int8(), arrow::utf8()))})));
  EXPECT_FALSE(has_dictionary(*arrow::struct_({arrow::field("d", arrow::utf8())})));
}

}  // namespace
