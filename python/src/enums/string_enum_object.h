#pragma once
// The Python class StringEnum.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern TypeCell string_enum_cell;

}  // namespace kestrum::py
