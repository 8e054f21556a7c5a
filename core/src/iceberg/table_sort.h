#pragma once
// The order rows are written in: the keys a table's sort order gives the
// data files of a write, and the batches of one file put in that order.
//
// A sort field whose source column is partitioned by identity is left out
// (every row of a file holds the same value there), unless the column is
// floating point. Only "desc" sorts descending and only "nulls-first" puts
// nulls first; the field's transform plays no part: rows are ordered by the
// source column's own values.
//
// Thread-safety: pure functions over the caller's values.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/sort_order.h"
#include "kestrum/string/text.h"

namespace kestrum::iceberg {

struct WriteSortKey {
  std::vector<Text> path;  // names from the root to the column
  bool descending = false;
  bool nulls_first = false;
};

struct WriteSortKeys {
  std::vector<WriteSortKey> keys;
  // The order's id, recorded on written files when it fits 32 bits.
  std::optional<int32_t> order_id;
};

Result<WriteSortKeys> write_sort_keys(const SortOrder& order, std::span<const PartitionField> spec_fields,
                                      const Field& schema);

// One sort key resolved inside a batch: the column its path reaches.
struct ResolvedSortColumn {
  std::shared_ptr<arrow::Array> array;
  bool descending = false;
  bool nulls_first = false;
};

// Each key's column in `batch`, in key order: the first name among the
// top-level columns, each later one among the children of the struct
// reached so far, names compared exactly. The first key that does not
// resolve fails the whole resolution.
Result<std::vector<ResolvedSortColumn>> resolve_sort_columns(const arrow::RecordBatch& batch,
                                                              std::span<const WriteSortKey> keys);

// The rows of `batches` as one batch in the keys' order; the batches as
// they are without keys.
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> sort_file_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const WriteSortKeys& keys);

}  // namespace kestrum::iceberg
