#pragma once
// Partition specs and their fields, with the JSON objects of the metadata
// document ("partition-specs" objects and the v1 "partition-spec" array).
//
// Thread-safety: plain values; pure functions.
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/transform.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

struct PartitionField {
  int32_t source_id = 0;
  int32_t field_id = 0;
  Text name;
  Transform transform;
  friend bool operator==(const PartitionField&, const PartitionField&) = default;
};

struct PartitionSpec {
  int32_t spec_id = 0;
  std::vector<PartitionField> fields;
  friend bool operator==(const PartitionSpec&, const PartitionSpec&) = default;
};

// The first field id a partition layout hands out.
inline constexpr int32_t kFirstPartitionFieldId = 1000;

// The rules of a partition layout: non-negative id, field ids from 1000 and unique,
// non-empty unique names, positive source ids.
Result<PartitionSpec> make_partition_spec(int32_t spec_id, std::vector<PartitionField> fields);
Status check_partition_spec(const PartitionSpec& spec);

// The largest field id among the partition layout's fields, 999 for a layout without any.
int32_t max_partition_field_id(const PartitionSpec& spec) noexcept;

// The stable hash of a partition layout: XXH3-64 (seed 0) of its id, its field count and,
// per field, its ids, its name with a 0xFF terminator, its transform kind
// and, for bucket and truncate, the parameter; all integers little-endian.
uint64_t partition_spec_stable_hash(const PartitionSpec& spec);

// One partition field object. Without "field-id", `default_id` is taken when
// `allow_default` holds, else the field is refused.
Result<PartitionField> partition_field_from_document(const json::DocumentNode& object, bool allow_default,
                                                     int32_t default_id);
// A spec object, or the v1 bare array of fields (spec id 0, field ids 1000 on).
Result<PartitionSpec> partition_spec_from_document(const json::DocumentNode& value);

json::DocumentNode partition_field_into_document(const PartitionField& field);
// The bare array of field objects (the v1 "partition-spec" form).
Result<json::DocumentNode> partition_fields_into_documents(std::span<const PartitionField> fields, int32_t spec_id);
Result<json::DocumentNode> partition_spec_into_document(const PartitionSpec& spec);

}  // namespace kestrum::iceberg
