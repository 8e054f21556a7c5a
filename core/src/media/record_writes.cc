#include "kestrum/media/record_writes.h"

#include <arrow/device.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/owning_table.h"
#include "kestrum/iobase/record_appends.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_path.h"
#include "kestrum/media/media.h"
#include "kestrum/media/merge.h"
#include "kestrum/media/partition.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"

namespace kestrum::media {

using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using ReaderPtr = std::shared_ptr<arrow::RecordBatchReader>;
using options::RecordEncoding;

namespace {

Error arrow_error(const arrow::Status& status) { return arrow_bridge::error_from_arrow_status(status); }

Result<ReaderPtr> reader_of(std::shared_ptr<arrow::Schema> schema, std::vector<BatchPtr> batches) {
  arrow::Result<ReaderPtr> made = arrow::RecordBatchReader::Make(std::move(batches), std::move(schema));
  if (!made.ok()) return Error::arrow(made.status());
  return std::move(made).ValueUnsafe();
}

// The stored rows as they stand, copied out of the stored bytes (they may
// view a mapped file the rewrite replaces); nothing when the resource holds
// no byte. A failed read is the answer, never an empty result.
struct StoredRows {
  std::shared_ptr<arrow::Schema> schema;
  std::vector<BatchPtr> batches;
};

Result<std::optional<StoredRows>> read_stored_rows(const IOBase& handle, const RecordOptions& options) {
  KS_ASSIGN_OR_RETURN(bool empty, iobase::stores_nothing(handle));
  if (empty) return std::optional<StoredRows>();
  RecordOptions unshaped = options;
  options::CommonRecordSettings& common = unshaped.common();
  common.filter = options::Filter();
  common.select = options::Selector();
  common.max_row_size.reset();
  common.max_byte_size.reset();
  common.commit_row_size.reset();
  common.field.reset();
  KS_ASSIGN_OR_RETURN(ReaderPtr reader, iobase::read_record_batches(handle, unshaped));
  StoredRows stored{reader->schema(), {}};
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader->ReadNext(&batch); !pulled.ok()) return arrow_error(pulled);
    if (batch == nullptr) break;
    arrow::Result<BatchPtr> owned = batch->CopyTo(arrow::default_cpu_memory_manager());
    if (!owned.ok()) return Error::arrow(owned.status());
    stored.batches.push_back(std::move(owned).ValueUnsafe());
  }
  return std::optional<StoredRows>(std::move(stored));
}

Result<field::Field> root_of_schema(const RecordOptions& options, const arrow::Schema& schema) {
  ArrowResult<field::Field> root = arrow_bridge::field_from_arrow_schema(options::record_options_name(options), schema);
  if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
  return std::move(*root);
}

// The stored rows, then the commit's, as one stream.
class Concatenated final : public arrow::RecordBatchReader {
 public:
  Concatenated(ReaderPtr first, ReaderPtr second) : first_(std::move(first)), second_(std::move(second)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return first_->schema(); }
  arrow::Status ReadNext(BatchPtr* out) override {
    if (first_) {
      ARROW_RETURN_NOT_OK(first_->ReadNext(out));
      if (*out) return arrow::Status::OK();
      first_.reset();
    }
    return second_->ReadNext(out);
  }

 private:
  ReaderPtr first_;
  ReaderPtr second_;
};

Error error_text_merge() {
  return Error::invalid_record(
      Text::from_static("$.merge_by"),
      Text::from_static("expected a record encoding with row identity to merge by (Arrow IPC, Parquet, Avro), got text "
                        "lines, which have none - use overwrite or append"));
}

// One commit into the one stored file: the stored rows read back, the
// commit's rows appended after them or merged into them, the file rewritten.
Status write_commit_into_file(IOBase& handle, ReaderPtr commit, const RecordOptions& options, bool merge) {
  KS_ASSIGN_OR_RETURN(std::optional<StoredRows> stored, read_stored_rows(handle, options));
  RecordOptions effective = options;
  effective.common().commit_row_size.reset();
  effective.common().max_row_size.reset();
  effective.common().max_byte_size.reset();
  if (!effective.common().field) {
    KS_ASSIGN_OR_RETURN(field::Field root, root_of_schema(effective, stored ? *stored->schema : *commit->schema()));
    options::set_record_options_field(effective, std::move(root));
  }
  const field::Field root = *effective.common().field;
  const bool safe = effective.common().safe;
  ReaderPtr stored_rows;
  if (stored) {
    KS_ASSIGN_OR_RETURN(stored_rows, reader_of(stored->schema, std::move(stored->batches)));
  } else {
    ArrowResult<std::shared_ptr<arrow::Schema>> schema = arrow_bridge::expect_tabular_field(root);
    if (!schema) return arrow_bridge::error_from_record_error(std::move(schema.error()));
    KS_ASSIGN_OR_RETURN(stored_rows, reader_of(std::move(*schema), {}));
  }
  ReaderPtr rows;
  if (merge) {
    KS_ASSIGN_OR_RETURN(rows, merge_records_by_keys(std::move(stored_rows), std::move(commit), root,
                                                    options.common().merge_by, safe));
  } else {
    KS_ASSIGN_OR_RETURN(stored_rows, options::apply_options_cast(root, std::move(stored_rows), safe));
    KS_ASSIGN_OR_RETURN(commit, options::apply_options_cast(root, std::move(commit), safe));
    rows = std::make_shared<Concatenated>(std::move(stored_rows), std::move(commit));
  }
  // The merged and appended rows are written as they stand, without keys.
  options::set_record_merge_by(effective, options::Selector());
  return handle.write_arrow_records(std::move(rows), effective);
}

Status write_into_file(IOBase& handle, ReaderPtr stream, const RecordOptions& options, bool merge) {
  if (options.encoding() == RecordEncoding::Text) {
    if (merge) return error_text_merge();
    // Text lines are appended after the stored ones by the text layer.
    return iobase::append_text_record_stream(handle, std::move(stream), options);
  }
  if (!merge) {
    KS_ASSIGN_OR_RETURN(stream, options::limited_record_reader(options, std::move(stream)));
  }
  KS_ASSIGN_OR_RETURN(stream, arrow_bridge::from_first_row(std::move(stream)));
  if (stream == nullptr) return ok();
  options::CommitSplitter commits(std::move(stream), options.common().commit_row_size);
  for (;;) {
    KS_ASSIGN_OR_RETURN(ReaderPtr commit, commits.next_commit());
    if (commit == nullptr) return ok();
    KS_TRY(write_commit_into_file(handle, std::move(commit), options, merge));
  }
}

// The file a local name spells when the name is a glob pattern: a write
// target is the text it is, never the entries the pattern would match.
// Nothing for any other handle.
Result<std::optional<IOBaseVariant>> literal_file_of_pattern(const IOBase& handle, const RecordOptions& options) {
  const IOBase* at = &handle;
  if (const auto* held = dynamic_cast<const IOBaseVariant*>(at)) at = &held->held();
  if (const auto* media = dynamic_cast<const MediaHandle*>(at)) at = &media->inner();
  if (const auto* held = dynamic_cast<const IOBaseVariant*>(at)) at = &held->held();
  const auto* path = dynamic_cast<const local::LocalPath*>(at);
  if (path == nullptr || !path->names_pattern()) return std::optional<IOBaseVariant>();
  KS_ASSIGN_OR_RETURN(std::unique_ptr<local::LocalFile> file, path->as_file());
  IOBaseVariant literal(iobase::HandleKind::LocalFile, std::move(file));
  if (options.encoding() == RecordEncoding::IpcStream || options.encoding() == RecordEncoding::Parquet) {
    KS_ASSIGN_OR_RETURN(literal, make_media(std::move(literal), options));
  }
  return std::optional<IOBaseVariant>(std::move(literal));
}

Status write_record_stream(IOBase& handle, ReaderPtr source, const RecordOptions& options, iomode::WriteMode mode) {
  if (source == nullptr) {
    return Error::invalid_record(Text::from_static("$"), Text::from_static("expected a record batch reader, got none"));
  }
  const bool merge = mode == iomode::WriteMode::Merge;
  KS_TRY(options::check_merge_by_for_mode(options, mode));
  KS_TRY(options::check_commit_row_size(options));
  KS_TRY(options::check_write_limits(options));
  const options::CommonRecordSettings& common = options.common();
  if (!merge && (common.max_row_size == uint64_t{0} || common.max_byte_size == uint64_t{0})) return ok();
  KS_ASSIGN_OR_RETURN(source, arrow_bridge::from_first_row(std::move(source)));
  if (source == nullptr) return ok();
  if (merge && options.encoding() == RecordEncoding::Text) return error_text_merge();
  // Only a confirmed kind decides: a folder whose kind query failed must not
  // be rewritten as one file.
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, handle.checked_kind());
  if (iobase::is_container_kind(kind)) {
    KS_ASSIGN_OR_RETURN(std::optional<IOBaseVariant> literal, literal_file_of_pattern(handle, options));
    if (literal) return write_into_file(*literal, std::move(source), options, merge);
    KS_ASSIGN_OR_RETURN(std::unique_ptr<iobase::OwnedTable> table, iobase::find_owning_table(handle));
    if (table) return table->write(std::move(source), options, mode);
    return write_partitioned_stream(handle, std::move(source), options, !merge);
  }
  return write_into_file(handle, std::move(source), options, merge);
}

}  // namespace

Status append_record_stream(IOBase& handle, ReaderPtr source, const RecordOptions& options) {
  return write_record_stream(handle, std::move(source), options, iomode::WriteMode::Append);
}

Status merge_record_stream(IOBase& handle, ReaderPtr source, const RecordOptions& options) {
  return write_record_stream(handle, std::move(source), options, iomode::WriteMode::Merge);
}

Status overwrite_folder_stream(IOBase& handle, ReaderPtr source, const RecordOptions& options) {
  if (source == nullptr) {
    return Error::invalid_record(Text::from_static("$"), Text::from_static("expected a record batch reader, got none"));
  }
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Overwrite));
  KS_TRY(options::check_commit_row_size(options));
  KS_ASSIGN_OR_RETURN(std::optional<IOBaseVariant> literal, literal_file_of_pattern(handle, options));
  if (literal) return literal->overwrite_arrow_reader(std::move(source), options);
  KS_ASSIGN_OR_RETURN(std::unique_ptr<iobase::OwnedTable> table, iobase::find_owning_table(handle));
  if (table) return table->write(std::move(source), options, iomode::WriteMode::Overwrite);
  return overwrite_partitioned_stream(handle, std::move(source), options);
}

namespace {
const iobase::RecordWriteServices kRecordWrites{&append_record_stream, &merge_record_stream, &overwrite_folder_stream};
}  // namespace

void install_record_writes() noexcept { iobase::install_record_write_services(&kRecordWrites); }

}  // namespace kestrum::media
