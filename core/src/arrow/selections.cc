/*
 * Turns a selection of parent rows into ranges of child rows, for lists, fixed-size lists and list
 * views, and filters rows by a mask. Each kernel wraps its rules in a walk closure that
 * apply_selection drives and that reports to a RangeSink. two_passes runs the closure once to
 * count and once to fill, so a walk must yield the same sequence both times. Offsets are checked
 * inside the walk, which means bad input already fails while counting, before scratch is charged.
 */
#include "kestrum/arrow/selections.h"

#include <arrow/util/bit_util.h>

#include <optional>

#include "kestrum/arrow/scratch.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

namespace {

using budget::RowRange;
using budget::Selection;

constexpr std::string_view kNegativeOffset = "nested Arrow offset is negative or exceeds usize";
constexpr std::string_view kPastChild = "masked Arrow nested source range exceeds its child array";
constexpr std::string_view kExtendedPastChild = "extended source range exceeds its child";

// Counts the ranges of one walk, or appends them to a buffer sized by the
// count; merges a range that starts where the previous ended when asked.
struct RangeSink {
  bool merge;
  std::vector<RowRange>* out = nullptr;  // null while counting
  uint64_t count = 0;
  // End of the last non-empty range, unset until there is one. Both passes keep it, so they make
  // the same merge decisions and the count matches the fill.
  std::optional<uint64_t> last_end{};

  ArrowStatus add(uint64_t start, uint64_t end) {
    // An empty range leaves last_end alone, so with merging on, [2, 5), [7, 7), [5, 9) still
    // becomes [2, 9).
    if (start == end) return {};
    if (merge && last_end && *last_end == start) {
      // back() exists here, because in the filling pass last_end is set only once a range has been
      // pushed.
      if (out != nullptr) out->back().end = end;
      last_end = end;
      return {};
    }
    if (out != nullptr) {
      out->push_back({start, end});
    } else if (__builtin_add_overflow(count, uint64_t{1}, &count)) {
      return budget::incompatible("masked Arrow nested range count exceeds usize");
    }
    last_end = end;
    return {};
  }
};

// A null pointer or a null bitmap means that every row is valid. Rows are relative to the array's
// own offset: with offset 3, row 5 reads bit 8.
bool is_valid(const ParentValidity* v, uint64_t row) {
  return v == nullptr || v->bits == nullptr || arrow::bit_util::GetBit(v->bits, v->offset + static_cast<int64_t>(row));
}

// Runs `walk(sink)` to count, takes the scratch of that size, runs it again
// to fill.
template <class Walk>
ArrowResult<std::vector<RowRange>> two_passes(bool merge, std::string_view label, budget::SizeBudget& budget,
                                              Walk&& walk) {
  RangeSink counter{merge};
  KS_TRY(walk(counter));
  ArrowResult<std::vector<RowRange>> scratch = alloc_range_buffer(budget, counter.count, label);
  if (!scratch) return std::move(scratch.error());
  // The filler starts with no last_end, as the counter did, so its pushes stay within the capacity
  // reserved for the count.
  RangeSink filler{merge, &*scratch};
  KS_TRY(walk(filler));
  return std::move(*scratch);
}

// The label ends up in the message of a failed allocation, for example "masked Arrow extended
// child ranges allocation failed".
std::string_view label_of(ChildMode mode) {
  return mode == ChildMode::Exact ? "range scratch" : "extended child ranges";
}

// Take offsets {0, 3, 5, 9} with row 1 null and rows 0 to 2 selected as one range. Exact mode
// skips row 1 and gives [0, 3) and [5, 9); extended mode reads only the first and last offset and
// gives [0, 9).
template <class Offset>
ArrowResult<std::vector<RowRange>> offset_child_ranges(ChildMode mode, const Selection& selection,
                                                       std::span<const Offset> offsets, uint64_t child_length,
                                                       const ParentValidity* validity, budget::SizeBudget& budget) {
  // An empty offsets span counts as no rows; without the test, size() - 1 would wrap to the
  // largest value.
  const uint64_t rows = offsets.empty() ? 0 : offsets.size() - 1;
  const bool exact = mode == ChildMode::Exact;
  auto walk = [&](RangeSink& sink) -> ArrowStatus {
    return budget::apply_selection(selection, rows, exact, [&](uint64_t first, uint64_t last) -> ArrowStatus {
      // Validity is tested before the offsets are read, so in exact mode a null row cannot fail on
      // its offsets. Testing `first` alone relies on apply_selection handing over single rows in
      // this mode.
      if (exact && !is_valid(validity, first)) return {};
      // The sign has to be tested before the casts below, which would turn -1 into 2^64 - 1.
      if (offsets[first] < 0 || offsets[last] < 0) return budget::incompatible(kNegativeOffset);
      uint64_t start = static_cast<uint64_t>(offsets[first]);
      uint64_t end = static_cast<uint64_t>(offsets[last]);
      if (start > end || end > child_length) return budget::incompatible(exact ? kPastChild : kExtendedPastChild);
      return sink.add(start, end);
    });
  };
  return two_passes(exact, label_of(mode), budget, walk);
}

// Views may lie in any order and overlap, so a range of rows has no single child range and the
// walk goes row by row even though the label and errors are those of extended mode. `sizes` must
// hold at least as many values as `offsets`, whose length sets the row count.
template <class Offset>
ArrowResult<std::vector<RowRange>> view_child_ranges(const Selection& selection, std::span<const Offset> offsets,
                                                     std::span<const Offset> sizes, uint64_t child_length,
                                                     budget::SizeBudget& budget) {
  const uint64_t rows = offsets.size();
  auto walk = [&](RangeSink& sink) -> ArrowStatus {
    return budget::apply_selection(selection, rows, true, [&](uint64_t row, uint64_t) -> ArrowStatus {
      if (offsets[row] < 0 || sizes[row] < 0) return budget::incompatible(kNegativeOffset);
      uint64_t start = static_cast<uint64_t>(offsets[row]);
      uint64_t end = 0;
      // Offset 4 with size 3 gives [4, 7), accepted when the child has at least 7 rows.
      if (__builtin_add_overflow(start, static_cast<uint64_t>(sizes[row]), &end) || end > child_length) {
        return budget::incompatible(kExtendedPastChild);
      }
      return sink.add(start, end);
    });
  };
  return two_passes(false, label_of(ChildMode::Extended), budget, walk);
}

}  // namespace

ArrowResult<std::vector<RowRange>> list_child_ranges(ChildMode mode, const Selection& selection,
                                                     std::span<const int32_t> offsets, uint64_t child_length,
                                                     const ParentValidity* validity, budget::SizeBudget& budget) {
  return offset_child_ranges(mode, selection, offsets, child_length, validity, budget);
}

ArrowResult<std::vector<RowRange>> large_list_child_ranges(ChildMode mode, const Selection& selection,
                                                           std::span<const int64_t> offsets, uint64_t child_length,
                                                           const ParentValidity* validity,
                                                           budget::SizeBudget& budget) {
  return offset_child_ranges(mode, selection, offsets, child_length, validity, budget);
}

// Takes no validity, since a null row still occupies `size` child slots. With size 3, parent rows
// 2 and 3 give [6, 9) and [9, 12) in exact mode, merged into [6, 12); extended mode gets [6, 12)
// at once from the parent range [2, 4). A size of 0 makes each range empty and the result too.
ArrowResult<std::vector<RowRange>> fixed_list_child_ranges(ChildMode mode, const Selection& selection, uint64_t rows,
                                                           uint64_t size, uint64_t child_length,
                                                           budget::SizeBudget& budget) {
  const bool exact = mode == ChildMode::Exact;
  auto walk = [&](RangeSink& sink) -> ArrowStatus {
    return budget::apply_selection(selection, rows, exact, [&](uint64_t first, uint64_t last) -> ArrowStatus {
      uint64_t start = 0;
      uint64_t end = 0;
      if (__builtin_mul_overflow(first, size, &start)) {
        return budget::incompatible("masked Arrow fixed-size-list offset exceeds usize");
      }
      if (__builtin_mul_overflow(last, size, &end)) {
        return budget::incompatible("masked Arrow fixed-size-list range exceeds usize");
      }
      if (end > child_length) return budget::incompatible(exact ? kPastChild : kExtendedPastChild);
      return sink.add(start, end);
    });
  };
  return two_passes(exact, label_of(mode), budget, walk);
}

ArrowResult<std::vector<RowRange>> list_view_child_ranges(const Selection& selection, std::span<const int32_t> offsets,
                                                          std::span<const int32_t> sizes, uint64_t child_length,
                                                          budget::SizeBudget& budget) {
  return view_child_ranges(selection, offsets, sizes, child_length, budget);
}

ArrowResult<std::vector<RowRange>> large_list_view_child_ranges(const Selection& selection,
                                                                std::span<const int64_t> offsets,
                                                                std::span<const int64_t> sizes,
                                                                uint64_t child_length, budget::SizeBudget& budget) {
  return view_child_ranges(selection, offsets, sizes, child_length, budget);
}

ArrowResult<std::vector<RowRange>> mask_filtered_ranges(const Selection& selection, uint64_t rows,
                                                        uint64_t second_length, const ParentValidity* validity,
                                                        const ParentValidity& mask, budget::SizeBudget& budget) {
  auto walk = [&](RangeSink& sink) -> ArrowStatus {
    return budget::apply_selection(selection, rows, true, [&](uint64_t row, uint64_t) -> ArrowStatus {
      // A null row stays whatever its mask bit says; the mask decides for valid rows only.
      bool null_row = validity != nullptr && validity->bits != nullptr && !is_valid(validity, row);
      if (!null_row && !is_valid(&mask, row)) return {};
      // The bound comes after the mask test, so a row the mask drops may lie past second_length
      // without failing the call.
      if (row >= second_length) return budget::incompatible(kPastChild);
      // One-row ranges rely on the sink's merging: staying rows 4, 5, 6 and 9 come out as [4, 7)
      // and [9, 10).
      return sink.add(row, row + 1);
    });
  };
  return two_passes(true, "range scratch", budget, walk);
}

}  // namespace kestrum::arrow_bridge
