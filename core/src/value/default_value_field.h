#pragma once
// The field a value stream gives a value when none is named: "value",
// nullable, of the data type that the value's data type id spells on its
// own. Only ids whose type is complete without parameters have one.
// Built once per process on first use and shared; safe on any thread.
#include <optional>

#include "kestrum/datatype/kinds.h"
#include "kestrum/field/field.h"

namespace kestrum::value {

// The shared field of the id, or nothing for a parameterised kind or an id
// that names no data type.
const std::optional<Field>& default_value_field(DataTypeId id);

}  // namespace kestrum::value
