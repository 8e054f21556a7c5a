#pragma once
// The shared fields named "value": nullable, of one data type each, built
// once per process on first use and kept until it ends; safe on any thread.
//
// The kinds complete without parameters take theirs from a table indexed by
// data type id: the field a value stream gives a value when none is named.
// The parameterised leaf kinds (datetime64, the time, duration and interval
// kinds, the fixed and sized byte and string layouts, the decimals) keep
// theirs in a map from the whole data type, behind a reader-writer lock: a
// look-up takes the shared lock, a new entry the exclusive one, after a look
// that finds another thread did not add it meanwhile. Entries are never
// removed.
#include <optional>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/field/field.h"

namespace kestrum::value {

// The shared field of the id, or nothing for a parameterised kind or an id
// that names no data type.
const std::optional<Field>& default_value_field(DataTypeId id);

// The shared field of `dtype`: the same field on every call for equal data
// types. Nothing for a data type that is not valid and for the kinds that
// neither the table nor the map keeps (nested, encoded and geospatial kinds):
// the caller builds a field of its own for those.
std::optional<Field> shared_value_field(const DataType& dtype);

}  // namespace kestrum::value
