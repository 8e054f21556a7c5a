#pragma once
// Rows of several ranges cut out of one Arrow array into one new array, range
// after range. Run-end encoded arrays stay run-end encoded: the runs covering
// each range are gathered with their ends recomputed, and their values
// gathered the same way.
#include <arrow/type_fwd.h>

#include <memory>
#include <span>

#include "kestrum/budget/budget.h"
#include "kestrum/budget/selection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"

namespace kestrum::arrow_bridge {

// What a data type tree holds: a run-end layer anywhere in it, a fixed-size
// sequence of size 0 anywhere in it.
struct RunEndTraits {
  bool run_end = false;
  bool empty_fixed_size = false;
};
RunEndTraits run_end_layout_traits(const DataType& dtype);

// The rows of `ranges` (half-open, in the order given; empty ones add
// nothing) of `array`, laid out as `dtype`. No range gives an empty slice and
// one range a slice sharing the buffers; several are charged (three times the
// selection) against the budget before anything is copied.
ArrowResult<std::shared_ptr<arrow::Array>> gather_runs(const std::shared_ptr<arrow::Array>& array,
                                                       const DataType& dtype,
                                                       std::span<const budget::RowRange> ranges,
                                                       budget::SizeBudget& budget);

}  // namespace kestrum::arrow_bridge
