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
#include <span>
#include <string>
#include <thread>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/selector.h"
#include "kestrum/expression/term.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/iobase/types.h"
#include "kestrum/ipc/resident.h"
#include "kestrum/parallel/threads.h"
#include "kestrum/parquet/call.h"
#include "kestrum/parquet/extension.h"
#include "kestrum/parquet/footer.h"
#include "kestrum/parquet/geospatial.h"
#include "kestrum/parquet/dictionary_reads.h"
#include "kestrum/parquet/parallel_reader.h"
#include "kestrum/parquet/row_group_pruning.h"
#include "kestrum/string/fold.h"

namespace kestrum::parquet_bridge {

namespace {

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A merged range of column chunks and how many chunks it holds.
struct ChunkRange {
  ByteRange range;
  uint64_t chunks = 0;
};

// A file of known size as the Parquet reader's input, each read answered
// by `slice`. Only the stream position of Read/Seek is guarded here.
class RangesFile : public arrow::io::RandomAccessFile {
 public:
  explicit RangesFile(uint64_t size) : size_(size) {}

  arrow::Status Close() override {
    closed_ = true;
    return arrow::Status::OK();
  }
  bool closed() const override { return closed_; }
  arrow::Result<int64_t> GetSize() override { return static_cast<int64_t>(size_); }
  arrow::Result<int64_t> Tell() const override {
    std::lock_guard<std::mutex> lock(position_mutex_);
    return position_;
  }
  arrow::Status Seek(int64_t position) override {
    if (position < 0) return arrow::Status::Invalid("expected a non-negative position, got ", position);
    std::lock_guard<std::mutex> lock(position_mutex_);
    position_ = position;
    return arrow::Status::OK();
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override {
    std::lock_guard<std::mutex> lock(position_mutex_);
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> got, checked_slice(position_, nbytes, true));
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
    return checked_slice(position, nbytes, allow_short_read);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    return checked_slice(position, nbytes, true);
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::Buffer> got, checked_slice(position, nbytes, allow_short_read));
    std::memcpy(out, got->data(), static_cast<std::size_t>(got->size()));
    return got->size();
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    return ReadAt(position, nbytes, true, out);
  }

 protected:
  // The bytes [start, end) of the file, 0 < end - start and end <= size.
  virtual arrow::Result<std::shared_ptr<arrow::Buffer>> slice(uint64_t start, uint64_t end) = 0;

  static arrow::Status missing(uint64_t offset, uint64_t length) {
    return arrow::Status::IOError("EOF: expected ", length, " bytes at offset ", offset,
                                  " of the Parquet file to be fetched");
  }

 private:
  arrow::Result<std::shared_ptr<arrow::Buffer>> checked_slice(int64_t position, int64_t nbytes, bool allow_short) {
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
    return slice(start, end);
  }

  uint64_t size_;
  mutable std::mutex position_mutex_;
  int64_t position_ = 0;
  bool closed_ = false;
};

// The held ranges of a file: they never change.
class FetchedRangesFile final : public RangesFile {
 public:
  FetchedRangesFile(std::vector<FetchedRange> ranges, uint64_t size) : RangesFile(size), ranges_(std::move(ranges)) {
    std::sort(ranges_.begin(), ranges_.end(),
              [](const FetchedRange& a, const FetchedRange& b) { return a.start < b.start; });
  }

 private:
  arrow::Result<std::shared_ptr<arrow::Buffer>> slice(uint64_t start, uint64_t end) override {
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

  std::vector<FetchedRange> ranges_;
};

// The column-chunk ranges of one reader, or of every reader of one read,
// each read from the owned handle the first time a reader asks for bytes of
// it, and let go once every chunk in it has been handed out (the slices keep
// the bytes while they are in use; asked again, the range is read again).
// Each range has its own lock: readers of other ranges never wait for it.
// With `read_ahead`, the first ask of a range also starts fetching the next
// ones on threads of their own, so a read over many ranges of an object has
// its next requests in flight while the chunks of one are decoded, and holds
// at most kParquetObjectRangesAhead ranges it has not reached.
class ChunkRangesFile final : public RangesFile {
 public:
  ChunkRangesFile(std::shared_ptr<const iobase::IOBaseVariant> handle, std::vector<ChunkRange> ranges, uint64_t size,
                  bool read_ahead = false)
      : RangesFile(size),
        handle_(std::move(handle)),
        ranges_(std::move(ranges)),
        held_(std::make_unique<Held[]>(ranges_.size())),
        read_ahead_(read_ahead) {}

 private:
  struct Held {
    std::mutex mutex;
    std::shared_ptr<arrow::Buffer> bytes;
    uint64_t served = 0;
    // A fetch of the range was started, by a reader or ahead of them.
    bool started = false;
  };

  void fetch_ahead(std::size_t at) {
    if (!read_ahead_ || at >= ranges_.size()) return;
    {
      Held& next = held_[at];
      std::lock_guard<std::mutex> lock(next.mutex);
      if (next.started) return;
    }
    // Every file of this kind is made shared; the thread keeps it alive.
    auto self = std::dynamic_pointer_cast<ChunkRangesFile>(shared_from_this());
    std::thread ahead = parallel::spawn_thread([self, at] {
      Held& next = self->held_[at];
      std::lock_guard<std::mutex> lock(next.mutex);
      if (next.started) return;
      next.started = true;
      // A failure is left to the reader that asks, which fetches again.
      arrow::Result<std::shared_ptr<arrow::Buffer>> got = self->fetch(self->ranges_[at].range);
      if (got.ok()) {
        next.bytes = std::move(got).ValueUnsafe();
        next.served = 0;
      }
    });
    ahead.detach();
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> slice(uint64_t start, uint64_t end) override {
    auto after = std::upper_bound(ranges_.begin(), ranges_.end(), start,
                                  [](uint64_t at, const ChunkRange& r) { return at < r.range.start; });
    if (after == ranges_.begin() || end > std::prev(after)->range.end) return missing(start, end - start);
    const std::size_t at = static_cast<std::size_t>(std::prev(after) - ranges_.begin());
    const ChunkRange& range = ranges_[at];
    Held& held = held_[at];
    std::unique_lock<std::mutex> lock(held.mutex);
    if (held.bytes == nullptr) {
      const bool first = !std::exchange(held.started, true);
      if (first) {
        lock.unlock();
        for (std::size_t ahead = 1; ahead <= kParquetObjectRangesAhead; ++ahead) fetch_ahead(at + ahead);
        lock.lock();
      }
      if (held.bytes == nullptr) {
        ARROW_ASSIGN_OR_RAISE(held.bytes, fetch(range.range));
        held.served = 0;
      }
    }
    std::shared_ptr<arrow::Buffer> out = arrow::SliceBuffer(held.bytes, static_cast<int64_t>(start - range.range.start),
                                                            static_cast<int64_t>(end - start));
    if (++held.served >= range.chunks) held.bytes.reset();
    return out;
  }

  arrow::Result<std::shared_ptr<arrow::Buffer>> fetch(const ByteRange& range) const {
    const uint64_t length = range.end - range.start;
    ARROW_ASSIGN_OR_RAISE(std::unique_ptr<arrow::Buffer> bytes, arrow::AllocateBuffer(static_cast<int64_t>(length)));
    Status read =
        handle_->pread_exact(range.start, std::span<char>(reinterpret_cast<char*>(bytes->mutable_data()), length));
    if (!read) return arrow_bridge::external_arrow_status(ArrowRecordError::core(std::move(read).error()));
    return std::shared_ptr<arrow::Buffer>(std::move(bytes));
  }

  std::shared_ptr<const iobase::IOBaseVariant> handle_;
  std::vector<ChunkRange> ranges_;
  std::unique_ptr<Held[]> held_;
  bool read_ahead_;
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
    int64_t batch_rows, const std::vector<int>& dictionary_leaves = {}) {
  std::unique_ptr<::parquet::arrow::FileReader> reader;
  KS_TRY(parquet_call([&] {
    ::parquet::arrow::FileReaderBuilder builder;
    ARROW_RETURN_NOT_OK(builder.Open(input, ::parquet::default_reader_properties(), metadata));
    ::parquet::ArrowReaderProperties properties;
    properties.set_batch_size(batch_rows);
    properties.set_use_threads(false);
    properties.set_pre_buffer(false);
    for (int leaf : dictionary_leaves) properties.set_read_dictionary(leaf, true);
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

// The chosen row groups less those without rows: such a group has nothing to
// decode, and writers place its empty chunks anywhere (pyarrow at offset 0),
// so reading them would fetch bytes no chunk holds. Nothing when every
// group is chosen and none is empty.
std::optional<std::vector<int>> groups_with_rows(const ::parquet::FileMetaData& metadata,
                                                 std::optional<std::vector<int>> chosen) {
  bool empty = false;
  for (int i = 0; i < metadata.num_row_groups() && !empty; ++i) empty = metadata.RowGroup(i)->num_rows() == 0;
  if (!empty) return chosen;
  std::vector<int> kept;
  for (int g : chosen ? *chosen : every_row_group(metadata)) {
    if (g < 0 || g >= metadata.num_row_groups() || metadata.RowGroup(g)->num_rows() != 0) kept.push_back(g);
  }
  return kept;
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

// `length` bytes of the handle from `offset`, read by position into a buffer
// of their own (the road knows the size, so no read asks the handle for it
// again); a short read is the handle's error.
ArrowResult<std::shared_ptr<arrow::Buffer>> read_exact(const iobase::IOBase& handle, uint64_t offset,
                                                       uint64_t length) {
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return ArrowRecordError::arrow(arrow::Status::OutOfMemory("cannot allocate ", length, " bytes to read"));
  }
  arrow::Result<std::unique_ptr<arrow::Buffer>> allocated = arrow::AllocateBuffer(static_cast<int64_t>(length));
  if (!allocated.ok()) return ArrowRecordError::arrow(allocated.status());
  std::shared_ptr<arrow::Buffer> bytes = std::move(allocated).ValueUnsafe();
  if (Status read = handle.pread_exact(offset, std::span<char>(reinterpret_cast<char*>(bytes->mutable_data()), length));
      !read) {
    return ArrowRecordError::core(std::move(read).error());
  }
  return bytes;
}

std::string_view view_of(const arrow::Buffer& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), static_cast<std::size_t>(bytes.size()));
}

// The footer and the held bytes a read starts from.
struct FooterRead {
  std::shared_ptr<const ::parquet::FileMetaData> footer;
  std::vector<FetchedRange> held;
  bool whole = false;
};

// `mapped`, when set, is the whole file (`size` bytes) mapped: every byte
// comes from it, and the read holds it whole.
ArrowResult<FooterRead> read_footer(const iobase::IOBase& handle, uint64_t size, bool limited,
                                    const std::shared_ptr<arrow::Buffer>& mapped = nullptr) {
  FooterRead read;
  std::shared_ptr<arrow::Buffer> tail;
  auto bytes_at = [&](uint64_t offset, uint64_t length) -> ArrowResult<std::shared_ptr<arrow::Buffer>> {
    if (mapped) return arrow::SliceBuffer(mapped, static_cast<int64_t>(offset), static_cast<int64_t>(length));
    return read_exact(handle, offset, length);
  };
  if (size > kParquetWholeReadCeiling) {
    KS_ASSIGN_OR_RETURN(tail, bytes_at(size - kParquetTailWindow, kParquetTailWindow));
  } else if (size >= 8 && limited) {
    KS_ASSIGN_OR_RETURN(tail, bytes_at(size - 8, 8));
  }
  if (tail) {
    KS_ASSIGN_OR_RETURN(std::optional<ParquetFooterPtr> footer,
                        parquet_metadata_from_tail(handle, size, view_of(*tail)));
    if (footer) {
      read.footer = std::move(*footer);
      if (mapped) {
        read.held.push_back(FetchedRange{0, mapped});
        read.whole = true;
      }
      return read;
    }
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bytes, bytes_at(0, size));
  KS_ASSIGN_OR_RETURN(read.footer, parquet_footer_of_bytes(view_of(*bytes)));
  read.held.push_back(FetchedRange{0, std::move(bytes)});
  read.whole = true;
  return read;
}

// The byte range of each projected column chunk of row group `r`, cut at
// the file size; chunks with a negative or empty range are left out.
std::vector<ByteRange> chunk_ranges_of(const ::parquet::FileMetaData& metadata, const std::vector<int>& leaves, int r,
                                       uint64_t size) {
  std::vector<ByteRange> ranges;
  if (r < 0 || r >= metadata.num_row_groups()) return ranges;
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
  return ranges;
}

// The merged byte ranges of the projected column chunks of the row groups.
std::vector<ByteRange> column_chunk_ranges(const ::parquet::FileMetaData& metadata, const std::vector<int>& leaves,
                                           const std::vector<int>& row_groups, uint64_t size) {
  std::vector<ByteRange> ranges;
  for (int r : row_groups) {
    std::vector<ByteRange> chunks = chunk_ranges_of(metadata, leaves, r, size);
    ranges.insert(ranges.end(), chunks.begin(), chunks.end());
  }
  return merge_byte_ranges(std::move(ranges), kParquetRangeGap);
}

// The chunks of the row groups merged within each row group (nearby chunks
// read as one), sorted by start; ranges of different row groups that
// overlap are joined, so every byte has one range.
std::vector<ChunkRange> row_group_chunk_ranges(const ::parquet::FileMetaData& metadata, const std::vector<int>& leaves,
                                               const std::vector<int>& row_groups, uint64_t size) {
  std::vector<ChunkRange> out;
  for (int r : row_groups) {
    std::vector<ByteRange> chunks = chunk_ranges_of(metadata, leaves, r, size);
    std::sort(chunks.begin(), chunks.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
    const std::size_t first = out.size();
    for (const ByteRange& chunk : chunks) {
      if (out.size() > first && chunk.start <= saturating_add(out.back().range.end, kParquetRangeGap)) {
        out.back().range.end = std::max(out.back().range.end, chunk.end);
        ++out.back().chunks;
      } else {
        out.push_back(ChunkRange{chunk, 1});
      }
    }
  }
  std::sort(out.begin(), out.end(), [](const ChunkRange& a, const ChunkRange& b) { return a.range.start < b.range.start; });
  std::vector<ChunkRange> joined;
  for (const ChunkRange& range : out) {
    if (!joined.empty() && range.range.start < joined.back().range.end) {
      joined.back().range.end = std::max(joined.back().range.end, range.range.end);
      joined.back().chunks += range.chunks;
    } else {
      joined.push_back(range);
    }
  }
  return joined;
}

// The chunks of every row group in one sorted run, joined where they lie
// within the gap of each other (across row groups too) while a joined range
// stays within kParquetObjectRangeLimit; a longer chunk is a range alone.
std::vector<ChunkRange> object_chunk_ranges(const ::parquet::FileMetaData& metadata, const std::vector<int>& leaves,
                                            const std::vector<int>& row_groups, uint64_t size) {
  std::vector<ByteRange> chunks;
  for (int r : row_groups) {
    std::vector<ByteRange> of_group = chunk_ranges_of(metadata, leaves, r, size);
    chunks.insert(chunks.end(), of_group.begin(), of_group.end());
  }
  std::sort(chunks.begin(), chunks.end(), [](const ByteRange& a, const ByteRange& b) { return a.start < b.start; });
  std::vector<ChunkRange> out;
  for (const ByteRange& chunk : chunks) {
    if (!out.empty()) {
      ChunkRange& last = out.back();
      const uint64_t end = std::max(last.range.end, chunk.end);
      // Overlapping chunks always share a range: every byte has one.
      const bool overlaps = chunk.start < last.range.end;
      const bool near = chunk.start <= saturating_add(last.range.end, kParquetRangeGap) &&
                        end - last.range.start <= kParquetObjectRangeLimit;
      if (overlaps || near) {
        last.range.end = end;
        ++last.chunks;
        continue;
      }
    }
    out.push_back(ChunkRange{chunk, 1});
  }
  return out;
}

// The rows of the row groups (indices past the last are skipped; a
// negative count adds nothing).
uint64_t selected_rows(const ::parquet::FileMetaData& metadata, const std::vector<int>& row_groups) {
  uint64_t total = 0;
  for (int r : row_groups) {
    if (r < 0 || r >= metadata.num_row_groups()) continue;
    const int64_t rows = metadata.RowGroup(r)->num_rows();
    if (rows > 0) total = saturating_add(total, static_cast<uint64_t>(rows));
  }
  return total;
}

// A second handle on the file that the readers own and read column chunks
// from as they decode, when the handle's kind reads by range from any
// thread without the interpreter (local files and objects); nothing
// otherwise, and the chunks are then fetched before the reader is built.
// It is opened at once, so a local file replaced or removed later still
// reads as it was.
ArrowResult<std::shared_ptr<const iobase::IOBaseVariant>> chunk_source(const iobase::IOBase& handle) {
  using Source = std::shared_ptr<const iobase::IOBaseVariant>;
  Result<std::unique_ptr<iobase::IOBaseVariant>> reopened = iobase::reopened_stored_handle(handle);
  if (!reopened) return ArrowRecordError::core(std::move(reopened).error());
  if (*reopened == nullptr) return Source();
  switch ((*reopened)->handle_kind()) {
    case iobase::HandleKind::LocalPath:
    case iobase::HandleKind::LocalFile:
    case iobase::HandleKind::S3Path:
    case iobase::HandleKind::S3File:
      break;
    default:
      return Source();
  }
  if (Status opened = (*reopened)->open(); !opened) return ArrowRecordError::core(std::move(opened).error());
  return Source(std::move(*reopened));
}

// The whole local file behind `source` as one map of `size` bytes; nothing
// for any other handle, a file that cannot be mapped so, or one whose
// length is no longer `size`.
ArrowResult<std::shared_ptr<arrow::Buffer>> mapped_whole_file(const iobase::IOBaseVariant& source, uint64_t size) {
  const iobase::MappedBytes map = iobase::mapped_bytes();
  if (map == nullptr) return std::shared_ptr<arrow::Buffer>();
  if (source.handle_kind() != iobase::HandleKind::LocalFile && source.handle_kind() != iobase::HandleKind::LocalPath) {
    return std::shared_ptr<arrow::Buffer>();
  }
  Result<std::shared_ptr<arrow::Buffer>> mapped = map(source.held());
  if (!mapped) return ArrowRecordError::core(std::move(mapped).error());
  if (*mapped == nullptr || static_cast<uint64_t>((*mapped)->size()) != size) return std::shared_ptr<arrow::Buffer>();
  return std::move(*mapped);
}

}  // namespace

std::vector<ByteRange> field_chunk_ranges(const ::parquet::FileMetaData& metadata, const std::vector<int>& fields, int r,
                                          uint64_t size) {
  return chunk_ranges_of(metadata, projected_leaves(*metadata.schema(), fields), r, size);
}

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
  std::shared_ptr<arrow::Schema> decoded;
  KS_TRY(parquet_call([&] { return reader->GetSchema(&decoded); }));
  setup.schema = restore_variant_extensions(decoded, *setup.metadata->schema());
  setup.restored_extensions = setup.schema != decoded;
  return setup;
}

ArrowResult<iobase::BatchReaderPtr> open_parquet_reader(const ParquetReadSetup& setup,
                                                        const std::optional<std::vector<int>>& row_groups,
                                                        const std::optional<std::vector<int>>& projection) {
  const std::vector<int> groups =
      row_groups ? *row_groups : setup.row_groups ? *setup.row_groups : every_row_group(*setup.metadata);
  const std::vector<int> leaves = projected_leaves(*setup.metadata->schema(), projection);
  std::shared_ptr<arrow::io::RandomAccessFile> input = setup.input;
  if (setup.shared_chunks) {
    input = setup.shared_chunks;
  } else if (setup.chunk_source) {
    input = std::make_shared<ChunkRangesFile>(
        setup.chunk_source, row_group_chunk_ranges(*setup.metadata, leaves, groups, setup.file_size), setup.file_size);
  }
  std::vector<int> dictionary_leaves;
  KS_TRY(parquet_call([&] {
    dictionary_leaves = dictionary_decoded_leaves(*setup.metadata, *setup.schema, leaves, groups);
    return arrow::Status::OK();
  }));
  KS_ASSIGN_OR_RETURN(std::unique_ptr<::parquet::arrow::FileReader> file,
                      file_reader(input, setup.metadata, setup.batch_rows, dictionary_leaves));
  std::unique_ptr<arrow::RecordBatchReader> batches;
  KS_TRY(parquet_call([&] {
    ARROW_ASSIGN_OR_RAISE(batches, file->GetRecordBatchReader(groups, leaves));
    return arrow::Status::OK();
  }));
  iobase::BatchReaderPtr read = std::make_shared<OwningReader>(std::move(file), std::move(batches));
  if (dictionary_leaves.empty() && !setup.text_views && !setup.restored_extensions) return read;
  // The columns decoded as dictionaries are handed out as the plain columns
  // the file reads as: the fields of the projected top-level fields.
  std::vector<int> tops;
  const std::vector<int> roots = leaf_roots(*setup.metadata->schema());
  for (int leaf : leaves) {
    const int top = roots[static_cast<std::size_t>(leaf)];
    if (tops.empty() || tops.back() != top) tops.push_back(top);
  }
  arrow::FieldVector fields;
  fields.reserve(tops.size());
  for (int top : tops) {
    if (top < 0 || top >= setup.schema->num_fields()) {
      return ArrowRecordError::arrow(arrow::Status::Invalid("a Parquet leaf lies outside the file's fields"));
    }
    std::shared_ptr<arrow::Field> field = setup.schema->field(top);
    if (setup.text_views) field = as_view_field(field);
    fields.push_back(std::move(field));
  }
  std::shared_ptr<arrow::Schema> promised = arrow::schema(std::move(fields), read->schema()->metadata());
  return gathered_reader(std::move(read), std::move(promised));
}

namespace {

// The stored top-level columns a read decodes: those the declared field
// names; without one, those the `where` and `select` sections use, when
// every such name is a stored column (a name that is not, such as an alias
// the filter reads after the selection, keeps every column). None when
// every column is needed.
std::optional<std::vector<int>> read_projection(const options::ParquetOptions& options, const arrow::Schema& stored) {
  if (options.field) return iobase::declared_projection(&*options.field, stored);
  if (options.select.projections().empty()) return std::nullopt;
  std::vector<Text> names;
  if (!options.filter.is_trivially_true()) names = expression::referenced_column_names(options.filter.term());
  for (Text& name : options.select.read_columns()) names.push_back(std::move(name));
  std::vector<int> positions;
  positions.reserve(names.size());
  for (const Text& name : names) {
    int found = -1;
    for (int i = 0; i < stored.num_fields() && found < 0; ++i) {
      if (string::equal_ignoring_ascii_case(stored.field(i)->name(), name.view())) found = i;
    }
    if (found < 0) return std::nullopt;
    positions.push_back(found);
  }
  std::sort(positions.begin(), positions.end());
  positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
  if (positions.size() >= static_cast<std::size_t>(stored.num_fields())) return std::nullopt;
  return positions;
}

}  // namespace

ArrowResult<iobase::BatchReaderPtr> read_parquet_records(const iobase::IOBase& handle,
                                                         const options::ParquetOptions& options) {
  const uint64_t size = handle.size();
  if (size == 0) return empty_reader(options.field);
  KS_TRY(require_uncoded_parquet_handle(handle));
  // Less is read only when no row can be filtered out of the bounded rows.
  std::optional<uint64_t> limit;
  if (options.max_row_size && options.filter.is_trivially_true()) limit = options.max_row_size;

  // A read that may not need the whole file holds its second handle first,
  // so the footer and the chunks come from the same file.
  std::shared_ptr<const iobase::IOBaseVariant> source;
  if (size > kParquetWholeReadCeiling || (size >= 8 && limit)) {
    KS_ASSIGN_OR_RETURN(source, chunk_source(handle));
  }
  // A whole read into one frame, without a declared field, filter,
  // selection or bound: text crosses as views, and a local file is decoded
  // straight from its map.
  const bool whole_frame = options.text_views && !options.field && options.filter.is_trivially_true() &&
                           options.select.projections().empty() && !options.max_row_size && !options.max_byte_size;
  std::shared_ptr<arrow::Buffer> mapped;
  if (whole_frame && source) {
    KS_ASSIGN_OR_RETURN(mapped, mapped_whole_file(*source, size));
  }
  KS_ASSIGN_OR_RETURN(FooterRead footer,
                      read_footer(source ? static_cast<const iobase::IOBase&>(*source) : handle, size, limit.has_value(),
                                  mapped));
  std::optional<std::vector<int>> row_groups;
  if (!footer.whole && limit) row_groups = row_groups_for_limit(*footer.footer, *limit);

  uint64_t batch_rows = kParquetDefaultBatchRows;
  if (options.batch_row_size) {
    batch_rows = std::max<uint64_t>(*options.batch_row_size, 1);
  } else if (limit) {
    batch_rows = std::clamp<uint64_t>(*limit, 1, kParquetDefaultBatchRows);
  }
  // The stored Arrow schema is read here: a damaged one names the file.
  ArrowResult<ParquetReadSetup> prepared = parquet_read_setup(fetched_ranges_input(footer.held, size), footer.footer);
  if (!prepared) return located_parquet_error(parquet_location(handle), std::move(prepared.error()));
  ParquetReadSetup setup = std::move(*prepared);
  setup.resident = std::dynamic_pointer_cast<ipc::ResidentBytes>(mapped);
  // A `where` over the stored columns skips the row groups whose statistics
  // prove that no row matches. Under a declared field the filter reads the
  // declared values, which the stored statistics do not describe.
  if (!options.field && !options.filter.is_trivially_true()) {
    row_groups = prune_row_groups(*setup.metadata, *setup.schema, options.filter.term(),
                                  row_groups ? *row_groups : every_row_group(*setup.metadata));
  }
  row_groups = groups_with_rows(*setup.metadata, std::move(row_groups));
  const std::optional<std::vector<int>> projection = read_projection(options, *setup.schema);

  if (!footer.whole) {
    setup.chunk_source = std::move(source);
    setup.file_size = size;
  }
  if (setup.chunk_source && (setup.chunk_source->handle_kind() == iobase::HandleKind::S3Path ||
                             setup.chunk_source->handle_kind() == iobase::HandleKind::S3File)) {
    // Each request to a store costs a round trip (and some stores read the
    // object whole for every range): the readers of every column group share
    // long ranges over the row groups rather than asking for their own.
    const std::vector<int> leaves = projected_leaves(*setup.metadata->schema(), projection);
    const std::vector<int> groups = row_groups ? *row_groups : every_row_group(*setup.metadata);
    setup.shared_chunks = std::make_shared<ChunkRangesFile>(
        setup.chunk_source, object_chunk_ranges(*setup.metadata, leaves, groups, size), size, true);
  }
  if (!footer.whole && !setup.chunk_source) {
    const std::vector<int> leaves = projected_leaves(*setup.metadata->schema(), projection);
    const std::vector<int> groups = row_groups ? *row_groups : every_row_group(*setup.metadata);
    std::vector<FetchedRange> held;
    for (const ByteRange& range : column_chunk_ranges(*setup.metadata, leaves, groups, size)) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bytes, read_exact(handle, range.start, range.end - range.start));
      held.push_back(FetchedRange{range.start, std::move(bytes)});
    }
    setup.input = fetched_ranges_input(std::move(held), size);
  }
  // No batch holds more rows than the read has: a batch size past them asks
  // for the read in as few batches as the row groups allow.
  const uint64_t rows = selected_rows(*setup.metadata, row_groups ? *row_groups : every_row_group(*setup.metadata));
  batch_rows = std::min(batch_rows, std::max<uint64_t>(rows, 1));
  setup.row_groups = std::move(row_groups);
  setup.text_views = whole_frame;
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
  if (!setup) return as_error(located_parquet_error(parquet_location(handle), std::move(setup.error())));
  ArrowResult<field::Field> root = arrow_bridge::field_from_arrow_schema(name, *setup->schema);
  if (!root) return as_error(std::move(root.error()));
  return std::move(*root);
}

void install_parquet_records() noexcept { iobase::install_parquet_record_services(&kServices); }

}  // namespace kestrum::parquet_bridge
