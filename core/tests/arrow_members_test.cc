// Union members expanded to columns of their own.
#include "kestrum/arrow/members.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/type.h>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::field_of;
using serie::fixtures::json_array;

// The buffer takes over the moved vector and so keeps its own storage alive.
std::shared_ptr<arrow::Buffer> bytes_of(std::vector<int8_t> v) { return arrow::Buffer::FromVector(std::move(v)); }
std::shared_ptr<arrow::Buffer> ints_of(std::vector<int32_t> v) { return arrow::Buffer::FromVector(std::move(v)); }

std::string validity(const arrow::Array& a) {
  std::string out;
  for (int64_t i = 0; i < a.length(); ++i) out += a.IsValid(i) ? '1' : '0';
  return out;
}

TEST(UnionMembers, DenseRowsSelectTheirMembersRows) {
  Field f = field_of("u", "dense_union(a: int64, b: utf8)");
  auto ints = json_array(field_of("a", "int64"), "[10, 11, null, 13]");
  auto texts = json_array(field_of("b", "utf8"), R"(["x", "y"])");
  // Rows: a@0, b@1, a@2 (null in the child), a@9 (past the child), a@3.
  arrow::DenseUnionArray array(arrow::dense_union({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())},
                                                  {0, 1}),
                               5, {ints, texts}, bytes_of({0, 1, 0, 0, 0}), ints_of({0, 1, 2, 9, 3}));
  budget::SizeBudget budget;
  // A dense member column has as many rows as its child, not as the union, and a row is valid when
  // a union row selects it and the child value is set. For `a`, union rows 0, 2 and 4 select child
  // rows 0, 2 and 3; offset 9 lies past the four values and is ignored without an error.
  auto members = expand_union_members(f.dtype().union_members(), array, budget);
  ASSERT_TRUE(members) << members.error().message();
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[0].first.name().view(), "a");
  EXPECT_EQ(validity(*(*members)[0].second), "1001");  // row 1 never chosen, row 2 null in the child
  // Only union row 1 selects `b`, at child row 1, so child row 0 is marked null.
  EXPECT_EQ(validity(*(*members)[1].second), "01");
  EXPECT_TRUE((*members)[0].second->ValidateFull().ok());
  // Buffers are shared, only the validity is new.
  EXPECT_EQ((*members)[0].second->data()->buffers[1], ints->data()->buffers[1]);
  // Bitmaps of four and two bits take one byte each, and the shared value buffers cost nothing.
  EXPECT_EQ(budget.bytes, 1u + 1u);
}

TEST(UnionMembers, SparseRowsAndSlices) {
  Field f = field_of("u", "union(5: a: int64, b: utf8)");
  auto ints = json_array(field_of("a", "int64"), "[1, 2, 3, null, 5, 6]");
  auto texts = json_array(field_of("b", "utf8"), R"(["p", "q", "r", "s", "t", "u"])");
  // The type codes are 5 and 6, so members must be found by code and not by position.
  arrow::SparseUnionArray array(
      arrow::sparse_union({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())}, {5, 6}), 6,
      {ints, texts}, bytes_of({5, 6, 5, 5, 6, 6}));
  budget::SizeBudget budget;
  auto members = expand_union_members(f.dtype().union_members(), array, budget);
  ASSERT_TRUE(members) << members.error().message();
  // Codes choose `a` in rows 0, 2 and 3, but row 3 is null in the child and stays null.
  EXPECT_EQ(validity(*(*members)[0].second), "101000");
  EXPECT_EQ(validity(*(*members)[1].second), "010011");
  // A slice sees its own rows of every child.
  auto slice = std::static_pointer_cast<arrow::UnionArray>(array.Slice(2, 3));
  // The slice holds rows 2 to 4 with codes 5, 5, 6, so `a` is valid in its first row and `b` in
  // its third.
  auto sliced = expand_union_members(f.dtype().union_members(), *slice, budget);
  ASSERT_TRUE(sliced) << sliced.error().message();
  EXPECT_EQ(validity(*(*sliced)[0].second), "100");
  EXPECT_EQ(validity(*(*sliced)[1].second), "001");
  EXPECT_TRUE((*sliced)[1].second->ValidateFull().ok());
  // Slice row 2 is row 4 of the full child, which shows that the child was shifted with the union.
  EXPECT_EQ(static_cast<const arrow::StringArray&>(*(*sliced)[1].second).GetView(2), "t");
}

TEST(UnionMembers, BitmapsShareOneBudget) {
  Field f = field_of("u", "union(a: int64)");
  auto ints = json_array(field_of("a", "int64"), "[1, 2, 3, 4, 5, 6, 7, 8, 9]");
  arrow::SparseUnionArray array(arrow::sparse_union({arrow::field("a", arrow::int64())}, {0}), 8, {ints->Slice(0, 8)},
                                bytes_of(std::vector<int8_t>(8, 0)));
  arrow::SparseUnionArray longer(arrow::sparse_union({arrow::field("a", arrow::int64())}, {0}), 9, {ints},
                                 bytes_of(std::vector<int8_t>(9, 0)));
  // The budget starts one byte below its cap. Eight rows need a one-byte bitmap and land on
  // 67108864 exactly, while nine rows need two bytes and reach 67108865.
  budget::SizeBudget full{0, budget::BYTE_BUDGET - 1};
  EXPECT_TRUE(expand_union_members(f.dtype().union_members(), array, full));  // exactly the cap
  budget::SizeBudget past{0, budget::BYTE_BUDGET - 1};
  auto refused = expand_union_members(f.dtype().union_members(), longer, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Arrow physical materialization exceeds the fixed bytes safety limit: expected at most 67108864, got "
            "67108865");
}

}  // namespace
