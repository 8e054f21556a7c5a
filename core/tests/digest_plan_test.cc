/*
 * Runs the digest planner over small field lists and checks what it decides for each holder: the
 * columns read, the algorithm, the path and whether the caller's state can be used. Helpers build
 * columns, holders and structs with raw metadata. The parameterised suite looks at one top-level
 * holder per row, and the other tests cover nested levels and which error is reported first.
 * Selections are index paths, so the order of fields in each list matters.
 */
#include <arrow/type.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/grammar.h"
#include "kestrum/digest/plan.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using digest::DigestAlgorithm;
using digest::Selection;

using Meta = std::vector<std::pair<const char*, const char*>>;

// The metadata is stored without going through the digest setters, which lets the fault tests
// attach a malformed or misplaced entry to an ordinary column.
Field column(const char* name, std::string_view type, Meta meta = {}) {
  metadata::MetadataEntries entries;
  for (auto [k, v] : meta) entries.insert_or_assign(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return field::new_field_with_metadata(name, *datatype::parse_datatype(type), true,
                                        metadata::Metadata(std::move(entries)));
}

// The role is appended last, and column() lets later duplicates win, so the result is a holder
// whatever role the caller passed.
Field holder(const char* name, std::string_view type, Meta meta = {}) {
  meta.emplace_back("DIGEST:role", "holder");
  return column(name, type, std::move(meta));
}

Field structure(const char* name, std::vector<Field> children) {
  return field::new_field(name, datatype::struct_datatype(std::move(children)), true);
}

// The struct at index 1 gets a nested entry even though nothing in it is a holder, while the plain
// column at index 0 gets none. The position therefore refers to the field list, not to a count of
// structs.
TEST(DigestPlan, LevelsWithoutHoldersStillNest) {
  std::vector<Field> fields{column("a", "int64"), structure("s", {column("x", "utf8")})};
  auto plan = digest::plan_digest_holders(fields, DigestAlgorithm::Xxh3_64, "$");
  ASSERT_TRUE(plan);
  EXPECT_TRUE(plan->holders.empty());
  ASSERT_EQ(plan->nested.size(), 1u);
  EXPECT_EQ(plan->nested[0].position, 1u);
  EXPECT_TRUE(plan->nested[0].plan.holders.empty() && plan->nested[0].plan.nested.empty());
}

// What each holder reads, which algorithm it computes and whether the
// caller's state serves it.
struct Shape {
  // Also used as the test's name, so it must be unique within the table and made of letters,
  // digits or underscores.
  const char* name;
  std::vector<Field> fields;
  DigestAlgorithm caller;
  DigestAlgorithm algorithm;
  // In the table this is true exactly where the caller's algorithm and the holder's are the same.
  bool serves;
  // Each selection is a path of child indexes: {0, 1} means the second child of the first column.
  std::vector<Selection> selections;
  std::string path;
};

class HolderShape : public testing::TestWithParam<Shape> {};

TEST_P(HolderShape, Planned) {
  const Shape& c = GetParam();
  auto plan = digest::plan_digest_holders(c.fields, c.caller, "$");
  ASSERT_TRUE(plan) << plan.error().message();
  // Calling back() on an empty vector is undefined, so the test has to stop here if no holder was
  // planned.
  ASSERT_FALSE(plan->holders.empty());
  // The holder under test comes last in each row; DefaultSourcesSkipHolders also plans "k" ahead
  // of it.
  const digest::HolderPlan& h = plan->holders.back();
  EXPECT_EQ(h.algorithm, c.algorithm);
  EXPECT_EQ(h.prototype_serves, c.serves);
  EXPECT_EQ(h.selections, c.selections);
  EXPECT_EQ(h.path, c.path);
}

// Without a sources entry, or with "*", a holder reads its non-holder siblings, whereas "[]" reads
// nothing. A struct containing one holder contributes that holder's value, hence {0, 1} for "d"
// and not "v". "a.b" picks the column with that whole name before trying child b of a. A stored
// algorithm beats the caller's. Otherwise the storage decides: uint64 takes the caller's Xxh64 but
// turns Xxh32 into Xxh3_64, and a coupled fixed_binary(12) leaves 12 - 8 = 4 bytes, which is
// Xxh32.
INSTANTIATE_TEST_SUITE_P(
    Table, HolderShape,
    testing::Values(
        Shape{"DefaultSourcesSkipHolders",
              {column("a", "int64"), holder("k", "uint64"), column("b", "utf8"), holder("h", "uint64")},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh3_64, true, {{0}, {2}}, "$.h"},
        Shape{"ListedSourcesInTheirOrder",
              {column("a", "int64"), column("b", "utf8"), holder("h", "uint64", {{"DIGEST:sources", "[\"b\",\"a\"]"}})},
              DigestAlgorithm::Xxh64, DigestAlgorithm::Xxh64, true, {{1}, {0}}, "$.h"},
        Shape{"StarMeansTheDefault",
              {column("a", "int64"), holder("h", "uint64", {{"DIGEST:sources", "[\"*\"]"}})},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh3_64, true, {{0}}, "$.h"},
        Shape{"EmptySourcesSelectNothing", {column("a", "int64"), holder("h", "uint64", {{"DIGEST:sources", "[]"}})},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh3_64, true, {}, "$.h"},
        Shape{"StructWithOneHolderStandsForIt",
              {structure("inner", {column("v", "int64"), holder("d", "uint64")}), holder("h", "uint64")},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh3_64, true, {{0, 1}}, "$.h"},
        Shape{"PathsDescendStructs",
              {structure("s", {column("x", "int8"), structure("t", {column("y", "int8")})}),
               holder("h", "uint64", {{"DIGEST:sources", "[\"s.t.y\"]"}})},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh3_64, true, {{0, 1, 0}}, "$.h"},
        Shape{"DottedNameMatchedWhole",
              {structure("a", {column("b", "int8")}), column("a.b", "int8"),
               holder("h", "uint64", {{"DIGEST:sources", "[\"a.b\"]"}})},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh3_64, true, {{1}}, "$.h"},
        Shape{"Uint64UnderXxh32IsXxh3", {column("a", "int64"), holder("h", "uint64")}, DigestAlgorithm::Xxh32,
              DigestAlgorithm::Xxh3_64, false, {{0}}, "$.h"},
        Shape{"Uint64UnderXxh64IsServed", {column("a", "int64"), holder("h", "uint64")}, DigestAlgorithm::Xxh64,
              DigestAlgorithm::Xxh64, true, {{0}}, "$.h"},
        Shape{"Coupled12BytesIsXxh32",
              {column("t", "int64"), holder("h", "fixed_binary(12)", {{"DIGEST:time", "t"}})},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh32, false, {{0}}, "$.h"},
        Shape{"StoredAlgorithmWins",
              {column("a", "int64"), holder("h", "int64", {{"DIGEST:algorithm", "xxh64"}})},
              DigestAlgorithm::Xxh3_64, DigestAlgorithm::Xxh64, false, {{0}}, "$.h"}),
    [](const testing::TestParamInfo<Shape>& info) { return std::string(info.param.name); });

// Both holders sit inside a struct, so their plans are found under nested and not at the top
// level.
TEST(DigestPlan, NestedHoldersCarryTheirPathTimeAndSignedStorage) {
  std::vector<Field> fields{structure(
      "header", {column("ts", "timestamp[ms]"),
                 holder("digest", "fixed_binary(16)", {{"DIGEST:time", "ts"}, {"DIGEST:unit", "ns"}}),
                 holder("id", "int64", {{"DIGEST:sources", "[\"ts\"]"}})})};
  auto plan = digest::plan_digest_holders(fields, DigestAlgorithm::Xxh3_64, "$");
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->nested.size(), 1u);
  const auto& holders = plan->nested[0].plan.holders;
  ASSERT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders[0].path, "$.header.digest");
  ASSERT_TRUE(holders[0].time);
  // Indexes are relative to the struct's own children: "ts" is {0} here, not {0, 0}, although the
  // path text starts from the root.
  EXPECT_EQ(holders[0].time->selection, Selection{0});
  // The holder's DIGEST:unit of "ns" decides, even though the ts column itself counts in
  // milliseconds.
  EXPECT_EQ(holders[0].time->unit, datatype::TimeUnit::Nanosecond);
  // Null means that the result is stored without a cast; the binary holder needs none.
  EXPECT_EQ(holders[0].result_cast, nullptr);
  EXPECT_FALSE(holders[1].time);
  ASSERT_NE(holders[1].result_cast, nullptr);
  // The hash is computed as uint64 and must keep all its bits in an int64 column. A
  // value-preserving cast could not represent hashes of 2^63 and above; reinterpreting the bits
  // can, with all ones becoming -1.
  EXPECT_EQ(holders[1].result_cast->representation(), cast::CastRepresentation::Bits);
  EXPECT_EQ(holders[1].result_cast->source()->type()->id(), arrow::Type::UINT64);
  // A nullable holder's canonical default is the null value.
  EXPECT_TRUE(holders[1].default_value.is_null());
}

// A field that is not a holder reports a malformed value before its
// misplacement; nested levels fail before their parent.
TEST(DigestPlan, FaultOrder) {
  // This entry is wrong in two ways: the column is not a holder, and "md5" cannot be read. The
  // message must be about the reading.
  std::vector<Field> malformed{column("x", "int64", {{"DIGEST:algorithm", "md5"}})};
  auto plan = digest::plan_digest_holders(malformed, DigestAlgorithm::Xxh3_64, "$");
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("holder $.x: cannot read stored algorithm: "), std::string::npos)
      << plan.error().message();
  // Both entries are readable but sit on columns that are not holders. Although x comes first in
  // the list, the error must name $.s.z, which shows that the struct's level is planned before its
  // parent's own fields are checked.
  std::vector<Field> both{column("x", "int64", {{"DIGEST:time", "y"}}),
                          structure("s", {column("z", "int64", {{"DIGEST:unit", "s"}})})};
  plan = digest::plan_digest_holders(both, DigestAlgorithm::Xxh3_64, "$");
  ASSERT_FALSE(plan);
  EXPECT_NE(plan.error().message().find("holder $.s.z: DIGEST:unit belongs only to a digest holder"), std::string::npos)
      << plan.error().message();
}

}  // namespace
