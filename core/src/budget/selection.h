#pragma once
// Selections: the rows an operation takes from a source Arrow array, and the
// walks that copy them. A selection is a list of half-open row ranges or a
// list of 32-bit row indices, taken in list order (they may repeat or
// overlap). Copy steps translate the piece of a nested or encoded array into
// the piece of its child that it covers and hand it on. Every refusal is an
// IncompatibleSchema record with a fixed text; the first one stops the walk
// and nothing already copied is undone.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {

struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const RowRange&, const RowRange&) = default;
};

struct Selection {
  std::variant<std::vector<RowRange>, std::vector<uint32_t>> rows;

  static Selection ranges(std::vector<RowRange> ranges) { return {std::move(ranges)}; }
  static Selection indices(std::vector<uint32_t> indices) { return {std::move(indices)}; }
  // The whole of an array of `length` rows.
  static Selection all(uint64_t length) { return ranges({{0, length}}); }
};

// Appends the rows [start, end) of its source somewhere.
using CopyStep = std::function<ArrowStatus(uint64_t start, uint64_t end)>;

// The refusals shared by the selection walks and the accounting.
ArrowRecordError incompatible(std::string_view detail);

// Walks `selection` over a source of `source_length` rows and calls `step`
// for each non-empty range (once per row when `rowwise`) and for each index.
[[nodiscard]] ArrowStatus apply_selection(const Selection& selection, uint64_t source_length, bool rowwise,
                                          const CopyStep& step);

// The number of rows the selection picks, with the bounds checks of
// apply_selection.
[[nodiscard]] ArrowResult<uint64_t> selection_length(const Selection& selection, uint64_t source_length);

// ---- Copy steps ------------------------------------------------------------------

// A run-end encoded array (int16, int32 or int64 run ends): each logical piece
// becomes the physical runs that cover it, handed to `values_step`.
CopyStep run_end_step(const arrow::Array& array, CopyStep values_step);

// List, large list and map arrays: the child range between the piece's first
// and last offsets. Fixed-size lists: [start × w, end × w). List views: each
// row's own child range, row by row.
CopyStep list_step(const arrow::Array& array, CopyStep child_step);

// ---- Child ranges of list-like arrays ------------------------------------------------

// The counting form: the end of the last range and the number of ranges seen.
struct PendingRanges {
  std::optional<uint64_t> pending_end;
  uint64_t count = 0;
};

// The child ranges that the valid rows among `rows` of a list, large list, map
// or fixed-size list array cover, in row order, adjacent ranges merged.
[[nodiscard]] ArrowStatus collect_child_ranges(const arrow::Array& array, const Selection& rows,
                                               uint64_t child_length, std::vector<RowRange>& out);
[[nodiscard]] ArrowStatus collect_child_ranges(const arrow::Array& array, const Selection& rows,
                                               uint64_t child_length, PendingRanges& out);

}  // namespace kestrum::budget
