#pragma once
// Parquet row groups decoded by column groups on detached threads.
//
// The projected top-level fields are split into column groups of about equal
// decoding cost (uncompressed bytes), and each started row group is decoded
// by one producer thread per column group, several row groups in flight. The
// consumer zips the groups' batches back row for row, in file order, so the
// reader yields what the sequential reader would, batch for batch.
//
// A streamed read (batches smaller than its row groups) decodes the row
// group after the consumer's beside it, so its memory stays that of two row
// groups whatever the file's size. Each producer owns its reader and the sending
// end of a bounded channel; it is never joined. Dropping the reader drops the receiving ends,
// and each producer stops at its next send. Every wait is a `parallel`
// channel wait, which releases the interpreter lock. A read over the map of
// the whole file gives back the pages of each producer's column chunks once
// it has decoded them, so the file stays resident by the chunks being
// decoded.
#include <cstdint>
#include <optional>
#include <vector>

#include "kestrum/error/record_error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/parquet/reader.h"

namespace kestrum::parquet_bridge {

// Compressed bytes of projected chunks below which a read stays sequential.
inline constexpr uint64_t kParquetParallelReadFloor = 1048576;
// Items a column group's channel holds.
inline constexpr std::size_t kParquetGroupChannelCapacity = 16;
// Row groups a streamed read holds at once: the one the consumer takes and
// the one decoded after it.
inline constexpr uint64_t kParquetStreamRowGroups = 2;
// Decoded bytes of a row group from which its readers, once they end, and
// the consumer, once it has handed the row group out, give the memory pool's
// freed pages back to the system, while the caller lets the batches handed
// out go. Every row group is decoded on threads of its own that end with it,
// and the pool keeps what an ended thread freed, and what the consumer frees
// into an ended thread's pages, until some thread collects it: a streamed
// read would otherwise hold row group after row group of freed batches
// beside the two it decodes. A caller that keeps its batches frees nothing
// to collect, and the pages given back would only fault in again.
inline constexpr uint64_t kParquetReadReleaseFloor = 1048576;
// File columns that the column groups' readers being opened at once may
// span: each reader, whatever its own columns, describes every column of
// the file, so the opens of a file of thousands of columns take turns.
inline constexpr uint64_t kParquetOpeningColumns = 40000;

// The plan of a parallel read: the column groups (ascending top-level field
// indices each) and the row groups in flight at once.
struct ColumnGroupPlan {
  std::vector<std::vector<int>> groups;
  uint64_t in_flight = 1;
};

// The plan for `threads` threads over the setup's row groups and the
// projected fields (every field when nothing); nothing when the read is not
// worth spreading (fewer than 2 threads, nothing to read, less than 1 MiB of
// compressed projected data, or one column group over one row group). At
// most `most_in_flight` row groups are planned in flight; the threads the
// bound leaves go to more column groups.
std::optional<ColumnGroupPlan> plan_column_groups(const ParquetReadSetup& setup,
                                                  const std::optional<std::vector<int>>& projection,
                                                  uint64_t threads, uint64_t most_in_flight = UINT64_MAX);

// The parallel reader of the setup, or nothing when the plan says to read
// sequentially. A failure to build the first readers is answered here.
ArrowResult<std::optional<iobase::BatchReaderPtr>> open_parallel_parquet_reader(
    const ParquetReadSetup& setup, const std::optional<std::vector<int>>& projection, uint64_t threads);

// The producers started and not yet ended, process-wide.
uint64_t live_parquet_column_readers() noexcept;

}  // namespace kestrum::parquet_bridge
