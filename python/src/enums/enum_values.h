#pragma once
// _enum_values(): every fixed vocabulary of the core as its canonical
// spellings, the one source the package's Python enumerations unpack.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern const MemberRow kEnumValuesFunction;

}  // namespace kestrum::py
