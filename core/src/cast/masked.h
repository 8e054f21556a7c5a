#pragma once
// The one place where the cast layer hands values to the Arrow library's
// cast kernel.
//
// The Arrow kernel always runs checked (an overflow, a truncation or a text
// that does not parse is an error, never a wrapped or cut value). With
// `safe` set, the rows whose values do not convert are found and become
// null instead of failing the cast; with `safe` clear the first such value
// fails it. A cast under an exposure mask converts only the exposed rows:
// they are gathered into a compact array, cast and scattered back, and the
// hidden rows come back null, so a hidden value can neither fail nor cost
// conversion work.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"

namespace kestrum::cast {

using ArrayHandle = std::shared_ptr<arrow::Array>;

// The Arrow library's checked cast; with `safe`, values that do not convert
// become null. A failure is the Arrow error.
ArrowResult<ArrayHandle> arrow_cast_with_safe(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to,
                                              bool safe);

// The cast of the exposed rows of `input` to `to`, on behalf of `node`
// (whose target field's data type the budget charges use).
ArrowResult<ArrayHandle> cast_masked(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to, bool safe,
                                     const Exposure& mask, const PlanNode& node, budget::SizeBudget& budget);

// The input's buffers (shared, never copied) under another Arrow type; the
// Arrow library's full validation decides whether they fit it, after the
// counts that name no value of a date64 or time type have been settled
// under `safe` (settle_temporal_counts).
ArrowResult<ArrayHandle> retype_array(const ArrayHandle& input, const std::shared_ptr<arrow::DataType>& to,
                                      bool safe);

// The Arrow library casts integers into date64, time32 and time64 by
// relabelling them, so a count that is not a whole day, or a time of day
// outside 0 to one day, lands in the result as a value no such array may
// hold. Those rows become null under `safe`; otherwise the first one fails
// with the library's own validation message. Arrays of other types, and
// arrays without such a row, come back as they are.
ArrowResult<ArrayHandle> settle_temporal_counts(const ArrayHandle& array, bool safe);

// A duration32 column is laid out as an Arrow duration of 64-bit counts, so
// a cast or a plain pass can hand it counts beyond 32 bits. The exposed rows
// holding one become null under `safe`; otherwise the first fails with
// "duration32 count must fit signed 32 bits". Other arrays, and arrays
// without such a row, come back as they are.
ArrowResult<ArrayHandle> settle_duration32_counts(const ArrayHandle& array, bool safe, const Exposure& mask);

// The rows of `values` at `indices` (an integer array; a null index gives a
// null row). The Arrow library takes no rows of the view layouts: those are
// taken in the offset layout of the same values and laid out as views again.
ArrowResult<ArrayHandle> take_values(const arrow::Array& values, const arrow::Array& indices);

// The input with the rows of `bits` (one per row, set = to null) made null;
// only for layouts whose nulls live in a validity bitmap.
ArrowResult<ArrayHandle> null_rows(const ArrayHandle& input, const uint8_t* bits);

}  // namespace kestrum::cast
