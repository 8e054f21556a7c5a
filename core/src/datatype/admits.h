#pragma once
// Whether a data type's values are taken as its physical layout holds them
// (true), or carry further rules that a writer or reader must test value by
// value (false): a charset narrower than UTF-8, a width or bound, a decimal
// precision, a calendar range, a code's syntax.
#include "kestrum/datatype/datatype.h"

namespace kestrum::datatype {

bool layout_admits_every_value(const DataType& t) noexcept;

}  // namespace kestrum::datatype
