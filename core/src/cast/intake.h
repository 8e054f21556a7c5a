#pragma once
// Columns from Arrow arrays made outside the system. Once an array's
// buffers are checked, its nested layers are brought into the form the
// system's columns keep, sharing every buffer that already has it:
//
// - a list or map array's offsets start at 0 and end at its child's length
//   (otherwise they are rebased in a fresh buffer and the child is cut to
//   the items they reach, still sharing the child's buffers);
// - a fixed-size list's child is cut to the items of its rows, and the items
//   of rows that are not visible are masked (a fixed width keeps them);
// - items hidden behind null (or masked) rows are dropped when the child's
//   data type cannot hold arbitrary values (a child of 32-bit offsets); a
//   child that can keeps them, and they are only masked for the child's own
//   conversion;
// - the keys of every exposed, present map row are checked: none null, none
//   equal to another of its row, and in ascending order under a sorted map;
//   a refusal is IncompatibleSchema "column <name>: " and the check's own
//   message.
//
// Struct children, list items and map entries are converted the same way,
// under the exposure their parent rows give them. Other layouts are kept as
// they are. Every bitmap and scratch buffer is charged to the budget first.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/field/field.h"
#include "kestrum/serie/serie.h"

namespace kestrum::cast {

// The array in the kept form under `field`; the same array when it has it.
ArrowResult<std::shared_ptr<arrow::Array>> serie_column_from_arrow(const Field& field,
                                                                   const std::shared_ptr<arrow::Array>& array,
                                                                   const Exposure& parent, budget::SizeBudget& budget);

// The two nested converters: nothing when the field and array are not theirs.
ArrowResult<std::optional<std::shared_ptr<arrow::Array>>> map_column_from_arrow(
    const Field& field, const std::shared_ptr<arrow::Array>& array, const Exposure& parent,
    budget::SizeBudget& budget);
ArrowResult<std::optional<std::shared_ptr<arrow::Array>>> sequence_column_from_arrow(
    const Field& field, const std::shared_ptr<arrow::Array>& array, const Exposure& parent,
    budget::SizeBudget& budget);

// A column from an outside array: held as arrow_bridge::serie_from_arrow_array
// holds it (layout, absent rows, every row whose read can be refused), then
// its nested layers in the kept form.
ArrowResult<serie::Serie> serie_from_outside_arrow(Field field, std::shared_ptr<arrow::Array> array,
                                                   serie::BufferCheck check = serie::BufferCheck::Full);
// The same, nullable exactly when the array holds a null.
ArrowResult<serie::Serie> serie_from_outside_arrow_inferred(Field field, std::shared_ptr<arrow::Array> array,
                                                            serie::BufferCheck check = serie::BufferCheck::Full);

}  // namespace kestrum::cast
