/*
 * Walks the rows a selection picks and turns them into row ranges of a child array.
 * apply_selection does the bounds checks and calls a step; the step builders wrap a child's step
 * in one that translates parent rows to child rows, so steps nest as deep as the array does. The
 * collect functions use the same walk one row at a time to list or count child ranges. Steps that
 * read an array hold it by reference, so it must outlive them, and the first error is passed
 * straight back through the chain.
 */
#include "kestrum/budget/selection.h"

#include <arrow/api.h>

#include <algorithm>
#include <array>
#include <map>
#include <shared_mutex>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/error/panic.h"
#include "kestrum/once/once.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::budget {

ArrowRecordError incompatible(std::string_view detail) {
  return ArrowRecordError::incompatible_schema(Text::copy_unchecked(detail));
}

namespace {

constexpr std::string_view kRangeExceeds = "source range exceeds its array";
constexpr std::string_view kIndexExceeds = "source index exceeds its array";
constexpr std::string_view kChildExceeds = "extended source range exceeds its child";
constexpr std::string_view kNegativeOffset = "nested Arrow offset is negative or exceeds usize";

}  // namespace

ArrowStatus apply_selection(const Selection& selection, uint64_t source_length, bool rowwise,
                            const CopyStep& step) {
  if (const auto* ranges = std::get_if<std::vector<RowRange>>(&selection.rows)) {
    for (const RowRange& r : *ranges) {
      // The bounds test comes before the empty test, so an empty range must lie within the source
      // too: with 5 rows, {5, 5} is skipped and {6, 6} is refused. Ranges are tested as they are
      // reached, so earlier ones have been stepped by the time a later one fails.
      if (r.start > r.end || r.end > source_length) return incompatible(kRangeExceeds);
      if (r.start == r.end) continue;
      if (rowwise) {
        for (uint64_t row = r.start; row < r.end; ++row)
          if (auto st = step(row, row + 1); !st) return st;
      } else if (auto st = step(r.start, r.end); !st) {
        return st;
      }
    }
    return {};
  }
  for (uint32_t index : std::get<std::vector<uint32_t>>(selection.rows)) {
    if (index >= source_length) return incompatible(kIndexExceeds);
    // The index is widened before 1 is added; in 32 bits, 4294967295 + 1 would wrap to 0 and give
    // the step an end below its start.
    if (auto st = step(index, uint64_t{index} + 1); !st) return st;
  }
  return {};
}

ArrowResult<uint64_t> selection_length(const Selection& selection, uint64_t source_length) {
  uint64_t total = 0;
  // Ranges are added whole, not row by row, and rows picked twice count twice: {0, 3} and {2, 5}
  // give 6.
  auto st = apply_selection(selection, source_length, false, [&](uint64_t start, uint64_t end) -> ArrowStatus {
    if (__builtin_add_overflow(total, end - start, &total))
      return incompatible("masked Arrow source selection length exceeds usize");
    return {};
  });
  if (!st) return std::move(st).error();
  return total;
}

// ---- Copy steps -------------------------------------------------------------------

namespace {

template <class RunEnd>
ArrowStatus extend_runs(const RunEnd* run_ends, uint64_t run_count, uint64_t logical_offset,
                        uint64_t values_length, uint64_t start, uint64_t end, const CopyStep& values_step) {
  if (run_count == 0) {
    if (values_length == 0) return incompatible(kChildExceeds);
    return values_step(0, 1);
  }
  if (start >= end) return {};
  // Run ends count rows from the start of the unsliced array, so the slice offset is added before
  // the search. With run ends {3, 5, 9}, offset 2 and the piece [0, 3), rows 2 and 4 fall in runs
  // 0 and 1, and values_step gets (0, 2). Searching for the last row, not for the end, keeps out a
  // run that only starts at the end.
  uint64_t first_row = start + logical_offset;
  uint64_t last_row = end - 1 + logical_offset;
  // The first run whose end passes a row is the run that holds it.
  auto run_of = [&](uint64_t row) -> uint64_t {
    // Both sides are compared as signed 64-bit numbers, so a negative run end stays small instead
    // of turning into a huge unsigned one.
    const RunEnd* it = std::upper_bound(run_ends, run_ends + run_count, row, [](uint64_t r, RunEnd e) {
      return static_cast<int64_t>(r) < static_cast<int64_t>(e);
    });
    return static_cast<uint64_t>(it - run_ends);
  };
  uint64_t first = run_of(first_row);
  uint64_t last_end = run_of(last_row) + 1;
  // A row past the final run end makes run_of return run_count, so last_end becomes run_count + 1
  // and is refused here when the values child holds one value per run.
  if (first > last_end || last_end > values_length) return incompatible(kChildExceeds);
  if (first == last_end) return {};
  return values_step(first, last_end);
}

template <class ArrowRunEnd>
CopyStep run_end_step_of(const arrow::RunEndEncodedArray& ree, CopyStep values_step) {
  using C = typename ArrowRunEnd::c_type;
  return [&ree, values_step = std::move(values_step)](uint64_t start, uint64_t end) -> ArrowStatus {
    const auto& ends = static_cast<const arrow::NumericArray<ArrowRunEnd>&>(*ree.run_ends());
    return extend_runs<C>(ends.raw_values(), static_cast<uint64_t>(ends.length()),
                          static_cast<uint64_t>(ree.offset()), static_cast<uint64_t>(ree.values()->length()),
                          start, end, values_step);
  };
}

// [first, last) of a child, checked against the child's length.
ArrowStatus extend_child(int64_t first, int64_t last, uint64_t child_length, const CopyStep& child_step) {
  // Signs are tested first because the casts below would turn a negative offset into a huge row
  // number.
  if (first < 0 || last < 0) return incompatible(kNegativeOffset);
  if (last < first || static_cast<uint64_t>(last) > child_length) return incompatible(kChildExceeds);
  if (first == last) return {};
  return child_step(static_cast<uint64_t>(first), static_cast<uint64_t>(last));
}

template <class ListArray>
CopyStep offsets_step(const ListArray& list, CopyStep child_step) {
  return [&list, child_step = std::move(child_step)](uint64_t start, uint64_t end) -> ArrowStatus {
    const auto* offsets = list.raw_value_offsets();
    // Arrow's raw offsets pointer already includes the slice offset, and the offsets index the
    // whole child. Offsets {0, 2, 2, 7} and rows [1, 3) give the single child range [2, 7), which
    // also takes in whatever lies under null rows.
    return extend_child(static_cast<int64_t>(offsets[start]), static_cast<int64_t>(offsets[end]),
                        static_cast<uint64_t>(list.values()->length()), child_step);
  };
}

template <class ListViewArray>
CopyStep view_step(const ListViewArray& list, CopyStep child_step) {
  return [&list, child_step = std::move(child_step)](uint64_t start, uint64_t end) -> ArrowStatus {
    const auto* offsets = list.raw_value_offsets();
    const auto* sizes = list.raw_value_sizes();
    uint64_t child_length = static_cast<uint64_t>(list.values()->length());
    // View rows may lie anywhere in the child, in any order or overlapping, so no single range
    // describes a piece and each row makes its own call. An empty row is skipped before its offset
    // is compared with the child's length.
    for (uint64_t row = start; row < end; ++row) {
      int64_t first = offsets[row];
      int64_t size = sizes[row];
      if (first < 0 || size < 0) return incompatible(kNegativeOffset);
      if (size == 0) continue;
      int64_t last;
      if (__builtin_add_overflow(first, size, &last) || static_cast<uint64_t>(last) > child_length)
        return incompatible(kChildExceeds);
      if (auto st = child_step(static_cast<uint64_t>(first), static_cast<uint64_t>(last)); !st) return st;
    }
    return {};
  };
}

// The child range of rows [start, end) of a fixed-size list of size w.
ArrowResult<RowRange> fixed_size_range(int64_t width, uint64_t array_offset, uint64_t start, uint64_t end) {
  if (width < 0) return incompatible("masked Arrow fixed-size-list width is negative");
  uint64_t w = static_cast<uint64_t>(width);
  RowRange r;
  // A fixed-size list has no offsets buffer, so the slice offset is added by hand. Width 3, offset
  // 2 and rows [1, 4) give [9, 18); width 0 gives an empty range, which both callers drop.
  uint64_t first_row = start + array_offset;
  uint64_t end_row = end + array_offset;
  if (__builtin_mul_overflow(first_row, w, &r.start)) return incompatible("masked Arrow fixed-size-list offset exceeds usize");
  if (__builtin_mul_overflow(end_row, w, &r.end)) return incompatible("masked Arrow fixed-size-list range exceeds usize");
  return r;
}

}  // namespace

CopyStep run_end_step(const arrow::Array& array, CopyStep values_step) {
  KS_ASSERT(array.type_id() == arrow::Type::RUN_END_ENCODED, "a run-end copy step reads a run-end encoded array");
  const auto& ree = static_cast<const arrow::RunEndEncodedArray&>(array);
  switch (ree.run_ends()->type_id()) {
    case arrow::Type::INT16:
      return run_end_step_of<arrow::Int16Type>(ree, std::move(values_step));
    case arrow::Type::INT32:
      return run_end_step_of<arrow::Int32Type>(ree, std::move(values_step));
    case arrow::Type::INT64:
      return run_end_step_of<arrow::Int64Type>(ree, std::move(values_step));
    default:
      // The bad type is reported by the step and not here, so a selection that picks no rows never
      // meets the error.
      return [](uint64_t, uint64_t) -> ArrowStatus {
        return incompatible("masked Arrow run-end type must be Int16, Int32, or Int64");
      };
  }
}

CopyStep list_step(const arrow::Array& array, CopyStep child_step) {
  switch (array.type_id()) {
    case arrow::Type::LIST:
    case arrow::Type::MAP:
      // Arrow's MapArray derives from ListArray, so one cast serves both.
      return offsets_step(static_cast<const arrow::ListArray&>(array), std::move(child_step));
    case arrow::Type::LARGE_LIST:
      return offsets_step(static_cast<const arrow::LargeListArray&>(array), std::move(child_step));
    case arrow::Type::LIST_VIEW:
      return view_step(static_cast<const arrow::ListViewArray&>(array), std::move(child_step));
    case arrow::Type::LARGE_LIST_VIEW:
      return view_step(static_cast<const arrow::LargeListViewArray&>(array), std::move(child_step));
    case arrow::Type::FIXED_SIZE_LIST: {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
      return [&list, child_step = std::move(child_step)](uint64_t start, uint64_t end) -> ArrowStatus {
        auto r = fixed_size_range(list.value_length(), static_cast<uint64_t>(list.offset()), start, end);
        if (!r) return std::move(r).error();
        uint64_t child_length = static_cast<uint64_t>(list.values()->length());
        if (r->end < r->start || r->end > child_length) return incompatible(kChildExceeds);
        if (r->start == r->end) return {};
        return child_step(r->start, r->end);
      };
    }
    default:
      panic("a list copy step reads a list, large list, map, list view or fixed-size list array");
  }
}

// ---- Child ranges -------------------------------------------------------------------

namespace {

// Receives child ranges from collect, with exactly one of the two pointers set. Both forms merge
// by the same test: {0, 2}, {2, 5}, {7, 8} become the list {0, 5}, {7, 8}, or a count of 2 with
// pending_end 8. The state lives in the caller's object, so a later call goes on merging with the
// last range of an earlier one.
struct RangeSink {
  std::vector<RowRange>* list = nullptr;
  PendingRanges* pending = nullptr;

  ArrowStatus add(RowRange r) {
    if (list) {
      if (!list->empty() && list->back().end == r.start) {
        list->back().end = r.end;
      } else {
        list->push_back(r);
      }
      return {};
    }
    if (pending->pending_end && *pending->pending_end == r.start) {
      pending->pending_end = r.end;
      return {};
    }
    if (pending->count == UINT64_MAX) return incompatible("masked Arrow nested range count exceeds usize");
    ++pending->count;
    pending->pending_end = r.end;
    return {};
  }
};

constexpr std::string_view kNestedExceeds = "masked Arrow nested source range exceeds its child array";

ArrowStatus collect(const arrow::Array& array, const Selection& rows, uint64_t child_length, RangeSink sink) {
  // The child range of one row, or nothing for a row that adds none.
  auto row_range = [&](uint64_t row) -> ArrowResult<std::optional<RowRange>> {
    // A null row adds nothing even when its offsets span child values, and those offsets go
    // unchecked. With offsets {0, 2, 5, 6} and row 1 null, {0, 2} and {5, 6} stay apart.
    if (array.null_bitmap_data() != nullptr && array.IsNull(static_cast<int64_t>(row)))
      return std::optional<RowRange>();
    int64_t first = 0, last = 0;
    switch (array.type_id()) {
      case arrow::Type::LIST:
      case arrow::Type::MAP: {
        const auto* o = static_cast<const arrow::ListArray&>(array).raw_value_offsets();
        first = o[row];
        last = o[row + 1];
        break;
      }
      case arrow::Type::LARGE_LIST: {
        const auto* o = static_cast<const arrow::LargeListArray&>(array).raw_value_offsets();
        first = o[row];
        last = o[row + 1];
        break;
      }
      case arrow::Type::FIXED_SIZE_LIST: {
        const auto& list = static_cast<const arrow::FixedSizeListArray&>(array);
        auto r = fixed_size_range(list.value_length(), static_cast<uint64_t>(list.offset()), row, row + 1);
        if (!r) return std::move(r).error();
        if (r->end > child_length) return incompatible(kNestedExceeds);
        if (r->start == r->end) return std::optional<RowRange>();
        return std::optional<RowRange>(*r);
      }
      default:
        panic("child ranges are collected from list, large list, map and fixed-size list arrays");
    }
    if (first < 0 || last < 0) return incompatible(kNegativeOffset);
    if (last < first || static_cast<uint64_t>(last) > child_length) return incompatible(kNestedExceeds);
    if (first == last) return std::optional<RowRange>();
    return std::optional<RowRange>(RowRange{static_cast<uint64_t>(first), static_cast<uint64_t>(last)});
  };
  // The walk goes row by row because a null inside a range must split it; the sink then joins
  // neighbours again.
  return apply_selection(rows, static_cast<uint64_t>(array.length()), true,
                         [&](uint64_t row, uint64_t) -> ArrowStatus {
                           auto r = row_range(row);
                           if (!r) return std::move(r).error();
                           if (!*r) return {};
                           return sink.add(**r);
                         });
}

}  // namespace

ArrowStatus collect_child_ranges(const arrow::Array& array, const Selection& rows, uint64_t child_length,
                                 std::vector<RowRange>& out) {
  return collect(array, rows, child_length, RangeSink{&out, nullptr});
}

ArrowStatus collect_child_ranges(const arrow::Array& array, const Selection& rows, uint64_t child_length,
                                 PendingRanges& out) {
  return collect(array, rows, child_length, RangeSink{nullptr, &out});
}

}  // namespace kestrum::budget
