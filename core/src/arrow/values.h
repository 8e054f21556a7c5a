#pragma once
// Arrow arrays from single values: a field's column from a run of values, the
// one-row arrays of defaults, a field's empty array, a column made a record
// column for a table, and the layouts whose values need no check.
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

// ---- Typed arrays from loose values ---------------------------------------------
// Rows are values of any kind, a null value an absent row; each builder takes
// the kinds its layout can hold and refuses the first row it cannot.

// FixedSizeBinary(16): a uuid as its 16 bytes (most significant first), a
// text or byte value parsed as a UUID (16 raw bytes, 32 hex digits or the
// hyphenated form; its parse error as Core); "a UUID" for any other kind.
ArrowResult<std::shared_ptr<arrow::Array>> uuid_array_from_values(std::span<const Scalar> rows);

// The byte layouts by code (0 binary, 1 large_binary, 2 binary_view,
// 3 large_binary_view, 4 fixed_binary, 5 sized_binary) with the type's width
// (fixed width, size bound): the rows' bytes. Fixed and sized layouts of
// width 0 are refused before any row is read; a fixed value of another width
// is refused by Arrow.
ArrowResult<std::shared_ptr<arrow::Array>> byte_array_from_values(uint8_t layout, uint32_t width,
                                                                  std::span<const Scalar> rows);

// What an absent struct row holds in each child: null for a nullable child,
// the child's default otherwise.
ArrowResult<std::vector<Scalar>> struct_child_placeholders(std::span<const Field> children);

// A struct array: each present row a sequence of one value per child, each
// child built under its field from its values and the placeholders of the
// absent rows (charged to the size budget first); a validity only when some
// row is absent.
ArrowResult<std::shared_ptr<arrow::Array>> struct_array_from_values(std::span<const Field> children,
                                                                    std::span<const Scalar> rows);

// Whether values of the data type need no check when they come in: fixed-width
// numbers and times, and sequences, maps and structs of them only.
bool is_unchecked_layout(const DataType& dtype);

}  // namespace kestrum::arrow_bridge
