/*
 * Checks union types and the size accounting of union arrays. The first test feeds member lists to
 * union_datatype and compares the exact error texts, which also fixes the order of its checks. The
 * others build small Arrow unions, map selected union rows to rows of one member's child, and add
 * up the slots and bytes that a selection or a whole array is charged. A shared five-row dense
 * union supplies the numbers for most of these cases.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/budget/arrow_accounting.h"
#include "kestrum/budget/union.h"
#include "kestrum/datatype/params.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {
namespace {

using datatype::DataTypeKindTag;
using datatype::UnionMember;
using Tag = DataTypeKindTag;

Field field(std::string_view name, DataType t) { return Field(Text::copy_unchecked(name), std::move(t), true); }
UnionMember member(int8_t id, std::string_view name, DataType t = DataType::of(Tag::Int32)) {
  return {id, field(name, std::move(t))};
}
// Folds success and failure into one string, so a table can hold either as its expected value.
std::string outcome(const Status& st) { return st ? std::string("ok") : st.error().message(); }
std::string outcome(const ArrowStatus& st) { return st ? std::string("ok") : st.error().message(); }

TEST(UnionMembers, ValidationOrderAndTexts) {
  // A width of 0 breaks the fixed-width rule. Building the type raw lets it get as far as the
  // union's own field check.
  const DataType invalid_width = DataType::from_raw({Tag::FixedBinary, 0, 0, 0});
  struct Case {
    const char* name;
    std::vector<UnionMember> members;
    bool check_fields;
    std::string outcome;
  };
  // Several rows break two rules at once to fix which is reported: a bad id comes before a
  // repeated name, and a member's field is checked before the next member's id. Ids 0 and 64 are
  // exactly one 64-bit word apart, so they would clash if the record of used ids dropped the upper
  // word.
  const std::vector<Case> cases = {
      {"empty", {}, true, "ok"},
      {"ids in both words", {member(0, "a"), member(64, "b"), member(127, "c")}, true, "ok"},
      {"repeated id", {member(5, "a"), member(5, "b")}, false, "invalid Union datatype: duplicate type id: 5"},
      {"negative id before its name", {member(0, "a"), member(-1, "a")}, false,
       "invalid Union datatype: type id must be non-negative: -1"},
      {"id reported before name", {member(1, "a"), member(1, "a")}, false,
       "invalid Union datatype: duplicate type id: 1"},
      {"repeated name", {member(0, "x"), member(1, "x")}, false,
       "invalid Union datatype: duplicate field name \"x\""},
      {"invalid field unchecked", {member(0, "a", invalid_width)}, false, "ok"},
      {"invalid field checked", {member(0, "a", invalid_width)}, true,
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"field checked before the next member", {member(0, "a", invalid_width), member(0, "b")}, true,
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(union_datatype(c.members, c.check_fields)), c.outcome) << c.name;
}

std::shared_ptr<arrow::Array> int8s(std::vector<int8_t> v) {
  arrow::Int8Builder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}
std::shared_ptr<arrow::Array> int32s(std::vector<int32_t> v) {
  arrow::Int32Builder b;
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}

// Type ids: 0, 1, 0, 1, 0 with member children of 3 and 2 rows.
std::shared_ptr<arrow::Array> dense_union() {
  // The second array gives each row's position in its own child, so the union reads 10, 20, 11,
  // 21, 12.
  return arrow::DenseUnionArray::Make(*int8s({0, 1, 0, 1, 0}), *int32s({0, 0, 1, 1, 2}),
                                      {int32s({10, 11, 12}), int32s({20, 21})}, {"a", "b"}, {0, 1})
      .ValueOrDie();
}

TEST(UnionRows, MemberRowsOfSelectedUnionRows) {
  auto dense = dense_union();
  std::vector<uint32_t> a, b;
  // Range ends are exclusive: rows 1 to 4 have ids 1, 0, 1, 0. Member 0 owns rows 2 and 4, whose
  // offsets are 1 and 2.
  ASSERT_TRUE(collect_member_rows(*dense, Selection::ranges({{1, 5}}), 5, 0, a));
  // Order and repeats of the selection are kept: rows 3, 1, 3 have offsets 1, 0, 1.
  ASSERT_TRUE(collect_member_rows(*dense, Selection::indices({3, 1, 3}), 5, 1, b));
  EXPECT_EQ(a, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(b, (std::vector<uint32_t>{1, 0, 1}));

  std::vector<uint32_t> none;
  ASSERT_TRUE(collect_member_rows(*dense, Selection::indices({0, 2, 4}), 5, 1, none));
  EXPECT_TRUE(none.empty()) << "rows of one member leave the others empty";

  auto sparse = arrow::SparseUnionArray::Make(*int8s({1, 1, 0}), {int32s({1, 2, 3}), int32s({4, 5, 6})}, {"a", "b"},
                                              {0, 1})
                    .ValueOrDie();
  std::vector<uint32_t> rows;
  // A sparse union has no offsets, since each child is as long as the union. The member row is the
  // union row itself, here rows 0 and 1 with id 1.
  ASSERT_TRUE(collect_member_rows(*sparse, Selection::all(3), 3, 1, rows));
  EXPECT_EQ(rows, (std::vector<uint32_t>{0, 1}));

  // The end 6 lies past the 5 rows. An end of 5 would be valid, while index 5 in the next check is
  // already too large.
  EXPECT_EQ(outcome(collect_member_rows(*dense, Selection::ranges({{0, 6}}), 5, 0, rows)),
            "incompatible Arrow record schema: source range exceeds its array");
  EXPECT_EQ(outcome(collect_member_rows(*dense, Selection::indices({5}), 5, 0, rows)),
            "incompatible Arrow record schema: source index exceeds its array");

  // A negative dense offset, as a foreign array could carry one.
  auto data = dense->data()->Copy();
  // In Arrow's union layout buffer 1 holds the type ids and buffer 2 the dense offsets. Replacing
  // the buffer in a copy of the array data leaves the original union as it was. Row 1 belongs to
  // member 1 and now has offset -1.
  data->buffers[2] = std::static_pointer_cast<arrow::Int32Array>(int32s({0, -1, 1, 1, 2}))->values();
  auto broken = std::make_shared<arrow::DenseUnionArray>(data);
  EXPECT_EQ(outcome(collect_member_rows(*broken, Selection::indices({1}), 5, 1, rows)),
            "incompatible Arrow record schema: masked Arrow dense-union offset exceeds UInt32");
}

TEST(UnionRows, SelectedDenseRowsChargeIndicesAndReachedMemberRowsOnly) {
  auto dense = dense_union();
  DataType own = *datatype::union_datatype({member(0, "a"), member(1, "b")}, UnionMode::Dense);
  SizeBudget budget;
  // Rows 0 and 2 both belong to member a, so member b has no reached rows to charge.
  ASSERT_TRUE(charge_selected_rows(budget, *dense, Selection::indices({0, 2}), own, false));
  // Union level (2 slots; bitmap 1, type ids 2, offsets 8), the bitmap of the
  // gather, a uint32 level (2 slots; 1 + 8), then member a's two rows
  // (2 slots; 1 + 8) and nothing of member b.
  EXPECT_EQ(budget.slots, 6u);
  // The sum is 11 + 1 + 9 + 9 = 30 bytes. The terms stay separate so that a change in one level
  // can be traced.
  EXPECT_EQ(budget.bytes, (1u + 2 + 8) + 1 + (1 + 8) + (1 + 8));

  SizeBudget all;
  ASSERT_TRUE(charge_arrow_array(all, *dense, own));
  // Level of 5 rows, then each member's whole child.
  EXPECT_EQ(all.slots, 5u + 3 + 2);
}

}  // namespace
}  // namespace kestrum::budget
