#pragma once
// Adapters over Arrow record-batch readers: two readers chained under one
// schema, rows skipped and limited, and the root two readers' schemas merge
// into. All are lazy: nothing is pulled until a batch is asked for.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <vector>
#include <optional>

#include "kestrum/error/record_error.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::arrow_bridge {

// Every item (batch or error) of `first`, then every item of `second`, under
// `schema`.
std::shared_ptr<arrow::RecordBatchReader> chained_reader(std::shared_ptr<arrow::RecordBatchReader> first,
                                                         std::shared_ptr<arrow::RecordBatchReader> second,
                                                         std::shared_ptr<arrow::Schema> schema);

// The reader's batches, each checked in full (offsets, views, run ends, union
// type ids, dictionary keys, child lengths, null counts, UTF-8) before it is
// handed on: every stream from outside the process goes through this once,
// before any kernel reads a buffer. A batch that fails the check is the
// reader's error and is not handed out.
std::shared_ptr<arrow::RecordBatchReader> checked_reader(std::shared_ptr<arrow::RecordBatchReader> reader);
// The reader's batches cut to the columns at these positions of its schema
// (in this order), zero-copy and unchecked: the columns left out are never
// read, and a batch of another column count is the reader's error.
std::shared_ptr<arrow::RecordBatchReader> projected_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                           std::vector<int> columns);
// Whether `reader` is one checked_reader made: its batches need no second
// check of their buffers when columns are made of them.
bool is_checked_reader(const arrow::RecordBatchReader& reader) noexcept;

// The full check of one batch from outside, made on its columns' data before
// any column becomes an Arrow array object (making one of a map whose keys
// claim nulls, for one, ends the process inside Arrow): each column holds the
// batch's rows, has its schema field's type, and passes Arrow's full check.
arrow::Status check_batch_in_full(const arrow::RecordBatch& batch);
// The same check, in full only for the columns `read` marks (one flag per
// column); every other column is checked for its shape alone (rows, type,
// buffer sizes), so it may be handed on but not read.
arrow::Status check_batch_columns(const arrow::RecordBatch& batch, const std::vector<bool>& read);

// The reader from its first row on: the batches before it (all empty) pulled
// off, the rest handed out as they come; null when it ends without a row. A
// failed pull is the answer.
Result<std::shared_ptr<arrow::RecordBatchReader>> from_first_row(std::shared_ptr<arrow::RecordBatchReader> reader);

// The root ("row", not nullable) two schemas merge into: the left columns in
// order (a column the right also has, by name ignoring ASCII case, must have
// the same data type and no other PARQUET:field_id, and is nullable when
// either side is; one the right lacks is made nullable), then the right's own
// columns made nullable.
ArrowResult<Field> merged_root(const arrow::Schema& left, const arrow::Schema& right);

}  // namespace kestrum::arrow_bridge
