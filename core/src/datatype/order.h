#pragma once
// The total order of data types as the rest of the system asks for it, and
// the small readers that go with it. The order ranks the kinds by a fixed
// table, then breaks ties inside a kind by its parameters; DataType's own
// comparison operators are the same order.
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

std::strong_ordering compare_variant_payloads(const DataType& a, const DataType& b);

struct DecimalParameters {
  uint8_t width_index;  // 0 decimal32, 1 decimal64, 2 decimal128, 3 decimal256
  uint8_t precision;
  int8_t scale;
  friend bool operator==(const DecimalParameters&, const DecimalParameters&) = default;
};
// The width index, precision and scale of a decimal kind; none otherwise.
std::optional<DecimalParameters> decimal_parameters(const DataType& t) noexcept;

}  // namespace kestrum::datatype
