#pragma once
// Record-batch readers cast onto a root on the way: one plan compiled for the
// reader's schema, every batch cast through it as it is pulled. Chaining two
// such readers gives the combined stream of two sources; the merged root of
// two schemas gives the root when none is named. Nothing is pulled before a
// batch is asked for, and every refusal of a root or a schema comes before.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/cast/options.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

namespace kestrum::cast {

class ArrowCastPlan;

// The one plan a stream of batches keeps: the batch schema it was compiled
// for (shared) and the plan. Empty until the first batch.
struct BatchPlanSlot {
  std::shared_ptr<arrow::Schema> schema;
  std::shared_ptr<const ArrowCastPlan> plan;
};

// The plan casting batches of `schema` onto `root`: the slot's own when it
// holds this very schema or one of equal fields, else a new one compiled and
// kept in place of the old. A compile failure leaves the slot as it was.
ArrowResult<std::shared_ptr<const ArrowCastPlan>> cached_batch_cast_plan(BatchPlanSlot& slot,
                                                                         const std::shared_ptr<arrow::Schema>& schema,
                                                                         const Field& root, const CastOptions& options);

// A batch of a stream whose schema is `schema` (read under `root`): the batch
// itself when it carries that schema, else cast onto the root through the
// slot's plan and seen under `schema`.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_onto_stream_schema(BatchPlanSlot& slot,
                                                                          const std::shared_ptr<arrow::Schema>& schema,
                                                                          const Field& root,
                                                                          std::shared_ptr<arrow::RecordBatch> batch,
                                                                          const CastOptions& options);

// A root that lays out a table: a record field that is not nullable.
// Refused with "cast target {name} is not a non-null record root, so it is
// not a table".
Status check_table_root(const Field& root);

// The reader's batches cast onto `root` through one plan compiled for the
// reader's schema, under the root's Arrow schema.
ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> cast_reader_onto_root(
    std::shared_ptr<arrow::RecordBatchReader> reader, const Field& root, const CastOptions& options);

// The left reader's batches, then the right reader's, each cast onto `root`.
ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> chain_cast_readers(
    std::shared_ptr<arrow::RecordBatchReader> left, std::shared_ptr<arrow::RecordBatchReader> right, const Field& root,
    bool safe);

// The two readers chained and cast onto the root their schemas merge into.
ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> merged_root_reader(
    std::shared_ptr<arrow::RecordBatchReader> left, std::shared_ptr<arrow::RecordBatchReader> right, bool safe);

}  // namespace kestrum::cast
