/*
 * Checks that gather_runs joins several row ranges of an Arrow array into one array and keeps
 * run-end encoding instead of expanding it. Helpers build string arrays with 16-bit run ends and
 * turn a result back into text, so a case can compare logical rows and physical run ends
 * separately. Further tests cover the int16 length limit, nested encodings, plain arrays with
 * their budget charge, and the type walk behind run_end_layout_traits.
 */
#include "kestrum/arrow/gather.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/type.h>

#include <string>
#include <vector>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using budget::RowRange;
using serie::fixtures::field_of;
using serie::fixtures::json_array;

template <class Builder, class T>
std::shared_ptr<arrow::Array> built(std::vector<T> values) {
  Builder b;
  for (const T& v : values) EXPECT_TRUE(b.Append(v).ok());
  return b.Finish().ValueOrDie();
}

// A run-end encoded array of strings with 16-bit run ends.
std::shared_ptr<arrow::Array> runs16(std::vector<int16_t> ends, std::vector<std::string> values, int64_t offset = 0) {
  // Run ends are cumulative and exclusive: ends {3, 5, 9} with values {a, b, c} mean rows 0 to 2
  // are a, 3 and 4 are b, and 5 to 8 are c.
  auto run_ends = built<arrow::Int16Builder>(ends);
  auto vals = built<arrow::StringBuilder>(values);
  // The last run end is also the logical length; an empty list has no last element, so it gives
  // length 0.
  auto ree = arrow::RunEndEncodedArray::Make(ends.empty() ? 0 : ends.back(), run_ends, vals).ValueOrDie();
  return offset == 0 ? std::shared_ptr<arrow::Array>(ree) : ree->Slice(offset, ree->length() - offset);
}

// The logical rows of a run-end array of strings, joined.
std::string rows_of(const arrow::Array& array) {
  const auto& ree = static_cast<const arrow::RunEndEncodedArray&>(array);
  std::string out;
  for (int64_t i = 0; i < ree.length(); ++i) {
    // GetScalar returns a run-end scalar that wraps the value of logical row i, so the text has to
    // come from the inner scalar.
    auto scalar = ree.GetScalar(i).ValueOrDie();
    out += static_cast<const arrow::RunEndEncodedScalar&>(*scalar).value->ToString();
  }
  return out;
}

DataType ree16() { return field_of("r", "run_end_encoded<int16, utf8>").dtype(); }

TEST(GatherRuns, RunsStayEncoded) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> array;
    std::vector<RowRange> ranges;
    std::string rows;
    std::vector<int16_t> ends;
  };
  // In the first case rows 1 to 3 are a, a, b and rows 7 and 8 are c, c, giving ends 2, 3, 5. The
  // second case takes c twice from one source run and expects ends 1 and 3, so pieces from
  // separate ranges are not merged. With offset 2 the logical rows are a b b c c c c, so {0, 2}
  // and {6, 7} select a, b and c.
  std::vector<Case> cases = {
      {"two ranges over three runs", runs16({3, 5, 9}, {"a", "b", "c"}), {{1, 4}, {7, 9}}, "aabcc", {2, 3, 5}},
      {"two ranges in one run", runs16({3, 5, 9}, {"a", "b", "c"}), {{5, 6}, {7, 9}}, "ccc", {1, 3}},
      {"empty ranges add nothing", runs16({3, 5, 9}, {"a", "b", "c"}), {{0, 0}, {4, 6}, {2, 2}, {8, 9}}, "bcc",
       {1, 2, 3}},
      {"offset array", runs16({3, 5, 9}, {"a", "b", "c"}, 2), {{0, 2}, {6, 7}}, "abc", {1, 2, 3}},
      {"only empty ranges", runs16({3, 5, 9}, {"a", "b", "c"}), {{0, 0}, {5, 5}}, "", {}},
  };
  for (const Case& c : cases) {
    budget::SizeBudget budget;
    auto got = gather_runs(c.array, ree16(), c.ranges, budget);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ((*got)->type_id(), arrow::Type::RUN_END_ENCODED) << c.name;
    ASSERT_TRUE((*got)->ValidateFull().ok()) << c.name;
    EXPECT_EQ(rows_of(**got), c.rows) << c.name;
    const auto& ends = static_cast<const arrow::Int16Array&>(*static_cast<const arrow::RunEndEncodedArray&>(**got).run_ends());
    std::vector<int16_t> got_ends(ends.raw_values(), ends.raw_values() + ends.length());
    EXPECT_EQ(got_ends, c.ends) << c.name;
  }
}

TEST(GatherRuns, LengthLimitOfTheRunEndType) {
  // One run of 32767 rows reaches the int16 maximum. Ranges may overlap, so 32000 + 767 rows just
  // fit while 32000 + 768 make 32768 and are refused.
  auto array = runs16({32767}, {"a"});
  budget::SizeBudget fits;
  EXPECT_TRUE(gather_runs(array, ree16(), std::vector<RowRange>{{0, 32000}, {0, 767}}, fits));
  budget::SizeBudget past;
  auto refused = gather_runs(array, ree16(), std::vector<RowRange>{{0, 32000}, {0, 768}}, past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: run-end logical length 32768 does not fit int16");
  budget::SizeBudget b;
  // The second range ends at 40000, past the 32767 source rows. The total of 39996 rows would not
  // fit int16 either, so the message shows that the range check comes first.
  auto outside = gather_runs(array, ree16(), std::vector<RowRange>{{0, 1}, {5, 40000}}, b);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "incompatible Arrow record schema: source range exceeds its array");
}

TEST(GatherRuns, NestedRunsKeepBothLayers) {
  // The inner array reads x x y y and serves as the values of the outer one, whose two runs point
  // at its first two rows.
  auto inner = runs16({2, 4}, {"x", "y"});
  auto outer = arrow::RunEndEncodedArray::Make(3, built<arrow::Int16Builder>(std::vector<int16_t>{1, 3}), inner)
                   .ValueOrDie();
  DataType t = field_of("r", "run_end_encoded<int16, run_end_encoded<int16, utf8>>").dtype();
  budget::SizeBudget budget;
  auto got = gather_runs(outer, t, std::vector<RowRange>{{0, 1}, {1, 3}}, budget);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE((*got)->ValidateFull().ok());
  const auto& top = static_cast<const arrow::RunEndEncodedArray&>(**got);
  EXPECT_EQ(top.values()->type_id(), arrow::Type::RUN_END_ENCODED);
  EXPECT_EQ(top.length(), 3);
}

TEST(GatherRuns, PlainArraysAndSlices) {
  auto ints = json_array(field_of("i", "int64"), "[0, 1, 2, 3, 4, 5]");
  DataType t = field_of("i", "int64").dtype();
  budget::SizeBudget budget;
  auto none = gather_runs(ints, t, {}, budget);
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->length(), 0);
  auto one = gather_runs(ints, t, std::vector<RowRange>{{2, 5}}, budget);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->data()->buffers[1], ints->data()->buffers[1]);  // shared, not copied
  EXPECT_EQ(budget.bytes, 0u);
  // The output follows the order of the ranges, not of the source rows, and {1, 1} adds nothing.
  auto several = gather_runs(ints, t, std::vector<RowRange>{{4, 6}, {0, 2}, {1, 1}}, budget);
  ASSERT_TRUE(several) << several.error().message();
  EXPECT_TRUE((*several)->Equals(*json_array(field_of("i", "int64"), "[4, 5, 0, 1]")));
  EXPECT_GT(budget.bytes, 0u);
  EXPECT_EQ(budget.bytes % 3, 0u);  // the selection is carried three times
  // A range whose start lies after its end is refused.
  budget::SizeBudget b;
  EXPECT_FALSE(gather_runs(ints, t, std::vector<RowRange>{{3, 2}, {0, 1}}, b));
}

TEST(GatherRuns, LayoutTraits) {
  struct Case {
    const char* type;
    bool run_end;
    bool empty_fixed;
  };
  std::vector<Case> cases = {
      {"int64", false, false},
      {"struct<a: run_end_encoded<int32, int8>>", true, false},
      {"map<utf8, run_end_encoded<int64, utf8>>", true, false},
  };
  for (const Case& c : cases) {
    RunEndTraits traits = run_end_layout_traits(field_of("x", c.type).dtype());
    EXPECT_EQ(traits.run_end, c.run_end) << c.type;
    EXPECT_EQ(traits.empty_fixed_size, c.empty_fixed) << c.type;
  }
  DataType empty_fixed = *datatype::fixed_size_serie_datatype(field_of("item", "int8"), 0);
  DataType holder = datatype::struct_datatype({field::new_field("f", empty_fixed, true)});
  // The length-0 serie sits inside a struct member, so the walk has to descend to find it, and the
  // two traits are reported independently.
  EXPECT_TRUE(run_end_layout_traits(holder).empty_fixed_size);
  EXPECT_FALSE(run_end_layout_traits(holder).run_end);
}

}  // namespace
