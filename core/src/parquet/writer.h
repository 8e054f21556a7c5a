#pragma once
// Writing record batches as one Parquet file.
//
// The writer cuts the batches it is given into row groups of a fixed row
// count. The columns of each slice wait in a pending list per top-level
// column. A row group that ends with less than 32 MiB pending is written
// column chunk after column chunk on the calling thread, each chunk's pages
// going to the sink as they fill: what the group costs beyond its input is
// one column's encoder. A row group that passes 32 MiB first becomes one of
// Parquet C++'s buffered row groups, which hold the encoded pages of every
// column until the group ends: the pending columns are encoded at once, and
// again each time 32 MiB are pending and when the group ends, on scoped
// worker threads (one column per job, largest first) when at least 1 MiB is
// pending, otherwise on the calling thread; with one worker, each slice of
// such a group is encoded as it comes. Every worker has ended before the
// call that started it returns, and the pending lists are empty afterwards
// whatever the outcome.
//
// Every call into Parquet C++ goes through `parquet_call` (call.h).
#include <arrow/io/type_fwd.h>
#include <arrow/type_fwd.h>
#include <parquet/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "kestrum/error/record_error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/options/commit_splitter.h"
#include "kestrum/options/record_options.h"
#include "kestrum/parquet/call.h"

namespace kestrum::parquet_bridge {

// Pending column bytes at which a row group in progress is encoded.
inline constexpr uint64_t kParquetEncodeThreshold = 33554432;
// Pending bytes from which an encoding spreads over worker threads.
inline constexpr uint64_t kParquetParallelFloor = 1048576;
// Dictionary bytes of a column chunk past which its pages fall back to plain
// encoding. A column of mostly distinct values (ids, timestamps, names)
// gains nothing from a dictionary but pays for one hash insert per value;
// past this size the rest of the chunk is written plain, while a column of
// a few thousand repeated values keeps its whole dictionary.
inline constexpr int64_t kParquetDictionaryLimit = 131072;
// Column bytes of a row group from which the encoders' freed memory goes
// back to the system as each of its column chunks (or, buffered, the group)
// ends.
inline constexpr uint64_t kParquetReleaseFloor = 1048576;

// The writer settings of Parquet options: the library's defaults with the
// options' compression for every column and their row-group row count (0
// taken as 1), and the footer's key-value metadata (null when there is none;
// a key without a value is written with the empty value, the only form
// Parquet C++ writes). LZO, which Parquet C++ cannot write, and a codec this
// build lacks are refused here, before anything is written.
struct ParquetWriterSettings {
  std::shared_ptr<parquet::WriterProperties> properties;
  std::shared_ptr<const arrow::KeyValueMetadata> key_value_metadata;
  uint64_t rows_per_group = 1;
};
ArrowResult<ParquetWriterSettings> parquet_writer_properties(const options::ParquetOptions& options);

// The threads one encoding of pending columns uses: the calling thread alone
// below kParquetParallelFloor pending bytes, for one column or a worker limit
// below 2; else the smaller of the column count and the limit.
uint64_t parquet_encode_threads(uint64_t pending_bytes, uint64_t columns, uint64_t worker_limit) noexcept;

// Each top-level column is written into the column writers of its leaves, one
// writer per leaf in schema order: `writers` writers stand under the column
// `name` and its Arrow data lays out as `leaves` leaves. A difference is
// refused, before anything is written, with the Parquet error "expected
// {writers} leaf columns under {name, quoted}, got {leaves}".
ArrowStatus check_column_leaves(std::string_view name, uint64_t writers, uint64_t leaves);
// The leaves Arrow data of `type` lays out as in Parquet: one per primitive,
// the sum over the children of a nested type (an extension type by its
// storage).
uint64_t arrow_leaf_count(const arrow::DataType& type);

// The physical type of decimal columns: fixed-length byte arrays of the
// fewest bytes their precision needs, or, from precision 1 through 18, the
// 32-bit (up to 9 digits) and 64-bit integers.
enum class DecimalStorage : uint8_t { FixedBytes, Integers };

class ParquetRecordWriter {
 public:
  // Opens a writer over `sink` for batches of `schema`; the magic is written
  // at once. `worker_limit` 0 counts as 1. The writer allocates from `pool`,
  // Arrow's default pool when null.
  static ArrowResult<ParquetRecordWriter> open(std::shared_ptr<arrow::io::OutputStream> sink,
                                               std::shared_ptr<arrow::Schema> schema,
                                               const options::ParquetOptions& options, uint64_t worker_limit,
                                               arrow::MemoryPool* pool = nullptr,
                                               DecimalStorage decimals = DecimalStorage::FixedBytes);

  ParquetRecordWriter(ParquetRecordWriter&&) noexcept;
  ParquetRecordWriter& operator=(ParquetRecordWriter&&) noexcept;
  ~ParquetRecordWriter();

  // Tells the writer that the batches it is given stay alive outside it
  // until the write ends (a table in memory): each row group is then
  // gathered whole, without a copy, and encoded column by column straight
  // into the sink, so that no encoded row group is held in memory. Set
  // before the first batch.
  void gather_whole_groups() noexcept;

  // Writes one batch: its columns must match the written schema's in number
  // and, ignoring ASCII case, in name (SchemaMismatch at "$" with
  // `batch_index` otherwise). A batch without rows writes nothing.
  ArrowStatus write(const arrow::RecordBatch& batch, uint64_t batch_index);

  // Encodes what is pending, ends the open row group and writes the footer.
  // After a failure the writer refuses every call, and a writer dropped
  // without a successful close writes nothing more: the stream never gets a
  // footer that would make an unfinished file look whole.
  ArrowStatus close();

  // The footer a successful close wrote (null before).
  std::shared_ptr<parquet::FileMetaData> metadata() const;

  // The pending state of the row group in progress, and the threads the last
  // encoding used (0 before any).
  uint64_t pending_bytes() const noexcept;
  uint64_t pending_arrays() const noexcept;
  uint64_t last_encode_threads() const noexcept;
  // The column tasks the scoped workers of the last encoding ran (0 when it
  // ran on the calling thread).
  uint64_t last_fanned_columns() const noexcept;

 private:
  struct State;
  explicit ParquetRecordWriter(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Writes every batch of `reader` as one Parquet file on `handle`: encoded
// into its staged content as row groups end and published at the end, or,
// for a handle that replaces its content whole, stored with one
// whole-content write. A handle with a content coding is refused before the
// reader is read; a failure leaves the stored content untouched.
// `input_held` says that the reader's batches stay alive outside the write
// (see ParquetRecordWriter::gather_whole_groups).
ArrowStatus write_parquet_to_handle(iobase::IOBase& handle, arrow::RecordBatchReader& reader,
                                    const options::ParquetOptions& options, std::optional<uint64_t> workers,
                                    bool input_held = false);

// Writes the commits of `commits` as one Parquet file on `handle`, each
// commit published as a whole file of every row so far. The row groups of a
// commit are encoded into the staged content as they arrive, after those of
// the commits before it; only the footer is written again, listing them
// all. A handle whose content cannot be staged in pieces is refused with
// Unsupported (the caller writes each commit whole instead).
ArrowStatus write_parquet_commits_to_handle(iobase::IOBase& handle, options::CommitSplitter& commits,
                                            const options::ParquetOptions& options, std::optional<uint64_t> workers);

}  // namespace kestrum::parquet_bridge
