/*
 * Checks the charge functions that walk a DataType and add the memory its rows would need to a
 * SizeBudget. charge_level stops at the type's own buffers, while the other walks go on into the
 * children and differ in the rows they give them: charge_nulls for null rows, charge_expanded for
 * fully expanded ones, charge_defaults for default values. The field-level charges are built on
 * the same totals. Expected values are mostly written as sums, one term per level or buffer, so
 * they can be read in the order of the walk.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kestrum/budget/defaults.h"
#include "kestrum/budget/walk.h"
#include "kestrum/datatype/params.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {
namespace {

using datatype::Charset;
using datatype::DataTypeKindTag;
using datatype::Layout;
using datatype::UnionMember;
using Tag = DataTypeKindTag;

std::string limit_message(std::string_view kind, uint64_t limit, uint64_t actual) {
  return fmt::format("Arrow physical materialization exceeds the {} safety limit: expected at most {}, got {}",
                     kind, limit, actual);
}
std::string outcome(const ArrowStatus& status) { return status ? std::string("ok") : status.error().message(); }

DataType of(Tag tag) { return DataType::of(tag); }
Field field(std::string_view name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
// Like the other helpers built on a checked constructor, this dereferences the result directly, so
// it is for valid parameters only; refused ones are made with DataType::from_raw.
DataType fixed_size(DataType item, int32_t n, bool nullable = true) {
  return *datatype::fixed_size_serie_datatype(field("item", std::move(item), nullable), n);
}
DataType dictionary(Tag key, DataType value) { return *datatype::dictionary_datatype(of(key), std::move(value)); }
// The nullable flag concerns the values; the run-ends child is non-nullable in either case, as
// Arrow demands.
DataType run_ends(Tag width, DataType values, bool nullable = true) {
  return *datatype::run_end_datatype(field("run_ends", of(width), false), field("values", std::move(values), nullable));
}
DataType union_of(std::vector<UnionMember> members, UnionMode mode) {
  return *datatype::union_datatype(std::move(members), mode);
}
std::vector<UnionMember> three_int_members() {
  return {{0, field("a", of(Tag::Int32))}, {1, field("b", of(Tag::Int32))}, {2, field("c", of(Tag::Int32))}};
}
// A fixed_binary of width 0, which its constructor refuses: as a type met
// from outside would carry it.
DataType zero_width_binary() { return DataType::from_raw({Tag::FixedBinary, 0, 0, 0}); }

TEST(BudgetWalk, ZeroRowsChargeNothingWhateverTheType) {
  // Two of these types are refused by tests below once they have a row: the fixed_binary of width
  // 0 and the union without members. They pass here because zero rows return before the type's
  // parameters are judged.
  const std::vector<DataType> types = {
      zero_width_binary(), of(Tag::Int64), run_ends(Tag::Int16, of(Tag::Int32)), fixed_size(of(Tag::Int8), 3),
      union_of({}, UnionMode::Dense), dictionary(Tag::Int8, of(Tag::Utf8String)),
  };
  for (const DataType& t : types) {
    SizeBudget b{5, 7};
    EXPECT_TRUE(charge_level(b, t, 0, true)) << t.to_string();
    EXPECT_TRUE(charge_expanded(b, t, 0, true)) << t.to_string();
    EXPECT_TRUE(charge_nulls(b, t, 0, true)) << t.to_string();
    EXPECT_TRUE(charge_defaults(b, t, 0, true)) << t.to_string();
    EXPECT_TRUE(charge_field_fill(field("f", t), 0, 0, b)) << t.to_string();
    EXPECT_EQ(b.slots, 5u);
    EXPECT_EQ(b.bytes, 7u);
  }
}

TEST(BudgetWalk, LevelBytesByKind) {
  // Ten rows: a 2-byte bitmap at every level, then the level's own buffers.
  struct Case {
    DataType type;
    uint64_t bytes;
  };
  // Children are left out: the run-end and fixed-size types have no buffer of their own beyond the
  // bitmap, and the dictionary counts only its 2-byte keys. 32-bit offsets for ten rows take 11 *
  // 4 = 44 bytes, 64-bit ones 88. Ccy adds 3 bytes per row to its offsets and the entry after it
  // 32. SerieView stores an offset and a size, 4 + 4 bytes per row, with no extra entry.
  const std::vector<Case> cases = {
      {of(Tag::Null), 2},
      {of(Tag::Boolean), 2 + 2},
      {of(Tag::Int16), 2 + 20},
      {*datatype::time32_datatype(TimeUnit::Second), 2 + 40},
      {*datatype::time64_datatype(TimeUnit::Nanosecond), 2 + 80},
      {*datatype::interval_datatype(TimeUnit::YearMonth), 2 + 40},
      {*datatype::interval_datatype(TimeUnit::MonthDayNano), 2 + 160},
      {*datatype::decimal256_datatype(40, 2), 2 + 320},
      {of(Tag::Uuid), 2 + 160},
      {of(Tag::Utf8String), 2 + 44},
      {of(Tag::LargeAsciiString), 2 + 88},
      {of(Tag::Cp1252StringView), 2 + 160},
      {*datatype::string_datatype(Charset::Utf8, Layout::Fixed, 5), 2 + 50},
      {*datatype::binary_datatype(Layout::Sized, 9), 2 + 44},
      {*datatype::binary_datatype(Layout::Fixed, 6), 2 + 60},
      {of(Tag::BinaryView), 2 + 160},
      {of(Tag::Ccy), 2 + 44 + 30},
      {of(Tag::BloombergCode), 2 + 44 + 320},
      {of(Tag::Variant), 2 + 44 + 44},
      {of(Tag::Url), 2 + 44},
      {datatype::serie_datatype(Tag::LargeSerie, field("item", of(Tag::Int8))), 2 + 88},
      {datatype::serie_datatype(Tag::SerieView, field("item", of(Tag::Int8))), 2 + 80},
      {union_of(three_int_members(), UnionMode::Sparse), 2 + 10},
      {union_of(three_int_members(), UnionMode::Dense), 2 + 10 + 40},
      {dictionary(Tag::UInt16, of(Tag::Utf8String)), 2 + 20},
      {run_ends(Tag::Int32, of(Tag::Int64)), 2},
      {fixed_size(of(Tag::Int64), 4), 2},
  };
  for (const Case& c : cases) {
    SizeBudget b;
    ASSERT_TRUE(charge_level(b, c.type, 10, true)) << c.type.to_string();
    EXPECT_EQ(b.bytes, c.bytes) << c.type.to_string();
    EXPECT_EQ(b.slots, 10u) << c.type.to_string();
    SizeBudget without_slots;
    ASSERT_TRUE(charge_level(without_slots, c.type, 10, false));
    EXPECT_EQ(without_slots.slots, 0u);
  }
}

TEST(BudgetWalk, RefusedLevelParameters) {
  SizeBudget b;
  auto zero = charge_level(b, zero_width_binary(), 1, true);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), RecordErrorKind::Core);
  EXPECT_EQ(zero.error().message(), "invalid bytes datatype: expected a width of at least one byte, got 0");

  // 2^31 is one more than the largest int32, the type Arrow uses for fixed widths.
  DataType wide = DataType::from_raw({Tag::FixedBinary, 0, 0, 1u << 31});
  EXPECT_EQ(outcome(charge_level(b, wide, 1, true)),
            "invalid bytes datatype: fixed width 2147483648 is outside the i32 range Arrow counts in");

  // A fixed text width of 0 is a valid level: nothing per row.
  SizeBudget text;
  EXPECT_TRUE(charge_level(text, DataType::from_raw({Tag::FixedUtf8String, 0, 0, 0}), 8, true));
  EXPECT_EQ(text.bytes, 1u);

  // YearMonth and MonthDayNano intervals have a layout in the table above. Second has none, so the
  // level cannot be sized and the error is Unsupported, not a limit.
  auto interval = charge_level(b, DataType::from_raw({Tag::Interval, static_cast<uint8_t>(TimeUnit::Second)}), 1, true);
  ASSERT_FALSE(interval);
  EXPECT_EQ(interval.error().kind(), RecordErrorKind::Unsupported);

  // The key type sits in a parameter block, built by hand here to carry a float32 key. Charging
  // the level has to look at the key, since its width decides the bytes per row.
  Arc<datatype::ParamBlock> block =
      Arc<datatype::ParamBlock>::make(datatype::ParamBlock{datatype::DictionaryType{of(Tag::Float32), of(Tag::Utf8String)}});
  auto key = charge_level(b, DataType::from_raw({Tag::Dictionary, 0, 0, 0, block}), 1, true);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().kind(), RecordErrorKind::Unsupported);
  EXPECT_NE(key.error().message().find("expected an integer dictionary key datatype (int8, int16, int32, int64, "
                                       "uint8, uint16, uint32, or uint64), got float32"),
            std::string::npos)
      << key.error().message();
}

TEST(BudgetWalk, CapsAreMetWhereTheyShouldBe) {
  SizeBudget big;
  // The bitmap of 536,870,913 rows is already one byte past the cap.
  EXPECT_EQ(outcome(charge_level(big, of(Tag::Int64), 536'870'913, false)),
            limit_message("fixed bytes", 67108864, 67108865));

  SizeBudget bitmap;
  // Adding 7 to round up to whole bytes would wrap to 0, so the row count itself is reported.
  EXPECT_EQ(outcome(charge_level(bitmap, of(Tag::Null), UINT64_MAX - 6, false)),
            limit_message("bitmap bytes", 67108864, UINT64_MAX - 6));

  SizeBudget serie;
  EXPECT_EQ(outcome(charge_nulls(serie, fixed_size(of(Tag::Int32), 3), 400'000, true)),
            limit_message("expanded slots", 1000000, 1600000));

  SizeBudget overflow;
  // The outer bitmap of 2^40 rows takes 2^37 bytes and fails first. The child's 2^40 * 2^30 = 2^70
  // rows would not fit in 64 bits, but they play no part in the reported amount.
  EXPECT_EQ(outcome(charge_expanded(overflow, fixed_size(of(Tag::Int8), 1 << 30), uint64_t{1} << 40, false)),
            limit_message("fixed bytes", 67108864, (uint64_t{1} << 37)));
}

TEST(BudgetWalk, RunEndNullColumnsAreOneRunWithinTheRunEndLimit) {
  SizeBudget b;
  // The limit applies although a single run is stored: its run end would have to hold the row
  // count, 32,768, in an int16.
  EXPECT_EQ(outcome(charge_nulls(b, run_ends(Tag::Int16, of(Tag::Int32)), 32'768, true)),
            limit_message("run-end value", 32767, 32768));
  SizeBudget at_limit;
  ASSERT_TRUE(charge_nulls(at_limit, run_ends(Tag::Int16, of(Tag::Int32)), 32'767, true));
  // The level (32,767 slots, 4,096 bitmap bytes), then one run end and one null value.
  EXPECT_EQ(at_limit.slots, 32'767u + 1 + 1);
  EXPECT_EQ(at_limit.bytes, 4'096u + (1 + 2) + (1 + 4));

  SizeBudget wide;
  EXPECT_TRUE(charge_nulls(wide, run_ends(Tag::Int64, of(Tag::Int32)), 100'000, true));
}

TEST(BudgetWalk, DictionaryNullsChargeKeysOnlyExpandedAlsoValues) {
  // Null rows need only the keys and their bitmap, 2 + 10 * 4 bytes. Expansion also charges one
  // value row per key, which adds 10 slots and 2 + 44 bytes.
  DataType t = dictionary(Tag::Int32, of(Tag::Utf8String));
  SizeBudget nulls;
  ASSERT_TRUE(charge_nulls(nulls, t, 10, true));
  EXPECT_EQ(nulls.slots, 10u);
  EXPECT_EQ(nulls.bytes, 2u + 40);
  SizeBudget expanded;
  ASSERT_TRUE(charge_expanded(expanded, t, 10, true));
  EXPECT_EQ(expanded.slots, 20u);
  EXPECT_EQ(expanded.bytes, 2u + 40 + 2 + 44);
}

TEST(BudgetWalk, UnionRowsGoToThePhysicalBranchOrEveryMember) {
  SizeBudget dense;
  // A dense union stores each row in one member: 1000 slots of its own and 1000 in the chosen
  // branch. A sparse union keeps every member as long as itself: 1000 + 3 * 1000.
  ASSERT_TRUE(charge_nulls(dense, union_of(three_int_members(), UnionMode::Dense), 1000, true));
  EXPECT_EQ(dense.slots, 2000u);
  SizeBudget sparse;
  ASSERT_TRUE(charge_nulls(sparse, union_of(three_int_members(), UnionMode::Sparse), 1000, true));
  EXPECT_EQ(sparse.slots, 4000u);

  // Without members there is no branch to hold the row, which is reported as a broken invariant
  // and not as a limit.
  SizeBudget empty;
  EXPECT_EQ(outcome(charge_expanded(empty, union_of({}, UnionMode::Dense), 1, true)),
            "internal Arrow materialization invariant violated at union_array::no_physical_branch; this is a bug "
            "in kestrum");
}

TEST(BudgetWalk, PhysicalBranchFollowsTheDefaultThenTheBudget) {
  // The default takes the first member with a real value: a non-nullable
  // null member has none, so member 3 holds it.
  DataType by_default = union_of({{0, field("n", of(Tag::Null), false)}, {3, field("i", of(Tag::Int32))}},
                                 UnionMode::Dense);
  auto branch = union_physical_branch(by_default);
  ASSERT_TRUE(branch);
  // Type id 3 belongs to the second member: ids need not match positions, so the chosen member is
  // identified by its id.
  EXPECT_EQ((*branch)->type_id, 3);

  // No member has a constructible default: the first member that holds one
  // expanded row in a fresh budget. Two million null items do not fit.
  DataType huge = fixed_size(of(Tag::Null), 2'000'000, false);
  DataType by_budget = union_of({{0, field("big", huge, false)}, {1, field("n", of(Tag::Null), false)}},
                                UnionMode::Dense);
  auto small = union_physical_branch(by_budget);
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->type_id, 1);

  DataType none_fits = union_of({{0, field("big", huge, false)}}, UnionMode::Dense);
  auto none = union_physical_branch(none_fits);
  ASSERT_FALSE(none);
  // When no member fits, the limit error of the attempted row comes back: 1 slot for the outer
  // level plus 2,000,000 for its items.
  EXPECT_EQ(none.error().message(), limit_message("expanded slots", 1000000, 2000001));

  DataType nothing_fits = union_of({{4, field("n", of(Tag::Null), false)}, {5, field("m", of(Tag::Null), false)}},
                                   UnionMode::Dense);
  auto fits = union_physical_branch(nothing_fits);
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)->type_id, 4) << "a null row fits any budget";
}

TEST(BudgetWalk, DefaultIsNull) {
  struct Case {
    DataType type;
    std::string expected;  // "true", "false" or the error message
  };
  DataType null_union = union_of({{0, field("n", of(Tag::Null), true)}}, UnionMode::Sparse);
  // A null first member does not settle the answer. This union also starts with a nullable null
  // member, yet the int8 member after it has a real value, so its default is not null; null_union
  // has no such member.
  DataType value_union = union_of({{0, field("n", of(Tag::Null), true)}, {1, field("v", of(Tag::Int8), false)}},
                                  UnionMode::Sparse);
  const std::vector<Case> cases = {
      {of(Tag::Null), "true"},
      {of(Tag::Int32), "false"},
      {dictionary(Tag::Int8, of(Tag::Null)), "true"},
      {dictionary(Tag::Int8, of(Tag::Utf8String)), "false"},
      {null_union, "true"},
      {value_union, "false"},
      {run_ends(Tag::Int32, of(Tag::Null), true), "true"},
      {run_ends(Tag::Int32, of(Tag::Int8), true), "false"},
      {run_ends(Tag::Int32, of(Tag::Null), false),
       "invalid DefaultValue datatype: $: run-end values have no constructible logical default"},
      {datatype::struct_datatype({field("a", of(Tag::Int8)), field("b c", of(Tag::Null), false)}),
       "invalid DefaultValue datatype: $[\"b c\"]: non-nullable field has only a logical-null default"},
      {union_of({{0, field("n", of(Tag::Null), false)}}, UnionMode::Dense),
       "invalid DefaultValue datatype: $: union has no constructible member default"},
  };
  for (const Case& c : cases) {
    // Three outcomes share one string: a null default, a real default, or no default at all. A
    // non-nullable null field causes the last, since null is the one value its type has.
    // union_physical_branch can still pick a branch for such a union, by budget.
    auto r = default_is_null(c.type);
    std::string got = r ? (*r ? "true" : "false") : r.error().message();
    EXPECT_EQ(got, c.expected) << c.type.to_string();
  }
}

TEST(BudgetWalk, DefaultsLeaveNullableChildrenNullAndChargeOneDictionaryValue) {
  DataType record = datatype::struct_datatype({field("a", of(Tag::Int32), true), field("b", of(Tag::Int64), false)});
  SizeBudget b;
  // The last flag does not switch slot counting off, as it does in charge_level: with false, the
  // three levels still count 4 slots each, 12 in all. In the dictionary cases below it decides
  // whether the one stored default value is charged on top of the keys.
  ASSERT_TRUE(charge_defaults(b, record, 4, false));
  // Struct level, then a null child and a default child, every level counting slots.
  EXPECT_EQ(b.slots, 12u);
  EXPECT_EQ(b.bytes, 1u + (1 + 16) + (1 + 32));

  DataType dict = dictionary(Tag::Int8, of(Tag::Utf8String));
  SizeBudget with_value;
  ASSERT_TRUE(charge_defaults(with_value, dict, 5, true));
  EXPECT_EQ(with_value.slots, 6u) << "the keys and one stored value";
  SizeBudget keys_only;
  ASSERT_TRUE(charge_defaults(keys_only, dict, 5, false));
  EXPECT_EQ(keys_only.slots, 5u);
  SizeBudget null_value;
  ASSERT_TRUE(charge_defaults(null_value, dictionary(Tag::Int8, of(Tag::Null)), 5, true));
  EXPECT_EQ(null_value.slots, 5u) << "a null default value stores nothing";

  // A run-end default is one run, whatever the row count.
  SizeBudget ree;
  // One billion rows are far past the int16 run-end limit that charge_nulls enforces, yet they
  // pass here: the level, the run end and the value are charged one row each.
  ASSERT_TRUE(charge_defaults(ree, run_ends(Tag::Int16, of(Tag::Int32), false), 1'000'000'000, true));
  EXPECT_EQ(ree.slots, 3u);

  // A non-nullable fixed_size_serie item continues with default rows.
  SizeBudget serie;
  // Two rows hold 2 * 3 = 6 items; their bitmap rounds up to 1 byte and the int16 values take 12.
  ASSERT_TRUE(charge_defaults(serie, fixed_size(of(Tag::Int16), 3, false), 2, true));
  EXPECT_EQ(serie.slots, 2u + 6);
  EXPECT_EQ(serie.bytes, 1u + (1 + 12));
}

TEST(BudgetWalk, DefaultUnionRowsPerMode) {
  std::vector<UnionMember> members = {{0, field("a", of(Tag::Int32), false)}, {1, field("b", of(Tag::Int64))}};
  SizeBudget sparse;
  ASSERT_TRUE(charge_defaults(sparse, union_of(members, UnionMode::Sparse), 10, true));
  EXPECT_EQ(sparse.slots, 30u) << "the branch with defaults, the other member with nulls";
  SizeBudget dense;
  ASSERT_TRUE(charge_defaults(dense, union_of(members, UnionMode::Dense), 10, true));
  EXPECT_EQ(dense.slots, 20u) << "the other members of a dense union get nothing";
}

TEST(BudgetWalk, OneValueChargesAndFieldColumns) {
  SizeBudget value;
  ASSERT_TRUE(charge_default_value(value, fixed_size(of(Tag::Int32), 3, false)));
  EXPECT_EQ(value.slots, 3u) << "the top slot is not counted";
  EXPECT_EQ(value.bytes, 1u + (1 + 12));

  SizeBudget fill;
  // The counts 3 and 2 are charged as two separate pieces, each with its own rounded-up bitmap: 13
  // + 9 = 22 bytes, where a single piece of 5 rows would take 21.
  ASSERT_TRUE(charge_field_fill(field("f", of(Tag::Int32), true), 3, 2, fill));
  EXPECT_EQ(fill.slots, 5u);
  EXPECT_EQ(fill.bytes, (1u + 12) + (1 + 8));

  SizeBudget required;
  // The 16 bytes are 3 + 1 offsets of 4 bytes each. The second count of 0 adds nothing, not even
  // the one offset that the n + 1 rule would give for no rows.
  ASSERT_TRUE(charge_field_fill(field("f", of(Tag::Utf8String), false), 3, 0, required));
  EXPECT_EQ(required.slots, 3u);
  EXPECT_EQ(required.bytes, 1u + 16);

  SizeBudget placeholder;
  ASSERT_TRUE(charge_field_placeholder(field("f", of(Tag::Int64), true), placeholder));
  EXPECT_EQ(placeholder.slots, 0u);
  EXPECT_EQ(placeholder.bytes, 1u + 8);
  SizeBudget required_placeholder;
  // A placeholder is one row whose own slot is not counted, which is why the int64 field above
  // stays at 0. Slots of nested children do count.
  ASSERT_TRUE(charge_field_placeholder(field("f", run_ends(Tag::Int32, of(Tag::Int8), false), false),
                                       required_placeholder));
  EXPECT_EQ(required_placeholder.slots, 2u) << "one run end and one value";

  SizeBudget null_column;
  // Arrow's null type has no buffers, but the level rule still charges a bitmap: 8 rows, 1 byte.
  ASSERT_TRUE(charge_nulls(null_column, of(Tag::Null), 8, true));
  EXPECT_EQ(null_column.bytes, 1u);
}

}  // namespace
}  // namespace kestrum::budget
