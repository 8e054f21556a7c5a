#pragma once
// Record-batch readers that decode their input on worker threads and hand the
// results to the consumer in input order: one thread per task (a data file of
// a scan, a block of a container), at most `parallelism` tasks started and
// not yet delivered, a new task started only once the oldest has been
// delivered in full. A task sends its items (batches or errors) in order and
// then ends; one that stops without ending (a failure escaping it) is
// reported as a Codec error naming the reader's format.
#include <arrow/type_fwd.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::arrow_bridge {

// One item a task sends: a batch, or a failure of the task.
using DecodeItem = std::variant<std::shared_ptr<arrow::RecordBatch>, Error>;
// Sends an item to the reader; false once the reader is gone (the task should
// stop then).
using DecodeSend = std::function<bool(DecodeItem)>;
// A task's body, run on a thread of its own.
using DecodeTask = std::function<void(const DecodeSend& send)>;

struct OrderedReaderOptions {
  uint64_t parallelism = 1;  // at least 1 is used
  // A task's error ends the read (after it, the reader stays ended); else
  // errors are items like batches and the read goes on.
  bool stop_at_error = false;
  // The Codec error of a task that stops without ending.
  std::string_view format;
  std::string_view vanished_reason;
  // The messages one task may have waiting before its sends block (0: no
  // bound), so a slow consumer holds at most that many decoded batches per
  // task.
  std::size_t task_backlog = 0;
};

// The options of a scan over data files: task errors are items; a vanished
// task is "iceberg" "expected a decode worker to answer, got a closed channel".
OrderedReaderOptions scan_task_options(uint64_t parallelism);
// The options of a container's blocks: the first error ends the read; a
// vanished block thread is "avro" "expected an Avro decoder thread to finish
// its blocks, got one that stopped".
OrderedReaderOptions container_block_options(uint64_t parallelism);

// The reader over the tasks, in order, under `schema`. Failures reach the
// consumer as Arrow external errors boxing the system's error. Dropping the
// reader closes the tasks' channels and joins their threads.
std::shared_ptr<arrow::RecordBatchReader> ordered_task_reader(std::shared_ptr<arrow::Schema> schema,
                                                              std::vector<DecodeTask> tasks,
                                                              OrderedReaderOptions options);

}  // namespace kestrum::arrow_bridge
