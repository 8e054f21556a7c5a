#pragma once
// Values placed into the columns of a stored row whose types the schema, not
// the message, decided: what converts is kept, a nested value keeps the
// parts that read, and what is left becomes a null with a warning on
// `kestrum::fix::schema` rather than failing the row.
#include <cstddef>
#include <optional>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// The value the column stores: converted, else salvaged, else null (a
// nullable column); the conversion's error when nothing of it can be kept.
Result<Scalar> fit_column_value(const Field& column, Scalar value);

// A value the field accepts built from as much of `value` as reads: list
// items and map entries that do not read are dropped, struct members that
// do not read are nulled; nothing when the field accepts none of it.
std::optional<Scalar> salvage_value(const Field& field, const Scalar& value);

}  // namespace kestrum::fix
