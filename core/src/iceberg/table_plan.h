#pragma once
// Scan planning from metadata alone: the conjuncts of a filter bound to a
// table schema, and the plan of one snapshot's manifests under them. A
// manifest is left closed when its partition summaries prove that no row
// matches, a data file when its partition tuple or its column statistics
// do; every other live data file is planned, with the conjuncts its rows
// still have to be tested against.
//
// Thread-safety: pure functions over the caller's values; manifests are read
// through the table's root handle on the calling thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/bind.h"
#include "kestrum/iceberg/table.h"

namespace kestrum::iceberg {

struct PlannedFile {
  ManifestEntry entry;
  int32_t spec_id = 0;
  // Positions, ascending, of the conjuncts the statistics left undecided
  // and that read row values.
  std::vector<std::size_t> residual;
};

struct FilePlan {
  std::vector<PlannedFile> planned;
  std::vector<PlannedFile> skipped;
  std::vector<ManifestFile> skipped_manifests;
  uint64_t manifests_read = 0;
};

// The numbers a plan reports.
struct ScanCounts {
  int64_t record_count = 0;
  uint64_t files_planned = 0;
  uint64_t files_skipped = 0;
  uint64_t manifests_read = 0;
  uint64_t manifests_skipped = 0;
};

// `conjunct` with the table format's rule for NaN: an order comparison or
// an equality with a NaN side is false and `<>` true, where the expression
// language orders NaN above +inf and equal to itself. Nulls still give null.
expression::Term with_table_nan_rule(const expression::Term& conjunct, const Field& root);

// The top-level conjuncts of `filter`, each bound to `root` and boolean;
// the literal true gives none. Comparisons follow the table format's NaN
// rule (see `with_table_nan_rule`).
Result<std::vector<expression::Bound>> bind_conjuncts(const Field& root, const expression::Term& filter);
// The equality pairs as conjuncts bound to `root`: "column = value" with the
// value read as the column's type, "column is null" for the text "null".
// An unknown column or a value the column's type cannot hold is refused.
// A pair whose value has no single-value form gives no conjunct; when
// `pair_of_conjunct` is given it receives, per conjunct, its pair's position.
Result<std::vector<expression::Bound>> bind_scan_filters(const Field& root, const FilterPairs& pairs,
                                                         std::vector<std::size_t>* pair_of_conjunct = nullptr);

// The requested root followed by the table columns the filter reads that it
// lacks, in the order the filter first names them.
Result<Field> read_root_for_filter(const Field& requested, const Field& schema, const expression::Term& filter);

// Plans the manifests of `snapshot` (none when absent) under the conjuncts
// bound to `schema`. `slim_entries` is for callers that only read the
// planned files: the entries keep the location, format, sizes, partition
// tuple, record count and first row id, and the statistics only when there
// are conjuncts.
Result<FilePlan> plan_snapshot_files(const Table& table, const Snapshot* snapshot,
                                     std::span<const expression::Bound> conjuncts, const Field& schema,
                                     bool slim_entries = false);

// The snapshot with `id` among the retained ones; the error lists them.
Result<const Snapshot*> retained_snapshot(const TableMetadata& metadata, int64_t id);
// The schema a snapshot is read as: the one it records, else the current one.
Result<const Field*> snapshot_schema(const TableMetadata& metadata, const Snapshot* snapshot);
// The current snapshot when the metadata names a retained one.
const Snapshot* current_snapshot(const TableMetadata& metadata);

Result<ScanCounts> scan_counts(const FilePlan& plan);

// Every live data file of the current snapshot with the partitioning it was written
// under, in plan order.
Result<std::vector<PlannedFile>> current_data_files(const Table& table);

}  // namespace kestrum::iceberg
