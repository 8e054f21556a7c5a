#include "kestrum/options/shaping.h"

#include <arrow/record_batch.h>

#include "kestrum/arrow/mapped.h"
#include "kestrum/error/try.h"
#include "kestrum/txhash/declared.h"

namespace kestrum::options {

namespace {

// A stream that ends at its first error: a caller that pulls again after a
// failed batch gets the end, never the batches after the one it lost.
class EndsAtFirstError final : public arrow::RecordBatchReader {
 public:
  explicit EndsAtFirstError(BatchReader inner) : inner_(std::move(inner)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return inner_->schema(); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    if (ended_) return arrow::Status::OK();
    arrow::Status status = inner_->ReadNext(out);
    if (!status.ok()) ended_ = true;
    return status;
  }
  arrow::Status Close() override { return inner_->Close(); }

 private:
  BatchReader inner_;
  bool ended_ = false;
};

}  // namespace

Result<BatchReader> apply_options_cast(const Field& root, BatchReader reader, bool safe) {
  cast::CastOptions cast;
  cast.safe = safe;
  KS_ASSIGN_OR_RETURN(txhash::DeclaredColumnsPlan plan,
                      txhash::apply_declared_columns(root, reader->schema(), txhash::DeclaredSteps{}, cast));
  auto shared = std::make_shared<const txhash::DeclaredColumnsPlan>(std::move(plan));
  std::shared_ptr<arrow::Schema> schema = shared->applied_schema;
  BatchReader applied = arrow_bridge::mapped_reader(
      std::move(reader), std::move(schema),
      [shared](const std::shared_ptr<arrow::RecordBatch>& batch) -> ArrowResult<std::shared_ptr<arrow::RecordBatch>> {
        Result<std::shared_ptr<arrow::RecordBatch>> applied = txhash::reconcile_batch_to_root(*shared, batch);
        if (!applied) return ArrowRecordError::core(std::move(applied.error()));
        return std::move(*applied);
      });
  return BatchReader(std::make_shared<EndsAtFirstError>(std::move(applied)));
}

Result<BatchReader> shape_record_reader(const RecordOptions& options, BatchReader reader) {
  const CommonRecordSettings& common = options.common();
  if (!common.filter.is_trivially_true()) {
    return Error::unsupported("a where section", Text::from_static("record reads"));
  }
  if (!common.select.is_all()) {
    return Error::unsupported("a select section", Text::from_static("record reads"));
  }
  return reader;
}

Result<BatchReader> apply_record_reader(const RecordOptions& options, BatchReader reader, const Field* existing) {
  const CommonRecordSettings& common = options.common();
  if (common.field) {
    KS_ASSIGN_OR_RETURN(reader, apply_options_cast(*common.field, std::move(reader), common.safe));
  }
  KS_ASSIGN_OR_RETURN(reader, shape_record_reader(options, std::move(reader)));
  if (existing != nullptr) {
    KS_ASSIGN_OR_RETURN(reader, apply_options_cast(*existing, std::move(reader), true));
  }
  return reader;
}

}  // namespace kestrum::options
