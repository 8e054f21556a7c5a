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

// The first null, in column order, of a column whose field is not nullable,
// at the top and in the children of a struct wherever the struct itself
// holds a value.
Status check_required_values(const arrow::RecordBatch& batch);

}  // namespace kestrum::arrow_bridge
