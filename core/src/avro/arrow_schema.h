#pragma once
// The Avro record schema of a root field, the schema a container written
// from that field's rows carries: a record named by the root, one field per
// child, nullable children as the union of "null" and their type with a null
// default, and generated names ("{owner}_{n}") for the nested records, fixed
// types, durations and variants, numbered in the order the walk meets them.
// The text depends on the field tree alone.
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::avro {

// The compact JSON text of the record schema of `root`, a struct field.
Result<std::string> avro_schema_json_of_root(const Field& root);

// The generated name of the `counter`-th named type met under a field
// named `owner`.
std::string avro_type_name(std::string_view owner, uint64_t counter);

}  // namespace kestrum::avro
