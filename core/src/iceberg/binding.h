#pragma once
// Rules that tie the retained schemas to each other and to the partition
// specs and sort orders of a table: the schema history a format version
// allows, and the binding of every spec and order to some retained schema
// (its source columns resolve and its transforms apply to their types).
//
// Thread-safety: pure functions over borrowed values.
#include <cstdint>
#include <span>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/snapshot.h"
#include "kestrum/iceberg/sort_order.h"
#include "kestrum/iceberg/types.h"

namespace kestrum::iceberg {

// The lowest-id schema holds only kinds the version carries and, before v3,
// no defaults; the largest field id of all schemas is within last-column-id.
Status check_schema_history(std::span<const Field> schemas, int32_t last_column_id, FormatVersion version);

// Every column below the root has a kind the format version carries: before
// v3, "unknown" (null), "variant" and nanosecond timestamps are refused,
// naming the first such column in pre-order.
Status check_carriable_column_types(const Field& root, FormatVersion version);

// A candidate schema against the schema it follows: existing ids keep their
// parent, stay optional when they were, change type only by a legal
// promotion and keep their initial default; new required fields need an
// initial default; no defaults before v3. `highest` is the largest field id
// assigned so far.
Status check_schema_evolution(const Field& current, const Field& candidate, int32_t highest, FormatVersion version);

// Whether the transform applies to a source column of the Iceberg type, as
// the Iceberg table format defines for each transform.
bool transform_applies(const Transform& transform, const IcebergPrimitiveType& type);

// Binding to one schema: nothing, or the reason it fails.
std::optional<std::string> bind_spec_reason(const PartitionSpec& spec, const Field& schema);
std::optional<std::string> bind_order_reason(const SortOrder& order, const Field& schema);

// Every spec (then every order) binds to at least one retained schema.
Status bind_partition_specs(std::span<const PartitionSpec> specs, std::span<const Field> schemas);
Status bind_sort_orders(std::span<const SortOrder> orders, std::span<const Field> schemas);

}  // namespace kestrum::iceberg
