#pragma once
// Table maintenance over metadata only: snapshot expiry by the retention
// rules, branches and tags (create, move forward, remove), the look-ups of a
// retained snapshot by ref or id, and the metadata commits that publish each
// change, a schema replacement and a replayed schema update through the
// table's optimistic commit loop. No data file, manifest or manifest list is
// written or removed.
//
// Thread-safety: the metadata functions are pure over the caller's values;
// the table commits hold the `Table` exclusively for their whole run.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/evolve.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/json/parser.h"

namespace kestrum::iceberg {

// ---- Snapshot expiry ------------------------------------------------------------

// Removes the snapshots and refs the retention rules no longer keep, with
// "now" as the current time; answers the removed snapshot ids ascending.
// Nothing to remove leaves the metadata untouched (not rebuilt). On an error
// the metadata is unchanged.
Result<std::vector<int64_t>> expire_snapshots(TableMetadata& metadata, std::optional<int64_t> older_than_ms,
                                              std::optional<uint64_t> retain_last,
                                              std::span<const int64_t> snapshot_ids, int64_t now);
Result<std::vector<int64_t>> expire_snapshots(TableMetadata& metadata, std::optional<int64_t> older_than_ms,
                                              std::optional<uint64_t> retain_last,
                                              std::span<const int64_t> snapshot_ids);

// The first entry of a "statistics" or "partition-statistics" list whose
// "snapshot-id" holds the id, or null.
const json::DocumentNode* statistics_entry_for_snapshot(std::span<const json::DocumentNode> entries,
                                                        int64_t snapshot_id);

// ---- Branches and tags ----------------------------------------------------------

// Checks a ref as the builder stores it: a branch with its three retention
// settings, a tag with its max-ref-age-ms only.
Status check_ref_retention(const SnapshotReference& ref);
// Stores the ref under the name, replacing one of that name; refused on v1.
Status set_snapshot_ref(TableMetadata& metadata, std::string_view name, const SnapshotReference& ref);
// A new branch or tag at a snapshot; the name must be free.
Status create_snapshot_ref(TableMetadata& metadata, std::string_view name, int64_t snapshot_id, bool tag);
// Moves a branch to a snapshot that descends from its head.
Status fast_forward_ref(TableMetadata& metadata, std::string_view name, int64_t target);
// Removes the ref and answers it; none when the name is unknown (then the
// metadata is not rebuilt).
Result<std::optional<SnapshotReference>> remove_snapshot_ref(TableMetadata& metadata, std::string_view name);

// ---- Look-ups -------------------------------------------------------------------

Result<const Snapshot*> snapshot_by_ref(const TableMetadata& metadata, std::string_view name);
Result<const Snapshot*> snapshot_by_id(std::span<const Snapshot> snapshots, int64_t id);

// ---- Metadata commits -----------------------------------------------------------

// Each runs its edit on a fresh copy of the newest metadata on every attempt
// of the commit loop and publishes the result as one version.
Result<std::vector<int64_t>> expire_table_snapshots(Table& table, std::optional<int64_t> older_than_ms,
                                                    std::optional<uint64_t> retain_last,
                                                    std::span<const int64_t> snapshot_ids);
Status create_table_ref(Table& table, std::string_view name, int64_t snapshot_id, bool tag);
// An unknown name is refused, so removing it never makes an empty commit.
Status remove_table_ref(Table& table, std::string_view name);
Status fast_forward_table_ref(Table& table, std::string_view name, int64_t target);
// Adds the schema (unnumbered fields numbered above last-column-id), makes it
// current; answers its schema id.
Result<int32_t> evolve_table_schema(Table& table, Field schema);
// Replays the changes against the current schema of each attempt and makes
// the evolved schema current; no change commits nothing.
Status commit_schema_changes(Table& table, std::span<const SchemaChange> changes);

}  // namespace kestrum::iceberg
