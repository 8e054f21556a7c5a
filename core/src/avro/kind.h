#pragma once
// The kinds of Avro schema nodes and their fixed names. The two uuid kinds
// (on a string and on a fixed) share the name "uuid"; a use of a named type
// by its name is the kind "reference".
#include <cstdint>
#include <string_view>

namespace kestrum::avro {

enum class AvroKind : uint8_t {
  Null,
  Boolean,
  Int,
  Long,
  Float,
  Double,
  Bytes,
  String,
  Date,
  TimeMillis,
  TimeMicros,
  TimestampMillis,
  TimestampMicros,
  TimestampNanos,
  LocalTimestampMillis,
  LocalTimestampMicros,
  LocalTimestampNanos,
  Uuid,
  Decimal,
  Duration,
  FixedUuid,
  Record,
  Enum,
  Fixed,
  Array,
  Map,
  Union,
  Named,
};

constexpr std::string_view avro_kind_name(AvroKind kind) noexcept {
  constexpr std::string_view kNames[] = {
      "null", "boolean", "int", "long", "float", "double", "bytes", "string",
      "date", "time-millis", "time-micros", "timestamp-millis", "timestamp-micros", "timestamp-nanos",
      "local-timestamp-millis", "local-timestamp-micros", "local-timestamp-nanos", "uuid", "decimal",
      "duration", "uuid", "record", "enum", "fixed", "array", "map", "union", "reference"};
  return kNames[static_cast<uint8_t>(kind)];
}

}  // namespace kestrum::avro
