#pragma once
// The parameter checks of a field's kind: before a field is accepted (built,
// read from a document or an Arrow schema, rebuilt after an edit) or used as
// a cast or record target, its unit, width, precision and scale and nested
// parameters are checked against the rules its data type obeys. The checks
// recurse through item, child and member fields; the first refusal wins.
// Refusals are InvalidDataType with the kind's label ("Time32", "datetime64",
// "bytes", "string", ...) or the refusal of the shared parameter check.
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

// The per-kind check of a data type and, recursively, of the fields it
// holds. Beyond a field's kind check it refuses a struct whose children
// repeat a name (InvalidDataType "Struct"), checks a dictionary's key and
// value types all the way down and checks a map's entries field.
// Never changes anything.
Status validate_datatype(const DataType& dtype);

// The per-kind check of a field's parameters (no limit walk); child fields
// are checked with this same check.
Status check_field_kind(const Field& field);

// The bounded walk of the schema limits over a data type, refusing with
// `label` as the error's kind.
Status check_datatype_schema_limits(const DataType& dtype, Word label);

}  // namespace kestrum::datatype
