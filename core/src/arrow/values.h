#pragma once
// Arrow arrays from single values: a field's column from a run of values, the
// one-row array of a field's default, and the layouts whose values need no
// check.
#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/serie.h"

namespace kestrum::arrow_bridge {

// The column of `field` holding the values (each taken through the field's
// rules) and its Arrow array; no values give an empty column.
Result<std::pair<Serie, std::shared_ptr<arrow::Array>>> arrow_array_from_scalars(const Field& field,
                                                                                  std::span<const Scalar> values);
Result<Serie> held_serie_from_scalars(const Field& field, std::span<const Scalar> values);

// One row holding the field's default (a default its metadata declares
// included).
ArrowResult<std::shared_ptr<arrow::Array>> serie_from_default(const Field& field);

// Whether values of the data type need no check when they come in: fixed-width
// numbers and times, and sequences, maps and structs of them only.
bool is_unchecked_layout(const DataType& dtype);

}  // namespace kestrum::arrow_bridge
