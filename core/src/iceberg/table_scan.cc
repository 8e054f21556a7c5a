// Table scans: the manifests of a snapshot, the live data files the filter
// pairs may select (pruned on partition values and column bounds), and one
// stream over their rows, each file read as it is reached, its columns
// matched to the read schema by field id and cast to it.
#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/io/memory.h>
#include <fmt/format.h>
#include <parquet/arrow/reader.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <functional>

#include "kestrum/error/try.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/ordered.h"
#include "kestrum/avro/batch.h"
#include "kestrum/datatype/children.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/field/field.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/table_plan.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kestrum/parquet/call.h"
#include "kestrum/parquet/footer.h"
#include "kestrum/parquet/parallel_reader.h"
#include "kestrum/parquet/reader.h"

namespace kestrum::iceberg {

Result<std::shared_ptr<arrow::RecordBatch>> filter_batch_by_pairs(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                  const FilterPairs& filters, bool keep_selected);
bool entry_may_match(const LiveEntry& live, const TableMetadata& metadata, const FilterPairs& filters);
Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file_batches(
    const Table& table, const DataFile& file, int32_t spec_id, const std::shared_ptr<arrow::Schema>& target);

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_handle_batches(
    const IOBaseVariant& handle, const DataFile& file, const std::shared_ptr<arrow::Schema>& target,
    std::span<const PartitionConstant> constants, uint64_t decode_threads);

// The stored rows of one data file, read whole from storage at once and
// handed out batch by batch, each conformed to the read schema: a Parquet
// file's batches are decoded as they are asked for (its columns on up to
// the read's decode threads), an Avro file's at once.
class DataFileRows {
 public:
  // The next batch; null after the last.
  Result<std::shared_ptr<arrow::RecordBatch>> next();

 private:
  friend Result<DataFileRows> open_data_file_rows(const IOBaseVariant& handle, const DataFile& file,
                                                  const std::shared_ptr<arrow::Schema>& target,
                                                  std::span<const PartitionConstant> constants,
                                                  uint64_t decode_threads);
  std::string location_;
  std::shared_ptr<arrow::Schema> target_;
  std::vector<PartitionConstant> constants_;
  iobase::BatchReaderPtr reader_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> held_;
  std::size_t at_ = 0;
};
Result<DataFileRows> open_data_file_rows(const IOBaseVariant& handle, const DataFile& file,
                                         const std::shared_ptr<arrow::Schema>& target,
                                         std::span<const PartitionConstant> constants, uint64_t decode_threads);

namespace {

std::optional<int32_t> column_id(const Field& schema, std::string_view name, const Field** column) {
  const Field* found = datatype::child_field_by_name(schema.dtype(), name);
  if (found == nullptr) return std::nullopt;
  Result<std::optional<int32_t>> id = field::field_parquet_field_id(*found);
  if (!id || !*id) return std::nullopt;
  *column = found;
  return **id;
}

// One planned file as a scan reads it: the conjuncts its statistics left
// undecided are the ones its rows are tested against. Its handle is only
// joined; storage is opened when the scan reaches it and the handle dropped
// once its rows are decoded, so that a table of more files than a process
// may hold open still reads.
struct ScanFile {
  std::optional<IOBaseVariant> handle;
  DataFile file;
  std::vector<std::size_t> residual;
  std::vector<PartitionConstant> constants;
};

// The rows of the file, its columns decoded on up to `decode_threads`
// threads; its handle is released once the file's bytes are read.
Result<DataFileRows> open_scan_file(ScanFile& planned, const std::shared_ptr<arrow::Schema>& target,
                                    uint64_t decode_threads) {
  if (!planned.handle) return iceberg_codec_error(fmt::format("expected {} to be read once, got a second read", planned.file.path.view()));
  IOBaseVariant handle = std::move(*planned.handle);
  planned.handle.reset();
  return open_data_file_rows(handle, planned.file, target, planned.constants, decode_threads);
}

// The rows of one file's batch that its undecided conditions select.
using RowFilter = std::function<Result<std::shared_ptr<arrow::RecordBatch>>(
    const std::shared_ptr<arrow::RecordBatch>& batch, const std::vector<std::size_t>& residual)>;

class ScanReader final : public arrow::RecordBatchReader {
 public:
  ScanReader(std::vector<ScanFile> files, std::shared_ptr<arrow::Schema> schema, RowFilter filter,
             uint64_t decode_threads)
      : files_(std::move(files)), schema_(std::move(schema)), filter_(std::move(filter)),
        decode_threads_(decode_threads) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  // The files are read one after the other, each batch handed on as it is
  // decoded, filtered by the conditions its file left undecided.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    while (true) {
      if (current_) {
        Result<std::shared_ptr<arrow::RecordBatch>> batch = current_->next();
        if (!batch) return arrow::Status::IOError(batch.error().message());
        if (!*batch) {
          current_.reset();
          continue;
        }
        Result<std::shared_ptr<arrow::RecordBatch>> kept = filter_(*batch, files_[next_file_ - 1].residual);
        if (!kept) return arrow::Status::Invalid(kept.error().message());
        if ((*kept)->num_rows() == 0) continue;
        *out = std::move(*kept);
        return arrow::Status::OK();
      }
      if (next_file_ >= files_.size()) {
        *out = nullptr;
        return arrow::Status::OK();
      }
      ScanFile& planned = files_[next_file_++];
      Result<DataFileRows> opened = open_scan_file(planned, schema_, decode_threads_);
      if (!opened) return arrow::Status::IOError(opened.error().message());
      current_.emplace(std::move(*opened));
    }
  }

 private:
  std::vector<ScanFile> files_;
  std::shared_ptr<arrow::Schema> schema_;
  RowFilter filter_;
  uint64_t decode_threads_ = 1;
  std::size_t next_file_ = 0;
  // The rows of files_[next_file_ - 1] not yet handed on.
  std::optional<DataFileRows> current_;
};

}  // namespace

// The pair's value as a one-cell array of `type`; "null" is the null cell.
Result<std::shared_ptr<arrow::Array>> filter_pair_value(const std::string& text, const std::shared_ptr<arrow::DataType>& type) {
  if (text == "null") {
    auto nulls = arrow::MakeArrayOfNull(type, 1);
    if (!nulls.ok()) return Error::arrow(nulls.status());
    return *nulls;
  }
  arrow::StringBuilder builder;
  if (auto s = builder.Append(text); !s.ok()) return Error::arrow(s);
  std::shared_ptr<arrow::Array> strings;
  if (auto s = builder.Finish(&strings); !s.ok()) return Error::arrow(s);
  if (type->id() == arrow::Type::STRING) return strings;
  auto cast = arrow::compute::Cast(*strings, type, arrow::compute::CastOptions::Safe());
  if (!cast.ok()) {
    return iceberg_codec_error(fmt::format("expected a filter value of type {}, got {}", type->ToString(),
                                           quoted_within(text)));
  }
  return *cast;
}

Result<std::shared_ptr<arrow::RecordBatch>> filter_batch_by_pairs(const std::shared_ptr<arrow::RecordBatch>& batch,
                                                                  const FilterPairs& filters, bool keep_selected) {
  if (filters.empty()) {
    if (keep_selected) return batch;
    return batch->Slice(0, 0);
  }
  std::shared_ptr<arrow::Array> mask;
  for (const auto& [name, text] : filters) {
    int index = batch->schema()->GetFieldIndex(name);
    if (index < 0) {
      return iceberg_codec_error(fmt::format("expected a column {} to filter on, got none", quoted_within(name)));
    }
    const std::shared_ptr<arrow::Array>& column = batch->column(index);
    std::shared_ptr<arrow::Array> selected;
    if (text == "null") {
      auto r = arrow::compute::CallFunction("is_null", {column});
      if (!r.ok()) return Error::arrow(r.status());
      selected = r->make_array();
    } else if (Result<std::shared_ptr<arrow::Array>> value = filter_pair_value(text, column->type()); !value) {
      // A text the column's type cannot hold casts to null: the equality
      // selects no row.
      auto none = arrow::MakeArrayFromScalar(arrow::BooleanScalar(false), batch->num_rows());
      if (!none.ok()) return Error::arrow(none.status());
      selected = *none;
    } else {
      auto scalar = (*value)->GetScalar(0);
      if (!scalar.ok()) return Error::arrow(scalar.status());
      auto r = arrow::compute::CallFunction("equal", {column, *scalar});
      if (!r.ok()) return Error::arrow(r.status());
      // A null comparison selects nothing.
      auto filled = arrow::compute::CallFunction("coalesce", {*r, arrow::Datum(std::make_shared<arrow::BooleanScalar>(false))});
      if (!filled.ok()) return Error::arrow(filled.status());
      selected = filled->make_array();
    }
    if (!mask) {
      mask = selected;
    } else {
      auto r = arrow::compute::CallFunction("and", {mask, selected});
      if (!r.ok()) return Error::arrow(r.status());
      mask = r->make_array();
    }
  }
  if (!keep_selected) {
    auto r = arrow::compute::CallFunction("invert", {mask});
    if (!r.ok()) return Error::arrow(r.status());
    mask = r->make_array();
  }
  auto filtered = arrow::compute::Filter(batch, mask);
  if (!filtered.ok()) return Error::arrow(filtered.status());
  return filtered->record_batch();
}

bool entry_may_match(const LiveEntry& live, const TableMetadata& metadata, const FilterPairs& filters) {
  if (filters.empty()) return true;
  Result<const Field*> schema = schema_by_id(metadata);
  if (!schema) return true;
  const PartitionSpec* spec = nullptr;
  for (const PartitionSpec& s : metadata.partition_specs) {
    if (s.spec_id == live.spec_id) spec = &s;
  }
  const DataFile& file = live.entry.data_file;
  for (const auto& [name, text] : filters) {
    const Field* column = nullptr;
    std::optional<int32_t> id = column_id(**schema, name, &column);
    if (!id) continue;
    Result<IcebergPrimitiveType> type = iceberg_primitive_type(column->dtype());
    if (!type) continue;
    Result<std::shared_ptr<arrow::Schema>> arrow_schema = table_arrow_schema(**schema);
    if (!arrow_schema) continue;
    std::shared_ptr<arrow::Field> arrow_field = (*arrow_schema)->GetFieldByName(std::string(column->name().view()));
    if (!arrow_field) continue;
    Result<std::shared_ptr<arrow::Array>> value = filter_pair_value(text, arrow_field->type());
    if (!value) return false;  // a text the type cannot hold selects no row of any file
    std::optional<std::string> bytes = arrow_cell_single_value(**value, 0, *type);
    // Identity partition fields settle the pair on the partition value.
    if (spec != nullptr) {
      for (std::size_t f = 0; f < spec->fields.size() && f < file.partition.size(); ++f) {
        const PartitionField& pf = spec->fields[f];
        if (pf.source_id != *id || pf.transform.kind != TransformKind::Identity) continue;
        std::optional<std::string> stored = partition_value_bytes(file.partition[f], *type);
        if (!bytes || !stored) {
          if (bytes.has_value() != stored.has_value()) return false;
          continue;
        }
        auto order = compare_iceberg_values(*bytes, *stored, column->dtype());
        if (order && *order != std::partial_ordering::equivalent) return false;
      }
    }
    if (!bytes) continue;
    // Column bounds exclude a file whose range cannot hold the value.
    for (const auto& [fid, lower] : file.lower_bounds) {
      if (fid != *id) continue;
      auto order = compare_iceberg_values(*bytes, lower, column->dtype());
      if (order && *order == std::partial_ordering::less) return false;
    }
    for (const auto& [fid, upper] : file.upper_bounds) {
      if (fid != *id) continue;
      if (type->kind == IcebergKind::String || type->kind == IcebergKind::Binary) continue;  // may be truncated
      auto order = compare_iceberg_values(*bytes, upper, column->dtype());
      if (order && *order == std::partial_ordering::greater) return false;
    }
  }
  return true;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_file_batches(
    const Table& table, const DataFile& file, int32_t spec_id, const std::shared_ptr<arrow::Schema>& target) {
  KS_ASSIGN_OR_RETURN(std::vector<PartitionConstant> constants, partition_constants(table.metadata, spec_id, file));
  KS_ASSIGN_OR_RETURN(IOBaseVariant handle, open_in_table(table, file.path.view()));
  return read_data_handle_batches(handle, file, target, constants, 1);
}

Result<DataFileRows> open_data_file_rows(const IOBaseVariant& handle, const DataFile& file,
                                         const std::shared_ptr<arrow::Schema>& target,
                                         std::span<const PartitionConstant> constants, uint64_t decode_threads) {
  DataFileRows rows;
  rows.location_ = std::string(file.path.view());
  rows.target_ = target;
  rows.constants_.assign(constants.begin(), constants.end());
  if (file.file_format.view() == "AVRO") {
    KS_ASSIGN_OR_RETURN(std::string bytes, handle.read_bytes());
    KS_ASSIGN_OR_RETURN(avro::AvroArrowBatches read, avro::read_avro_container_batches(bytes, avro::AvroArrowRead{}));
    rows.held_ = std::move(read.batches);
    return rows;
  }
  if (file.file_format.view() != "PARQUET") {
    return iceberg_codec_error(fmt::format("expected a Parquet or Avro data file, got {} file {}",
                                           file.file_format.view(), file.path.view()));
  }
  KS_ASSIGN_OR_RETURN(std::string bytes, handle.read_bytes());
  auto holder = arrow::Buffer::FromString(std::move(bytes));
  const std::string_view stored(reinterpret_cast<const char*>(holder->data()), static_cast<std::size_t>(holder->size()));
  // The file is read whole, then decoded from memory: its columns on up to
  // `decode_threads` threads when it is large enough to pay for them.
  ArrowResult<iobase::BatchReaderPtr> opened =
      parquet_bridge::parquet_guarded(rows.location_, [&]() -> ArrowResult<iobase::BatchReaderPtr> {
        KS_ASSIGN_OR_RETURN(parquet_bridge::ParquetFooterPtr footer, parquet_bridge::parquet_footer_of_bytes(stored));
        KS_ASSIGN_OR_RETURN(parquet_bridge::ParquetReadSetup setup,
                            parquet_bridge::parquet_read_setup(std::make_shared<arrow::io::BufferReader>(holder), footer));
        KS_ASSIGN_OR_RETURN(std::optional<iobase::BatchReaderPtr> spread,
                            parquet_bridge::open_parallel_parquet_reader(setup, std::nullopt, decode_threads));
        if (spread) return std::move(*spread);
        return parquet_bridge::open_parquet_reader(setup, std::nullopt, std::nullopt);
      });
  if (!opened) return arrow_bridge::error_from_record_error(std::move(opened.error()));
  rows.reader_ = std::move(*opened);
  return rows;
}

Result<std::shared_ptr<arrow::RecordBatch>> DataFileRows::next() {
  std::shared_ptr<arrow::RecordBatch> batch;
  if (reader_) {
    ArrowStatus read = parquet_bridge::parquet_guarded(location_, [&]() -> ArrowStatus {
      if (arrow::Status next = reader_->ReadNext(&batch); !next.ok()) return ArrowRecordError::arrow(next);
      return {};
    });
    if (!read) return arrow_bridge::error_from_record_error(std::move(read.error()));
  } else if (at_ < held_.size()) {
    batch = std::move(held_[at_++]);
  }
  if (!batch) return batch;
  return conform_stored_batch(*batch, target_, constants_);
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> read_data_handle_batches(
    const IOBaseVariant& handle, const DataFile& file, const std::shared_ptr<arrow::Schema>& target,
    std::span<const PartitionConstant> constants, uint64_t decode_threads) {
  KS_ASSIGN_OR_RETURN(DataFileRows rows, open_data_file_rows(handle, file, target, constants, decode_threads));
  std::vector<std::shared_ptr<arrow::RecordBatch>> out;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatch> batch, rows.next());
    if (!batch) break;
    out.push_back(std::move(batch));
  }
  return out;
}

namespace {

// A version 1 snapshot may name its manifests without a list; their rows are
// counted from the manifests themselves, so a later list carries what a list
// would have said of them.
Result<ManifestFile> direct_manifest_file(const Table& table, const Snapshot& snapshot, const Text& location) {
  KS_ASSIGN_OR_RETURN(IOBaseVariant handle, open_in_table(table, location.view()));
  KS_ASSIGN_OR_RETURN(std::string bytes, read_object_container(handle));
  KS_ASSIGN_OR_RETURN(ManifestRead read, read_manifest(bytes));
  ManifestFile row;
  row.path = location;
  row.length = static_cast<int64_t>(bytes.size());
  row.added_snapshot_id = snapshot.snapshot_id;
  for (const auto& [key, value] : read.metadata) {
    if (key.view() == "partition-spec-id") {
      int32_t id = 0;
      const std::string_view text = value.view();
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
      if (ec != std::errc() || end != text.data() + text.size()) {
        return iceberg_codec_error(fmt::format("expected a 32-bit partition-spec-id in manifest {}, got {}",
                                               location.view(), value.view()));
      }
      row.partition_spec_id = id;
    } else if (key.view() == "content") {
      row.content = value.view() == "deletes" ? 1 : 0;
    }
  }
  int64_t files[3] = {0, 0, 0};  // by status: existing, added, deleted
  int64_t rows[3] = {0, 0, 0};
  for (const ManifestEntry& entry : read.entries) {
    const auto status = static_cast<std::size_t>(entry.status);
    if (files[status] == std::numeric_limits<int32_t>::max()) return error_iceberg_v1_manifest_entries(location.view());
    ++files[status];
    if (__builtin_add_overflow(rows[status], entry.data_file.record_count, &rows[status])) {
      return error_iceberg_v1_manifest_record_counts(location.view());
    }
  }
  row.existing_files_count = static_cast<int32_t>(files[0]);
  row.added_files_count = static_cast<int32_t>(files[1]);
  row.deleted_files_count = static_cast<int32_t>(files[2]);
  row.existing_rows_count = rows[0];
  row.added_rows_count = rows[1];
  row.deleted_rows_count = rows[2];
  return row;
}

}  // namespace

Result<std::vector<ManifestFile>> snapshot_manifests(const Table& table, const Snapshot& snapshot) {
  std::vector<ManifestFile> out;
  if (snapshot.manifests) {
    for (const Text& location : *snapshot.manifests) {
      KS_ASSIGN_OR_RETURN(ManifestFile row, direct_manifest_file(table, snapshot, location));
      out.push_back(std::move(row));
    }
    return out;
  }
  if (snapshot.manifest_list.view().empty()) return out;
  KS_ASSIGN_OR_RETURN(IOBaseVariant handle, open_in_table(table, snapshot.manifest_list.view()));
  KS_ASSIGN_OR_RETURN(ManifestListRead read, read_manifest_list_from(handle));
  return std::move(read.rows);
}

Result<std::vector<LiveEntry>> live_entries(const Table& table, const Snapshot& snapshot) {
  KS_ASSIGN_OR_RETURN(std::vector<ManifestFile> manifests, snapshot_manifests(table, snapshot));
  std::vector<LiveEntry> out;
  for (const ManifestFile& manifest : manifests) {
    if (manifest.content != 0) {
      return row_application_refused("delete manifest", manifest.path.view());
    }
    KS_ASSIGN_OR_RETURN(std::vector<ManifestEntry> entries, read_manifest_entries(table, manifest));
    for (ManifestEntry& entry : entries) {
      if (entry.status == EntryStatus::Deleted) continue;
      if (entry.data_file.content == 1 || entry.data_file.content == 2) {
        return row_application_refused(
            entry.data_file.content == 1 ? "position-delete data file" : "equality-delete data file",
            manifest.path.view());
      }
      out.push_back(LiveEntry{std::move(entry), manifest.partition_spec_id});
    }
  }
  return out;
}

namespace {

// One stream over the planned files' rows, each batch filtered by the
// conditions its file left undecided.
Result<std::shared_ptr<arrow::RecordBatchReader>> open_planned_files(const Table& table,
                                                                     std::vector<PlannedFile> planned,
                                                                     std::shared_ptr<arrow::Schema> read_schema,
                                                                     RowFilter filter,
                                                                     const ReadOptions& read_options) {
  std::vector<ScanFile> files;
  files.reserve(planned.size());
  for (PlannedFile& entry : planned) {
    KS_ASSIGN_OR_RETURN(std::vector<PartitionConstant> constants,
                        partition_constants(table.metadata, entry.spec_id, entry.entry.data_file));
    KS_ASSIGN_OR_RETURN(IOBaseVariant handle, open_in_table(table, entry.entry.data_file.path.view()));
    files.push_back(ScanFile{std::move(handle), std::move(entry.entry.data_file), std::move(entry.residual),
                             std::move(constants)});
  }
  // Files are decoded ahead on worker threads when enough of them are large
  // enough to pay for it, each on one thread; otherwise they are decoded one
  // after the other, each on the read's threads. Batches reach the consumer
  // in plan order either way.
  std::size_t large = 0;
  for (const ScanFile& f : files) {
    if (f.file.file_size_in_bytes >= 0 &&
        static_cast<uint64_t>(f.file.file_size_in_bytes) >= read_options.parallel_min_file_size) {
      ++large;
    }
  }
  if (read_options.parallelism > 1 && large >= std::max<uint64_t>(read_options.parallel_min_files, 2)) {
    std::vector<arrow_bridge::DecodeTask> tasks;
    tasks.reserve(files.size());
    for (ScanFile& planned_file : files) {
      auto source = std::make_shared<ScanFile>(std::move(planned_file));
      tasks.push_back([source, read_schema, filter](const arrow_bridge::DecodeSend& send) {
        Result<DataFileRows> rows = open_scan_file(*source, read_schema, 1);
        if (!rows) {
          send(std::move(rows.error()));
          return;
        }
        while (true) {
          Result<std::shared_ptr<arrow::RecordBatch>> batch = rows->next();
          if (!batch) {
            send(std::move(batch.error()));
            return;
          }
          if (!*batch) return;
          Result<std::shared_ptr<arrow::RecordBatch>> kept = filter(*batch, source->residual);
          if (!kept) {
            send(std::move(kept.error()));
            return;
          }
          if ((*kept)->num_rows() == 0) continue;
          if (!send(std::move(*kept))) return;
        }
      });
    }
    arrow_bridge::OrderedReaderOptions ordered = arrow_bridge::scan_task_options(read_options.parallelism);
    ordered.stop_at_error = true;
    return arrow_bridge::ordered_task_reader(std::move(read_schema), std::move(tasks), ordered);
  }
  return std::shared_ptr<arrow::RecordBatchReader>(
      std::make_shared<ScanReader>(std::move(files), std::move(read_schema), std::move(filter),
                                   std::max<uint64_t>(1, read_options.parallelism)));
}

// The filter of a scan by equality pairs. A pair that became a conjunct is
// tested only on the files whose statistics left it undecided; a pair the
// statistics cannot weigh is tested on every file.
RowFilter pair_row_filter(const FilterPairs& filters, const std::vector<std::size_t>& pair_of_conjunct) {
  std::vector<bool> weighed(filters.size(), false);
  for (std::size_t pair : pair_of_conjunct) weighed[pair] = true;
  FilterPairs always;
  for (std::size_t i = 0; i < filters.size(); ++i) {
    if (!weighed[i]) always.push_back(filters[i]);
  }
  return [filters, pair_of_conjunct, always = std::move(always)](
             const std::shared_ptr<arrow::RecordBatch>& batch,
             const std::vector<std::size_t>& residual) -> Result<std::shared_ptr<arrow::RecordBatch>> {
    if (residual.empty()) return filter_batch_by_pairs(batch, always, true);
    FilterPairs tested = always;
    for (std::size_t position : residual) {
      if (position < pair_of_conjunct.size()) tested.push_back(filters[pair_of_conjunct[position]]);
    }
    return filter_batch_by_pairs(batch, tested, true);
  };
}

}  // namespace

namespace {

// The selected rows cast to the requested columns, dropping those only the
// filter read.
class MatchingReader final : public arrow::RecordBatchReader {
 public:
  MatchingReader(std::shared_ptr<arrow::RecordBatchReader> source, std::shared_ptr<arrow::Schema> schema)
      : source_(std::move(source)), schema_(std::move(schema)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    std::shared_ptr<arrow::RecordBatch> batch;
    ARROW_RETURN_NOT_OK(source_->ReadNext(&batch));
    if (!batch) {
      *out = nullptr;
      return arrow::Status::OK();
    }
    Result<std::shared_ptr<arrow::RecordBatch>> conformed = conform_batch(*batch, schema_);
    if (!conformed) return arrow::Status::Invalid(conformed.error().message());
    *out = std::move(*conformed);
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::RecordBatchReader> source_;
  std::shared_ptr<arrow::Schema> schema_;
};

}  // namespace

namespace {

// The requested root followed by the table columns the pairs name that it
// lacks, in pair order.
Result<Field> read_root_for_pairs(const Field& requested, const Field& schema, const FilterPairs& pairs) {
  if (pairs.empty() || requested.tag() != datatype::DataTypeKindTag::Struct) return requested;
  std::vector<Field> children;
  for (const Field& child : requested.dtype().struct_fields()) children.push_back(child);
  bool appended = false;
  for (const auto& [name, text] : pairs) {
    const bool present = std::any_of(children.begin(), children.end(), [&](const Field& c) {
      return c.name().view() == std::string_view(name);
    });
    if (present) continue;
    const Field* column = datatype::child_field_by_name(schema.dtype(), name);
    if (column == nullptr) continue;
    children.push_back(*column);
    appended = true;
  }
  if (!appended) return requested;
  KS_ASSIGN_OR_RETURN(DataType type, datatype::struct_type_from_fields(std::move(children)));
  return requested.with_dtype(std::move(type));
}

}  // namespace

Result<std::shared_ptr<arrow::RecordBatchReader>> scan_table(const Table& table, std::optional<int64_t> snapshot_id,
                                                             const FilterPairs& filters, std::optional<Field> root) {
  const TableMetadata& m = table.metadata;
  // A bad read option refuses the scan before any file is read.
  KS_ASSIGN_OR_RETURN(ReadOptions read_options, resolve_read_options(explicit_options(table), m));
  // The current snapshot reads as the current schema, a retained one as
  // the schema it was written under.
  const Snapshot* snapshot = current_snapshot(m);
  const Field* schema = nullptr;
  if (snapshot_id) {
    KS_ASSIGN_OR_RETURN(snapshot, retained_snapshot(m, *snapshot_id));
    KS_ASSIGN_OR_RETURN(schema, snapshot_schema(m, snapshot));
  } else {
    KS_ASSIGN_OR_RETURN(schema, schema_by_id(m));
  }
  // The files are read with the columns the pairs test even when the
  // requested columns leave them out; they are dropped after the test.
  const Field requested = root ? *root : *schema;
  KS_ASSIGN_OR_RETURN(Field read_root, read_root_for_pairs(requested, *schema, filters));
  const bool drops = datatype::child_count(read_root) != datatype::child_count(requested);
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> read_schema, table_arrow_schema(read_root));
  std::vector<std::size_t> pair_of_conjunct;
  KS_ASSIGN_OR_RETURN(std::vector<expression::Bound> conjuncts,
                      bind_scan_filters(*schema, filters, &pair_of_conjunct));
  KS_ASSIGN_OR_RETURN(FilePlan plan, plan_snapshot_files(table, snapshot, conjuncts, *schema, true));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatchReader> read,
                      open_planned_files(table, std::move(plan.planned), std::move(read_schema),
                                         pair_row_filter(filters, pair_of_conjunct), read_options));
  if (!drops) return read;
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> out_schema, table_arrow_schema(requested));
  return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<MatchingReader>(std::move(read), out_schema));
}


Result<std::shared_ptr<arrow::RecordBatchReader>> scan_table_matching(const Table& table,
                                                                      const expression::Term& predicate,
                                                                      std::optional<Field> root) {
  const TableMetadata& m = table.metadata;
  KS_ASSIGN_OR_RETURN(ReadOptions read_options, resolve_read_options(explicit_options(table), m));
  KS_ASSIGN_OR_RETURN(const Field* schema, schema_by_id(m));
  // The files are read as the requested columns followed by the table
  // columns the predicate reads beyond them; those are dropped after the
  // rows are selected.
  const Field requested = root ? *root : *schema;
  KS_ASSIGN_OR_RETURN(Field read_root, read_root_for_filter(requested, *schema, predicate));
  KS_ASSIGN_OR_RETURN(expression::Bound bound, expression::bind_term(predicate, read_root, std::nullopt));
  KS_TRY(expression::check_where_boolean(bound.field()));
  KS_ASSIGN_OR_RETURN(std::vector<expression::Bound> conjuncts, bind_conjuncts(*schema, predicate));
  // The rows are tested as the files are read, against the conjuncts bound
  // to the columns read; both lists follow the predicate's conjunct order.
  KS_ASSIGN_OR_RETURN(std::vector<expression::Bound> row_conjuncts, bind_conjuncts(read_root, predicate));
  if (row_conjuncts.size() != conjuncts.size()) {
    return iceberg_codec_error(fmt::format("expected every conjunct to bind to the columns read, got {} of {}",
                                           row_conjuncts.size(), conjuncts.size()));
  }
  KS_ASSIGN_OR_RETURN(FilePlan plan, plan_snapshot_files(table, current_snapshot(m), conjuncts, *schema, true));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> read_schema, table_arrow_schema(read_root));
  auto tested = std::make_shared<const std::vector<expression::Bound>>(std::move(row_conjuncts));
  RowFilter filter = [tested](const std::shared_ptr<arrow::RecordBatch>& batch,
                              const std::vector<std::size_t>& residual) -> Result<std::shared_ptr<arrow::RecordBatch>> {
    std::shared_ptr<arrow::RecordBatch> kept = batch;
    for (std::size_t position : residual) {
      if (position >= tested->size()) continue;
      ArrowResult<std::shared_ptr<arrow::RecordBatch>> filtered = expression::filter_batch((*tested)[position], kept);
      if (!filtered) return arrow_bridge::error_from_record_error(std::move(filtered.error()));
      kept = std::move(*filtered);
      if (kept->num_rows() == 0) break;
    }
    return kept;
  };
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::RecordBatchReader> selected,
                      open_planned_files(table, std::move(plan.planned), std::move(read_schema), std::move(filter),
                                         read_options));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Schema> out_schema, table_arrow_schema(root ? *root : *schema));
  return std::shared_ptr<arrow::RecordBatchReader>(std::make_shared<MatchingReader>(std::move(selected), out_schema));
}

}  // namespace kestrum::iceberg
