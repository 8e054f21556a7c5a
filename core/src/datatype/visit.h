#pragma once
// One visit over the 83 kinds, generated from the kind table: calls
// `f(std::integral_constant<DataTypeKindTag, K>{}, t)` for the kind K of `t`,
// so each caller dispatches on the kind at compile time (if constexpr, or an
// overload set) without writing its own switch.
#include <type_traits>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/panic.h"

namespace kestrum::datatype {

template <DataTypeKindTag K>
using KindConstant = std::integral_constant<DataTypeKindTag, K>;

template <class F>
decltype(auto) visit(const DataType& t, F&& f) {
  switch (t.tag()) {
#define X(ord, V, id, name, fam, shape, fw, cw, pos) \
  case DataTypeKindTag::V:                           \
    return f(KindConstant<DataTypeKindTag::V>{}, t);
#include "kestrum/datatype/kinds.def"
#undef X
  }
  panic("a data type's kind tag lies between 0 and 82");
}

}  // namespace kestrum::datatype
