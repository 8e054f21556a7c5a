#pragma once
// Byte projections: how many bytes each row of an Arrow array contributes
// when the rows are cast into a binary or text array, so the size budget can
// be charged before any buffer exists. A row that holds bytes (binary, text,
// code and uuid kinds) projects its exact length; a fixed-width kind a fixed
// upper bound of its text; union, dictionary and run-end rows the row they
// point to; every other kind 0.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"

namespace kestrum::cast {

// The projection of row `row` of `array` read as `dtype`.
ArrowResult<uint64_t> byte_projection(const arrow::Array& array, const datatype::DataType& dtype, int64_t row);

// The byte length of a binary, string, fixed-size binary or view value.
ArrowResult<uint64_t> arrow_byte_len(const arrow::Array& array, int64_t row);


// The byte array as a binary array with 32-bit offsets named as `field`
// (through the masked cast), or nothing when it is not binary, large binary
// or binary view.
ArrowResult<std::optional<std::shared_ptr<arrow::Array>>> as_plain_binary(const std::shared_ptr<arrow::Array>& array,
                                                                          const Field& field, const Exposure& mask,
                                                                          budget::SizeBudget& budget);

// The summed projections of the exposed rows, charged as "fixed bytes"; a
// sum past 64 bits is refused ("Arrow cast output payload exceeds usize").
ArrowStatus charge_byte_projection(budget::SizeBudget& budget, const arrow::Array& array,
                                   const datatype::DataType& dtype, const Exposure& mask);

}  // namespace kestrum::cast
