#pragma once
// The child rows a selection of parent rows of a nested array reaches, as
// ranges of the child, in two modes:
//   exact: one child range per selected parent row, null parents (lists,
//     large lists, maps) and empty ranges skipped, a range that starts where
//     the previous one ended merged into it;
//   extended: one child range per selected parent range (or index), from its
//     first offset to its last, null parents included, nothing merged.
// Each walks the selection twice: a count, the scratch charged and allocated
// at that size, then the fill.
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/arrow/hidden.h"
#include "kestrum/budget/budget.h"
#include "kestrum/budget/selection.h"
#include "kestrum/error/record_error.h"

namespace kestrum::arrow_bridge {

enum class ChildMode : uint8_t { Exact, Extended };

// Lists and maps (32-bit offsets) and large lists (64-bit offsets): `offsets`
// holds rows + 1 values from the parent's own offset.
ArrowResult<std::vector<budget::RowRange>> list_child_ranges(ChildMode mode, const budget::Selection& selection,
                                                             std::span<const int32_t> offsets, uint64_t child_length,
                                                             const ParentValidity* validity,
                                                             budget::SizeBudget& budget);
ArrowResult<std::vector<budget::RowRange>> large_list_child_ranges(ChildMode mode, const budget::Selection& selection,
                                                                   std::span<const int64_t> offsets,
                                                                   uint64_t child_length,
                                                                   const ParentValidity* validity,
                                                                   budget::SizeBudget& budget);
// Fixed-size lists of `size` items a row; every row counts, null or not.
ArrowResult<std::vector<budget::RowRange>> fixed_list_child_ranges(ChildMode mode, const budget::Selection& selection,
                                                                   uint64_t rows, uint64_t size,
                                                                   uint64_t child_length, budget::SizeBudget& budget);
// List views (32- or 64-bit offsets and sizes), row by row: each row its own
// range, empty ones skipped, nothing merged.
ArrowResult<std::vector<budget::RowRange>> list_view_child_ranges(const budget::Selection& selection,
                                                                  std::span<const int32_t> offsets,
                                                                  std::span<const int32_t> sizes,
                                                                  uint64_t child_length, budget::SizeBudget& budget);
ArrowResult<std::vector<budget::RowRange>> large_list_view_child_ranges(const budget::Selection& selection,
                                                                        std::span<const int64_t> offsets,
                                                                        std::span<const int64_t> sizes,
                                                                        uint64_t child_length,
                                                                        budget::SizeBudget& budget);

// The selected rows that stay (null in `validity`, or else set in the mask),
// as merged ranges; a staying row at or past `second_length` is refused.
ArrowResult<std::vector<budget::RowRange>> mask_filtered_ranges(const budget::Selection& selection, uint64_t rows,
                                                                uint64_t second_length,
                                                                const ParentValidity* validity,
                                                                const ParentValidity& mask,
                                                                budget::SizeBudget& budget);

}  // namespace kestrum::arrow_bridge
