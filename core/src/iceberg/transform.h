#pragma once
// Partition and sort transforms: a kind and, for bucket and truncate, an
// unsigned 32-bit parameter. The text form is the one the partition-field,
// sort-field and column-property documents carry.
//
// Thread-safety: plain values; pure functions.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::iceberg {

// The numbering is fixed: it enters the stable hashes of specs.
enum class TransformKind : uint8_t {
  Identity = 0,
  Bucket = 1,
  Truncate = 2,
  Year = 3,
  Month = 4,
  Day = 5,
  Hour = 6,
  Void = 7,
  Unknown = 8,
};

struct Transform {
  TransformKind kind = TransformKind::Identity;
  uint32_t parameter = 0;  // bucket count or truncate width
  friend bool operator==(const Transform&, const Transform&) = default;
};

// "identity", "bucket[16]", "truncate[4]", "day", ...: no white space.
std::string transform_text(const Transform& transform);

// Reads the text form: white space around it is trimmed, names match exactly,
// bucket and truncate take their parameter in square brackets or
// parentheses. Refusals are Parse errors of the target "iceberg transform".
Result<Transform> parse_transform(std::string_view text);
// The parameter text after the kind's name ("[16]", " ( 4 ) ").
Result<uint32_t> parse_transform_parameter(std::string_view rest, std::string_view kind_name);

// Refuses a bucket count of 0 or above 2147483647 and a truncate width of 0.
Status check_transform(const Transform& transform);

}  // namespace kestrum::iceberg
