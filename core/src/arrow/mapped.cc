/*
 * Each pull reads one batch from the wrapped reader, runs the caller's function on it and hands
 * out the result, so work happens lazily and in the inner reader's order. Closing goes straight to
 * the inner reader.
 */
#include "kestrum/arrow/mapped.h"

#include <arrow/record_batch.h>
#include <arrow/status.h>

#include "kestrum/arrow/errors.h"

namespace kestrum::arrow_bridge {
namespace {

class MappedReader final : public arrow::RecordBatchReader {
 public:
  MappedReader(std::shared_ptr<arrow::RecordBatchReader> inner, std::shared_ptr<arrow::Schema> schema, BatchMap map)
      : inner_(std::move(inner)), schema_(std::move(schema)), map_(std::move(map)) {}

  // The caller states this schema up front; nothing here compares it with the batches map_
  // returns, so the two must agree.
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    std::shared_ptr<arrow::RecordBatch> batch;
    ARROW_RETURN_NOT_OK(inner_->ReadNext(&batch));
    if (batch == nullptr) {
      out->reset();
      return arrow::Status::OK();
    }
    ArrowResult<std::shared_ptr<arrow::RecordBatch>> mapped = map_(batch);
    // A failed map leaves *out untouched and does not end the reader: the next call goes on with
    // the following inner batch.
    if (!mapped) return external_arrow_status(std::move(mapped.error()));
    *out = std::move(*mapped);
    return arrow::Status::OK();
  }

  arrow::Status Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<arrow::RecordBatchReader> inner_;
  std::shared_ptr<arrow::Schema> schema_;
  BatchMap map_;
};

}  // namespace

std::shared_ptr<arrow::RecordBatchReader> mapped_reader(std::shared_ptr<arrow::RecordBatchReader> inner,
                                                        std::shared_ptr<arrow::Schema> schema, BatchMap map) {
  return std::make_shared<MappedReader>(std::move(inner), std::move(schema), std::move(map));
}

}  // namespace kestrum::arrow_bridge
