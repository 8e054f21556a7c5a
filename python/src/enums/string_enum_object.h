#pragma once
// The Python class StringEnum.
#include "kestrum/enums/string_enum.h"
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern TypeCell string_enum_cell;

// A new StringEnum object holding `value`.
PyResult<Ref> new_string_enum_object(enums::StringEnum value);
// A copy of the enum a StringEnum object holds, read under a shared borrow;
// any other object is the downcast TypeError naming StringEnum.
PyResult<enums::StringEnum> string_enum_value(Borrowed o);

}  // namespace kestrum::py
