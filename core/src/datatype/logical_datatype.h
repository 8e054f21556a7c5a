#pragma once
// The data type each registered logical name spells ("price" is float64,
// "utctimestamp" a UTC nanosecond datetime64, "mic" and "exchange" the market
// identifier code kind). One table, in registration order, serves the lookup
// by name and the listing of every name with its data type.
// Pure functions; safe on any thread.
#include <span>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::enums {

struct LogicalDatatype {
  std::string_view name;  // the folded name, as registered
  Result<DataType> (*make)();
};

// Every registered logical name with its data type maker, in registration
// order (the order of registered_logical_names()).
std::span<const LogicalDatatype> logical_datatypes() noexcept;

// The data type of a logical name: the name is trimmed and folded as
// check_logical_name folds it, and the first entry with that folded name
// answers. A name that folds to no entry is check_logical_name's refusal.
Result<DataType> datatype_from_logical_name(std::string_view name);

}  // namespace kestrum::enums
