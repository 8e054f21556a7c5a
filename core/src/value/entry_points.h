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
//   through dictionaries and run-end encoding;
//   date_storage_of_arrow and time_storage_of_arrow map Arrow's date and time
//   types to ours, refusing a time unit the width cannot carry;
//   field_of_arrow_field reads an Arrow field and, when the field read back
//   agrees with it, keeps a copy of the Arrow field as the field's projection.
//
// All functions are pure apart from filling the new field's projection cell.
#include <cstdint>
#include <optional>

#include <arrow/type_fwd.h>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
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

// date32 or date64; any other Arrow type is InvalidDataType "date".
Result<DataType> date_storage_of_arrow(const arrow::DataType& type);
// time32 (second, millisecond) or time64 (microsecond, nanosecond); a unit
// the width cannot carry is InvalidDataType "Time32"/"Time64", any other
// Arrow type InvalidDataType "time".
Result<DataType> time_storage_of_arrow(const arrow::DataType& type);

// The field an Arrow field describes. When the two agree (the same metadata
// entries, or, with no metadata on either, Arrow data types equal to the
// field's projection), a copy of the Arrow field is stored as the field's
// Arrow projection.
Result<Field> field_of_arrow_field(const arrow::Field& field);

}  // namespace kestrum::datatype
