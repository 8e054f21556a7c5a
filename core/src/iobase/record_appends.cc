#include "kestrum/iobase/record_appends.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/limited_reader.h"

namespace kestrum::iobase {

using options::RecordOptions;

namespace {

// The batch already pulled, then the rest of the source.
class ResumedReader final : public arrow::RecordBatchReader {
 public:
  ResumedReader(BatchPtr first, BatchReaderPtr rest) : first_(std::move(first)), rest_(std::move(rest)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return rest_->schema(); }
  arrow::Status ReadNext(BatchPtr* batch) override {
    if (first_ != nullptr) {
      *batch = std::move(first_);
      first_ = nullptr;
      return arrow::Status::OK();
    }
    return rest_->ReadNext(batch);
  }
  arrow::Status Close() override { return rest_->Close(); }

 private:
  BatchPtr first_;
  BatchReaderPtr rest_;
};

Error arrow_failure(ArrowRecordError error) { return arrow_bridge::error_from_record_error(std::move(error)); }

// A folder's records belong to the Iceberg table or the partitioned layout
// that owns it, whose writers are not part of the handle layer.
Error folder_unavailable(const IOBase& handle, Word operation) {
  return defaults::record_operation_unavailable(handle, operation);
}

// The options a single resource is written with, the stream bounded by them.
Result<BatchReaderPtr> prepare_record_write(const RecordOptions& options, BatchReaderPtr reader) {
  return options::limited_record_reader(options, std::move(reader));
}

Status append_one_commit(IOBase& handle, BatchReaderPtr commit, const RecordOptions& options) {
  if (const options::TextOptions* text = options.text()) {
    const TextRecordServices* services = text_record_services();
    if (services == nullptr || services->append == nullptr) {
      return defaults::record_operation_unavailable(handle, "append_arrow_reader");
    }
    return services->append(handle, std::move(commit), *text);
  }
  KS_ASSIGN_OR_RETURN(Field root, resolve_write_root_field(handle, *commit->schema(), options));
  return append_container_records(handle, std::move(commit), options, root);
}

// Each commit of the shaped stream in turn; the commits before a failure
// stay written.
template <class OneCommit>
Status for_each_commit(BatchReaderPtr shaped, const RecordOptions& options, OneCommit&& one) {
  options::CommitSplitter commits(std::move(shaped), options.common().commit_row_size);
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchReaderPtr commit, commits.next_commit());
    if (commit == nullptr) return ok();
    KS_ASSIGN_OR_RETURN(commit, skip_empty_batches(std::move(commit)));
    if (commit == nullptr) continue;
    KS_TRY(one(std::move(commit)));
  }
}

}  // namespace

Result<BatchReaderPtr> skip_empty_batches(BatchReaderPtr reader) {
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader->ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::error_from_arrow_status(pulled);
    }
    if (batch == nullptr) return BatchReaderPtr();
    if (batch->num_rows() > 0) return BatchReaderPtr(std::make_shared<ResumedReader>(std::move(batch), std::move(reader)));
  }
}

Result<Field> resolve_write_root_field(const IOBase& handle, const arrow::Schema& incoming,
                                       const RecordOptions& options) {
  if (options.common().field) return *options.common().field;
  KS_ASSIGN_OR_RETURN(std::optional<Field> stored, read_stored_root_field(handle, options));
  if (stored) return std::move(*stored);
  ArrowResult<Field> built = arrow_bridge::field_from_arrow_schema(options::record_options_name(options), incoming);
  if (!built) return arrow_failure(std::move(built.error()));
  return std::move(*built);
}

Status append_container_records(IOBase& handle, BatchReaderPtr reader, const RecordOptions& options,
                                const Field& root) {
  RecordOptions declared = options;
  options::set_record_options_field(declared, root);
  const Field& target = *declared.common().field;
  KS_ASSIGN_OR_RETURN(bool empty, stores_nothing(handle));
  BatchReaderPtr stored;
  if (empty) {
    ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(target);
    if (!schema) return arrow_failure(std::move(schema.error()));
    arrow::Result<BatchReaderPtr> none = arrow::RecordBatchReader::Make({}, std::move(*schema));
    if (!none.ok()) return Error::arrow(none.status());
    stored = std::move(none).ValueUnsafe();
  } else {
    KS_ASSIGN_OR_RETURN(stored, read_record_batches(handle, declared));
  }
  ArrowResult<BatchReaderPtr> chained =
      cast::chain_cast_readers(std::move(stored), std::move(reader), target, declared.common().safe);
  if (!chained) return arrow_failure(std::move(chained.error()));
  RecordOptions writing = std::move(declared);
  options::set_record_options_field(writing, std::nullopt);
  options::set_record_merge_by(writing, options::Selector());
  return handle.write_arrow_records(std::move(*chained), writing);
}

Status append_record_stream(IOBase& handle, BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Append));
  KS_TRY(options::check_commit_row_size(options));
  KS_TRY(options::check_write_limits(options));
  const options::CommonRecordSettings& common = options.common();
  // A zero bound writes nothing: the stream is released unread.
  if (common.max_row_size == uint64_t{0} || common.max_byte_size == uint64_t{0}) return ok();
  KS_ASSIGN_OR_RETURN(reader, skip_empty_batches(std::move(reader)));
  if (reader == nullptr) return ok();
  if (handle.is_dir()) return folder_unavailable(handle, "append_arrow_reader");
  KS_ASSIGN_OR_RETURN(BatchReaderPtr shaped, prepare_record_write(options, std::move(reader)));
  return for_each_commit(std::move(shaped), options,
                         [&](BatchReaderPtr commit) { return append_one_commit(handle, std::move(commit), options); });
}

}  // namespace kestrum::iobase
