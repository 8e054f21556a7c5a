#pragma once
// The typing of document values by a field. JSON, YAML and TOML documents
// carry values in a few generic shapes (scalars, text, arrays, mappings);
// a field may declare a more specific one. value_from_document checks that a
// document value has a shape the field's type accepts and rewrites what
// differs, chiefly base64 text into bytes and whole numbers into floats;
// everything else is left to the casts that follow. A type without a byte,
// geometry or float leaf at any depth is handed back untouched, without
// walking the value.
//
// Refusals are InvalidRecord at "$." and the name of the field being
// converted at that level, with the reason alone ("expected base64 text",
// "expected an array", "unknown field x", "struct array has the wrong
// length", "expected an object or ordered struct array", "expected
// [type_id, value] for a union", "union type id must fit i8", "union type id
// is not declared", "expected an object or mapping", "map entries do not
// contain key and value fields").
//
// Thread-safety: pure functions; values are shared and immutable.
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::record_read {

// Whether the type has, through series items, struct children, union
// members, dictionary values, map entries and run-end values, a byte-layout,
// geometry, geography or float leaf.
bool datatype_needs_document_decoding(const DataType& dtype) noexcept;

// The value to store for `field` from one document value.
Result<Scalar> value_from_document(Scalar value, const Field& field);

// Its steps for one kind each (the field's type must be of that kind).
Result<Scalar> struct_value_from_document(Scalar value, const Field& field);
Result<Scalar> union_value_from_document(Scalar value, const Field& field);
Result<Scalar> map_value_from_document(Scalar value, const Field& field);
Result<Scalar> dictionary_value_from_document(Scalar value, const Field& field);

// value_from_document, then the field's own gate (value::coerce_to_field:
// its data type, and a null refused for a non-nullable field).
Result<Scalar> field_value_from_document(const Field& field, Scalar value);

}  // namespace kestrum::record_read
