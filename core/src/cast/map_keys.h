#pragma once
// Map keys: no key is null, no two keys of one row are equal, and a map
// type that declares its keys sorted holds them in ascending order. Keys
// compare as the system orders values of their data type.
#include <arrow/type_fwd.h>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/field/field.h"

namespace kestrum::cast {

// Checks the exposed, valid rows of a map array whose entries are laid out
// as `entries` (a struct of the key field, then the value field). The budget
// is back as it was on success.
ArrowStatus validate_map_keys(bool keys_sorted, const Field& entries, const arrow::Array& map, const Exposure& mask,
                              budget::SizeBudget& budget);

}  // namespace kestrum::cast
