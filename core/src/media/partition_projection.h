#pragma once
// The record-batch stream of a stream's partition columns: each batch the
// inner stream yields is projected when it is pulled, through a plan the
// partition grouping resolved (resolve_partition_columns). The projected
// schema is known before any pull. A batch the plan cannot project becomes
// an Arrow execution error "the partition columns could not be projected:
// {error}" and the stream goes on with the next batch; the inner stream's
// own errors pass unchanged. The stream keeps nothing between pulls: a pull
// after the end asks the inner stream again. One thread at a time.
#include <arrow/record_batch.h>

#include <cstddef>
#include <memory>

#include "kestrum/media/partition.h"

namespace kestrum::media {

class PartitionProjectionStream final : public arrow::RecordBatchReader {
 public:
  PartitionProjectionStream(PartitionProjectionPlan plan, std::shared_ptr<arrow::RecordBatchReader> inner);

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // The next projected batch, an Arrow error, or the end (a null batch).
  arrow::Status partition_projection_next(std::shared_ptr<arrow::RecordBatch>* out);
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override { return partition_projection_next(out); }
  arrow::Status Close() override { return inner_->Close(); }

  // Pulls and drops up to `count` items, batches and errors alike, stopping
  // at the end; answers how many were left unskipped.
  std::size_t skip(std::size_t count);

 private:
  PartitionProjectionPlan plan_;
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace kestrum::media
