/*
 * Checks how selected parent rows of the Arrow list kinds, and rows filtered by a mask, map to
 * ranges of the child array. Each call takes a selection with the offsets, sizes or bitmaps it
 * needs, and its result is written out as text, so ranges and error messages are compared in the
 * same way. The main contrast is between exact mode, which skips null rows and merges touching
 * ranges, and extended mode, which spans nulls and keeps the selection's ranges apart.
 */
#include "kestrum/arrow/selections.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitmap_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using budget::RowRange;
using budget::Selection;

// Every range ends with a blank, the last one too, so expected texts need it as well; no ranges
// give an empty text.
std::string text(const std::vector<RowRange>& ranges) {
  std::string out;
  for (const RowRange& r : ranges) out += std::to_string(r.start) + ".." + std::to_string(r.end) + " ";
  return out;
}

std::string outcome(const ArrowResult<std::vector<RowRange>>& got) {
  return got ? text(*got) : got.error().message();
}

using arrow_bridge::fixtures::Bits;

TEST(ChildSelections, Lists) {
  // Row 0 has child rows 0..2, row 1 is empty, row 2 has 2..5 and row 3 has 5..9.
  std::vector<int32_t> offsets = {0, 2, 2, 5, 9};
  // The listed positions are the cleared bits, so row 1 is null.
  Bits row1_null(4, {1});
  budget::SizeBudget b;
  struct Case {
    const char* name;
    ChildMode mode;
    Selection selection;
    std::vector<int32_t> offsets;
    uint64_t child;
    std::string want;
  };
  // Row 3 ends at 9, so a child of 8 rows is too short for it, and each mode reports that in its
  // own words. The ranges 0..2 and 2..5 touch, yet extended mode leaves them apart.
  std::vector<Case> cases = {
      {"exact merges", ChildMode::Exact, Selection::ranges({{0, 4}}), offsets, 9, "0..9 "},
      {"extended spans", ChildMode::Extended, Selection::ranges({{0, 4}}), offsets, 9, "0..9 "},
      {"exact indices apart", ChildMode::Exact, Selection::indices({0, 2}), {0, 3, 4, 6}, 6, "0..3 4..6 "},
      {"empty row", ChildMode::Exact, Selection::indices({1}), offsets, 9, ""},
      {"empty row extended", ChildMode::Extended, Selection::indices({1}), offsets, 9, ""},
      {"extended no merge", ChildMode::Extended, Selection::ranges({{0, 1}, {2, 3}}), offsets, 9, "0..2 2..5 "},
      {"range past rows", ChildMode::Exact, Selection::ranges({{0, 5}}), offsets, 9,
       "incompatible Arrow record schema: source range exceeds its array"},
      {"index past rows", ChildMode::Exact, Selection::indices({4}), offsets, 9,
       "incompatible Arrow record schema: source index exceeds its array"},
      {"offsets past child", ChildMode::Exact, Selection::indices({3}), offsets, 8,
       "incompatible Arrow record schema: masked Arrow nested source range exceeds its child array"},
      {"offsets past child extended", ChildMode::Extended, Selection::indices({3}), offsets, 8,
       "incompatible Arrow record schema: extended source range exceeds its child"},
      {"negative offset", ChildMode::Exact, Selection::indices({0}), {-1, 2}, 9,
       "incompatible Arrow record schema: nested Arrow offset is negative or exceeds usize"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome(list_child_ranges(c.mode, c.selection, c.offsets, c.child, &row1_null.view, b)), c.want)
        << c.name;
  }
  // A null row with values is skipped in exact mode, spanned in extended mode.
  std::vector<int32_t> hiding = {0, 2, 4, 6};
  EXPECT_EQ(outcome(list_child_ranges(ChildMode::Exact, Selection::ranges({{0, 3}}), hiding, 6, &row1_null.view, b)),
            "0..2 4..6 ");
  EXPECT_EQ(
      outcome(list_child_ranges(ChildMode::Extended, Selection::ranges({{0, 3}}), hiding, 6, &row1_null.view, b)),
      "0..6 ");
  // The same rules with 64-bit offsets; without a validity bitmap no row is null, and row 1 is
  // missing only because it is not selected.
  std::vector<int64_t> large = {0, 3, 4, 6};
  EXPECT_EQ(outcome(large_list_child_ranges(ChildMode::Exact, Selection::indices({0, 2}), large, 6, nullptr, b)),
            "0..3 4..6 ");
}

TEST(ChildSelections, FixedSizeAndViews) {
  budget::SizeBudget b;
  // Four rows of width 2 need a child of 8, so rows 1 and 2 give 2..6.
  EXPECT_EQ(outcome(fixed_list_child_ranges(ChildMode::Exact, Selection::ranges({{1, 3}}), 4, 2, 8, b)), "2..6 ");
  EXPECT_EQ(outcome(fixed_list_child_ranges(ChildMode::Exact, Selection::ranges({{0, 4}}), 4, 0, 0, b)), "");
  // The order of the indices is kept: row 3 comes before row 0.
  EXPECT_EQ(outcome(fixed_list_child_ranges(ChildMode::Extended, Selection::indices({3, 0}), 4, 2, 8, b)),
            "6..8 0..2 ");
  // Row 2 times 2^63 is 2^64, so already the start overflows. For row 1 the start still fits and
  // only the end does not, hence the other message.
  EXPECT_EQ(outcome(fixed_list_child_ranges(ChildMode::Exact, Selection::indices({2}), 4, uint64_t{1} << 63, 8, b)),
            "incompatible Arrow record schema: masked Arrow fixed-size-list offset exceeds usize");
  EXPECT_EQ(outcome(fixed_list_child_ranges(ChildMode::Exact, Selection::indices({1}), 4, uint64_t{1} << 63, 8, b)),
            "incompatible Arrow record schema: masked Arrow fixed-size-list range exceeds usize");
  // Overlapping views reach their rows twice.
  std::vector<int32_t> offsets = {0, 0, 3};
  // The third view has size 0 and adds no range.
  std::vector<int32_t> sizes = {2, 2, 0};
  EXPECT_EQ(outcome(list_view_child_ranges(Selection::ranges({{0, 3}}), offsets, sizes, 4, b)), "0..2 0..2 ");
  std::vector<int64_t> loff = {1};
  std::vector<int64_t> lsize = {5};
  // The view starts at 1 with 5 rows and so ends at 6, past the child's 4.
  EXPECT_EQ(outcome(large_list_view_child_ranges(Selection::indices({0}), loff, lsize, 4, b)),
            "incompatible Arrow record schema: extended source range exceeds its child");
}

TEST(ChildSelections, MaskFilteredRows) {
  budget::SizeBudget b;
  Bits validity(6, {4});
  Bits mask(6, {1, 2});
  // Rows 0, 3, 5 kept by the mask, row 4 kept as null.
  EXPECT_EQ(outcome(mask_filtered_ranges(Selection::ranges({{0, 6}}), 6, 6, &validity.view, mask.view, b)),
            "0..1 3..6 ");
  // With a child of 5 rows the second range, 3..6, runs past the end.
  EXPECT_EQ(outcome(mask_filtered_ranges(Selection::ranges({{0, 6}}), 6, 5, &validity.view, mask.view, b)),
            "incompatible Arrow record schema: masked Arrow nested source range exceeds its child array");
}

}  // namespace
