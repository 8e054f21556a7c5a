#pragma once
// The entry points that the column builders, the Python data type methods
// and the Arrow readers call on data types:
//
//   default_scalar_entry, is_default_value_entry and default_union_branch
//   answer questions about a data type's default value, each after the same
//   preamble (the schema limit walk under "DefaultValue", the full parameter
//   check, the default planner), so a default is never computed for a data
//   type that does not pass the check;
//   is_nested_datatype tells whether a data type holds nested values, seen
//   through dictionaries and run-end encoding.
//
// All functions are pure.
#include <cstdint>
#include <optional>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::datatype {

// The data type's default value as a Scalar of that data type.
Result<Scalar> default_scalar_entry(const DataType& dtype);
// Whether `value` is the data type's default.
Result<bool> is_default_value_entry(const DataType& dtype, const Scalar& value);
// The type id of the union branch that the data type's default takes, or
// nothing when its default is not one union branch.
Result<std::optional<int8_t>> default_union_branch(const DataType& dtype);

// Serie kinds, struct, maps, union and variant, looking through dictionary
// values and run-end values however deeply they nest.
bool is_nested_datatype(const DataType& dtype) noexcept;

}  // namespace kestrum::datatype
