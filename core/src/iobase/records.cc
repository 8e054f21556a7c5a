// Record operations. The record read frame serves the reads and counts of a
// leaf and the writes of Arrow IPC streams; what the record layers do not
// serve yet (containers, the other encodings' writes) answers
// here, in this one place, that the operation is not available. The
// write-mode dispatch of the reader and batch writes is the interface's own.
#include <arrow/compute/cast.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <string>
#include <unordered_map>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/cast/batch.h"
#include "kestrum/cast/reader.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/leaf_records.h"
#include "kestrum/iobase/owning_table.h"
#include "kestrum/iobase/record_appends.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/serie/reader.h"
#include "kestrum/string/fold.h"

namespace kestrum::iobase::defaults {

Error record_operation_unavailable(const IOBase& self, Word operation) {
  return error_operation_unavailable(operation, self.uri().to_string());
}

namespace {

// The fixed-mode write of `mode` (overwrite, append, merge); readonly and
// random are no write road.
template <class Input>
using FixedModeWrite = Status (IOBase::*)(Input, const RecordOptions&);

template <class Input>
Status dispatch_write_mode(IOBase& self, Input input, iomode::WriteMode mode, const RecordOptions& options,
                           Word operation, FixedModeWrite<Input> overwrite, FixedModeWrite<Input> append,
                           FixedModeWrite<Input> merge) {
  switch (mode) {
    case iomode::WriteMode::Overwrite: return (self.*overwrite)(std::move(input), options);
    case iomode::WriteMode::Append: return (self.*append)(std::move(input), options);
    case iomode::WriteMode::Merge: return (self.*merge)(std::move(input), options);
    case iomode::WriteMode::ReadOnly:
    case iomode::WriteMode::Random: break;
  }
  std::string reason = "write mode readonly or random is not supported for ";
  reason.append(operation.view());
  return Error::invalid_record(Text::from_static("$.mode"), Text::copy_unchecked(reason));
}

// A write needs rows to write: a null reader or batch is refused before the
// options are looked at.
Error error_no_input(Word what) {
  std::string reason = "expected ";
  reason.append(what.view());
  reason.append(", got none");
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// The options a read runs with: those given, else the handle's own.
Result<RecordOptionsPtr> effective_options(const IOBase& self, const RecordOptions* options) {
  if (options != nullptr) return RecordOptionsPtr(std::shared_ptr<const RecordOptions>(), options);
  return self.record_options();
}

// Media and text handles hold the record options they were made with.
bool carries_own_options(const IOBase& self) {
  const auto* variant = dynamic_cast<const IOBaseVariant*>(&self);
  if (variant == nullptr) return false;
  const HandleKind kind = variant->handle_kind();
  return kind == HandleKind::Media || kind == HandleKind::Text;
}

}  // namespace

// Every stored row, whatever bounds, sections or declared field the
// handle's options carry: only the decoder's own schema is read.
Result<uint64_t> row_size(const IOBase& self) {
  // A folder a table owns holds the table's rows under its partition pairs.
  if (self.is_dir()) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedTable> table, find_owning_table(self));
    if (table) return table->row_count();
  }
  KS_ASSIGN_OR_RETURN(RecordOptions counting, unshaped_record_options(self));
  const RecordOptions* own = &counting;
  // A container's rows are those of the leaves of its encoding beneath it.
  if (self.is_dir()) return container_row_count(self, *own);
  // A stream's messages say their rows: nothing is decoded to count them.
  if (own->encoding() == options::RecordEncoding::IpcStream) return ipc_row_count(self);
  // A Parquet footer records the row count: no page is decoded.
  if (own->encoding() == options::RecordEncoding::Parquet) {
    const ParquetRecordServices* services = parquet_record_services();
    if (services == nullptr) return record_operation_unavailable(self, "row_size");
    return services->row_count(self);
  }
  // An Avro container's block headers say their rows: no block is decoded.
  if (own->encoding() == options::RecordEncoding::Avro) {
    const AvroRecordServices* services = avro_record_services();
    if (services == nullptr) return record_operation_unavailable(self, "row_size");
    return services->row_count(self);
  }
  options::CommonRecordSettings& common = counting.common();
  // Text records are counted as framed, keeping no body.
  if (const options::TextOptions* text = counting.text()) {
    const TextRecordServices* services = text_record_services();
    if (services == nullptr) return record_operation_unavailable(self, "row_size");
    return services->row_count(self, *text);
  }
  common.field.reset();
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader, read_record_batches(self, counting));
  uint64_t total = 0;
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader->ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::error_from_arrow_status(pulled);
    }
    if (batch == nullptr) return total;
    total += static_cast<uint64_t>(batch->num_rows());
  }
}
// The root the stored bytes declare under the handle's own options (their
// declared root when they hold one); only the region holding the schema is
// read.
Result<Field> read_stored_schema(const IOBase& self) {
  if (self.is_dir()) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedTable> table, find_owning_table(self));
    if (table) {
      KS_ASSIGN_OR_RETURN(RecordOptionsPtr own, table->record_options());
      return table->stored_root(*own);
    }
  }
  KS_ASSIGN_OR_RETURN(RecordOptionsPtr own, self.record_options());
  return stored_root_field_of(self, *own);
}
// A leaf's options follow its media type; the options of a container come
// from the leaves beneath it.
Result<RecordOptionsPtr> record_options(const IOBase& self) {
  if (self.is_dir()) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedTable> table, find_owning_table(self));
    if (table) return table->record_options();
    return container_record_options(self);
  }
  KS_ASSIGN_OR_RETURN(RecordOptions options, options::record_options_for_media_type(self.media_type().base()));
  return std::make_shared<const RecordOptions>(std::move(options));
}
// Statistics of one file: the handle itself is the byte source, and a
// container is never read leaf by leaf here.
Result<ParquetFooterPtr> read_parquet_footer(const IOBase& self) {
  KS_TRY(require_parquet_media(self));
  const ParquetRecordServices* services = parquet_record_services();
  if (services == nullptr) return record_operation_unavailable(self, "read_parquet_footer");
  return services->footer(self);
}
Result<GeospatialStatisticsPtr> read_parquet_geospatial_statistics(const IOBase& self, std::string_view column) {
  KS_TRY(require_parquet_media(self));
  const ParquetRecordServices* services = parquet_record_services();
  if (services == nullptr) return record_operation_unavailable(self, "read_parquet_geospatial_statistics");
  return services->geospatial_statistics(self, column);
}
// A declared root is answered as it is, and the root of one file's text
// records is built from the text options, both without touching the handle.
// A folder's records carry its partition columns: its reader says them.
Result<Field> read_arrow_field(const IOBase& self, const RecordOptions* options) {
  if (options != nullptr && options->common().field) return *options->common().field;
  KS_ASSIGN_OR_RETURN(RecordOptionsPtr effective, effective_options(self, options));
  if (const options::TextOptions* text = effective->text(); text != nullptr && !self.is_dir()) {
    const TextRecordServices* services = text_record_services();
    if (services != nullptr && services->root_field != nullptr) return services->root_field(*text);
  }
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader, self.read_arrow_reader(effective.get()));
  ArrowResult<Field> root =
      arrow_bridge::field_from_arrow_schema(options::record_options_name(*effective), *reader->schema());
  if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
  return std::move(*root);
}
Result<BatchReaderPtr> read_arrow_reader(const IOBase& self, const RecordOptions* options) {
  // Asked once: on an object store each answer is a request.
  const bool dir = self.is_dir();
  if (dir) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedTable> table, find_owning_table(self));
    if (table) {
      if (options != nullptr) return table->read(*options);
      KS_ASSIGN_OR_RETURN(RecordOptionsPtr own, table->record_options());
      return table->read(*own);
    }
  }
  // A container says its encoding only through options it was given.
  if (dir && options == nullptr && !self.record_options()) {
    return record_operation_unavailable(self, "read_arrow_reader");
  }
  KS_ASSIGN_OR_RETURN(RecordOptionsPtr effective, effective_options(self, options));
  // A container's records are those of the leaves beneath it.
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader,
                      dir ? read_leaf_records(self, *effective) : read_record_batches(self, *effective));
  KS_ASSIGN_OR_RETURN(reader, options::shape_record_reader(*effective, std::move(reader)));
  return options::limited_record_reader(*effective, std::move(reader));
}
Result<SerieReaderPtr> read_arrow(const IOBase& self, const RecordOptions* options) {
  using mime_type::KnownMime;
  const auto& base = self.media_type().base();
  if (base.is(KnownMime::Json) || base.is(KnownMime::JsonLines) || base.is(KnownMime::Yaml) ||
      base.is(KnownMime::Toml)) {
    // Structured documents are read whole, as one column of rows.
    const DocumentServices* services = document_services();
    if (services == nullptr) return record_operation_unavailable(self, "read_arrow");
    const Field* declared = options != nullptr && options->common().field ? &*options->common().field : nullptr;
    // JSON lines are rows of their own, read as a stream of any length.
    if (base.is(KnownMime::JsonLines) && services->read_record_stream != nullptr) {
      KS_ASSIGN_OR_RETURN(auto streamed, services->read_record_stream(self, declared));
      if (streamed) {
        ArrowResult<serie::SerieReader> series =
            cast::reader_from_arrow_reader(std::move(streamed->first), std::move(streamed->second), {});
        if (!series) return arrow_bridge::error_from_record_error(std::move(series.error()));
        return std::make_shared<serie::SerieReader>(std::move(*series));
      }
    }
    KS_ASSIGN_OR_RETURN(serie::Serie rows, services->read_records(self, declared));
    const Field* root = serie::serie_field(rows);
    if (root == nullptr) return record_operation_unavailable(self, "read_arrow");
    Field root_field = *root;
    std::vector<serie::Serie> columns;
    columns.push_back(std::move(rows));
    ArrowResult<serie::SerieReader> series = cast::reader_from_record_columns(std::move(root_field), std::move(columns));
    if (!series) return arrow_bridge::error_from_record_error(std::move(series.error()));
    return std::make_shared<serie::SerieReader>(std::move(*series));
  }
  // Without options a folder is read in the encoding its own media type
  // names, which a directory's does not: its records need options that say
  // which encoding to read. A media or text handle carries its own.
  // A folder a table owns needs none: the table says how its rows are stored.
  std::optional<RecordOptions> named;
  if (options == nullptr && self.is_dir() && !carries_own_options(self)) {
    KS_ASSIGN_OR_RETURN(std::unique_ptr<OwnedTable> table, find_owning_table(self));
    if (!table) {
      KS_ASSIGN_OR_RETURN(RecordOptions defaults, options::record_options_for_media_type(base));
      named.emplace(std::move(defaults));
      options = &*named;
    }
  }
  KS_ASSIGN_OR_RETURN(RecordOptionsPtr effective, effective_options(self, options));
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader, self.read_arrow_reader(effective.get()));
  ArrowResult<Field> root =
      arrow_bridge::field_from_arrow_schema(options::record_options_name(*effective), *reader->schema());
  if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
  ArrowResult<serie::SerieReader> series = cast::reader_from_arrow_reader(std::move(*root), std::move(reader), {});
  if (!series) return arrow_bridge::error_from_record_error(std::move(series.error()));
  return std::make_shared<serie::SerieReader>(std::move(*series));
}
// A structured text document (JSON, JSON lines, YAML, TOML) is one frame
// around its rows: it is only ever written whole. Any other value's columns
// are written as record batches in the mode given.
Status write_arrow(IOBase& self, SerieReaderPtr value, iomode::WriteMode mode, const RecordOptions* options) {
  using mime_type::KnownMime;
  const auto& base = self.media_type().base();
  const bool structured =
      base.is(KnownMime::Json) || base.is(KnownMime::JsonLines) || base.is(KnownMime::Yaml) || base.is(KnownMime::Toml);
  if (structured && mode != iomode::WriteMode::Overwrite) {
    std::string reason = "a structured text document is one frame around its rows, so it is written whole; expected overwrite, got ";
    reason.append(iomode::write_mode_name(mode).view());
    return Error::invalid_record(Text::from_static("$.mode"), Text::copy_unchecked(reason));
  }
  if (value == nullptr) return error_no_input("a serie reader");
  // Documents are written whole by the document layer above.
  if (structured) {
    const DocumentServices* services = document_services();
    if (services == nullptr) return record_operation_unavailable(self, "write_arrow");
    return services->write_documents(self, *value);
  }
  // Without options, those of the record encoding the media type names.
  std::optional<RecordOptions> defaults;
  if (options == nullptr) {
    KS_ASSIGN_OR_RETURN(RecordOptions named, options::record_options_for_media_type(base));
    defaults.emplace(std::move(named));
    options = &*defaults;
  }
  serie::SerieReader& columns = *value;
  BatchReaderPtr reader = cast::reader_into_arrow_reader(
      serie::SerieReader(columns.root(), columns.schema(), columns.step(), columns.take_source()));
  return self.write_arrow_reader(std::move(reader), mode, *options);
}

Status write_arrow_reader(IOBase& self, BatchReaderPtr reader, iomode::WriteMode mode, const RecordOptions& options) {
  return dispatch_write_mode<BatchReaderPtr>(self, std::move(reader), mode, options, "write_arrow_reader",
                                             &IOBase::overwrite_arrow_reader, &IOBase::append_arrow_reader,
                                             &IOBase::merge_arrow_reader);
}

namespace {

// Whether the rows of `written` complete against a stored root: a column
// the root holds that they lack is written null, its types and record name
// stay, as an append completes them. Rows that write a column the root does
// not hold, lack one it requires (its value would be invented), or write a
// column its stored type cannot take do not fit it.
bool fits_stored_root(const Field& root, const arrow::Schema& written, bool safe) {
  if (root.dtype().tag() != datatype::DataTypeKindTag::Struct) return false;
  ArrowResult<std::shared_ptr<arrow::Schema>> target = arrow_bridge::expect_tabular_field(root);
  if (!target) return false;
  std::unordered_map<std::string, std::shared_ptr<arrow::DataType>> held;
  for (const auto& column : (*target)->fields()) held.emplace(string::ascii_lowercase(column->name()), column->type());
  for (const auto& column : written.fields()) {
    auto at = held.find(string::ascii_lowercase(column->name()));
    if (at == held.end()) return false;
    // Some refusals of a cast come only with the first value: a column
    // whose stored type no conversion reaches is seen here.
    if (!column->type()->Equals(*at->second) && !arrow::compute::CanCast(*column->type(), *at->second)) {
      return false;
    }
  }
  // A strict cast refuses a required column the rows lack when it is
  // compiled; the nulls it would refuse come only with rows.
  cast::CastOptions cast_options;
  cast_options.safe = safe;
  cast_options.nullability = cast::CastNullability::Strict;
  ArrowResult<std::shared_ptr<cast::ArrowCastPlan>> plan =
      cast::compile_batch_cast_plan(arrow::schema(written.fields()), root, cast_options);
  return plan && cast::preflight(**plan);
}

}  // namespace

// The stored file keeps its root through an overwrite when the rows fit it,
// also when the options declare another root: the rows take the declared
// root first, then the stored one. Rows that do not fit it give the file
// their own shape (the declared root, when there is one). A resource that
// holds bytes which are no container of the encoding (another format, a
// damaged file) is refused before anything is written: it is not replaced
// unseen.
Status overwrite_arrow_reader(IOBase& self, BatchReaderPtr reader, const RecordOptions& options) {
  if (reader == nullptr) return error_no_input("a record batch reader");
  KS_TRY(options::check_merge_by_for_mode(options, iomode::WriteMode::Overwrite));
  KS_TRY(options::check_commit_row_size(options));
  KS_TRY(options::check_write_limits(options));
  // A folder is a partition tree (or a table's), written by the layer above.
  // The kind must be known: a folder whose kind query failed is never
  // rewritten as one file.
  KS_ASSIGN_OR_RETURN(StorageKind kind, self.checked_kind());
  if (is_container_kind(kind)) {
    const RecordWriteServices* services = record_write_services();
    if (services == nullptr) return record_operation_unavailable(self, "overwrite_arrow_reader");
    return services->overwrite_folder(self, std::move(reader), options);
  }
  // The rows written are those the `where` and `select` sections keep, and
  // the row and byte bounds hold for them, as they do for appends.
  KS_ASSIGN_OR_RETURN(reader, options::shape_record_reader(options, std::move(reader)));
  KS_ASSIGN_OR_RETURN(reader, options::limited_record_reader(options, std::move(reader)));
  if (options.encoding() == options::RecordEncoding::Text || options.common().replace_stored_root) {
    return self.write_arrow_records(std::move(reader), options);
  }
  KS_ASSIGN_OR_RETURN(std::optional<Field> stored, read_stored_root_field(self, options));
  if (!stored) return self.write_arrow_records(std::move(reader), options);
  const options::CommonRecordSettings& common = options.common();
  std::shared_ptr<arrow::Schema> written = reader->schema();
  if (common.field) {
    ArrowResult<std::shared_ptr<arrow::Schema>> declared = arrow_bridge::expect_tabular_field(*common.field);
    if (!declared) return arrow_bridge::error_from_record_error(std::move(declared.error()));
    written = std::move(*declared);
  }
  if (!fits_stored_root(*stored, *written, common.safe)) return self.write_arrow_records(std::move(reader), options);
  if (common.field) {
    KS_ASSIGN_OR_RETURN(reader, options::apply_write_cast(*common.field, std::move(reader), common.safe));
  }
  RecordOptions completed = options;
  options::set_record_options_field(completed, std::move(*stored));
  return self.write_arrow_records(std::move(reader), completed);
}
// Publishes the reader's rows as the handle's whole content: an Arrow IPC
// stream for the IPC encoding, an Avro container and text lines once their
// layers installed their services; Parquet is written by its media handle.
Status write_arrow_records(IOBase& self, BatchReaderPtr reader, const RecordOptions& options) {
  if (reader == nullptr) return error_no_input("a record batch reader");
  if (options.encoding() == options::RecordEncoding::Avro) {
    const AvroRecordServices* services = avro_record_services();
    if (services == nullptr) return record_operation_unavailable(self, "write_arrow_records");
    return services->write(self, std::move(reader), options);
  }
  if (const options::TextOptions* text = options.text()) {
    const TextRecordServices* services = text_record_services();
    if (services == nullptr || services->write == nullptr) {
      return record_operation_unavailable(self, "write_arrow_records");
    }
    return services->write(self, std::move(reader), *text);
  }
  if (options.encoding() != options::RecordEncoding::IpcStream) {
    return record_operation_unavailable(self, "write_arrow_records");
  }
  return write_ipc_records(self, std::move(reader), options);
}
Status overwrite_arrow_batch(IOBase& self, BatchPtr batch, const RecordOptions& options) {
  if (batch == nullptr) return error_no_input("a record batch");
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  arrow::Result<BatchReaderPtr> reader = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  if (!reader.ok()) return Error::arrow(reader.status());
  return self.overwrite_arrow_reader(std::move(reader).ValueUnsafe(), options);
}

Status write_arrow_batch(IOBase& self, BatchPtr batch, iomode::WriteMode mode, const RecordOptions& options) {
  return dispatch_write_mode<BatchPtr>(self, std::move(batch), mode, options, "write_arrow_batch",
                                       &IOBase::overwrite_arrow_batch, &IOBase::append_arrow_batch,
                                       &IOBase::merge_arrow_batch);
}

// Appends and merges belong to the record-write layer above the handles.
Status append_arrow_reader(IOBase& self, BatchReaderPtr reader, const RecordOptions& options) {
  const RecordWriteServices* services = record_write_services();
  if (services == nullptr) return record_operation_unavailable(self, "append_arrow_reader");
  if (reader == nullptr) return error_no_input("a record batch reader");
  return services->append(self, std::move(reader), options);
}
Status append_arrow_batch(IOBase& self, BatchPtr batch, const RecordOptions& options) {
  if (record_write_services() == nullptr) return record_operation_unavailable(self, "append_arrow_batch");
  if (batch == nullptr) return error_no_input("a record batch");
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  arrow::Result<BatchReaderPtr> reader = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  if (!reader.ok()) return Error::arrow(reader.status());
  return self.append_arrow_reader(std::move(reader).ValueUnsafe(), options);
}
Status merge_arrow_reader(IOBase& self, BatchReaderPtr reader, const RecordOptions& options) {
  const RecordWriteServices* services = record_write_services();
  if (services == nullptr) return record_operation_unavailable(self, "merge_arrow_reader");
  if (reader == nullptr) return error_no_input("a record batch reader");
  return services->merge(self, std::move(reader), options);
}
Status merge_arrow_batch(IOBase& self, BatchPtr batch, const RecordOptions& options) {
  if (record_write_services() == nullptr) return record_operation_unavailable(self, "merge_arrow_batch");
  if (batch == nullptr) return error_no_input("a record batch");
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  arrow::Result<BatchReaderPtr> reader = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  if (!reader.ok()) return Error::arrow(reader.status());
  return self.merge_arrow_reader(std::move(reader).ValueUnsafe(), options);
}

// Documents read and written whole belong to the document layer above.
Result<Scalar> read_scalar(const IOBase& self, const Field* field) {
  const DocumentServices* services = document_services();
  if (services == nullptr) return record_operation_unavailable(self, "read_scalar");
  return services->read_scalar(self, field);
}
Status write_scalar(IOBase& self, const Scalar& value) {
  const DocumentServices* services = document_services();
  if (services == nullptr) return record_operation_unavailable(self, "write_scalar");
  return services->write_scalar(self, value);
}

}  // namespace kestrum::iobase::defaults
