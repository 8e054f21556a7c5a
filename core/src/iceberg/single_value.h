#pragma once
// Iceberg single values: a column value as the binary form the Iceberg table
// format stores bounds and partition summaries in, and back. Which
// Iceberg type a column's data type stands for is decided here, narrower
// than the schema mapping: a data type without a single-value form, a value
// the type does not accept, NaN, or bytes of the wrong length all give
// nothing rather than an error. Decimals are their unscaled value in the
// fewest big-endian two's-complement bytes, read back from 1 to 16 bytes.
//
// Thread-safety: pure functions.
#include <compare>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::iceberg {

using scalar::ScalarKind;

// The Iceberg type a column's single values are stored as.
std::optional<IcebergPrimitiveType> single_value_type(const DataType& dtype);
// The integer a scalar carries: integers that fit 64 bits signed, and the
// stored count of temporal kinds.
std::optional<int64_t> scalar_integer_value(const Scalar& value);

// The fewest big-endian two's-complement bytes of an unscaled decimal (at
// least one), and the unscaled value of 1 to 16 such bytes, sign-extended.
std::string decimal_single_value(int256::int128 unscaled);
std::optional<int256::int128> decimal_unscaled_value(std::string_view bytes);

std::optional<std::string> encode_iceberg_value(const Scalar& value, const DataType& dtype);
std::optional<Scalar> decode_iceberg_value(std::string_view bytes, const DataType& dtype);
// The order of two stored values of a column; nothing when either does not
// decode.
std::optional<std::partial_ordering> compare_iceberg_values(std::string_view a, std::string_view b,
                                                            const DataType& dtype);

}  // namespace kestrum::iceberg
