/*
 * Appends a stream of text record batches to one handle, commit by commit.
 * append_text_record_stream checks the options, pulls up to the first batch with rows, bounds the
 * stream by the write limits and lets for_each_commit cut it up. Each commit goes to the installed
 * text service through append_one_commit. Reader ownership moves along this chain, and a failure
 * stops it without undoing earlier commits.
 */
#include "kestrum/iobase/record_appends.h"

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <vector>

#include "kestrum/arrow/errors.h"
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
  // `rest` must not be null: the schema and Close go straight to it, even while `first` is still
  // waiting.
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

// The options a single resource is written with, the stream bounded by them.
Result<BatchReaderPtr> prepare_record_write(const RecordOptions& options, BatchReaderPtr reader) {
  // The limits wrap the stream before it is split, so they count over the whole append and not per
  // commit.
  return options::limited_record_reader(options, std::move(reader));
}

Status append_one_commit(IOBase& handle, BatchReaderPtr commit, const options::TextOptions& text) {
  const TextRecordServices* services = text_record_services();
  // The service is looked up only once a commit with rows exists, so a stream without rows
  // succeeds even when none is installed.
  if (services == nullptr || services->append == nullptr) {
    return defaults::record_operation_unavailable(handle, "append_arrow_reader");
  }
  return services->append(handle, std::move(commit), text);
}

// Each commit of the shaped stream in turn; the commits before a failure
// stay written.
template <class OneCommit>
Status for_each_commit(BatchReaderPtr shaped, const RecordOptions& options, OneCommit&& one) {
  options::CommitSplitter commits(std::move(shaped), options.common().commit_row_size);
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchReaderPtr commit, commits.next_commit());
    if (commit == nullptr) return ok();
    // A commit without rows is drained here and skipped, so the callback is never handed one.
    KS_ASSIGN_OR_RETURN(commit, skip_empty_batches(std::move(commit)));
    if (commit == nullptr) continue;
    KS_TRY(one(std::move(commit)));
  }
}

}  // namespace

// Takes over the reader and releases it on an error or at the end. Only leading empty batches go:
// row counts 0, 0, 5, 0, 3 come back as 5, 0, 3.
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

Status append_text_record_stream(IOBase& handle, BatchReaderPtr reader, const RecordOptions& options) {
  const options::TextOptions* text = options.text();
  if (text == nullptr) {
    return Error::invalid_record(Text::from_static("$.encoding"),
                                 Text::copy_unchecked("expected text/plain record options, got " +
                                                      std::string(options.mime_type().text())));
  }
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Append));
  KS_TRY(options::check_commit_row_size(options));
  KS_TRY(options::check_write_limits(options));
  // An unset bound does not compare equal to 0, so only an explicit zero ends the append here.
  const options::CommonRecordSettings& common = options.common();
  // A zero bound writes nothing: the stream is released unread.
  if (common.max_row_size == uint64_t{0} || common.max_byte_size == uint64_t{0}) return ok();
  // This pull comes before the folder check, so a stream without rows succeeds on a folder too.
  KS_ASSIGN_OR_RETURN(reader, skip_empty_batches(std::move(reader)));
  if (reader == nullptr) return ok();
  // A folder's lines belong to the partitioned layout that owns it.
  if (handle.is_dir()) return defaults::record_operation_unavailable(handle, "append_arrow_reader");
  KS_ASSIGN_OR_RETURN(BatchReaderPtr shaped, prepare_record_write(options, std::move(reader)));
  return for_each_commit(std::move(shaped), options,
                         [&](BatchReaderPtr commit) { return append_one_commit(handle, std::move(commit), *text); });
}

}  // namespace kestrum::iobase
