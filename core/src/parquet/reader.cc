#include "kestrum/parquet/reader.h"

#include <arrow/buffer.h>
#include <arrow/io/interfaces.h>
#include <arrow/io/memory.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>
#include <parquet/schema.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/parquet/call.h"
#include "kestrum/parquet/footer.h"
#include "kestrum/parquet/geospatial.h"
#include "kestrum/parquet/parallel_reader.h"
#include "kestrum/parquet/row_group_pruning.h"

namespace kestrum::parquet_bridge {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// The held ranges of a file as the Parquet reader's input. The ranges never
// change; only the stream position of Read/Seek is guarded.
class FetchedRangesFile final : public arrow::io::RandomAccessFile {
 public:
  FetchedRangesFile(std::vector<FetchedRange> ranges, uint64_t size) : ranges_(std::move(ranges)), size_(size) {
    std::sort(ranges_.begin(), ranges_.end(),
              [](const FetchedRange& a, const FetchedRange& b) { return a.start < b.start; });
  }

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(size_); }
  arrow::Result<int64_t> Tell() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return position_;
  }
  arrow::Status Seek(int64_t position) override {
    if (position < 0) return arrow::Status::Invalid("expected a non-negative position, got ", position);
    std::lock_guard<std::mutex> lock(mutex_);
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> got, slice(position_, nbytes, true));
    position_ += got->size();
    return got;
  }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> got, Read(nbytes));
    std::memcpy(out, got->data(), static_cast<std::size_t>(got->size()));
    return got->size();
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    return slice(position, nbytes, allow_short_read);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    return slice(position, nbytes, true);
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> got, slice(position, nbytes, allow_short_read));
    std::memcpy(out, got->data(), static_cast<std::size_t>(got->size()));
    return got->size();
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    return ReadAt(position, nbytes, true, out);
  }

 private:
  arrow::Result<std::shared_ptr<arrow::Buffer>> slice(int64_t position, int64_t nbytes, bool allow_short) const {
    if (position < 0 || nbytes < 0) {
      return arrow::Status::Invalid("expected a non-negative position and length, got ", position, " and ", nbytes);
    }
    const uint64_t start = static_cast<uint64_t>(position);
    uint64_t end = saturating_add(start, static_cast<uint64_t>(nbytes));
    if (end > size_) {
      if (!allow_short) return missing(start, static_cast<uint64_t>(nbytes));
      end = std::max(start, size_);
    }
    if (start == end) return std::make_shared<arrow::Buffer>(nullptr, 0);
    // The last held range starting at or before `start`.
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                  [](uint64_t at, const FetchedRange& r) { return at < r.start; });
    if (after != ranges_.begin()) {
      const FetchedRange& held = *std::prev(after);
      const uint64_t held_end = held.start + static_cast<uint64_t>(held.bytes->size());
      if (end <= held_end) {
        return arrow::SliceBuffer(held.bytes, static_cast<int64_t>(start - held.start),
                                  static_cast<int64_t>(end - start));
      }
    }
    return missing(start, end - start);
  }

  static arrow::Status missing(uint64_t offset, uint64_t length) {
    return arrow::Status::IOError("EOF: expected ", length, " bytes at offset ", offset,
                                  " of the Parquet file to be fetched");
  }

  std::vector<FetchedRange> ranges_;
  uint64_t size_;
  mutable std::mutex mutex_;
  int64_t position_ = 0;
  bool closed_ = false;
};

// A Parquet reader's batches with the file reader they come from, which
// must outlive them; failures thrown by Parquet C++ become statuses.
class OwningReader final : public arrow::RecordBatchReader {
 public:
  OwningReader(std::unique_ptr<::parquet::arrow::FileReader> file,
               std::unique_ptr<arrow::RecordBatchReader> batches)
      : file_(std::move(file)), batches_(std::move(batches)) {}

  std::shared_ptr<arrow::Schema> schema() const override { return batches_->schema(); }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    ArrowStatus pulled = parquet_call([&] { return batches_->ReadNext(out); });
    if (!pulled) return arrow_bridge::external_arrow_status(std::move(pulled.error()));
    return arrow::Status::OK();
  }

 private:
  std::unique_ptr<::parquet::arrow::FileReader> file_;
  std::unique_ptr<arrow::RecordBatchReader> batches_;
};

ArrowResult<std::unique_ptr<::parquet::arrow::FileReader>> file_reader(
    const std::shared_ptr<arrow::io::RandomAccessFile>& input, const std::shared_ptr<::parquet::FileMetaData>& metadata,
    int64_t batch_rows) {
  std::unique_ptr<::parquet::arrow::FileReader> reader;
  KS_TRY(parquet_call([&] {
    ::parquet::arrow::FileReaderBuilder builder;
    ARROW_RETURN_NOT_OK(builder.Open(input, ::parquet::default_reader_properties(), metadata));
    ::parquet::ArrowReaderProperties properties;
    properties.set_batch_size(batch_rows);
    properties.set_use_threads(false);
    properties.set_pre_buffer(false);
    return builder.properties(properties)->Build(&reader);
  }));
  return reader;
}

// The top-level field each leaf column belongs to, in leaf order.
std::vector<int> leaf_roots(const ::parquet::SchemaDescriptor& schema) {
  std::vector<int> roots(static_cast<std::size_t>(schema.num_columns()), -1);
  const ::parquet::schema::GroupNode* root = schema.group_node();
  for (int i = 0; i < schema.num_columns(); ++i) {
    const ::parquet::schema::Node* top = schema.GetColumnRoot(i);
    roots[static_cast<std::size_t>(i)] = top == nullptr ? -1 : root->FieldIndex(*top);
  }
  return roots;
}

// The leaves under the projected top-level fields, in leaf order.
std::vector<int> projected_leaves(const ::parquet::SchemaDescriptor& schema,
                                  const std::optional<std::vector<int>>& projection) {
  std::vector<int> roots = leaf_roots(schema);
  std::vector<int> leaves;
  for (int i = 0; i < static_cast<int>(roots.size()); ++i) {
    if (!projection || std::binary_search(projection->begin(), projection->end(), roots[static_cast<std::size_t>(i)])) {
      leaves.push_back(i);
    }
  }
  return leaves;
}

std::vector<int> every_row_group(const ::parquet::FileMetaData& metadata) {
  std::vector<int> all(static_cast<std::size_t>(metadata.num_row_groups()));
  for (int i = 0; i < metadata.num_row_groups(); ++i) all[static_cast<std::size_t>(i)] = i;
  return all;
}

ArrowResult<iobase::BatchReaderPtr> empty_reader(const std::optional<field::Field>& declared) {
  std::shared_ptr<arrow::Schema> schema = arrow::schema(arrow::FieldVector{});
  if (declared) {
    KS_ASSIGN_OR_RETURN(schema, arrow_bridge::expect_tabular_field(*declared));
  }
  arrow::Result<std::shared_ptr<arrow::RecordBatchReader>> made = arrow::RecordBatchReader::Make({}, schema);
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  return std::move(made).ValueUnsafe();
}

// A read of the handle as the record error the road answers.
ArrowResult<std::string> read_range(const iobase::IOBase& handle, uint64_t offset, uint64_t length) {
  Result<std::string> got = handle.read_range(offset, length);
  if (!got) return ArrowRecordError::core(std::move(got).error());
  return std::move(*got);
}

std::shared_ptr<arrow::Buffer> buffer_of(std::string bytes) {
  return arrow::Buffer::FromString(std::move(bytes));
}

// The footer and the held bytes a read starts from.
struct FooterRead {
  std::shared_ptr<const ::parquet::FileMetaData> footer;
  std::vector<FetchedRange> held;
  bool whole = false;
};

ArrowResult<FooterRead> read_footer(const iobase::IOBase& handle, uint64_t size, bool limited) {
  FooterRead read;
  std::optional<std::string> tail;
  if (size > kParquetWholeReadCeiling) {
    KS_ASSIGN_OR_RETURN(tail, read_range(handle, size - kParquetTailWindow, kParquetTailWindow));
  } else if (size >= 8 && limited) {
    KS_ASSIGN_OR_RETURN(tail, read_range(handle, size - 8, 8));
  }
  if (tail) {
    KS_ASSIGN_OR_RETURN(std::optional<ParquetFooterPtr> footer, parquet_metadata_from_tail(handle, size, *tail));
    if (footer) {
      read.footer = std::move(*footer);
      return read;
    }
  }
  Result<std::string> whole = handle.read_bytes();
  if (!whole) return ArrowRecordError::core(std::move(whole).error());
  std::shared_ptr<arrow::Buffer> bytes = buffer_of(std::move(*whole));
  KS_TRY(parquet_call([&] {
    std::unique_ptr<::parquet::ParquetFileReader> parsed =
        ::parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(bytes));
    read.footer = parsed->metadata();
    return arrow::Status::OK();
  }));
  read.held.push_back(FetchedRange{0, std::move(bytes)});
  read.whole = true;
  return read;
}

// The merged byte ranges of the projected column chunks of the row groups.
std::vector<ByteRange> column_chunk_ranges(const ::parquet::FileMetaData& metadata, const std::vector<int>& leaves,
                                           const std::vector<int>& row_groups, uint64_t size) {
  std::vector<ByteRange> ranges;
  for (int r : row_groups) {
    if (r < 0 || r >= metadata.num_row_groups()) continue;
    std::unique_ptr<::parquet::RowGroupMetaData> group = metadata.RowGroup(r);
    for (int leaf : leaves) {
      if (leaf >= group->num_columns()) continue;
      std::unique_ptr<::parquet::ColumnChunkMetaData> chunk = group->ColumnChunk(leaf);
      const int64_t start = chunk->has_dictionary_page() ? chunk->dictionary_page_offset() : chunk->data_page_offset();
      const int64_t length = chunk->total_compressed_size();
      if (start < 0 || length < 0) continue;
      const uint64_t from = std::min<uint64_t>(static_cast<uint64_t>(start), size);
      const uint64_t to = std::min(saturating_add(static_cast<uint64_t>(start), static_cast<uint64_t>(length)), size);
      if (to > from) ranges.push_back(ByteRange{from, to});
    }
  }
  return merge_byte_ranges(std::move(ranges), kParquetRangeGap);
}

}  // namespace

std::vector<ByteRange> merge_byte_ranges(std::vector<ByteRange> ranges, uint64_t gap) {
  std::sort(ranges.begin(), ranges.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ByteRange> merged;
  for (const ByteRange& range : ranges) {
    if (!merged.empty() && range.start <= saturating_add(merged.back().end, gap)) {
      merged.back().end = std::max(merged.back().end, range.end);
    } else {
      merged.push_back(range);
    }
  }
  return merged;
}

std::optional<std::vector<int>> row_groups_for_limit(const ::parquet::FileMetaData& footer, uint64_t limit) {
  std::vector<int> selected;
  uint64_t total = 0;
  for (int r = 0; r < footer.num_row_groups() && total < limit; ++r) {
    selected.push_back(r);
    const int64_t rows = footer.RowGroup(r)->num_rows();
    if (rows > 0) total = saturating_add(total, static_cast<uint64_t>(rows));
  }
  if (selected.size() == static_cast<std::size_t>(footer.num_row_groups())) return std::nullopt;
  return selected;
}

std::shared_ptr<arrow::io::RandomAccessFile> fetched_ranges_input(std::vector<FetchedRange> ranges,
                                                                  uint64_t file_size) {
  return std::make_shared<FetchedRangesFile>(std::move(ranges), file_size);
}

ArrowResult<ParquetReadSetup> parquet_read_setup(std::shared_ptr<arrow::io::RandomAccessFile> input,
                                                 std::shared_ptr<const ::parquet::FileMetaData> metadata) {
  ParquetReadSetup setup;
  setup.input = std::move(input);
  setup.metadata = std::const_pointer_cast<::parquet::FileMetaData>(std::move(metadata));
  KS_ASSIGN_OR_RETURN(std::unique_ptr<::parquet::arrow::FileReader> reader,
                      file_reader(setup.input, setup.metadata, setup.batch_rows));
  KS_TRY(parquet_call([&] { return reader->GetSchema(&setup.schema); }));
  return setup;
}

ArrowResult<iobase::BatchReaderPtr> open_parquet_reader(const ParquetReadSetup& setup,
                                                        const std::optional<std::vector<int>>& row_groups,
                                                        const std::optional<std::vector<int>>& projection) {
  KS_ASSIGN_OR_RETURN(std::unique_ptr<::parquet::arrow::FileReader> file,
                      file_reader(setup.input, setup.metadata, setup.batch_rows));
  const std::vector<int> groups =
      row_groups ? *row_groups : setup.row_groups ? *setup.row_groups : every_row_group(*setup.metadata);
  const std::vector<int> leaves = projected_leaves(*setup.metadata->schema(), projection);
  std::unique_ptr<arrow::RecordBatchReader> batches;
  KS_TRY(parquet_call([&] {
    ARROW_ASSIGN_OR_RAISE(batches, file->GetRecordBatchReader(groups, leaves));
    return arrow::Status::OK();
  }));
  return std::make_shared<OwningReader>(std::move(file), std::move(batches));
}

ArrowResult<iobase::BatchReaderPtr> read_parquet_records(const iobase::IOBase& handle,
                                                         const options::ParquetOptions& options) {
  const uint64_t size = handle.size();
  if (size == 0) return empty_reader(options.field);
  KS_TRY(require_uncoded_parquet_handle(handle));
  // Less is read only when no row can be filtered out of the bounded rows.
  std::optional<uint64_t> limit;
  if (options.max_row_size && options.filter.is_trivially_true()) limit = options.max_row_size;

  KS_ASSIGN_OR_RETURN(FooterRead footer, read_footer(handle, size, limit.has_value()));
  std::optional<std::vector<int>> row_groups;
  if (!footer.whole && limit) row_groups = row_groups_for_limit(*footer.footer, *limit);

  uint64_t batch_rows = kParquetDefaultBatchRows;
  if (options.batch_row_size) {
    batch_rows = std::max<uint64_t>(*options.batch_row_size, 1);
  } else if (limit) {
    batch_rows = std::clamp<uint64_t>(*limit, 1, kParquetDefaultBatchRows);
  }
  KS_ASSIGN_OR_RETURN(ParquetReadSetup setup,
                      parquet_read_setup(fetched_ranges_input(footer.held, size), footer.footer));
  // A `where` over the stored columns skips the row groups whose statistics
  // prove that no row matches. Under a declared field the filter reads the
  // declared values, which the stored statistics do not describe.
  if (!options.field && !options.filter.is_trivially_true()) {
    row_groups = prune_row_groups(*setup.metadata, *setup.schema, options.filter.term(),
                                  row_groups ? *row_groups : every_row_group(*setup.metadata));
  }
  const std::optional<std::vector<int>> projection = iobase::declared_projection(options.field ? &*options.field : nullptr, *setup.schema);

  if (!footer.whole) {
    const std::vector<int> leaves = projected_leaves(*setup.metadata->schema(), projection);
    const std::vector<int> groups = row_groups ? *row_groups : every_row_group(*setup.metadata);
    std::vector<FetchedRange> held;
    for (const ByteRange& range : column_chunk_ranges(*setup.metadata, leaves, groups, size)) {
      KS_ASSIGN_OR_RETURN(std::string bytes, read_range(handle, range.start, range.end - range.start));
      held.push_back(FetchedRange{range.start, buffer_of(std::move(bytes))});
    }
    setup.input = fetched_ranges_input(std::move(held), size);
  }
  setup.row_groups = std::move(row_groups);
  setup.batch_rows = static_cast<int64_t>(std::min<uint64_t>(batch_rows, std::numeric_limits<int64_t>::max()));

  const uint64_t threads = options.max_row_size ? 1 : parallel::worker_count(options.decode_threads);
  KS_ASSIGN_OR_RETURN(std::optional<iobase::BatchReaderPtr> spread,
                      open_parallel_parquet_reader(setup, projection, threads));
  if (spread) return std::move(*spread);
  return open_parquet_reader(setup, std::nullopt, projection);
}

namespace {

Error as_error(ArrowRecordError error) { return arrow_bridge::error_from_record_error(std::move(error)); }

// Each service answers anything Parquet C++ throws on the way as the
// handle's Parquet error.
Result<iobase::BatchReaderPtr> read_service(const iobase::IOBase& handle, const options::ParquetOptions& options) {
  return parquet_guarded(parquet_location(handle), [&]() -> Result<iobase::BatchReaderPtr> {
    ArrowResult<iobase::BatchReaderPtr> read = read_parquet_records(handle, options);
    if (!read) return as_error(std::move(read.error()));
    return std::move(*read);
  });
}

Result<uint64_t> row_count_service(const iobase::IOBase& handle) {
  return parquet_guarded(parquet_location(handle), [&] { return parquet_row_count(handle); });
}

Result<field::Field> stored_root_service(const iobase::IOBase& handle, std::string_view name) {
  return parquet_guarded(parquet_location(handle), [&] { return parquet_stored_root_field(handle, name); });
}

Result<iobase::ParquetFooterPtr> footer_service(const iobase::IOBase& handle) {
  return parquet_guarded(parquet_location(handle), [&]() -> Result<iobase::ParquetFooterPtr> {
    ArrowResult<ParquetFooterPtr> footer = read_parquet_footer(handle);
    if (!footer) return as_error(std::move(footer.error()));
    return std::move(*footer);
  });
}

Result<iobase::GeospatialStatisticsPtr> geospatial_service(const iobase::IOBase& handle, std::string_view column) {
  return parquet_guarded(parquet_location(handle), [&]() -> Result<iobase::GeospatialStatisticsPtr> {
    ArrowResult<GeospatialStatistics> scanned = read_parquet_geospatial_statistics(handle, column);
    if (!scanned) return as_error(std::move(scanned.error()));
    return std::make_shared<const GeospatialStatistics>(std::move(*scanned));
  });
}

const iobase::ParquetRecordServices kServices{&read_service, &row_count_service, &stored_root_service,
                                              &footer_service, &geospatial_service};

}  // namespace

Result<uint64_t> parquet_row_count(const iobase::IOBase& handle) {
  if (auto coded = require_uncoded_parquet_handle(handle); !coded) return as_error(std::move(coded).error());
  if (handle.size() == 0) return uint64_t{0};
  ArrowResult<ParquetFooterPtr> footer = read_parquet_footer(handle);
  if (!footer) return as_error(std::move(footer.error()));
  const int64_t rows = (*footer)->num_rows();
  if (rows < 0) {
    return Error::invalid_record(Text::from_static("$"),
                                 Text::from_static("Parquet footer contains a negative logical row count"));
  }
  return static_cast<uint64_t>(rows);
}

Result<field::Field> parquet_stored_root_field(const iobase::IOBase& handle, std::string_view name) {
  ArrowResult<ParquetFooterPtr> footer = read_parquet_footer(handle);
  if (!footer) return as_error(std::move(footer.error()));
  ArrowResult<ParquetReadSetup> setup = parquet_read_setup(fetched_ranges_input({}, handle.size()), *footer);
  if (!setup) return as_error(std::move(setup.error()));
  ArrowResult<field::Field> root = arrow_bridge::field_from_arrow_schema(name, *setup->schema);
  if (!root) return as_error(std::move(root.error()));
  return std::move(*root);
}

void install_parquet_records() noexcept { iobase::install_parquet_record_services(&kServices); }

}  // namespace kestrum::parquet_bridge
