#pragma once
// The data type that describes a value exactly, read from the value alone:
// leaves map onto the data type of the same name, containers take the
// common type of their members (widened pairwise), records one field per
// member. Series built from plain values and the Arrow exports of scalars
// type their columns with it.
#include <cstdint>
#include <span>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::serie {

// Values nest at most this deep (depths 0 to 63 are accepted).
inline constexpr uint64_t kInferenceDepthLimit = 64;

Result<datatype::DataType> infer_field_from_value(const scalar::Scalar& value, uint64_t depth = 0);
// The item field ("item") a non-empty sequence value infers.
Result<Field> infer_array_item_field(const scalar::Scalar& value);
// The non-null struct root ("row") of a non-empty sequence of records.
Result<Field> infer_struct_field(const scalar::Scalar& value);

// Whether rows are already in the form `field` declares, so that laying them
// out needs no coercion: the field is a boolean, integer or UTF-8 text leaf
// and every row is of exactly that kind, or null where the field is nullable.
bool rows_canonical_for(const Field& field, std::span<const scalar::Scalar> rows) noexcept;

}  // namespace kestrum::serie
