/*
 * Adapts compare_datatypes to std::strong_ordering and reads the parameters of decimal kinds. Only
 * the sign of the integer result counts, not its size.
 */
#include "kestrum/datatype/order.h"

#include <algorithm>

namespace kestrum::datatype {

std::strong_ordering compare_variant_payloads(const DataType& a, const DataType& b) {
  int c = compare_datatypes(a, b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

// Non-decimal tags return before precision and scale are read.
std::optional<DecimalParameters> decimal_parameters(const DataType& t) noexcept {
  uint8_t index;
  switch (t.tag()) {
    case DataTypeKindTag::Decimal32: index = 0; break;
    case DataTypeKindTag::Decimal64: index = 1; break;
    case DataTypeKindTag::Decimal128: index = 2; break;
    case DataTypeKindTag::Decimal256: index = 3; break;
    default: return std::nullopt;
  }
  return DecimalParameters{index, t.precision(), t.scale()};
}

}  // namespace kestrum::datatype
