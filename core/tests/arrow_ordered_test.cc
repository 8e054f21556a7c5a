/*
 * Tests a reader that runs decode tasks in the background and hands out their batches in task
 * order, whichever task finishes first. Tasks push one-row batches or errors through `send`, and
 * drain turns what the reader yields into text for comparison. The scan and container option sets
 * differ in how an error affects the stream, and further tests cover limits on running tasks and
 * batches sent ahead, as well as early destruction of the reader.
 */
#include "kestrum/arrow/ordered.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/arrow/errors.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using namespace std::chrono_literals;

std::shared_ptr<arrow::Schema> schema() { return arrow::schema({arrow::field("x", arrow::int64())}); }

std::shared_ptr<arrow::RecordBatch> batch_of(int64_t value) {
  arrow::Int64Builder b;
  EXPECT_TRUE(b.Append(value).ok());
  return arrow::RecordBatch::Make(schema(), 1, {b.Finish().ValueOrDie()});
}

// Everything the reader yields: numbers for batches, "E:" and the message for
// errors, until the end.
std::vector<std::string> drain(arrow::RecordBatchReader& reader) {
  std::vector<std::string> out;
  // Reading goes on after an error because an error may be one item among others; the cap of 100
  // steps stops a reader that never ends from hanging the test.
  for (int guard = 0; guard < 100; ++guard) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader.ReadNext(&batch);
    if (!st.ok()) {
      out.push_back("E:" + recover_wrapped_error(st).message());
      continue;
    }
    if (batch == nullptr) return out;
    out.push_back(std::to_string(static_cast<const arrow::Int64Array&>(*batch->column(0)).Value(0)));
  }
  return out;
}

// A task sending the given numbers, after waiting on `gate` when one is given.
DecodeTask task_of(std::vector<int64_t> values, std::shared_future<void> gate = {}) {
  return [values, gate](const DecodeSend& send) {
    // A default-made shared_future has no state and must not be waited on.
    if (gate.valid()) gate.wait();
    for (int64_t v : values) send(batch_of(v));
  };
}

TEST(OrderedReaders, TaskOrderWhateverOrderTheyFinish) {
  // The promise and counter are declared before the reader, so they are destroyed after it; the
  // third task holds the counter by reference.
  std::promise<void> release_a;
  std::atomic<int> started_c{0};
  std::vector<DecodeTask> tasks;
  tasks.push_back(task_of({1, 2}, release_a.get_future().share()));
  tasks.push_back(task_of({3}));
  tasks.push_back([&](const DecodeSend& send) {
    started_c = 1;
    send(batch_of(4));
  });
  auto reader = ordered_task_reader(schema(), std::move(tasks), scan_task_options(2));
  std::this_thread::sleep_for(50ms);
  // B has long answered; C waits until A is delivered in full.
  EXPECT_EQ(started_c.load(), 0);
  release_a.set_value();
  EXPECT_EQ(drain(*reader), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(started_c.load(), 1);
}

TEST(OrderedReaders, EmptyAndEndOnlyTasks) {
  auto none = ordered_task_reader(schema(), {}, scan_task_options(4));
  EXPECT_TRUE(drain(*none).empty());
  std::vector<DecodeTask> tasks;
  // A task that sends nothing must not be taken for the end of the stream, so 7 still arrives.
  tasks.push_back(task_of({}));
  tasks.push_back(task_of({7}));
  auto reader = ordered_task_reader(schema(), std::move(tasks), scan_task_options(1));
  EXPECT_EQ(drain(*reader), (std::vector<std::string>{"7"}));
}

TEST(OrderedReaders, ErrorsAsItemsOrAsTheEnd) {
  // Tasks are moved into the reader, so each option set needs a fresh list.
  auto make = [] {
    std::vector<DecodeTask> tasks;
    tasks.push_back([](const DecodeSend& send) {
      send(batch_of(1));
      send(Error::invalid_record(Text::from_static("$"), Text::from_static("bad block")));
      send(batch_of(2));
    });
    tasks.push_back(task_of({3}));
    return tasks;
  };
  // Scan options pass the error on as an item and continue with 2 and 3, while container options
  // end the stream at the error and drop both.
  auto scan = ordered_task_reader(schema(), make(), scan_task_options(2));
  EXPECT_EQ(drain(*scan), (std::vector<std::string>{"1", "E:invalid record value at $: bad block", "2", "3"}));
  auto blocks = ordered_task_reader(schema(), make(), container_block_options(2));
  EXPECT_EQ(drain(*blocks), (std::vector<std::string>{"1", "E:invalid record value at $: bad block"}));
}

TEST(OrderedReaders, ATaskThatStopsWithoutEnding) {
  for (OrderedReaderOptions options : {scan_task_options(2), container_block_options(2)}) {
    std::vector<DecodeTask> tasks;
    tasks.push_back(task_of({1}));
    // An exception leaves the task unfinished. With both option sets the reader delivers batch 2,
    // then one error, and ends without reaching the third task.
    tasks.push_back([](const DecodeSend& send) {
      send(batch_of(2));
      throw std::runtime_error("lost");
    });
    tasks.push_back(task_of({3}));
    auto reader = ordered_task_reader(schema(), std::move(tasks), options);
    std::vector<std::string> got = drain(*reader);
    ASSERT_EQ(got.size(), 3u) << options.format;
    EXPECT_EQ(got[1], "2");
    EXPECT_NE(got[2].find(options.vanished_reason), std::string::npos) << got[2];
    EXPECT_NE(got[2].find(options.format), std::string::npos) << got[2];
  }
}

TEST(OrderedReaders, BlocksInFlightStayBounded) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<DecodeTask> tasks;
  for (int i = 0; i < 12; ++i) {
    tasks.push_back([&, i](const DecodeSend& send) {
      int now = ++running;
      // Raises `most` to `now` unless another task has stored a higher count. A failed exchange
      // reloads `seen`, so the loop ends once the value is stored or no longer larger.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::sleep_for(2ms);
      send(batch_of(i));
      --running;
    });
  }
  auto reader = ordered_task_reader(schema(), std::move(tasks), container_block_options(3));
  EXPECT_EQ(drain(*reader).size(), 12u);
  // The limit is an upper bound, since scheduling may keep fewer than three tasks running
  // together.
  EXPECT_LE(most.load(), 3);
}

TEST(OrderedReaders, DroppingTheReaderStopsTheTasks) {
  std::atomic<int> refused{0};
  std::vector<DecodeTask> tasks;
  for (int i = 0; i < 3; ++i) {
    tasks.push_back([&](const DecodeSend& send) {
      std::this_thread::sleep_for(20ms);
      for (int k = 0; k < 1000; ++k) {
        // A false result from send tells the task that nobody will read its batches.
        if (!send(batch_of(k))) {
          ++refused;
          return;
        }
      }
    });
  }
  {
    auto reader = ordered_task_reader(schema(), std::move(tasks), scan_task_options(3));
  }
  // The count is read right after the reader is destroyed, so the destructor must have waited for
  // the three tasks to return.
  EXPECT_EQ(refused.load(), 3);
}

// A container block decoder sends ahead of a slow consumer by at most two
// batches; the rest wait until the consumer pulls.
TEST(OrderedReaders, ABlockDecoderWaitsTwoBatchesAhead) {
  std::atomic<int> sent{0};
  std::vector<DecodeTask> tasks;
  tasks.push_back([&](const DecodeSend& send) {
    for (int k = 0; k < 10; ++k) {
      if (!send(batch_of(k))) return;
      ++sent;
    }
  });
  auto reader = ordered_task_reader(schema(), std::move(tasks), container_block_options(1));
  // Waits up to about two seconds for the first two sends, so a slow start does not fail the test.
  for (int waited = 0; sent.load() < 2 && waited < 2000; ++waited) std::this_thread::sleep_for(1ms);
  // Given time to run ahead, the decoder still waits.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sent.load(), 2);
  EXPECT_EQ(drain(*reader), (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"}));
  EXPECT_EQ(sent.load(), 10);
}

}  // namespace
