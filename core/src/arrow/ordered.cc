/*
 * Runs decode tasks on threads of their own, several at once, yet yields their batches in task
 * order. Each running task has a slot with its own channel, and the reader receives only from the
 * front slot until that task's end marker arrives; then it joins the thread and starts the next
 * waiting task. Tasks begin in the constructor, before the first read, and the destructor stops
 * and joins whatever still runs.
 */
#include "kestrum/arrow/ordered.h"

#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <cxxabi.h>

#include <algorithm>
#include <deque>
#include <thread>
#include <utility>

#include "kestrum/arrow/errors.h"
#include "kestrum/parallel/channel.h"
#include "kestrum/parallel/threads.h"

namespace kestrum::arrow_bridge {

namespace {

// Sent after a task returns normally, which lets the reader tell a finished task from one whose
// channel just closed.
struct TaskEnd {};
using TaskMessage = std::variant<std::shared_ptr<arrow::RecordBatch>, Error, TaskEnd>;

// A started task: the receiving end of its channel and its thread.
struct Slot {
  parallel::Receiver<TaskMessage> answers;
  // Destroying a std::thread that is still joinable terminates the process, so slots are dropped
  // only after finish_front or stop has joined them.
  std::thread thread;
};

class OrderedWorkerReader final : public arrow::RecordBatchReader {
 public:
  OrderedWorkerReader(std::shared_ptr<arrow::Schema> schema, std::vector<DecodeTask> tasks,
                      OrderedReaderOptions options)
      : schema_(std::move(schema)), options_(options) {
    // With a parallelism of 0 no task would start, and the empty slots_ would read as the end of
    // the stream.
    options_.parallelism = std::max<uint64_t>(options_.parallelism, 1);
    for (DecodeTask& task : tasks) waiting_.push_back(std::move(task));
    // With a parallelism of 2 and tasks A, B and C, A and B start here and C starts once A's end
    // marker has been read.
    while (slots_.size() < options_.parallelism && start_next()) {
    }
  }

  ~OrderedWorkerReader() override { stop(); }

  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }

  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    out->reset();
    while (!done_) {
      // A finished slot is refilled at once while tasks wait, so no slots means no waiting tasks
      // either.
      if (slots_.empty()) {
        done_ = true;
        break;
      }
      std::optional<TaskMessage> message = slots_.front().answers.recv();
      if (!message) {
        // The task's thread ended without its end marker.
        finish_front();
        // The front slot is already joined and gone, so this ends the others; later reads then
        // report the end of the stream.
        stop();
        return external_arrow_status(Error::codec(Word::from_static(options_.format), 0,
                                                  Text::copy_unchecked(options_.vanished_reason)));
      }
      if (auto* batch = std::get_if<std::shared_ptr<arrow::RecordBatch>>(&*message)) {
        *out = std::move(*batch);
        return arrow::Status::OK();
      }
      if (auto* error = std::get_if<Error>(&*message)) {
        // Without stop_at_error the slot stays in front, and the next read carries on with
        // whatever the same task sent after its error.
        if (options_.stop_at_error) stop();
        return external_arrow_status(std::move(*error));
      }
      finish_front();
      start_next();
    }
    return arrow::Status::OK();
  }

 private:
  // Starts the next waiting task on a thread of its own; false when none waits.
  bool start_next() {
    if (waiting_.empty()) return false;
    DecodeTask task = std::move(waiting_.front());
    waiting_.pop_front();
    auto [sender, receiver] = options_.task_backlog == 0
                                  ? parallel::Channel<TaskMessage>::unbounded()
                                  : parallel::Channel<TaskMessage>::bounded(options_.task_backlog);
    std::thread thread = parallel::spawn_thread(
        [task = std::move(task), sender = std::move(sender)]() mutable {
          try {
            DecodeSend send = [&sender](DecodeItem item) {
              return std::visit([&sender](auto&& v) { return sender.send(TaskMessage(std::move(v))); },
                                std::move(item));
            };
            task(send);
            sender.send(TaskMessage(TaskEnd{}));
          } catch (abi::__forced_unwind&) {
            // Thread cancellation in glibc unwinds as this exception, and swallowing it in the
            // catch-all below would abort the process.
            throw;
          } catch (...) {
            // The task stopped without ending: the reader reports it when it
            // reaches this task.
          }
        });
    slots_.push_back(Slot{std::move(receiver), std::move(thread)});
    return true;
  }

  // Needs a front slot; ReadNext calls it right after receiving from one.
  void finish_front() {
    Slot slot = std::move(slots_.front());
    slots_.pop_front();
    slot.answers.close();
    parallel::join_thread(slot.thread);
  }

  // Ends the read: no task starts any more; the running ones find their
  // channels closed and are joined.
  void stop() {
    done_ = true;
    waiting_.clear();
    // All channels are closed before the first join, so the workers can wind down together instead
    // of one after another.
    for (Slot& slot : slots_) slot.answers.close();
    for (Slot& slot : slots_) parallel::join_thread(slot.thread);
    slots_.clear();
  }

  std::shared_ptr<arrow::Schema> schema_;
  OrderedReaderOptions options_;
  std::deque<DecodeTask> waiting_;
  std::deque<Slot> slots_;
  bool done_ = false;
};

}  // namespace

// An error from one scan task does not end the read: later batches and tasks still follow it.
OrderedReaderOptions scan_task_options(uint64_t parallelism) {
  return OrderedReaderOptions{parallelism, false, "iceberg", "expected a decode worker to answer, got a closed channel"};
}

// Here the first error ends the read, and a backlog of 2 gives each task a bounded channel.
OrderedReaderOptions container_block_options(uint64_t parallelism) {
  return OrderedReaderOptions{parallelism, true, "avro",
                              "expected an Avro decoder thread to finish its blocks, got one that stopped", 2};
}

std::shared_ptr<arrow::RecordBatchReader> ordered_task_reader(std::shared_ptr<arrow::Schema> schema,
                                                              std::vector<DecodeTask> tasks,
                                                              OrderedReaderOptions options) {
  return std::make_shared<OrderedWorkerReader>(std::move(schema), std::move(tasks), options);
}

}  // namespace kestrum::arrow_bridge
