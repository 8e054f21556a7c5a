#pragma once
// A list cell read from the rows of its Arrow child array.
#include <arrow/type_fwd.h>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::arrow_bridge {

// Every row of the array, read as values of `item`, as one sequence value.
ArrowResult<Scalar> sequence_scalar_of_array(const Field& item, const arrow::Array& array);

}  // namespace kestrum::arrow_bridge
