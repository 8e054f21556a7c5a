#pragma once
// Partition layouts joined to schemas: identity layouts from column names,
// the columns a schema marks as partition columns ("FIELD:partition"
// exactly "true" on a direct child of the root), and a layout's source
// column found in the schema.
//
// Thread-safety: pure functions over the caller's values.
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

using field::Field;

// Identity fields over the root's direct children of the given names, in
// order, named as their columns, field ids from 1000. Not validated: a name
// given twice gives two fields, which the layout's check refuses later.
Result<PartitionSpec> identity_partition_spec(int32_t spec_id, const Field& root, std::span<const Text> names);

// The names of the fields marked as partition columns, in order.
std::vector<Text> partition_column_names(std::span<const Field> fields);

// The column with field id `source_id`, reached through structs only (the
// first match in pre-order), with the names on the path from the root.
struct PartitionSource {
  std::vector<Text> path;
  Field column;
};
Result<PartitionSource> find_partition_source(const Field& root, int32_t source_id);

// The first of the table's partition specs with the id; the refusal names
// the id when none has it.
Result<const PartitionSpec*> partition_spec_with_id(std::span<const PartitionSpec> specs, int32_t spec_id);

}  // namespace kestrum::iceberg
