#pragma once
// Reading Parquet records from a storage handle.
//
// The footer comes first: a file of more than 1 MiB is read from a 64 KiB
// window at its end, a smaller one whole (or, when a row limit makes the
// footer alone worth it, from its 8-byte tail). The handle's size is asked
// once; every read after it is by position. After a footer from the tail
// only the column chunks the read needs are read, in ranges merged within
// each row group. A local file or an object is reopened as a second handle
// that the readers own, and each reader reads the chunks of its own row
// groups as it decodes them, letting each range go once its chunks are
// handed out: reading overlaps decoding, and what a read holds stays
// bounded by the row groups in flight. Any other handle has its chunks
// fetched before the reader is built. Either way the reader never reads the
// handle it came from again, so it outlives that handle. Large reads are
// decoded by column-group reader threads (parallel_reader.h).
//
// Every call into Parquet C++ goes through `parquet_call` (call.h).
#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>
#include <parquet/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "kestrum/error/record_error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/options/record_options.h"

namespace kestrum::ipc {
class ResidentBytes;
}  // namespace kestrum::ipc

namespace kestrum::parquet_bridge {

// The window read from the end of a large file for its footer.
inline constexpr uint64_t kParquetTailWindow = 65536;
// Files of at most this many bytes are read whole.
inline constexpr uint64_t kParquetWholeReadCeiling = 1048576;
// Rows per batch when the options set none.
inline constexpr uint64_t kParquetDefaultBatchRows = 65536;
// Column-chunk ranges closer than this are read as one.
inline constexpr uint64_t kParquetRangeGap = 1048576;
// The longest run of column chunks of an object read in one request.
inline constexpr uint64_t kParquetObjectRangeLimit = 33554432;
// The ranges of an object read fetched ahead of the one its readers reach.
inline constexpr std::size_t kParquetObjectRangesAhead = 2;

// A byte range [start, end) of a file.
struct ByteRange {
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The ranges sorted by start, a range starting at most `gap` bytes past the
// end of the one before joined to it.
std::vector<ByteRange> merge_byte_ranges(std::vector<ByteRange> ranges, uint64_t gap);

// The byte ranges of the column chunks of row group `r` under the top-level
// fields `fields` (ascending), cut at `size`.
std::vector<ByteRange> field_chunk_ranges(const ::parquet::FileMetaData& metadata, const std::vector<int>& fields, int r,
                                          uint64_t size);

// The leading row groups whose rows reach `limit`: nothing when that is
// every row group (then all are read).
std::optional<std::vector<int>> row_groups_for_limit(const ::parquet::FileMetaData& footer, uint64_t limit);

// The byte ranges of a file held in memory, sorted by start, as the Parquet
// reader's input of the file's size. Each read is answered by the one held
// range containing it, as a slice sharing that range's buffer; a read no
// range contains fails with an end-of-file error.
struct FetchedRange {
  uint64_t start = 0;
  std::shared_ptr<arrow::Buffer> bytes;
};
std::shared_ptr<arrow::io::RandomAccessFile> fetched_ranges_input(std::vector<FetchedRange> ranges,
                                                                  uint64_t file_size);

// What every reader of one read is built from: shared, read-only parts.
struct ParquetReadSetup {
  // Row groups read, in order; nothing reads every one in file order.
  std::optional<std::vector<int>> row_groups;
  std::shared_ptr<arrow::io::RandomAccessFile> input;
  std::shared_ptr<::parquet::FileMetaData> metadata;
  // The Arrow schema the file reads as.
  std::shared_ptr<arrow::Schema> schema;
  int64_t batch_rows = static_cast<int64_t>(kParquetDefaultBatchRows);
  // When set, each reader built from the setup reads the column chunks of
  // its own row groups and columns from this second handle on the file (of
  // `file_size` bytes) as it decodes them, rather than from `input`.
  std::shared_ptr<const iobase::IOBaseVariant> chunk_source;
  uint64_t file_size = 0;
  // When set (an object in a store, where each request costs a round trip),
  // every reader built from the setup reads its chunks from this one input,
  // which fetches the chunks of every row group and column the read takes
  // in few long ranges, each once.
  std::shared_ptr<arrow::io::RandomAccessFile> shared_chunks;
  // Top-level text and byte fields are read as views (dictionary_reads.h).
  bool text_views = false;
  // `schema` carries extensions that the columns Parquet decodes lack, so
  // every batch is handed out under it.
  bool restored_extensions = false;
  // When set, the map of the whole file that `input` reads: a read spread
  // over threads gives back the pages of each row group's column chunks as
  // soon as they are decoded, so the file stays resident by the chunks
  // being decoded, not whole.
  std::shared_ptr<ipc::ResidentBytes> resident;
};

// The setup's decoded footer with the Arrow schema it reads as.
ArrowResult<ParquetReadSetup> parquet_read_setup(std::shared_ptr<arrow::io::RandomAccessFile> input,
                                                 std::shared_ptr<const ::parquet::FileMetaData> metadata);

// A sequential reader of the setup, restricted to `row_groups` (the setup's
// own selection when nothing) and to the top-level fields `projection`
// (every field when nothing). The reader owns what it reads from.
ArrowResult<iobase::BatchReaderPtr> open_parquet_reader(const ParquetReadSetup& setup,
                                                        const std::optional<std::vector<int>>& row_groups,
                                                        const std::optional<std::vector<int>>& projection);

// The Parquet road of the record read frame: the stored rows of `handle`,
// narrowed to the columns the declared field names (the frame applies the
// field itself).
ArrowResult<iobase::BatchReaderPtr> read_parquet_records(const iobase::IOBase& handle,
                                                         const options::ParquetOptions& options);

// The logical row count the footer records; 0 for an empty handle.
Result<uint64_t> parquet_row_count(const iobase::IOBase& handle);

// The root field named `name` of the Arrow schema the footer reads as.
Result<field::Field> parquet_stored_root_field(const iobase::IOBase& handle, std::string_view name);

// Hands the Parquet record services to the handle layer (idempotent).
void install_parquet_records() noexcept;

}  // namespace kestrum::parquet_bridge
