#pragma once
// Adapters over Arrow record-batch readers: two readers chained under one
// schema, rows skipped and limited, and the root two readers' schemas merge
// into. All are lazy: nothing is pulled until a batch is asked for.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::arrow_bridge {

// Every item (batch or error) of `first`, then every item of `second`, under
// `schema`.
std::shared_ptr<arrow::RecordBatchReader> chained_reader(std::shared_ptr<arrow::RecordBatchReader> first,
                                                         std::shared_ptr<arrow::RecordBatchReader> second,
                                                         std::shared_ptr<arrow::Schema> schema);

// The reader with its first `offset` rows skipped and at most `limit` rows
// handed out (batches cut as zero-copy slices); the reader itself when there
// is nothing to skip or limit.
std::shared_ptr<arrow::RecordBatchReader> offset_limit_reader(std::shared_ptr<arrow::RecordBatchReader> reader,
                                                              uint64_t offset, std::optional<uint64_t> limit);

// The root ("row", not nullable) two schemas merge into: the left columns in
// order (a column the right also has, by name ignoring ASCII case, must have
// the same data type and no other PARQUET:field_id, and is nullable when
// either side is; one the right lacks is made nullable), then the right's own
// columns made nullable.
ArrowResult<Field> merged_root(const arrow::Schema& left, const arrow::Schema& right);

}  // namespace kestrum::arrow_bridge
