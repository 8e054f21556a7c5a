#pragma once
// The check that guards the names and members of a string enumeration,
// always reported in the same words.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::datatype {

// Non-empty and free of control characters (below U+0020, U+007F to
// U+009F); InvalidDataType "string-enum" naming `what` and, for a control
// character, its character index.
Status check_enum_text(std::string_view what, std::string_view text);

}  // namespace kestrum::datatype
