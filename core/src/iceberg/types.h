#pragma once
// Iceberg primitive types: the names a schema document spells, how they are
// read, the data type each becomes, and the Iceberg type each data type is
// written as. The two directions are not inverse: writing accepts a wider set
// of data types (every string layout is "string", every zone "timestamptz").
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"

namespace kestrum::iceberg {

enum class IcebergKind : uint8_t {
  Boolean,
  Int,
  Long,
  Float,
  Double,
  Decimal,
  Date,
  Time,
  Timestamp,
  Timestamptz,
  TimestampNs,
  TimestamptzNs,
  Unknown,
  Variant,
  String,
  Uuid,
  Fixed,
  Binary,
};

struct IcebergPrimitiveType {
  IcebergKind kind = IcebergKind::Boolean;
  uint8_t precision = 0;  // decimal
  int8_t scale = 0;       // decimal
  uint32_t length = 0;    // fixed
  friend bool operator==(const IcebergPrimitiveType&, const IcebergPrimitiveType&) = default;
};

// Reads a primitive type name (white space around it and around the parts of
// decimal(P, S) and fixed[L] allowed; names match exactly). Refusals are Parse
// errors of the target "iceberg type" at position 0.
Result<IcebergPrimitiveType> parse_iceberg_primitive(std::string_view text);
// A decimal or fixed parameter: the trimmed text as a signed 64-bit decimal
// integer with an optional sign.
Result<int64_t> parse_iceberg_type_parameter(std::string_view text, std::string_view type_name);

// The data type a column of the kind becomes when a schema is read.
Result<DataType> datatype_of_iceberg_primitive(const IcebergPrimitiveType& type);
// The Iceberg kind a data type is written as; InvalidDataType "iceberg" for
// a data type Iceberg cannot express.
Result<IcebergPrimitiveType> iceberg_primitive_type(const DataType& dtype);

// A manifest's content code: 0 (data) or 1 (deletes); any other code is
// refused.
Result<uint8_t> manifest_content_from_code(int64_t code);

// The written text: "long", "decimal(10, 2)", "fixed[16]".
std::string iceberg_primitive_text(const IcebergPrimitiveType& type);

}  // namespace kestrum::iceberg
