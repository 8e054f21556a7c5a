/*
 * Tests how a selection of rows becomes copy work. apply_selection walks ranges or indices and
 * hands half-open [start, end) pieces to a step; run_end_step and list_step wrap such a step and
 * translate its pieces into positions in a child array. A Recorder at the end of the chain keeps
 * what arrives, so the tests compare pieces and not copied data. collect_child_ranges translates a
 * whole selection of list rows at once and merges ranges that touch.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/budget/selection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"

namespace kestrum::budget {
namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;

template <class Builder, class T>
std::shared_ptr<arrow::Array> build(std::vector<T> values) {
  Builder b(arrow::default_memory_pool());
  EXPECT_TRUE(b.AppendValues(values).ok());
  return b.Finish().ValueOrDie();
}
std::shared_ptr<arrow::Array> int32s(std::vector<int32_t> v) { return build<arrow::Int32Builder>(std::move(v)); }
std::shared_ptr<arrow::Array> int16s(std::vector<int16_t> v) { return build<arrow::Int16Builder>(std::move(v)); }

// Folds success and failure into one string, so a table row can state either outcome.
std::string detail(const ArrowStatus& status) { return status ? std::string("ok") : status.error().message(); }
std::string incompatible_text(std::string_view d) { return "incompatible Arrow record schema: " + std::string(d); }

// A step that records the pieces it is given.
struct Recorder {
  std::vector<RowRange> pieces;
  // The returned step points at this Recorder, which must outlive it and stay in place.
  CopyStep step() {
    return [this](uint64_t start, uint64_t end) -> ArrowStatus {
      pieces.push_back({start, end});
      return {};
    };
  }
};

TEST(Selection, WalksRangesAndIndicesWithBoundsChecks) {
  struct Case {
    const char* name;
    Selection selection;
    bool rowwise;
    std::vector<RowRange> pieces;
    std::string outcome;
  };
  // Bounds are checked against 10 rows as the walk goes. With indices 2 and 10 the step has
  // already seen [2, 3) when 10 is refused, so a failed walk can leave part of the work done. A
  // range is checked whole before it is handed on, so {0, 11} yields no piece. Overlapping ranges
  // and repeated indices are passed on as given, without merging.
  const std::vector<Case> cases = {
      {"empty range skipped", Selection::ranges({{5, 5}}), false, {}, "ok"},
      {"reversed range", Selection::ranges({{6, 5}}), false, {}, incompatible_text("source range exceeds its array")},
      {"range past the end", Selection::ranges({{0, 11}}), false, {}, incompatible_text("source range exceeds its array")},
      {"whole pieces", Selection::ranges({{1, 4}, {2, 3}}), false, {{1, 4}, {2, 3}}, "ok"},
      {"row by row", Selection::ranges({{1, 3}}), true, {{1, 2}, {2, 3}}, "ok"},
      {"repeated index", Selection::indices({3, 3}), false, {{3, 4}, {3, 4}}, "ok"},
      {"index past the end", Selection::indices({2, 10}), false, {{2, 3}},
       incompatible_text("source index exceeds its array")},
  };
  for (const Case& c : cases) {
    Recorder r;
    EXPECT_EQ(detail(apply_selection(c.selection, 10, c.rowwise, r.step())), c.outcome) << c.name;
    EXPECT_EQ(r.pieces, c.pieces) << c.name;
  }
}

TEST(Selection, FirstStepErrorStopsTheWalk) {
  int calls = 0;
  auto st = apply_selection(Selection::indices({0, 1, 2}), 3, false, [&](uint64_t, uint64_t) -> ArrowStatus {
    ++calls;
    return incompatible("stop");
  });
  EXPECT_EQ(detail(st), incompatible_text("stop"));
  EXPECT_EQ(calls, 1);
}

TEST(Selection, Length) {
  // Rows count as often as they are selected: 4 + 1 = 5, although row 2 lies in both ranges.
  EXPECT_EQ(*selection_length(Selection::ranges({{0, 4}, {2, 3}}), 4), 5u);
  EXPECT_EQ(*selection_length(Selection::indices({1, 1, 1}), 2), 3u);
  EXPECT_FALSE(selection_length(Selection::indices({2}), 2));
}

TEST(Selection, RunEndPiecesMapToPhysicalRuns) {
  auto ree = arrow::RunEndEncodedArray::Make(7, int16s({3, 7}), int32s({10, 20})).ValueOrDie();
  struct Case {
    RowRange rows;
    std::vector<RowRange> runs;
  };
  // Run ends 3 and 7 put rows 0 to 2 in run 0 and rows 3 to 6 in run 1. Rows [2, 5) touch both,
  // giving [0, 2); rows [0, 3) stop just before run 1, giving [0, 1).
  for (const Case& c : std::vector<Case>{{{2, 5}, {{0, 2}}}, {{3, 7}, {{1, 2}}}, {{0, 3}, {{0, 1}}}}) {
    Recorder r;
    ASSERT_TRUE(run_end_step(*ree, r.step())(c.rows.start, c.rows.end));
    EXPECT_EQ(r.pieces, c.runs) << c.rows.start << ".." << c.rows.end;
  }
  // A sliced array adds its logical offset: its rows 0..2 are rows 2..4.
  auto sliced = ree->Slice(2, 3);
  Recorder r;
  // Without the offset, rows [0, 3) would fall in run 0 alone and give [0, 1).
  ASSERT_TRUE(run_end_step(*sliced, r.step())(0, 3));
  EXPECT_EQ(r.pieces, (std::vector<RowRange>{{0, 2}}));

  // Run ends that promise more runs than there are values.
  auto short_data = arrow::ArrayData::Make(arrow::run_end_encoded(arrow::int16(), arrow::int32()), 7, {nullptr});
  short_data->child_data = {int16s({3, 7})->data(), int32s({10})->data()};
  auto short_values = std::make_shared<arrow::RunEndEncodedArray>(short_data);
  Recorder none;
  // Rows 4 and 5 lie in the second run, whose physical range [1, 2) passes the single value.
  EXPECT_EQ(detail(run_end_step(*short_values, none.step())(4, 6)),
            incompatible_text("extended source range exceeds its child"));
}

TEST(Selection, ListPiecesMapToChildRanges) {
  auto values = int32s({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
  auto list = arrow::ListArray::FromArrays(*int32s({0, 2, 2, 5, 12}), *values).ValueOrDie();
  Recorder r;
  auto step = list_step(*list, r.step());
  // Row 0 starts at offset 0 and row 2 ends at offset 5, so the three rows travel as one child
  // range.
  ASSERT_TRUE(step(0, 3));
  ASSERT_TRUE(step(1, 2));  // an empty row copies nothing
  EXPECT_EQ(r.pieces, (std::vector<RowRange>{{0, 5}}));

  auto fixed = arrow::FixedSizeListArray::FromArrays(values, 4).ValueOrDie();
  Recorder f;
  // With four values to a row, row 2 starts at 2 * 4 = 8.
  ASSERT_TRUE(list_step(*fixed, f.step())(2, 3));
  EXPECT_EQ(f.pieces, (std::vector<RowRange>{{8, 12}}));

  // Offsets beyond the child: built unchecked, as a foreign array could arrive.
  auto bad = std::make_shared<arrow::ListArray>(arrow::list(arrow::int32()), 1,
                                                std::static_pointer_cast<arrow::Int32Array>(int32s({0, 20}))->values(),
                                                values);
  Recorder b;
  EXPECT_EQ(detail(list_step(*bad, b.step())(0, 1)), incompatible_text("extended source range exceeds its child"));
  auto negative = std::make_shared<arrow::ListArray>(
      arrow::list(arrow::int32()), 1, std::static_pointer_cast<arrow::Int32Array>(int32s({-1, 2}))->values(), values);
  EXPECT_EQ(detail(list_step(*negative, b.step())(0, 1)),
            incompatible_text("nested Arrow offset is negative or exceeds usize"));
}

TEST(Selection, ListViewRowsAreCopiedOneByOne) {
  auto values = int32s({0, 1, 2, 3, 4, 5});
  auto view = arrow::ListViewArray::FromArrays(*int32s({4, 0, 1}), *int32s({2, 0, 3}), *values).ValueOrDie();
  Recorder r;
  // View rows carry their own offset and size, so neighbours need not touch in the child: 4 + 2
  // gives [4, 6), size 0 gives nothing, and 1 + 3 gives [1, 4).
  ASSERT_TRUE(list_step(*view, r.step())(0, 3));
  EXPECT_EQ(r.pieces, (std::vector<RowRange>{{4, 6}, {1, 4}}));
}

TEST(Selection, ChildRangesMergeAcrossNullAndEmptyRows) {
  // Rows: [0,2) [2,2) null [2,5) [5,6)
  arrow::ListBuilder builder(arrow::default_memory_pool(), std::make_shared<arrow::Int32Builder>());
  auto* items = static_cast<arrow::Int32Builder*>(builder.value_builder());
  // Append opens a row at the current end of the items, so a row's values must go in after its own
  // Append and before the next one.
  ASSERT_TRUE(builder.Append().ok());
  ASSERT_TRUE(items->AppendValues({0, 1}).ok());
  ASSERT_TRUE(builder.Append().ok());
  ASSERT_TRUE(builder.AppendNull().ok());
  ASSERT_TRUE(builder.Append().ok());
  ASSERT_TRUE(items->AppendValues({2, 3, 4}).ok());
  ASSERT_TRUE(builder.Append().ok());
  ASSERT_TRUE(items->AppendValues({9}).ok());
  auto list = builder.Finish().ValueOrDie();
  std::vector<RowRange> ranges;
  ASSERT_TRUE(collect_child_ranges(*list, Selection::all(5), 6, ranges));
  EXPECT_EQ(ranges, (std::vector<RowRange>{{0, 6}}));

  std::vector<RowRange> picked;
  // Selection order is kept: row 3 ends at 5 and row 0 starts at 0, so the two ranges cannot
  // merge.
  ASSERT_TRUE(collect_child_ranges(*list, Selection::indices({3, 0}), 6, picked));
  EXPECT_EQ(picked, (std::vector<RowRange>{{2, 5}, {0, 2}}));

  PendingRanges counted;
  ASSERT_TRUE(collect_child_ranges(*list, Selection::indices({3, 0, 1, 4}), 6, counted));
  // [2,5), then [0,2) and [5,6) each start a range; the empty row adds none.
  EXPECT_EQ(counted.count, 3u);
  EXPECT_EQ(*counted.pending_end, 6u);

  std::vector<RowRange> short_child;
  // Row 3 reaches child position 5, past the stated child length of 4.
  EXPECT_EQ(detail(collect_child_ranges(*list, Selection::all(5), 4, short_child)),
            incompatible_text("masked Arrow nested source range exceeds its child array"));
}

}  // namespace
}  // namespace kestrum::budget
