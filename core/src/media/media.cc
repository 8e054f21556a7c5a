#include "kestrum/media/media.h"

#include "kestrum/parallel/blocking.h"
#include "kestrum/media/record_writes.h"

#include <arrow/device.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/schema.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/avro/handle_records.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/iobase/handle_sink.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/local/mapped_file.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/transfer_leftovers.h"
#include "kestrum/media/local_target.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"
#include "kestrum/parquet/call.h"
#include "kestrum/parquet/extension.h"
#include "kestrum/parquet/footer.h"
#include "kestrum/parquet/geospatial.h"
#include "kestrum/parquet/writer.h"

namespace kestrum::media {

using iobase::BatchPtr;
using iobase::BatchReaderPtr;
using iobase::Field;
using iobase::HandleKind;
using iobase::ParquetFooterPtr;
using options::RecordEncoding;

namespace {

std::string_view options_label(MediaEncoding encoding) {
  switch (encoding) {
    case MediaEncoding::Ipc: return "Arrow IPC record options";
    case MediaEncoding::Parquet: return "Parquet record options";
    case MediaEncoding::Avro: break;
  }
  return "Avro record options";
}

RecordEncoding record_encoding(MediaEncoding encoding) {
  switch (encoding) {
    case MediaEncoding::Ipc: return RecordEncoding::IpcStream;
    case MediaEncoding::Parquet: return RecordEncoding::Parquet;
    case MediaEncoding::Avro: break;
  }
  return RecordEncoding::Avro;
}

}  // namespace

// Options of another encoding are refused before anything is read or
// written.
Status check_media_encoding(MediaEncoding encoding, const RecordOptions& options) {
  if (options.encoding() == record_encoding(encoding)) return ok();
  std::string reason = "expected ";
  reason.append(options_label(encoding));
  reason.append(", got ");
  reason.append(options.mime_type().text());
  return Error::invalid_record(Text::from_static("$.encoding"), Text::copy_unchecked(reason));
}

namespace {

Status check_encoding(MediaEncoding encoding, const RecordOptions& options) {
  return check_media_encoding(encoding, options);
}

Error error_no_input(std::string_view what) {
  std::string reason = "expected ";
  reason.append(what);
  reason.append(", got none");
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

Result<BatchReaderPtr> reader_of(std::shared_ptr<arrow::Schema> schema, std::vector<BatchPtr> batches) {
  arrow::Result<BatchReaderPtr> made = arrow::RecordBatchReader::Make(std::move(batches), std::move(schema));
  if (!made.ok()) return Error::arrow(made.status());
  return std::move(made).ValueUnsafe();
}

// Every batch of the reader, each copied into memory of its own when `copy`
// is set: batches read from stored bytes may view them, and the write that
// follows replaces those bytes.
Status drain(arrow::RecordBatchReader& reader, std::vector<BatchPtr>& into, bool copy) {
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) {
      return arrow_bridge::error_from_arrow_status(pulled);
    }
    if (batch == nullptr) return ok();
    if (copy) {
      arrow::Result<BatchPtr> owned = batch->CopyTo(arrow::default_cpu_memory_manager());
      if (!owned.ok()) return Error::arrow(owned.status());
      batch = std::move(owned).ValueUnsafe();
    }
    into.push_back(std::move(batch));
  }
}

// The options a count or a read-back runs with: the stored rows as they are,
// without sections, bounds or a declared field.
RecordOptions unshaped(RecordOptions options) {
  options::CommonRecordSettings& common = options.common();
  common.filter = options::Filter();
  common.select = options::Selector();
  common.max_row_size.reset();
  common.max_byte_size.reset();
  common.field.reset();
  return options;
}

Result<Field> root_of_schema(const RecordOptions& options, const arrow::Schema& schema) {
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema(options::record_options_name(options), schema);
  if (!root) return arrow_bridge::error_from_record_error(std::move(root.error()));
  return std::move(*root);
}

// The Arrow schema the Parquet reader gives the columns a footer describes.
// A failure names the file the footer came from.
Result<std::shared_ptr<arrow::Schema>> parquet_footer_schema(const ::parquet::FileMetaData& footer,
                                                             const iobase::IOBase& file) {
  std::shared_ptr<arrow::Schema> schema;
  ArrowStatus converted = parquet_bridge::parquet_call([&] {
    return ::parquet::arrow::FromParquetSchema(footer.schema(), ::parquet::default_arrow_reader_properties(),
                                               footer.key_value_metadata(), &schema);
  });
  if (!converted) {
    return arrow_bridge::error_from_record_error(
        parquet_bridge::located_parquet_error(parquet_bridge::parquet_location(file), std::move(converted.error())));
  }
  return parquet_bridge::restore_variant_extensions(schema, *footer.schema());
}

}  // namespace

// ---- Construction ------------------------------------------------------------

std::optional<MediaEncoding> media_encoding_of(RecordEncoding encoding) noexcept {
  switch (encoding) {
    case RecordEncoding::IpcStream: return MediaEncoding::Ipc;
    case RecordEncoding::Parquet: return MediaEncoding::Parquet;
    case RecordEncoding::Avro: return MediaEncoding::Avro;
    default: return std::nullopt;
  }
}

Result<IOBaseVariant> make_media(IOBaseVariant inner, RecordOptions options) {
  const std::optional<MediaEncoding> encoding = media_encoding_of(options.encoding());
  if (!encoding) {
    std::string reason = "expected Arrow IPC, Parquet or Avro record options, got ";
    reason.append(options.mime_type().text());
    return Error::invalid_record(Text::from_static("$.encoding"), Text::copy_unchecked(reason));
  }
  return IOBaseVariant(HandleKind::Media, std::make_unique<MediaHandle>(std::move(inner), std::move(options), *encoding));
}

IOBaseVariant make_ipc(IOBaseVariant inner) {
  return IOBaseVariant(HandleKind::Media, std::make_unique<MediaHandle>(std::move(inner),
                                                                       RecordOptions(options::IpcOptions{}),
                                                                       MediaEncoding::Ipc));
}

IOBaseVariant make_parquet(IOBaseVariant inner) {
  return IOBaseVariant(HandleKind::Media, std::make_unique<MediaHandle>(std::move(inner),
                                                                       RecordOptions(options::ParquetOptions{}),
                                                                       MediaEncoding::Parquet));
}

IOBaseVariant make_avro(IOBaseVariant inner) {
  return IOBaseVariant(HandleKind::Media, std::make_unique<MediaHandle>(std::move(inner),
                                                                       RecordOptions(options::AvroOptions{}),
                                                                       MediaEncoding::Avro));
}

IOBaseVariant into_inner(IOBaseVariant handle) {
  if (handle.handle_kind() != HandleKind::Media) return handle;
  if (auto* media = dynamic_cast<MediaHandle*>(&handle.held())) return std::move(*media).release_inner();
  return handle;
}

uint64_t field_column_count(const Field& field) {
  const datatype::DataType& type = field.dtype();
  uint64_t count = type.struct_fields().size() + type.union_members().size();
  if (type.item_field() != nullptr) count += 1;
  if (type.map_type() != nullptr) count += 1;
  if (type.run_end_type() != nullptr) count += 2;
  return count;
}

MediaHandle::MediaHandle(IOBaseVariant inner, RecordOptions options, MediaEncoding encoding)
    : options_(std::move(options)), inner_(std::move(inner)), encoding_(encoding) {}

// ---- Caches ------------------------------------------------------------------

void MediaHandle::reset_caches() const {
  auto lock = parallel::lock_blocking(cache_lock_);
  rows_.reset();
  columns_.reset();
  footer_.reset();
  stored_field_.reset();
  avro_summary_.reset();
}

Result<std::optional<ParquetFooterPtr>> MediaHandle::cached_parquet_footer() const {
  if (opened_) {
    auto lock = parallel::lock_blocking(cache_lock_);
    if (footer_) return *footer_;
  }
  KS_ASSIGN_OR_RETURN(bool empty, iobase::stores_nothing(inner_));
  std::optional<ParquetFooterPtr> found;
  if (!empty) {
    ArrowResult<ParquetFooterPtr> footer = parquet_bridge::read_parquet_footer(inner_);
    if (!footer) return arrow_bridge::error_from_record_error(std::move(footer.error()));
    found = std::move(*footer);
  }
  if (!opened_) return found;
  auto lock = parallel::lock_blocking(cache_lock_);
  if (!footer_) footer_ = std::move(found);
  return *footer_;
}

// ---- Record metadata ---------------------------------------------------------

Result<uint64_t> MediaHandle::count_rows() const {
  if (encoding_ == MediaEncoding::Ipc) return iobase::defaults::row_size(*this);
  KS_ASSIGN_OR_RETURN(std::optional<ParquetFooterPtr> footer, cached_parquet_footer());
  if (!footer) return uint64_t{0};
  const int64_t rows = (*footer)->num_rows();
  if (rows < 0) {
    return Error::invalid_record(Text::from_static("$"),
                                 Text::from_static("Parquet footer contains a negative logical row count"));
  }
  return static_cast<uint64_t>(rows);
}

// A folder's records are those of its tree, which the handle it wraps reads
// (a local or foreign-filesystem folder, an object-store prefix) under this
// handle's options.
Result<uint64_t> MediaHandle::row_size() const {
  if (is_dir()) return iobase::defaults::row_size(*this);
  if (encoding_ == MediaEncoding::Avro) {
    KS_ASSIGN_OR_RETURN(std::optional<avro::AvroSummary> summary, avro_summary());
    return summary ? summary->rows : uint64_t{0};
  }
  if (opened_) {
    auto lock = parallel::lock_blocking(cache_lock_);
    if (rows_) return *rows_;
  }
  KS_ASSIGN_OR_RETURN(uint64_t rows, count_rows());
  // The Parquet count comes from the cached footer; only IPC keeps its own.
  if (!opened_ || encoding_ != MediaEncoding::Ipc) return rows;
  auto lock = parallel::lock_blocking(cache_lock_);
  if (!rows_) rows_ = rows;
  return *rows_;
}

Result<uint64_t> MediaHandle::count_columns() const {
  if (options_.common().field) return field_column_count(*options_.common().field);
  if (encoding_ == MediaEncoding::Ipc) {
    KS_ASSIGN_OR_RETURN(bool empty, iobase::stores_nothing(inner_));
    if (empty) return uint64_t{0};
    KS_ASSIGN_OR_RETURN(Field root, read_stored_schema());
    return field_column_count(root);
  }
  KS_ASSIGN_OR_RETURN(std::optional<ParquetFooterPtr> footer, cached_parquet_footer());
  if (!footer) return uint64_t{0};
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> schema, parquet_footer_schema(**footer, *this));
  return static_cast<uint64_t>(schema->num_fields());
}

Result<uint64_t> MediaHandle::column_size() const {
  if (is_dir()) {
    KS_ASSIGN_OR_RETURN(RecordOptions counting, iobase::unshaped_record_options(*this));
    KS_ASSIGN_OR_RETURN(Field root, inner_.read_arrow_field(&counting));
    return field_column_count(root);
  }
  if (encoding_ == MediaEncoding::Avro) return avro_column_size();
  if (opened_) {
    auto lock = parallel::lock_blocking(cache_lock_);
    if (columns_) return *columns_;
  }
  KS_ASSIGN_OR_RETURN(uint64_t columns, count_columns());
  if (!opened_) return columns;
  auto lock = parallel::lock_blocking(cache_lock_);
  if (!columns_) columns_ = columns;
  return *columns_;
}

Result<iobase::RecordOptionsPtr> MediaHandle::record_options() const {
  return std::make_shared<const RecordOptions>(options_);
}

namespace {
// Only Parquet media hold a Parquet footer; an Arrow IPC stream or an Avro
// container is refused by the MIME type of its encoding.
Status refuse_footer_of_other_media(MediaEncoding encoding, const RecordOptions& options) {
  if (encoding == MediaEncoding::Parquet) return ok();
  std::string reason = "expected Parquet media, got ";
  reason.append(options.mime_type().text());
  return Error::invalid_record(Text::from_static("$.encoding"), Text::copy_unchecked(reason));
}
}  // namespace

Result<ParquetFooterPtr> MediaHandle::read_parquet_footer() const {
  KS_TRY(refuse_footer_of_other_media(encoding_, options_));
  KS_TRY(check_encoding(MediaEncoding::Parquet, options_));
  KS_ASSIGN_OR_RETURN(std::optional<ParquetFooterPtr> footer, cached_parquet_footer());
  if (footer) return std::move(*footer);
  // Nothing stored: the strict reader says why there is no footer.
  ArrowResult<ParquetFooterPtr> strict = parquet_bridge::read_parquet_footer(inner_);
  if (!strict) return arrow_bridge::error_from_record_error(std::move(strict.error()));
  return std::move(*strict);
}

// Recomputed from the column's values, reading only its chunks.
Result<iobase::GeospatialStatisticsPtr> MediaHandle::read_parquet_geospatial_statistics(
    std::string_view column) const {
  KS_TRY(refuse_footer_of_other_media(encoding_, options_));
  KS_TRY(check_encoding(MediaEncoding::Parquet, options_));
  ArrowResult<parquet_bridge::GeospatialStatistics> scanned =
      parquet_bridge::read_parquet_geospatial_statistics(inner_, column);
  if (!scanned) return arrow_bridge::error_from_record_error(std::move(scanned.error()));
  return std::make_shared<const parquet_bridge::GeospatialStatistics>(std::move(*scanned));
}

// ---- Record reads ------------------------------------------------------------

Result<Field> MediaHandle::read_arrow_field(const RecordOptions* options) const {
  const RecordOptions& effective = options != nullptr ? *options : options_;
  KS_TRY(check_encoding(encoding_, effective));
  if (effective.common().field) return *effective.common().field;
  if (is_dir()) return inner_.read_arrow_field(&effective);
  if (encoding_ == MediaEncoding::Avro) return avro_read_arrow_field(effective);
  if (encoding_ == MediaEncoding::Ipc) {
    // The stored root is kept while opened, under the handle's own name, and
    // answered under the name the options give.
    const bool cacheable = opened_ && !options_.common().field;
    const Text name = Text::copy_unchecked(options::record_options_name(effective));
    if (cacheable) {
      auto lock = parallel::lock_blocking(cache_lock_);
      if (stored_field_) return stored_field_->with_name(name);
    }
    KS_ASSIGN_OR_RETURN(BatchReaderPtr reader, iobase::read_record_batches(*this, unshaped(effective)));
    KS_ASSIGN_OR_RETURN(Field root, root_of_schema(effective, *reader->schema()));
    if (cacheable) {
      auto lock = parallel::lock_blocking(cache_lock_);
      if (!stored_field_) stored_field_ = root.with_name(Text::copy_unchecked(options::record_options_name(options_)));
    }
    return root;
  }
  KS_ASSIGN_OR_RETURN(std::optional<ParquetFooterPtr> footer, cached_parquet_footer());
  ParquetFooterPtr found;
  if (footer) {
    found = std::move(*footer);
  } else {
    ArrowResult<ParquetFooterPtr> strict = parquet_bridge::read_parquet_footer(inner_);
    if (!strict) return arrow_bridge::error_from_record_error(std::move(strict.error()));
    found = std::move(*strict);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> schema, parquet_footer_schema(*found, *this));
  return root_of_schema(effective, *schema);
}

Result<BatchReaderPtr> MediaHandle::read_arrow_reader(const RecordOptions* options) const {
  if (is_dir()) {
    const RecordOptions& effective = options != nullptr ? *options : options_;
    KS_TRY(check_encoding(encoding_, effective));
    return inner_.read_arrow_reader(&effective);
  }
  return iobase::defaults::read_arrow_reader(*this, options);
}

// ---- Record writes -----------------------------------------------------------

// The overwrite of a local file stages what it pulls from the caller's
// stream and publishes it in the turn of the file's writers (the local
// file takes that turn for its publication), as appends and merges into the
// file do: it is published before or after theirs, never between the read
// and the publishing of one, and no turn waits on the caller's stream. A
// write of the same file begun from that stream is refused. The file's
// folder is made first, and what a killed writer of the file left beside it
// removed.
Status MediaHandle::overwrite_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) {
  if (reader == nullptr) return error_no_input("a record batch reader");
  KS_TRY(check_encoding(encoding_, options));
  std::optional<local::WriteInProgress> writing;
  std::optional<local::WritersTurn> in_place;
  if (!is_dir()) {
    if (std::optional<std::string> path = local_file_path(*this)) {
      KS_ASSIGN_OR_RETURN(local::WriteInProgress begun, local::WriteInProgress::begin(*path));
      writing.emplace(std::move(begun));
      KS_TRY(local::make_folder_of(*path));
      local::sweep_abandoned_transfers(local::resolved_file_path(*path));
      // A file that is written where it stands (more than one link, another
      // owner) has nothing to publish at the end: its turn is held for the
      // whole write instead, so that it never changes between another
      // writer's read and rewrite of it.
      if (local::changed_in_place(*path)) {
        KS_ASSIGN_OR_RETURN(local::WritersTurn taken, local::WritersTurn::for_publication(*path));
        in_place.emplace(std::move(taken));
      }
    }
  }
  return iobase::defaults::overwrite_arrow_reader(*this, std::move(reader), options);
}

namespace {
// Parquet compresses internally: a handle whose media type still declares a
// content coding (rows.parquet.gz, unwrapped) gets no Parquet. A coded layer
// beneath presents decoded bytes and declares none; the whole file is then
// stored coded by that layer and reads back through it.
Status require_uncoded(const IOBaseVariant& inner) {
  ArrowStatus uncoded = parquet_bridge::require_uncoded_parquet_coding(inner.codec());
  if (!uncoded) return arrow_bridge::error_from_record_error(std::move(uncoded).error());
  return ok();
}
}  // namespace

namespace {
bool same_column_types(const arrow::Schema& a, const arrow::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i) {
    if (!a.field(i)->type()->Equals(*b.field(i)->type())) return false;
  }
  return true;
}
}  // namespace

Status MediaHandle::store_parquet(BatchReaderPtr reader, const RecordOptions& options) {
  KS_TRY(require_uncoded(inner_));
  KS_TRY(options::check_commit_row_size(options));
  const options::CommonRecordSettings& common = options.common();
  // Cast batches are made here and would be held only for the writer; a
  // cast to the types the rows already have (an overwrite under the stored
  // root of the same columns) hands on the caller's own arrays, which the
  // writer may gather as they are.
  bool held = common.input_held && !common.field;
  if (common.field) {
    const std::shared_ptr<arrow::Schema> given = reader->schema();
    KS_ASSIGN_OR_RETURN(reader, options::apply_write_cast(*common.field, std::move(reader), common.safe));
    held = common.input_held && same_column_types(*given, *reader->schema());
  } else {
    // Rows the system could not read back as records (two columns of one
    // name) are refused before the stored file is replaced.
    KS_TRY(root_of_schema(options, *reader->schema()));
  }
  if (!common.commit_row_size) {
    // One commit: the batches are encoded as they arrive.
    ArrowStatus written = parquet_bridge::write_parquet_to_handle(*this, *reader, *options.parquet(),
                                                                  options.common().encode_threads, held);
    if (!written) return arrow_bridge::error_from_record_error(std::move(written.error()));
    return ok();
  }
  const std::shared_ptr<arrow::Schema> schema = reader->schema();
  options::CommitSplitter commits(std::move(reader), common.commit_row_size);
  if (iobase::stages_pieces(*this)) {
    // Each commit's row groups follow those before them in the staged file.
    ArrowStatus written = parquet_bridge::write_parquet_commits_to_handle(*this, commits, *options.parquet(),
                                                                          options.common().encode_threads);
    if (!written) return arrow_bridge::error_from_record_error(std::move(written.error()));
    return ok();
  }
  // Each commit stores every row so far as one file, replacing the content.
  std::vector<BatchPtr> rows;
  bool published = false;
  for (;;) {
    KS_ASSIGN_OR_RETURN(BatchReaderPtr commit, commits.next_commit());
    if (commit == nullptr && published) return ok();
    if (commit != nullptr) KS_TRY(drain(*commit, rows, false));
    KS_ASSIGN_OR_RETURN(BatchReaderPtr so_far, reader_of(schema, rows));
    ArrowStatus written = parquet_bridge::write_parquet_to_handle(*this, *so_far, *options.parquet(),
                                                                     options.common().encode_threads);
    if (!written) return arrow_bridge::error_from_record_error(std::move(written.error()));
    if (commit == nullptr) return ok();
    published = true;
  }
}

Status MediaHandle::write_arrow_records(BatchReaderPtr reader, const RecordOptions& options) {
  if (reader == nullptr) return error_no_input("a record batch reader");
  KS_TRY(check_encoding(encoding_, options));
  if (is_dir()) return iobase::defaults::record_operation_unavailable(*this, "write_arrow_records");
  Status written = encoding_ == MediaEncoding::Ipc     ? iobase::write_ipc_records(*this, std::move(reader), options)
                   : encoding_ == MediaEncoding::Avro ? avro::write_avro_records(*this, std::move(reader), options)
                                                      : store_parquet(std::move(reader), options);
  // A commit that failed after its bytes were staged is dropped; the commits
  // before it were published.
  if (!written) (void)discard();
  reset_caches();
  if (encoding_ == MediaEncoding::Avro) {
    Status refreshed = refresh_avro_summary();
    if (written && !refreshed) return refreshed;
    return written;
  }
  if (opened_ && encoding_ == MediaEncoding::Parquet) {
    Result<std::optional<ParquetFooterPtr>> footer = cached_parquet_footer();
    if (written && !footer) return std::move(footer).error();
  }
  return written;
}

// Appends go through the record-write layer, as every handle's do: a folder
// to the partition driver, a file read back and rewritten once per commit
// through this handle's own record write.
Status MediaHandle::append_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) {
  if (reader == nullptr) return error_no_input("a record batch reader");
  KS_TRY(check_encoding(encoding_, options));
  if (encoding_ == MediaEncoding::Parquet && !is_dir()) KS_TRY(require_uncoded(inner_));
  return append_record_stream(*this, std::move(reader), options);
}

Status MediaHandle::append_arrow_batch(BatchPtr batch, const RecordOptions& options) {
  if (batch == nullptr) return error_no_input("a record batch");
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader, reader_of(std::move(schema), {std::move(batch)}));
  return append_arrow_reader(std::move(reader), options);
}

Status MediaHandle::merge_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) {
  if (reader == nullptr) return error_no_input("a record batch reader");
  KS_TRY(check_encoding(encoding_, options));
  if (encoding_ == MediaEncoding::Parquet && !is_dir()) KS_TRY(require_uncoded(inner_));
  Status merged = merge_record_stream(*this, std::move(reader), options);
  // The rewrite went through this handle's own record write, which keeps an
  // opened Avro container's summary current; the other caches start over.
  if (encoding_ != MediaEncoding::Avro) reset_caches();
  return merged;
}

Status MediaHandle::merge_arrow_batch(BatchPtr batch, const RecordOptions& options) {
  if (batch == nullptr) return error_no_input("a record batch");
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  KS_ASSIGN_OR_RETURN(BatchReaderPtr reader, reader_of(std::move(schema), {std::move(batch)}));
  return merge_arrow_reader(std::move(reader), options);
}

// ---- Storage operations that change the stored bytes ---------------------------

Result<uint64_t> MediaHandle::pwrite(uint64_t offset, std::string_view bytes) {
  reset_caches();
  return inner_.pwrite(offset, bytes);
}

Status MediaHandle::truncate(uint64_t length) {
  reset_caches();
  return inner_.truncate(length);
}

void MediaHandle::set_media_type(media_type::MediaType media) {
  if (encoding_ == MediaEncoding::Ipc) reset_caches();
  inner_.set_media_type(std::move(media));
}

Status MediaHandle::open() {
  if (encoding_ == MediaEncoding::Avro) return avro_open();
  if (opened_) return ok();
  KS_TRY(inner_.open());
  reset_caches();
  opened_ = true;
  // A Parquet file's footer, or an IPC stream's row count, is read now: a
  // file whose footer or stream cannot be read does not open, and the handle
  // stays closed with nothing cached. A folder's caches fill on use.
  Status summary = ok();
  if (encoding_ == MediaEncoding::Parquet && !is_dir()) {
    Result<std::optional<ParquetFooterPtr>> footer = cached_parquet_footer();
    if (!footer) summary = std::move(footer).error();
  } else if (encoding_ != MediaEncoding::Parquet) {
    Result<uint64_t> rows = row_size();
    if (!rows && !is_dir()) summary = std::move(rows).error();
  }
  if (!summary) {
    opened_ = false;
    reset_caches();
  }
  return summary;
}

Status MediaHandle::close() {
  reset_caches();
  opened_ = false;
  return inner_.close();
}

Status MediaHandle::clear() {
  if (encoding_ == MediaEncoding::Avro) return avro_clear();
  reset_caches();
  Status cleared = inner_.clear();
  if (opened_ && encoding_ == MediaEncoding::Parquet) (void)cached_parquet_footer();
  return cleared;
}

Status MediaHandle::remove(bool recursive) {
  opened_ = false;
  reset_caches();
  return inner_.remove(recursive);
}

Status MediaHandle::discard() {
  reset_caches();
  return inner_.discard();
}

// The inner kind replaces its content its own way (a foreign filesystem's
// file writes a sibling and moves it over).
Status MediaHandle::replace_content(std::string_view bytes) {
  reset_caches();
  return inner_.replace_content(bytes);
}

}  // namespace kestrum::media
