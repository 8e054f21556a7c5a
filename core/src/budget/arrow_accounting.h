#pragma once
// Memory accounting of Arrow arrays: what an operation takes over from
// arrays that already exist, charged against its SizeBudget with the caps
// and labels of the size budgets. Holding an array costs its structure
// handles (24 bytes per buffer handle, 136 per child array record); copying
// rows into a column of an own data type costs what that column's layout
// will hold; byte-view data buffers cost their bytes unless already held.
// An array whose concrete kind is not the one its Arrow type requires is
// refused with "Arrow array implementation does not match datatype {type}".
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/budget/budget.h"
#include "kestrum/budget/selection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"

namespace kestrum::budget {

// The buffer handles and child records of `array` and, recursively, of its
// children.
[[nodiscard]] ArrowStatus charge_array_structure(SizeBudget& budget, const arrow::Array& array);

// All rows of `array` as they will be materialised under `dtype`.
[[nodiscard]] ArrowStatus charge_arrow_array(SizeBudget& budget, const arrow::Array& array, const DataType& dtype);

// The rows of `array` that `selection` picks, under `dtype`. `rowwise` asks
// for row-by-row copies, which need no gather indices.
[[nodiscard]] ArrowStatus charge_selected_rows(SizeBudget& budget, const arrow::Array& array,
                                               const Selection& selection, const DataType& dtype, bool rowwise);

// The payload bytes of the selected rows of a binary or string array (32- or
// 64-bit offsets), or the data buffer handles of a view array.
[[nodiscard]] ArrowStatus charge_selected_payload(SizeBudget& budget, const arrow::Array& array,
                                                  const Selection& selection);

// The data buffers of an incoming byte-view array that are not among the
// buffers already held (same address and length), plus 24 bytes per
// incoming buffer handle.
[[nodiscard]] ArrowStatus charge_byte_view_buffers(SizeBudget& budget,
                                                   std::span<const std::shared_ptr<arrow::Buffer>> incoming,
                                                   std::span<const std::shared_ptr<arrow::Buffer>> held);

// The payload that casting the selected rows of `array` to the string or
// byte layout `target` produces.
[[nodiscard]] ArrowStatus charge_text_cast(SizeBudget& budget, const arrow::Array& array, const DataType& target,
                                           const Selection& selection);

// The selected rows of `array` once, under the data type its Arrow type
// names, then the cast of those rows to the string or byte layout `target`
// `times` times; the first failure stops it. An Arrow type without a data
// type of ours is refused as it comes from the conversion.
[[nodiscard]] ArrowStatus charge_repeated_text_cast(SizeBudget& budget, const arrow::Array& array,
                                                    const Selection& selection, const DataType& target,
                                                    uint64_t times);

}  // namespace kestrum::budget
