#pragma once
// Exposure masks and logical nulls.
//
// An exposure mask holds one bit per row of the array it goes with: a kernel
// acts only on exposed rows (bit set); a row hidden by an enclosing null is
// left alone. No mask exposes every row. Nested kernels hand their children
// the exposure of the child rows that exposed, valid parent rows reach, and
// no mask when every child row is reached.
//
// Logical nulls read a row the way the system does: a null type row is
// always null, a dictionary row when its key or its value is null, a
// run-end row when its run's value is, a union row when its member's value
// is; every other layout by its validity bitmap.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum/budget/budget.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/error/try.h"

namespace kestrum::cast {

struct ExposureMask {
  std::shared_ptr<arrow::Buffer> bits;
  int64_t offset = 0;
  int64_t length = 0;
};
using Exposure = std::optional<ExposureMask>;

// True without a mask, else the row's bit. `row` must be below the mask's length.
bool is_exposed_row(const Exposure& mask, int64_t row) noexcept;
// The set bits of the mask, or `rows` without one.
int64_t exposed_count(const Exposure& mask, int64_t rows) noexcept;

// The exposure of a struct's children: the rows that are exposed and valid;
// none when every row is.
ArrowResult<Exposure> struct_child_exposure(const arrow::Array& array, const Exposure& mask);
// The exposure of the values of a list or map array: the value rows that
// exposed, valid list rows cover; none when that is every value row.
ArrowResult<Exposure> list_child_exposure(const arrow::Array& array, const Exposure& mask);
// The exposure of the child of a union member (type id `code`): the child
// rows that exposed union rows of that type id select; none when that is
// every child row in order.
ArrowResult<Exposure> union_member_exposure(const arrow::Array& union_array, int8_t code, const arrow::Array& child,
                                            const Exposure& mask, budget::SizeBudget& budget);
// The exposure of a dictionary's values: the values that exposed, valid keys
// point at; none when that is every value. Negative keys mark nothing.
ArrowResult<Exposure> dictionary_value_exposure(const arrow::Array& array, const Exposure& mask,
                                                budget::SizeBudget& budget);

// The exposure of a run-end array's values: the runs that exposed rows of
// the array's slice fall in; none when that is every value.
ArrowResult<Exposure> run_end_value_exposure(const arrow::Array& array, const Exposure& mask,
                                             budget::SizeBudget& budget);

// Whether row `row` of `array` is null as the data type reads it.
ArrowResult<bool> is_logically_null(const arrow::Array& array, int64_t row);
// The logical nulls among the exposed rows.
ArrowResult<uint64_t> exposed_logical_null_count(const arrow::Array& array, const Exposure& mask);
// One bit per row, set where the row holds a value as the data type reads it.
ArrowResult<std::shared_ptr<arrow::Buffer>> present_bits(const arrow::Array& array);
// Whether the array's row 0 is logically null (the array has a row).
bool first_row_is_null(const arrow::Array& array);

}  // namespace kestrum::cast
