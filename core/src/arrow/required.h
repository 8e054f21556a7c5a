#pragma once
// Nulls in columns whose field is not nullable, refused before a write: a
// writer never stores a value nobody gave. Casts of written rows refuse them
// with the same error; a batch written as it stands is checked here.
#include <arrow/type_fwd.h>

#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::arrow_bridge {

// InvalidRecord at the value's path ("$.id", "$.s.inner") with the reason
// "expected a value for a required column, got null".
Error error_required_null(std::string_view path);
// Whether `error` is one error_required_null made.
bool is_required_null(const Error& error);

// The first null, in column order, of a field that is not nullable: at the
// top, in the children of a struct wherever the struct itself holds a value,
// and in the items of lists and the entries of maps that a shown row holds.
Status check_required_values(const arrow::RecordBatch& batch);
// The same with the nullability of every field, at the top and below, read
// from `fields`: the batch's schema with other nullabilities (the
// declaration a read applies to stored columns), field for column.
Status check_required_values(const arrow::Schema& fields, const arrow::RecordBatch& batch);

// The stored columns with the nullability `declared` gives the columns of
// their names (ASCII case ignored) and the fields below them: what a read
// that declares them expects of what is stored. Columns and fields it does
// not declare are nullable.
std::shared_ptr<arrow::Schema> nullability_as_declared(const arrow::Schema& stored, const arrow::Schema& declared);

}  // namespace kestrum::arrow_bridge
