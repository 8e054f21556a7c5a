#pragma once
// The inspection tables of a table: its snapshot history, its retained
// snapshots and its live data files, each as one record batch with fixed
// column names, types and row order.
//
// Thread-safety: pure functions over the caller's values; the files table
// reads the current snapshot's manifests on the calling thread.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/error/error.h"
#include "kestrum/iceberg/table.h"

namespace kestrum::iceberg {

// made_current_at, snapshot_id, parent_id, is_current_ancestor: one row per
// snapshot-log entry, oldest first.
Result<std::shared_ptr<arrow::RecordBatch>> inspect_history(const TableMetadata& metadata);
// committed_at, snapshot_id, parent_id, operation, manifest_list, summary:
// one row per retained snapshot, in stored order.
Result<std::shared_ptr<arrow::RecordBatch>> inspect_snapshots(const TableMetadata& metadata);
// file_path, file_format, spec_id, partition, record_count,
// file_size_in_bytes: one row per live data file of the current snapshot.
Result<std::shared_ptr<arrow::RecordBatch>> inspect_files(const Table& table);

}  // namespace kestrum::iceberg
