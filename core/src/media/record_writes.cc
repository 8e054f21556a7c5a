#include "kestrum/media/record_writes.h"

#include <arrow/array.h>
#include <arrow/compute/api_vector.h>
#include <arrow/datum.h>
#include <arrow/device.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>

#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/avro/arrow_encode.h"
#include "kestrum/avro/batch.h"
#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/codec.h"
#include "kestrum/avro/fields.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/owning_table.h"
#include "kestrum/iobase/record_appends.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/local/local_file.h"
#include "kestrum/local/local_path.h"
#include "kestrum/media/media.h"
#include "kestrum/local/writers_turn.h"
#include "kestrum/local/transfer_leftovers.h"
#include "kestrum/fs/foreign.h"
#include "kestrum/media/held_rows.h"
#include "kestrum/media/local_target.h"
#include "kestrum/zip/archive.h"
#include "kestrum/media/merge.h"
#include "kestrum/media/partition.h"
#include "kestrum/media/text_handle.h"
#include "kestrum/objstore/handles.h"
#include "kestrum/objstore/objects.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/limited_reader.h"
#include "kestrum/options/shaping.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/repeats.h"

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

Status write_locked_commit(IOBase& handle, ReaderPtr commit, const RecordOptions& options, bool merge);

std::optional<options::ParquetCodec> parquet_codec_of(arrow::Compression::type stored) {
  using options::ParquetCodec;
  switch (stored) {
    case arrow::Compression::UNCOMPRESSED: return ParquetCodec::Uncompressed;
    case arrow::Compression::SNAPPY: return ParquetCodec::Snappy;
    case arrow::Compression::GZIP: return ParquetCodec::Gzip;
    case arrow::Compression::BROTLI: return ParquetCodec::Brotli;
    // Parquet C++ reads Parquet's LZ4_RAW as LZ4 and the deprecated Hadoop
    // framing (Parquet's LZ4) as LZ4_HADOOP.
    case arrow::Compression::LZ4: return ParquetCodec::Lz4Raw;
    case arrow::Compression::LZ4_HADOOP: return ParquetCodec::Lz4;
    case arrow::Compression::ZSTD: return ParquetCodec::Zstd;
    default: return std::nullopt;
  }
}

// The order every stored row group states its rows are in, when they all
// state the same one; nothing otherwise.
std::vector<options::ParquetOptions::SortingColumn> stated_order(const ::parquet::FileMetaData& footer) {
  std::vector<options::ParquetOptions::SortingColumn> order;
  for (int i = 0; i < footer.num_row_groups(); ++i) {
    std::vector<options::ParquetOptions::SortingColumn> group;
    for (const ::parquet::SortingColumn& column : footer.RowGroup(i)->sorting_columns()) {
      group.push_back({column.column_idx, column.descending, column.nulls_first});
    }
    if (group.empty() || (i > 0 && group != order)) return {};
    order = std::move(group);
  }
  return order;
}

// Whether appended rows are in the order the stored row groups state, so
// that the groups they fill may state it too: each ordering column a
// top-level column of the stored file, the rows ordered by them (a stable
// sort leaves them where they are).
Result<bool> in_stated_order(const std::vector<BatchPtr>& rows, const std::shared_ptr<arrow::Schema>& schema,
                             const ::parquet::SchemaDescriptor& stored,
                             const std::vector<options::ParquetOptions::SortingColumn>& order) {
  std::vector<arrow::compute::SortKey> keys;
  for (const auto& column : order) {
    if (column.column < 0 || column.column >= stored.num_columns()) return false;
    const std::vector<std::string> path = stored.Column(column.column)->path()->ToDotVector();
    if (path.size() != 1 || schema->GetFieldIndex(path.front()) < 0) return false;
    keys.emplace_back(path.front(),
                      column.descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending,
                      column.nulls_first ? arrow::compute::NullPlacement::AtStart : arrow::compute::NullPlacement::AtEnd);
  }
  arrow::Result<std::shared_ptr<arrow::Table>> table = arrow::Table::FromRecordBatches(schema, rows);
  if (!table.ok()) return Error::arrow(table.status());
  if ((*table)->num_rows() < 2) return true;
  arrow::Result<std::shared_ptr<arrow::Array>> sorted =
      arrow::compute::SortIndices(arrow::Datum(*table), arrow::compute::SortOptions(std::move(keys)));
  if (!sorted.ok()) return Error::arrow(sorted.status());
  const auto& indices = static_cast<const arrow::UInt64Array&>(**sorted);
  for (int64_t i = 0; i < indices.length(); ++i) {
    if (indices.Value(i) != static_cast<uint64_t>(i)) return false;
  }
  return true;
}

// A rewrite keeps the form of the stored file: a Parquet file its codec and
// its row-group row count, and, when the stored rows come first unchanged
// (an append), its row groups as they were; an Avro container its block
// codec (its writer schema and metadata the Avro write keeps itself).
Status keep_stored_form(const IOBase& handle, RecordOptions& effective, bool merge) {
  if (options::ParquetOptions* parquet = effective.parquet()) {
    KS_ASSIGN_OR_RETURN(iobase::ParquetFooterPtr footer, handle.read_parquet_footer());
    if (footer == nullptr || footer->num_row_groups() == 0) return ok();
    std::unique_ptr<::parquet::RowGroupMetaData> first = footer->RowGroup(0);
    if (first->num_columns() > 0) {
      std::optional<options::ParquetCodec> codec = parquet_codec_of(first->ColumnChunk(0)->compression());
      if (codec) parquet->compression.codec = *codec;
    }
    // Row groups of the stored size: stored groups cut evenly stay as they
    // were, the new rows after them.
    if (footer->num_row_groups() > 1 && first->num_rows() > 0) {
      parquet->max_row_group_size = static_cast<uint64_t>(first->num_rows());
    }
    if (!merge) {
      parquet->leading_row_groups.clear();
      for (int i = 0; i < footer->num_row_groups(); ++i) {
        const int64_t rows = footer->RowGroup(i)->num_rows();
        if (rows > 0) parquet->leading_row_groups.push_back(static_cast<uint64_t>(rows));
      }
      parquet->sorting_columns = stated_order(*footer);
    }
    return ok();
  }
  if (effective.avro() != nullptr) {
    KS_ASSIGN_OR_RETURN(avro::ContainerHeader header,
                        avro::read_stored_avro_header(handle, avro::avro_schema_text_check()));
    return options::set_block_codec(effective, avro::avro_codec_name(header.codec));
  }
  return ok();
}

std::string joined_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(names[i]);
  }
  out.push_back(']');
  return out;
}

// Column names looked up ignoring ASCII case: pairwise for a few, through a
// hash set of their lower-case forms for more, so the cost stays linear.
class ColumnNames {
 public:
  explicit ColumnNames(const std::vector<std::string>& names) : names_(names) {
    if (names.size() > kPairwiseRepeatLimit) {
      for (const std::string& name : names) folded_.insert(string::ascii_lowercase(name));
    }
  }
  bool contains(std::string_view name) const {
    if (names_.size() > kPairwiseRepeatLimit) return folded_.contains(string::ascii_lowercase(name));
    for (const std::string& held : names_) {
      if (string::equal_ignoring_ascii_case(held, name)) return true;
    }
    return false;
  }

 private:
  const std::vector<std::string>& names_;
  std::unordered_set<std::string> folded_;
};

// The written rows must fit the stored file as it stands: a written column
// the file does not store would be dropped by the rewrite, and a merge key
// the written rows lack would match nothing and add rows without a key.
Status check_written_columns(const field::Field& root, const arrow::Schema& written, const RecordOptions& options,
                             bool merge) {
  std::vector<std::string> stored_names;
  for (const field::Field& child : root.dtype().struct_fields()) stored_names.emplace_back(child.name().view());
  std::vector<std::string> written_names;
  for (const auto& column : written.fields()) written_names.push_back(column->name());
  const ColumnNames stored_set(stored_names);
  std::vector<std::string> unstored;
  for (const std::string& name : written_names) {
    if (!stored_set.contains(name)) unstored.push_back(name);
  }
  if (!unstored.empty()) {
    return Error::invalid_record(
        Text::from_static("$"),
        Text::copy_unchecked("expected written columns that the stored file holds, " + joined_names(stored_names) +
                             ", got " + joined_names(unstored) + ", which it does not store"));
  }
  if (!merge) return ok();
  const ColumnNames written_set(written_names);
  std::vector<std::string> unwritten;
  for (const Text& key : options.common().merge_by.read_columns()) {
    if (!written_set.contains(key.view())) unwritten.emplace_back(key.view());
  }
  if (!unwritten.empty()) {
    return Error::invalid_record(
        Text::from_static("$.merge_by"),
        Text::copy_unchecked("expected the written rows to carry the merge key columns " + joined_names(unwritten) +
                             ", got only " + joined_names(written_names)));
  }
  return ok();
}

// A rewrite of one object-store object in a rewrite of its loaded content
// (see S3File::begin_rewrite), ended on every path.
class ObjectRewrite {
 public:
  static Result<ObjectRewrite> begin(objstore::S3File& object) {
    KS_TRY(object.begin_rewrite());
    return ObjectRewrite(object);
  }
  ObjectRewrite(ObjectRewrite&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ObjectRewrite(const ObjectRewrite&) = delete;
  ObjectRewrite& operator=(const ObjectRewrite&) = delete;
  ObjectRewrite& operator=(ObjectRewrite&&) = delete;
  ~ObjectRewrite() {
    if (object_ != nullptr) object_->end_rewrite();
  }

 private:
  explicit ObjectRewrite(objstore::S3File& object) : object_(&object) {}
  objstore::S3File* object_;
};

Result<std::vector<BatchPtr>> drained(arrow::RecordBatchReader& reader) {
  std::vector<BatchPtr> batches;
  for (;;) {
    BatchPtr batch;
    if (arrow::Status pulled = reader.ReadNext(&batch); !pulled.ok()) return arrow_error(pulled);
    if (batch == nullptr) return batches;
    batches.push_back(std::move(batch));
  }
}

// The record handle the handle is, or holds.
const MediaHandle* record_handle_of(const IOBase& handle) {
  const IOBase* at = &handle;
  while (const auto* held = dynamic_cast<const IOBaseVariant*>(at)) at = &held->held();
  return dynamic_cast<const MediaHandle*>(at);
}

// One commit into one object-store object. The stores serialize nothing,
// so the object is read, rewritten and published on the condition that it
// still is the version read: when another writer published in between, the
// commit is applied again to what stands then, a bounded number of times
// after short jittered waits, and fails with a lost race error after the
// last. The commit's rows are held for that.
Status write_commit_into_object(IOBase& handle, objstore::S3File& object, ReaderPtr commit,
                                const RecordOptions& options, bool merge) {
  const std::shared_ptr<arrow::Schema> schema = commit->schema();
  KS_ASSIGN_OR_RETURN(std::vector<BatchPtr> rows, drained(*commit));
  const MediaHandle* media = record_handle_of(handle);
  for (uint32_t attempt = 1;; ++attempt) {
    Status written = ok();
    {
      KS_ASSIGN_OR_RETURN(ObjectRewrite rewrite, ObjectRewrite::begin(object));
      // What the record handle learnt of the stored file may be of an
      // earlier version.
      if (media != nullptr) media->reset_caches();
      KS_ASSIGN_OR_RETURN(ReaderPtr again, reader_of(schema, rows));
      written = write_locked_commit(handle, std::move(again), options, merge);
    }
    if (written || !object.lost_race() || attempt >= objstore::kRewriteAttempts) return written;
    objstore::wait_before_rewrite_attempt(attempt);
  }
}

// A file of a foreign filesystem is rewritten in a turn of its writers in
// this process (on the local filesystem in the turn of the file's writers
// too, which other processes take as well); the publication is refused when
// the file no longer is the version read, and the commit is computed again
// from what stands then, as for an object. The commit's rows are held first,
// for that and so that no turn is held while the caller's code runs.
Status write_commit_into_foreign_file(IOBase& handle, const iobase::BoundLocation& binding, ReaderPtr commit,
                                      const RecordOptions& options, bool merge) {
  const bool local = binding.filesystem()->type_name() == "local" && binding.path().starts_with('/');
  KS_ASSIGN_OR_RETURN(HeldRows held, HeldRows::pull(*commit, local ? std::string(binding.path()) : std::string()));
  const MediaHandle* media = record_handle_of(handle);
  std::optional<local::WritersTurn> local_turn;
  if (local) {
    KS_ASSIGN_OR_RETURN(local::WritersTurn taken, local::WritersTurn::for_publication(std::string(binding.path()),
                                                                                      fs::kWriteTurnWaitLimit));
    local_turn.emplace(std::move(taken));
  }
  for (uint32_t attempt = 1;; ++attempt) {
    Status written = ok();
    bool beaten = false;
    {
      KS_ASSIGN_OR_RETURN(fs::WriteTurn turn, fs::WriteTurn::take(binding, fs::kWriteTurnWaitLimit));
      KS_TRY(turn.expect_current());
      if (media != nullptr) media->reset_caches();
      KS_ASSIGN_OR_RETURN(ReaderPtr again, held.reader());
      written = write_locked_commit(handle, std::move(again), options, merge);
      beaten = turn.lost_race();
    }
    if (written || !beaten || attempt >= objstore::kRewriteAttempts) return written;
    objstore::wait_before_rewrite_attempt(attempt);
  }
}

// One commit into the one stored file. On a local file the commit's rows
// are pulled and held first; then, in the turn of the file's writers, the
// stored rows are read back, the held ones appended after them or merged
// into them, and the file rewritten and published, so concurrent writers of
// the file take turns and no turn waits on the caller's stream. A member of
// an archive is read and written anew in one turn of the archive's writers,
// from the archive as it stands once the turn began. The handle lets go of
// the file it holds first (an open handle keeps reading the file it opened,
// which another writer may have replaced since), so it reads what the last
// writer published; one that was open is opened again afterwards.
Status write_commit_into_file(IOBase& handle, ReaderPtr commit, const RecordOptions& options, bool merge) {
  KS_ASSIGN_OR_RETURN(objstore::S3File * object, object_written_by(handle));
  if (object != nullptr) return write_commit_into_object(handle, *object, std::move(commit), options, merge);
  if (std::optional<iobase::BoundLocation> foreign = foreign_file_written_by(handle)) {
    return write_commit_into_foreign_file(handle, *foreign, std::move(commit), options, merge);
  }
  const std::optional<std::string> path = local_file_path(handle);
  const std::shared_ptr<zip::ZipArchive> archive = path ? nullptr : zip_archive_beneath(handle);
  if (!path && archive == nullptr) return write_locked_commit(handle, std::move(commit), options, merge);
  KS_ASSIGN_OR_RETURN(HeldRows held, HeldRows::pull(*commit, path.value_or(std::string())));
  commit.reset();
  std::optional<local::WritersTurn> turn;
  std::optional<zip::ArchiveCommit> archive_turn;
  if (path) {
    KS_ASSIGN_OR_RETURN(local::WritersTurn taken, local::WritersTurn::for_publication(*path));
    turn.emplace(std::move(taken));
    local::sweep_abandoned_transfers(local::resolved_file_path(*path));
  } else {
    KS_ASSIGN_OR_RETURN(zip::ArchiveCommit taken, archive->begin_commit());
    archive_turn.emplace(std::move(taken));
  }
  const bool reopen = handle.opened();
  KS_TRY(handle.close());
  if (archive_turn) {
    if (const MediaHandle* media = record_handle_of(handle)) media->reset_caches();
  }
  KS_ASSIGN_OR_RETURN(ReaderPtr rows, held.reader());
  Status written = write_locked_commit(handle, std::move(rows), options, merge);
  if (reopen) {
    Status opened = handle.open();
    if (written && !opened) return opened;
  }
  return written;
}

// The stored container a local Avro append adds its blocks to: its header
// and writer schema, when the content ends with the container's marker
// (nothing torn or trailing after the last block) and the options declare
// no root of their own. Nothing otherwise; the commit then rewrites the
// file, which reads every stored row and refuses a damaged one.
struct AppendableContainer {
  avro::ContainerHeader header;
  avro::AvroSchema writer;
};

Result<std::optional<AppendableContainer>> appendable_avro_container(const IOBase& handle,
                                                                     const RecordOptions& options, bool merge) {
  using Found = std::optional<AppendableContainer>;
  if (merge || options.avro() == nullptr || options.common().field || !local_file_path(handle)) return Found();
  KS_ASSIGN_OR_RETURN(bool empty, iobase::stores_nothing(handle));
  if (empty) return Found();
  std::optional<avro::AvroSchema> writer;
  Result<avro::ContainerHeader> header = avro::read_stored_avro_header(handle, avro::avro_schema_text_check(writer));
  if (!header || !writer) return Found();
  // A whole container ends with its marker (the header's, or its last
  // block's); a torn or trailing tail does not.
  const uint64_t size = handle.size();
  const std::size_t marker = header->marker.size();
  if (size < marker) return Found();
  Result<std::string> tail = handle.read_range(size - marker, marker);
  if (!tail || std::string_view(*tail) != std::string_view(header->marker.data(), marker)) return Found();
  return Found(AppendableContainer{std::move(*header), std::move(*writer)});
}

// An append to a local Avro container: the commit's rows, completed against
// the stored root, become new blocks of the stored writer schema, codec and
// marker after the last one; the stored blocks are neither read nor
// written again.
Status append_avro_blocks(IOBase& handle, ReaderPtr commit, const RecordOptions& options,
                          AppendableContainer container) {
  const std::string name(options::record_options_name(options));
  KS_ASSIGN_OR_RETURN(field::Field root, avro::avro_schema_to_field(container.writer, name));
  KS_TRY(check_written_columns(root, *commit->schema(), options, false));
  KS_ASSIGN_OR_RETURN(commit, options::apply_write_cast(root, std::move(commit), options.common().safe));
  const std::shared_ptr<arrow::Schema> schema = commit->schema();
  KS_ASSIGN_OR_RETURN(std::vector<BatchPtr> rows, drained(*commit));
  avro::AvroArrowWrite write;
  write.root_name = name;
  write.schema_text = std::move(container.header.schema_text);
  write.blocks_only = true;
  write.settings.codec = container.header.codec;
  write.settings.level = options.avro()->level;
  write.settings.marker = container.header.marker;
  write.settings.workers = options.avro()->encode_threads;
  KS_ASSIGN_OR_RETURN(std::string blocks, avro::write_avro_container_from_batches(schema, rows, write));
  if (!blocks.empty()) {
    if (Result<uint64_t> appended = handle.append_bytes(blocks); !appended) {
      (void)handle.discard();
      return std::move(appended).error();
    }
    if (!handle.in_scope()) KS_TRY(handle.flush());
  }
  if (const MediaHandle* media = record_handle_of(handle)) media->reset_caches();
  return ok();
}

Status write_locked_commit(IOBase& handle, ReaderPtr commit, const RecordOptions& options, bool merge) {
  KS_ASSIGN_OR_RETURN(std::optional<AppendableContainer> container, appendable_avro_container(handle, options, merge));
  if (container) return append_avro_blocks(handle, std::move(commit), options, std::move(*container));
  KS_ASSIGN_OR_RETURN(std::optional<StoredRows> stored, read_stored_rows(handle, options));
  RecordOptions effective = options;
  effective.common().commit_row_size.reset();
  effective.common().max_row_size.reset();
  effective.common().max_byte_size.reset();
  // What the file stores keeps its root: the commit's rows take the declared
  // root first, then are completed against the stored one.
  if (stored && effective.common().field) {
    KS_ASSIGN_OR_RETURN(commit, options::apply_write_cast(*effective.common().field, std::move(commit),
                                                          effective.common().safe));
    effective.common().field.reset();
  }
  if (!effective.common().field) {
    KS_ASSIGN_OR_RETURN(field::Field root, root_of_schema(effective, stored ? *stored->schema : *commit->schema()));
    options::set_record_options_field(effective, std::move(root));
  }
  const field::Field root = *effective.common().field;
  if (stored) KS_TRY(check_written_columns(root, *commit->schema(), options, merge));
  if (stored) KS_TRY(keep_stored_form(handle, effective, merge));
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
    KS_ASSIGN_OR_RETURN(stored_rows, options::apply_stored_cast(root, std::move(stored_rows), safe));
    KS_ASSIGN_OR_RETURN(commit, options::apply_write_cast(root, std::move(commit), safe));
    if (options::ParquetOptions* parquet = effective.parquet(); parquet != nullptr && !parquet->sorting_columns.empty()) {
      // The groups keep stating the stored order only when the appended
      // rows are in it as well.
      const std::shared_ptr<arrow::Schema> schema = commit->schema();
      KS_ASSIGN_OR_RETURN(std::vector<BatchPtr> appended, drained(*commit));
      KS_ASSIGN_OR_RETURN(iobase::ParquetFooterPtr footer, handle.read_parquet_footer());
      KS_ASSIGN_OR_RETURN(bool ordered, in_stated_order(appended, schema, *footer->schema(), parquet->sorting_columns));
      if (!ordered) parquet->sorting_columns.clear();
      KS_ASSIGN_OR_RETURN(commit, reader_of(schema, std::move(appended)));
    }
    rows = std::make_shared<Concatenated>(std::move(stored_rows), std::move(commit));
  }
  // The merged and appended rows are written as they stand, without keys.
  options::set_record_merge_by(effective, options::Selector());
  return handle.write_arrow_records(std::move(rows), effective);
}

Status write_into_file(IOBase& handle, ReaderPtr stream, const RecordOptions& options, bool merge) {
  // Only the rows the `where` and `select` sections keep are written.
  KS_ASSIGN_OR_RETURN(stream, options::shape_record_reader(options, std::move(stream)));
  if (options.encoding() == RecordEncoding::Text) {
    if (merge) return error_text_merge();
    // Text lines are appended after the stored ones by the text layer (a
    // local file's in the turn of its writers, once its lines are held). On
    // an object the lines are appended to the content as loaded, and what
    // is appended goes after a rival writer's lines when that one published
    // first (see S3File). A member of an archive and a foreign filesystem's
    // file are appended to in a turn of their writers; the rows are pulled
    // and held first, so that no turn waits on the caller's stream.
    KS_ASSIGN_OR_RETURN(objstore::S3File * object, object_written_by(handle));
    std::shared_ptr<zip::ZipArchive> archive = object == nullptr ? zip_archive_beneath(handle) : nullptr;
    std::optional<iobase::BoundLocation> foreign = foreign_file_written_by(handle);
    std::optional<HeldRows> held;
    if (object != nullptr || archive != nullptr || foreign) {
      KS_ASSIGN_OR_RETURN(HeldRows pulled, HeldRows::pull(*stream, local_storage_path_of(handle).value_or("")));
      held.emplace(std::move(pulled));
      KS_ASSIGN_OR_RETURN(stream, held->reader());
    }
    std::optional<ObjectRewrite> rewrite;
    std::optional<zip::ArchiveCommit> turn;
    if (object != nullptr) {
      KS_ASSIGN_OR_RETURN(ObjectRewrite begun, ObjectRewrite::begin(*object));
      rewrite.emplace(std::move(begun));
    } else if (archive != nullptr) {
      KS_ASSIGN_OR_RETURN(zip::ArchiveCommit taken, archive->begin_commit());
      turn.emplace(std::move(taken));
    }
    std::optional<fs::WriteTurn> foreign_turn;
    if (foreign) {
      KS_ASSIGN_OR_RETURN(fs::WriteTurn taken, fs::WriteTurn::take(*foreign, fs::kWriteTurnWaitLimit));
      foreign_turn.emplace(std::move(taken));
    }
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

// The stored root read (its header or footer alone) before the caller's
// stream is touched: content that is no container of the encoding (another
// format, a damaged file) fails the write with that read's failure, and no
// batch has been pulled. Text lines store no root and are not read. An
// object or a foreign filesystem's file is read only within a commit's
// turn, which holds the rows first so as to apply them again when another
// writer published in between: a read outside that turn could meet a
// version the commit does not.
Status check_stored_root(IOBase& handle, const RecordOptions& options) {
  if (options.encoding() == RecordEncoding::Text) return ok();
  KS_ASSIGN_OR_RETURN(objstore::S3File * object, object_written_by(handle));
  if (object != nullptr || foreign_file_written_by(handle)) return ok();
  KS_TRY(iobase::read_stored_root_field(handle, options));
  return ok();
}

// The write of the local file the handle keeps its rows in, in progress on
// this thread from here on: a write of the same file begun from the
// caller's stream is refused. Nothing for any other target.
Result<std::optional<local::WriteInProgress>> local_write_of(const IOBase& handle) {
  std::optional<std::string> path = local_storage_path_of(handle);
  if (!path) return std::optional<local::WriteInProgress>();
  KS_ASSIGN_OR_RETURN(local::WriteInProgress writing, local::WriteInProgress::begin(*path));
  return std::optional<local::WriteInProgress>(std::move(writing));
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
  // Only a confirmed kind decides: a folder whose kind query failed must not
  // be rewritten as one file.
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, handle.checked_kind());
  if (iobase::is_container_kind(kind)) {
    KS_ASSIGN_OR_RETURN(std::optional<IOBaseVariant> literal, literal_file_of_pattern(handle, options));
    std::optional<local::WriteInProgress> writing;
    if (literal) {
      KS_ASSIGN_OR_RETURN(std::optional<local::WriteInProgress> begun, local_write_of(*literal));
      if (begun) writing.emplace(std::move(*begun));
    }
    if (literal) KS_TRY(check_stored_root(*literal, options));
    KS_ASSIGN_OR_RETURN(source, arrow_bridge::from_first_row(std::move(source)));
    if (source == nullptr) return ok();
    if (literal) return write_into_file(*literal, std::move(source), options, merge);
    KS_ASSIGN_OR_RETURN(std::unique_ptr<iobase::OwnedTable> table, iobase::find_owning_table(handle));
    if (table) return table->write(std::move(source), options, mode);
    return write_partitioned_stream(handle, std::move(source), options, !merge);
  }
  KS_ASSIGN_OR_RETURN(std::optional<local::WriteInProgress> writing, local_write_of(handle));
  KS_TRY(check_stored_root(handle, options));
  KS_ASSIGN_OR_RETURN(source, arrow_bridge::from_first_row(std::move(source)));
  if (source == nullptr) return ok();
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

void install_record_writes() noexcept {
  iobase::install_record_write_services(&kRecordWrites);
  iobase::install_decoded_layers(&decoded_layers);
}

}  // namespace kestrum::media
