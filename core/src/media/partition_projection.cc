/*
 * Projects record batches onto their partition columns, one batch at a time or as a stream over an
 * inner reader. Both routes take the output schema from the plan alone, so it is known before any
 * batch is pulled and is the same for each projected batch. The stream pulls one inner batch per
 * step, and a batch that does not fit the plan becomes an Arrow error status.
 */
#include "kestrum/media/partition_projection.h"

#include <arrow/type.h>

#include <string>
#include <utility>

namespace kestrum::media {

namespace {

Error projection_refusal(std::string path, std::string reason) {
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(reason));
}

}  // namespace

std::shared_ptr<arrow::Schema> partition_projection_schema(const PartitionProjectionPlan& plan) {
  arrow::FieldVector fields;
  fields.reserve(plan.size());
  for (const PartitionProjectionStep& step : plan) fields.push_back(step.field);
  return arrow::schema(std::move(fields));
}

Result<std::shared_ptr<arrow::RecordBatch>> apply_partition_projection(const PartitionProjectionPlan& plan,
                                                                       const arrow::RecordBatch& batch) {
  arrow::ArrayVector columns;
  columns.reserve(plan.size());
  for (const PartitionProjectionStep& step : plan) {
    // Must come before the lookups below, which index by position; in a batch of 3 columns,
    // positions 0 to 2 pass and 3 is refused.
    if (step.position < 0 || step.position >= batch.num_columns()) {
      return projection_refusal("$." + step.field->name(),
                                "expected partition column " + step.field->name() + " at position " +
                                    std::to_string(step.position) + ", got a batch of " +
                                    std::to_string(batch.num_columns()) + " columns");
    }
    const std::shared_ptr<arrow::Field>& found = batch.schema()->field(step.position);
    // Only name and type are compared. A column differing in nullability or field metadata passes,
    // and the result carries the plan's field.
    if (found->name() != step.field->name() || !found->type()->Equals(*step.field->type())) {
      return projection_refusal("$." + step.field->name(), "expected partition column " + step.field->ToString() +
                                                               " at position " + std::to_string(step.position) +
                                                               ", got " + found->ToString());
    }
    columns.push_back(batch.column(step.position));
  }
  // The row count is passed explicitly, so an empty plan still gives a batch with the input's rows
  // and no columns.
  return arrow::RecordBatch::Make(partition_projection_schema(plan), batch.num_rows(), std::move(columns));
}

// schema_ is built from the member plan_, as the parameter is already moved from; plan_ must
// therefore be initialised before schema_.
PartitionProjectionStream::PartitionProjectionStream(PartitionProjectionPlan plan,
                                                     std::shared_ptr<arrow::RecordBatchReader> inner)
    : plan_(std::move(plan)), inner_(std::move(inner)), schema_(partition_projection_schema(plan_)) {}

arrow::Status PartitionProjectionStream::partition_projection_next(std::shared_ptr<arrow::RecordBatch>* out) {
  std::shared_ptr<arrow::RecordBatch> batch;
  ARROW_RETURN_NOT_OK(inner_->ReadNext(&batch));
  if (batch == nullptr) {
    // A null batch with an OK status marks the end; on an error, out is left untouched.
    out->reset();
    return arrow::Status::OK();
  }
  Result<std::shared_ptr<arrow::RecordBatch>> projected = apply_partition_projection(plan_, *batch);
  if (!projected) {
    return arrow::Status::ExecutionError("the partition columns could not be projected: ",
                                         projected.error().message());
  }
  *out = std::move(*projected);
  return arrow::Status::OK();
}

// Returns how many of the requested batches were not skipped: skip(5) with 2 batches left returns
// 3. A failed pull also uses up one count, and its status is dropped.
std::size_t PartitionProjectionStream::skip(std::size_t count) {
  for (; count > 0; --count) {
    std::shared_ptr<arrow::RecordBatch> item;
    if (arrow::Status pulled = partition_projection_next(&item); pulled.ok() && item == nullptr) break;
  }
  return count;
}

}  // namespace kestrum::media
