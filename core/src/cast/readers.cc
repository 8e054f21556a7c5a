/*
 * Casts Arrow record-batch streams onto a root field, one by one or two chained into a single
 * stream. Merging derives the root from both schemas, chaining casts both sides onto that root,
 * and each cast compiles its plan before a batch is pulled, so schema errors surface while the
 * reader is built. Streams whose batches may change schema go through a slot instead, which
 * compiles on demand and keeps the latest plan.
 */
#include "kestrum/cast/readers.h"

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>

#include "kestrum/arrow/mapped.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/batch.h"
#include "kestrum/error/quoted.h"

namespace kestrum::cast {
namespace {

CastOptions safe_options(bool safe) {
  CastOptions options;
  options.safe = safe;
  return options;
}

}  // namespace

// The slot is keyed by schema alone, so one slot must be used with the same root and options
// throughout. It remembers a single plan: batches with differing schemas A, A, B, A compile three
// times, as B displaces A.
ArrowResult<std::shared_ptr<const ArrowCastPlan>> cached_batch_cast_plan(BatchPlanSlot& slot,
                                                                         const std::shared_ptr<arrow::Schema>& schema,
                                                                         const Field& root, const CastOptions& options) {
  // The plan is tested first because an empty slot has no schema to dereference. Pointer equality
  // then spares the field comparison when batches share one schema object.
  if (slot.plan != nullptr && (slot.schema == schema || same_fields(slot.schema->fields(), schema->fields()))) {
    return slot.plan;
  }
  ArrowResult<std::shared_ptr<ArrowCastPlan>> plan = compile_batch_cast_plan(schema, root, options);
  if (!plan) return std::move(plan.error());
  slot.schema = schema;
  slot.plan = std::move(*plan);
  return slot.plan;
}

ArrowResult<std::shared_ptr<arrow::RecordBatch>> batch_onto_stream_schema(BatchPlanSlot& slot,
                                                                          const std::shared_ptr<arrow::Schema>& schema,
                                                                          const Field& root,
                                                                          std::shared_ptr<arrow::RecordBatch> batch,
                                                                          const CastOptions& options) {
  // Arrow's `Equals` leaves metadata out by default, so a batch differing just in metadata is
  // returned as it is, with its own schema object.
  if (batch->schema()->Equals(*schema)) return batch;
  ArrowResult<std::shared_ptr<const ArrowCastPlan>> plan = cached_batch_cast_plan(slot, batch->schema(), root, options);
  if (!plan) return std::move(plan.error());
  ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast = apply_cast_plan_to_batch(**plan, batch);
  if (!cast) return std::move(cast.error());
  // The columns are shared, not copied. `Make` does not validate them against the schema, so
  // `schema` must be the Arrow layout of `root`.
  return arrow::RecordBatch::Make(schema, (*cast)->num_rows(), (*cast)->columns());
}

Status check_table_root(const Field& root) {
  // Both conditions are needed: a nullable struct is refused, and so is a non-null integer,
  // because a table has no place for a null row and needs named columns.
  if (root.nullable() || root.dtype().tag() != datatype::DataTypeKindTag::Struct) {
    return Error::invalid_record(
        Text::copy_unchecked(root.name()),
        Text::copy_unchecked("cast target " + quoted(root.name()) + " is not a non-null record root, so it is not a table"));
  }
  return {};
}

ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> cast_reader_onto_root(
    std::shared_ptr<arrow::RecordBatchReader> reader, const Field& root, const CastOptions& options) {
  // Checked ahead of compiling, so an unfit root gets this message and not a compile error.
  if (Status st = check_table_root(root); !st) return ArrowRecordError::core(std::move(st.error()));
  ArrowResult<std::shared_ptr<ArrowCastPlan>> plan = compile_batch_cast_plan(reader->schema(), root, options);
  if (!plan) return std::move(plan.error());
  ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
  if (!schema) return std::move(schema.error());
  // A batch handed back unchanged keeps its own schema object; the stream
  // answers the root's.
  std::shared_ptr<const ArrowCastPlan> shared_plan = std::move(*plan);
  // A second reference for the closure, taken before `*schema` is moved into the call below.
  std::shared_ptr<arrow::Schema> root_schema = *schema;
  return arrow_bridge::mapped_reader(
      std::move(reader), std::move(*schema),
      [shared_plan, root_schema](const std::shared_ptr<arrow::RecordBatch>& batch)
          -> ArrowResult<std::shared_ptr<arrow::RecordBatch>> {
        ArrowResult<std::shared_ptr<arrow::RecordBatch>> cast = apply_cast_plan_to_batch(*shared_plan, batch);
        if (!cast) return std::move(cast.error());
        // Compares pointers, not contents: a batch with an equal but separate schema object is
        // rewrapped around the same columns, so all batches of the stream share the root's schema
        // object.
        if ((*cast)->schema() == root_schema) return std::move(*cast);
        return arrow::RecordBatch::Make(root_schema, (*cast)->num_rows(), (*cast)->columns());
      });
}

ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> chain_cast_readers(
    std::shared_ptr<arrow::RecordBatchReader> left, std::shared_ptr<arrow::RecordBatchReader> right, const Field& root,
    bool safe) {
  const CastOptions options = safe_options(safe);
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> cast_left = cast_reader_onto_root(std::move(left), root, options);
  // The right reader's plan is compiled here too, before any left batch is pulled, so a right
  // schema that cannot be cast fails now and not midway through the stream.
  if (!cast_left) return std::move(cast_left.error());
  ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> cast_right =
      cast_reader_onto_root(std::move(right), root, options);
  if (!cast_right) return std::move(cast_right.error());
  // Read before `cast_left` is moved into the call below. Either side would do, as both answer the
  // schema derived from the same root.
  std::shared_ptr<arrow::Schema> schema = (*cast_left)->schema();
  return arrow_bridge::chained_reader(std::move(*cast_left), std::move(*cast_right), std::move(schema));
}

ArrowResult<std::shared_ptr<arrow::RecordBatchReader>> merged_root_reader(
    std::shared_ptr<arrow::RecordBatchReader> left, std::shared_ptr<arrow::RecordBatchReader> right, bool safe) {
  // Both schemas must be read before the readers are moved into the chain.
  ArrowResult<Field> root = arrow_bridge::merged_root(*left->schema(), *right->schema());
  if (!root) return std::move(root.error());
  return chain_cast_readers(std::move(left), std::move(right), *root, safe);
}

}  // namespace kestrum::cast
