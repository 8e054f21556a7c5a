#pragma once
// The table-metadata builder of the Iceberg table specification, over the
// system's own model: the operations that change a metadata version (set a
// branch's snapshot, set and remove refs, remove snapshots and statistics,
// make a schema current) with the specification's bookkeeping and refusals,
// and the build that stamps the last-updated time and keeps the metadata log.
// Refusals are Iceberg errors "{kind} => {message}".
//
// The stored document is this model's own form, so no type substitution or
// direct-manifest side record is needed on the way in or back: the reference
// form is the document itself.
//
// Thread-safety: a builder belongs to one caller; it works on its own copy.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/metadata.h"

namespace kestrum::iceberg {

// The rendering of a refusal of the specification's rules.
Error official_refusal(std::string_view kind, std::string_view message);

class MetadataBuilder {
 public:
  // Starts from a copy of `base`; with `previous_location`, the build appends
  // it to the metadata log with the base's last-updated time.
  MetadataBuilder(const TableMetadata& base, std::optional<Text> previous_location);

  Status set_branch_snapshot(Snapshot snapshot, std::string_view branch);
  Status set_ref(std::string_view name, const SnapshotReference& ref);
  void remove_ref(std::string_view name);
  void remove_snapshots(std::span<const int64_t> ids);
  void remove_statistics(int64_t snapshot_id);
  void remove_partition_statistics(int64_t snapshot_id);
  Status set_current_schema(int32_t schema_id);

  // Stamps last-updated-ms (the pending time or the wall clock), records the
  // previous location, trims the metadata log to
  // "write.metadata.previous-versions-max" entries.
  Result<TableMetadata> build() &&;

 private:
  TableMetadata m_;
  int64_t base_last_updated_ms_ = 0;
  std::optional<Text> previous_location_;
  std::optional<int64_t> pending_last_updated_;
};

// The number of metadata-log entries a table keeps: the property
// "write.metadata.previous-versions-max", 100 when absent or not an unsigned
// decimal, at least 1.
std::size_t previous_versions_max(const TableMetadata& metadata);

// The one path of every metadata change: the builder runs `operations` on a
// copy, builds, and the result is written as its document and read back by
// the system's own reader (which validates it); the key-value metadata of the
// earlier schema roots is merged back by schema id. On any failure `metadata`
// is unchanged.
using BuilderOperations = std::function<Status(MetadataBuilder&)>;
Status rebuild_metadata(TableMetadata& metadata, std::optional<Text> previous_location,
                        const BuilderOperations& operations = {});
// Makes a schema already in "schemas" current.
Status set_current_schema(TableMetadata& metadata, int32_t schema_id);
// The order whose id is the default sort order id.
Result<const SortOrder*> default_sort_order(const TableMetadata& metadata);
// Records a new snapshot as the head of "main" and the current snapshot.
Status add_snapshot(TableMetadata& metadata, Snapshot snapshot);

}  // namespace kestrum::iceberg
