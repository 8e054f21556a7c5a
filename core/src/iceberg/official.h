#pragma once
// The table-metadata builder of the Iceberg table format, over the
// system's own model: the operations that change a metadata version (set a
// branch's snapshot, set and remove refs, remove snapshots and statistics,
// make a schema current) with the format's bookkeeping and refusals,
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

// The rendering of a refusal of the format's rules.
Error official_refusal(std::string_view kind, std::string_view message);

// A stored metadata document as the format's own reader takes it: the
// current schema, snapshot and refs must exist, the branch main must match
// the current snapshot, the logs must be in time order, sequence numbers
// within the last one, and sort order 0 unsorted with the default order
// present. It derives the branch main of a current snapshot, drops trailing
// slashes of the location and adds the unsorted order when that is the
// default. Answers the changed document, or nothing when it is unchanged; a
// refusal is a JSON error "DataInvalid => {message}". Every build holds its
// result to the same rules.
Result<std::optional<json::DocumentNode>> official_metadata(const json::DocumentNode& document);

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
  // Adds the schema (or finds a retained one with the same fields and
  // identifier ids); answers its id. It does not become current.
  Result<int32_t> add_schema(Field schema);
  // Makes an order the default; -1 (the last order added by this builder)
  // is refused since a builder here adds none before.
  Status set_default_sort_order(int64_t order_id);
  // Adds the order (or finds one with equal fields); answers its id.
  Result<int64_t> add_sort_order(SortOrder order);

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
// Makes an existing sort order the default.
Status set_default_sort_order(TableMetadata& metadata, int64_t order_id);

// The codec of metadata files: "write.metadata.compression-codec", none or
// gzip at level 6; the codecs metadata files cannot use are refused.
enum class MetadataCodec : uint8_t { None, Gzip };
Result<MetadataCodec> metadata_compression_codec(const TableMetadata& metadata);

// Refuses a ref name already taken.
Status expect_no_ref_named(const TableMetadata& metadata, std::string_view name);
// Numbers the candidate's new fields above last-column-id, checks it against
// the current schema, adds it and makes it current; answers its id.
Result<int32_t> add_current_schema(TableMetadata& metadata, Field candidate);
// Adds a sort order (not made the default); answers its id.
Result<int64_t> add_sort_order(TableMetadata& metadata, SortOrder order);

// Records a new snapshot as the head of "main" and the current snapshot.
Status add_snapshot(TableMetadata& metadata, Snapshot snapshot);

}  // namespace kestrum::iceberg
