#pragma once
// TableMetadata: one version of an Iceberg table's metadata document, format
// versions 1 to 3, held in memory. The readers put every list into its
// canonical order, fill the defaults and always end with the validation; the
// writer gives the document back with its keys in the fixed order.
//
// Thread-safety: a plain value; every function here is pure over values the
// caller owns.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/refs.h"
#include "kestrum/iceberg/snapshot.h"
#include "kestrum/iceberg/sort_order.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

struct TableMetadata {
  FormatVersion format_version = FormatVersion::V2;
  Text table_uuid;
  Text location;
  int64_t last_sequence_number = 0;
  int64_t last_updated_ms = 0;
  int32_t last_column_id = 0;
  std::vector<Field> schemas;  // sorted by schema id, stable
  int32_t current_schema_id = 0;
  std::vector<PartitionSpec> partition_specs;  // sorted by spec id, stable
  int32_t default_spec_id = 0;
  int32_t last_partition_id = 0;
  std::vector<SortOrder> sort_orders;  // sorted by order id, stable
  int64_t default_sort_order_id = 0;
  std::vector<std::pair<Text, Text>> properties;  // sorted by key
  std::optional<int64_t> current_snapshot_id;
  std::vector<Snapshot> snapshots;  // timestamp, log position, id
  std::vector<SnapshotLogEntry> snapshot_log;
  std::vector<MetadataLogEntry> metadata_log;
  std::vector<std::pair<Text, SnapshotReference>> refs;  // sorted by name
  std::vector<json::DocumentNode> statistics;
  std::vector<json::DocumentNode> partition_statistics;
  std::vector<json::DocumentNode> encryption_keys;
  std::optional<int64_t> next_row_id;
};

// Milliseconds since the Unix epoch, clamped to [0, INT64_MAX].
int64_t now_ms() noexcept;

// The core reader: every key, the defaults, the canonical orders, then the
// validation. The document is only read.
Result<TableMetadata> metadata_from_document(const json::DocumentNode& document);
// The reader of a stored document: the rules of the format version and of
// the document's own shape (keys a version refuses, the form of v1 refs, unique ids,
// snapshots against the version), then the core reader.
Result<TableMetadata> read_table_metadata(const json::DocumentNode& document);

// Every rule a metadata version meets before this system publishes it, in
// fixed order. Reading applies the same rules but one: a v1 table may hold
// refs beyond the derived main branch when another writer made them.
Status validate_table_metadata(const TableMetadata& metadata);
// Refuses a repeated text "key-id" among the document's "encryption-keys".
Status check_unique_key_ids(const json::DocumentNode& document);

// The document, keys in the fixed order of the format version.
Result<json::DocumentNode> metadata_into_document(const TableMetadata& metadata);
// The document as compact JSON text.
Result<std::string> metadata_into_text(const TableMetadata& metadata);

// The current schema (first with the current schema id) and the default spec.
Result<const Field*> schema_by_id(const TableMetadata& metadata);
Result<const PartitionSpec*> partition_spec_by_id(const TableMetadata& metadata);

// Equal table states, whatever the order of the lists whose order carries no
// meaning (schemas, specs, orders, properties, snapshots, refs, statistics,
// encryption keys); the two logs compare in their stored order.
bool metadata_equal(const TableMetadata& a, const TableMetadata& b);
// Snapshots equal member by member, the summary compared as a set of pairs.
bool snapshots_equal(const Snapshot& a, const Snapshot& b);

// Deep copy; shared texts stay shared.
TableMetadata clone_table_metadata(const TableMetadata& metadata);


}  // namespace kestrum::iceberg
