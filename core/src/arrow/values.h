#pragma once
// Arrow arrays from single values: a field's column from a run of values, the
// one-row arrays of defaults, a field's empty array, a column made a record
// column for a table, and the layouts whose values need no check.
#include <arrow/type_fwd.h>

#include <memory>
#include <span>
#include <utility>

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
// One row holding the data type's default, under a non-nullable field "value".
ArrowResult<std::shared_ptr<arrow::Array>> default_array_of_datatype(const DataType& dtype);

// The empty array of the field's Arrow projection; a union without members
// anywhere in it lays out no column and is refused.
Result<std::shared_ptr<arrow::Array>> empty_array_of_field(const Field& field);

// The column as a record column of `root` for a table: a record column's own
// children (it must hold no absent row), any other column as the one child.
ArrowResult<Serie> table_serie_of(const Field& root, const Serie& column);

// The type id and payload of a canonical union row ([type id, payload], the
// id an integer within -128..127); any other row breaks the canonical value
// contract (panic).
std::pair<int8_t, const Scalar*> union_row_type_id(const Scalar& row);

// One array of a union member's rows: the non-empty arrays joined in order,
// or the member's empty array when all are empty.
std::shared_ptr<arrow::Array> concat_member_arrays(const Field& member,
                                                   std::span<const std::shared_ptr<arrow::Array>> arrays);

// Whether values of the data type need no check when they come in: fixed-width
// numbers and times, and sequences, maps and structs of them only.
bool is_unchecked_layout(const DataType& dtype);

}  // namespace kestrum::arrow_bridge
