#pragma once
// The parameter check of a data type, recursively through its child fields:
// the rules its constructors enforce, applied to a value that may have been
// assembled without them.
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::budget {

Status check_datatype(const DataType& dtype);

}  // namespace kestrum::budget
