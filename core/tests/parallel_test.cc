/*
 * Checks the concurrency primitives: channels that hand values between threads, the hooks called
 * around a blocking wait, a pool that works a source in chunks on several threads, and the rule
 * for choosing the worker count. The channel and hook tests pair the test thread with one other
 * thread and use short sleeps to bring about a wait. The pool tests share one context, one item
 * function and one source that counts its pulls, so order, panics and read-ahead can be read from
 * the answers and counters. The blocking hooks are process-wide, so each test that installs them
 * removes them again after joining its thread.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/parallel/channel.h"
#include "kestrum/parallel/chunked_pool.h"
#include "kestrum/parallel/threads.h"

namespace kestrum::parallel {
namespace {

using namespace std::chrono_literals;

// ---- Channels --------------------------------------------------------------------------

TEST(Channel, ClosingEitherEnd) {
  {
    auto [tx, rx] = Channel<int>::unbounded();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
    tx.close();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i) << "what was queued outlives the sender";
    EXPECT_EQ(rx.recv(), std::nullopt);
    EXPECT_EQ(rx.recv(), std::nullopt);
  }
  {
    auto [tx, rx] = Channel<std::string>::unbounded();
    rx.close();
    EXPECT_FALSE(tx.send("lost"));
  }
}

// With capacity 2 the queue holds 1 and 2, so the third send has to wait. Receiving 1 makes room
// for 3, which leaves 2 and 3 queued and the channel full again for the fourth send.
TEST(Channel, BoundedSenderWaitsForRoomOrForTheReceiverToLeave) {
  auto [tx, rx] = Channel<int>::bounded(2);
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(tx.send(2));
  auto third = std::async(std::launch::async, [&tx = tx] { return tx.send(3); });
  // Still pending after 30ms means the send is waiting; a send that had returned would make the
  // future ready.
  EXPECT_EQ(third.wait_for(30ms), std::future_status::timeout);
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_TRUE(third.get());

  auto fourth = std::async(std::launch::async, [&tx = tx] { return tx.send(4); });
  EXPECT_EQ(fourth.wait_for(30ms), std::future_status::timeout);
  // Nobody receives after this, so the waiting sender has to be woken with a refusal. If closing
  // did not wake it, the get below would hang.
  rx.close();
  EXPECT_FALSE(fourth.get());
}

// ---- Blocking hooks ----------------------------------------------------------------------

std::atomic<int> g_released{0};
std::atomic<int> g_reacquired{0};
// Only the address matters. It proves that the token returned by release is the one handed to
// reacquire.
int g_token;
void* count_release() noexcept {
  g_released.fetch_add(1);
  return &g_token;
}
// Any other token goes uncounted, so equal totals also show that the token came through unchanged.
void count_reacquire(void* token) noexcept {
  if (token == &g_token) g_reacquired.fetch_add(1);
}
constexpr BlockingHooks kCountingHooks{&count_release, &count_reacquire};

TEST(BlockingScope, OnlyWaitsThatBlockReleaseAndRetake) {
  // Both counters outlive a test run, so they are cleared before the hooks can be called.
  g_released = 0;
  g_reacquired = 0;
  set_blocking_hooks(&kCountingHooks);
  auto [tx, rx] = Channel<int>::unbounded();
  ASSERT_TRUE(tx.send(1));
  EXPECT_EQ(rx.recv(), 1);
  EXPECT_EQ(g_released.load(), 0) << "a value already queued is taken without blocking";

  // The delay gives the receiver time to find the queue empty and block before 2 arrives.
  std::thread late([&tx = tx] {
    std::this_thread::sleep_for(20ms);
    (void)tx.send(2);
  });
  EXPECT_EQ(rx.recv(), 2);
  late.join();
  set_blocking_hooks(nullptr);
  // At least one release is required, not exactly one, because the number of waits behind a
  // receive is not fixed here. What has to match is the pairing of releases and retakes.
  EXPECT_GE(g_released.load(), 1);
  EXPECT_EQ(g_reacquired.load(), g_released.load());
}

// A stand-in for the interpreter lock: the hooks release it only when the
// calling thread holds it.
std::mutex g_interpreter_lock;
// A std::mutex cannot be asked who owns it, and unlocking it from another thread is undefined, so
// each thread records its own hold.
thread_local bool t_holds_interpreter_lock = false;
// A null token records that nothing was given up. The reacquire hook then returns at once, so a
// thread that came without the lock does not leave its wait holding it.
void* release_interpreter() noexcept {
  if (!t_holds_interpreter_lock) return nullptr;
  t_holds_interpreter_lock = false;
  g_interpreter_lock.unlock();
  return &g_interpreter_lock;
}
void reacquire_interpreter(void* token) noexcept {
  if (token == nullptr) return;
  g_interpreter_lock.lock();
  t_holds_interpreter_lock = true;
}
constexpr BlockingHooks kInterpreterHooks{&release_interpreter, &reacquire_interpreter};

TEST(BlockingScope, WaiterHoldingTheInterpreterLockLetsItsProducerRun) {
  set_blocking_hooks(&kInterpreterHooks);
  auto [tx, rx] = Channel<int>::bounded(1);
  // The lock is taken before the producer starts, so the producer cannot make its first value
  // until the receive below gives the lock up. Without the hooks both threads would wait for each
  // other for good.
  g_interpreter_lock.lock();
  t_holds_interpreter_lock = true;
  std::thread producer([&tx = tx] {
    for (int i = 0; i < 3; ++i) {
      // Producing needs the interpreter lock, as reading through a
      // Python-backed handle does; a send that must wait gives it up.
      g_interpreter_lock.lock();
      t_holds_interpreter_lock = true;
      (void)tx.send(i);
      // A send that waited has retaken the lock through the hook, so the lock is held here whether
      // or not it blocked, and this unlock matches in both cases.
      t_holds_interpreter_lock = false;
      g_interpreter_lock.unlock();
    }
    tx.close();
  });
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i);
  EXPECT_EQ(rx.recv(), std::nullopt);
  EXPECT_TRUE(t_holds_interpreter_lock) << "the waiter holds the lock again when its wait ends";
  // This release is done by hand because the hooks act only around a wait. The hooks stay
  // installed until the producer is joined, since its sends rely on them.
  t_holds_interpreter_lock = false;
  g_interpreter_lock.unlock();
  producer.join();
  set_blocking_hooks(nullptr);
}

// ---- Chunked pool ----------------------------------------------------------------------

struct Ctx {
  // Sources count up from 0, so -1 matches no item and leaves the panic off; slow_item uses the
  // same convention.
  int panic_at = -1;
  std::chrono::microseconds slow_item_pause{0};
  int slow_item = -1;
  bool uneven = false;
  // Workers see the context as const and count from several threads at once, hence mutable and
  // atomic.
  mutable std::atomic<int> completed{0};
};

// The thread id tells inline work from work done on a pool thread.
struct Answer {
  int value;
  std::thread::id thread;
};

// The refusal comes first, so a refused item is never counted as completed. Uneven pauses are
// fixed per item and below 300 microseconds: item 1 sleeps 7919 % 300 = 119, item 2 sleeps 238 and
// item 3 sleeps 57.
Answer square(const Ctx& ctx, int item) {
  if (item == ctx.panic_at) panic("item " + std::to_string(item) + " refused");
  if (ctx.uneven) std::this_thread::sleep_for(std::chrono::microseconds((item * 7919) % 300));
  if (item == ctx.slow_item) std::this_thread::sleep_for(ctx.slow_item_pause);
  ctx.completed.fetch_add(1);
  return Answer{item * item, std::this_thread::get_id()};
}

using Pool = ChunkedPool<int, Answer, Ctx>;

// A source of 0 .. n-1 that counts its pulls.
Pool::Source counting_source(int n, std::shared_ptr<std::atomic<int>> pulls) {
  // The position lives in the closure, hence mutable, while the counter is shared so a test can
  // read it after the pool has taken the source. The pull that finds the end is counted too: 5
  // items take 6 pulls.
  return [n, next = 0, pulls]() mutable -> std::optional<int> {
    pulls->fetch_add(1);
    if (next < n) return next++;
    return std::nullopt;
  };
}

// Pulls everything, checking source order, then checks the end is sticky.
void expect_all_in_order(Pool& pool, int n) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  for (int i = 0; i < n; ++i) {
    auto answer = pool.next();
    ASSERT_TRUE(answer) << "answer " << i << " of " << n;
    ASSERT_EQ(answer->value, i * i);
  }
  EXPECT_FALSE(pool.next());
  EXPECT_FALSE(pool.next());
}

TEST(ChunkedPool, UnevenWorkKeepsSourceOrder) {
  auto ctx = std::make_shared<Ctx>();
  ctx->uneven = true;
  ctx->slow_item = 10;  // holds up every later answer, reorders none
  ctx->slow_item_pause = 30ms;
  auto pulls = std::make_shared<std::atomic<int>>(0);
  // Four threads with two chunks of three items each give a window of 24 items. Item 10 sits in
  // chunk 3 (items 9 to 11), so later chunks can finish during its 30ms pause and must still come
  // out after it.
  Pool pool(counting_source(500, pulls), ctx, square, PoolSettings{4, 3, 2});
  expect_all_in_order(pool, 500);
}

TEST(ChunkedPool, WindowBoundarySizes) {
  // The window is threads × chunk size × chunks per thread: 2 × 4 × 2 = 16 and 3 × 64 × 2 = 384,
  // each tried one below, at and one above. The last two cases are one past windows of 5 and 42.
  struct Case {
    PoolSettings settings;
    int items;
  } cases[] = {
      {{2, 4, 2}, 0},  {{2, 4, 2}, 1},  {{2, 4, 2}, 15}, {{2, 4, 2}, 16}, {{2, 4, 2}, 17},
      {{3, 64, 2}, 383}, {{3, 64, 2}, 384}, {{3, 64, 2}, 385}, {{5, 1, 1}, 6}, {{2, 7, 3}, 43},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.settings.threads << " threads, chunks of " << c.settings.chunk_size
                                    << ", " << c.items << " items");
    auto ctx = std::make_shared<Ctx>();
    auto pulls = std::make_shared<std::atomic<int>>(0);
    Pool pool(counting_source(c.items, pulls), ctx, square, c.settings);
    expect_all_in_order(pool, c.items);
    EXPECT_EQ(pulls->load(), c.items + 1) << "the source is never pulled after its end";
  }
}

TEST(ChunkedPool, OneThreadWorksInlineWithoutAnyThread) {
  // Both 0 and 1 end in a single thread; they differ in chunk size, 64 against 1.
  for (uint64_t configured : {uint64_t{0}, uint64_t{1}}) {
    const PoolSettings settings = standard_pool_settings(configured);
    EXPECT_EQ(settings.threads, 1u);
    EXPECT_EQ(settings.chunk_size, configured == 0 ? 64u : 1u);
    auto ctx = std::make_shared<Ctx>();
    auto pulls = std::make_shared<std::atomic<int>>(0);
    Pool pool(counting_source(5, pulls), ctx, square, settings);
    for (int i = 0; i < 5; ++i) {
      auto answer = pool.next();
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->value, i * i);
      EXPECT_EQ(answer->thread, std::this_thread::get_id());
      EXPECT_EQ(pulls->load(), i + 1) << "one item per pull, nothing ahead";
    }
    EXPECT_FALSE(pool.next());
    EXPECT_FALSE(pool.next());
    EXPECT_EQ(pulls->load(), 6);
  }
  EXPECT_EQ(standard_pool_settings(4), (PoolSettings{4, 64, 2}));
}

TEST(ChunkedPool, WorkerPanicReachesTheConsumerAtItsChunk) {
  auto ctx = std::make_shared<Ctx>();
  // Item 70 lies in the second chunk, 64 to 127. The first 64 answers are unaffected, and the
  // panic stands in for the whole second chunk, so items 64 to 69 are not delivered although they
  // were worked.
  ctx->panic_at = 70;
  auto pulls = std::make_shared<std::atomic<int>>(0);
  Pool pool(counting_source(1000, pulls), ctx, square, standard_pool_settings(2));
  for (int i = 0; i < 64; ++i) {
    auto answer = pool.next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->value, i * i);
    EXPECT_NE(answer->thread, std::this_thread::get_id());
  }
  try {
    (void)pool.next();
    ADD_FAILURE() << "the second chunk's panic was not raised";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "item 70 refused");
  }
}

TEST(ChunkedPool, ChunksLeftToAnEndedWorkerAreReported) {
  auto ctx = std::make_shared<Ctx>();
  ctx->panic_at = 0;
  auto pulls = std::make_shared<std::atomic<int>>(0);
  // Chunks hold one item and are dealt to the two workers in turn, so chunks 0 and 2 go to the
  // worker that panics on item 0, and chunk 1 to the other.
  Pool pool(counting_source(20, pulls), ctx, square, PoolSettings{2, 1, 2});
  EXPECT_THROW((void)pool.next(), Panic);
  auto second = pool.next();  // chunk 1 went to the other worker
  ASSERT_TRUE(second);
  EXPECT_EQ(second->value, 1);
  try {
    (void)pool.next();  // chunk 2 was queued to the worker that ended
    ADD_FAILURE() << "an unanswered chunk was not reported";
  } catch (const Panic& p) {
    EXPECT_EQ(p.message(), "a worker thread ended without answering its chunk");
  }
}

TEST(ChunkedPool, DroppingWaitsForTheChunksInFlight) {
  auto ctx = std::make_shared<Ctx>();
  // Item 13 is in chunk 3 (items 12 to 15), the last one of the first window.
  ctx->slow_item = 13;  // keep a chunk in flight while the pool is dropped
  ctx->slow_item_pause = 50ms;
  auto pulls = std::make_shared<std::atomic<int>>(0);
  {
    Pool pool(counting_source(100, pulls), ctx, square, PoolSettings{2, 4, 2});
    auto first = pool.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->value, 0);
  }
  // The window was 2 × 2 chunks of 4 items; every one was worked before the
  // drop returned, and every worker has let go of the context.
  EXPECT_EQ(pulls->load(), 16);
  // All 16 items count, the slow one included, so the destructor waited out the 50ms pause instead
  // of abandoning the chunk.
  EXPECT_EQ(ctx->completed.load(), 16);
  EXPECT_EQ(ctx.use_count(), 1);
}

TEST(ChunkedPool, EmptySourceWithWorkers) {
  auto ctx = std::make_shared<Ctx>();
  auto pulls = std::make_shared<std::atomic<int>>(0);
  {
    Pool pool(counting_source(0, pulls), ctx, square, PoolSettings{3, 64, 2});
    EXPECT_FALSE(pool.next());
    EXPECT_FALSE(pool.next());
    // The first call finds the end with one pull; the second answers from that knowledge without
    // touching the source.
    EXPECT_EQ(pulls->load(), 1);
  }
  EXPECT_EQ(ctx.use_count(), 1);
}

TEST(WorkerCount, SettingElseTheProcessorsTheProcessMayUse) {
  // An explicit setting is returned unchanged, even 0, which standard_pool_settings turns into one
  // inline thread.
  EXPECT_EQ(worker_count(5), 5u);
  EXPECT_EQ(worker_count(0), 0u);
  cpu_set_t before;
  CPU_ZERO(&before);
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(worker_count(std::nullopt), static_cast<uint64_t>(CPU_COUNT(&before)));
  // Pinned to one processor (as taskset or a container's cpuset does), the
  // count follows the pin, not the machine.
  int first = 0;
  while (!CPU_ISSET(first, &before)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  // The count is stored and checked only after the old mask is back, so a failed expectation does
  // not leave later tests pinned.
  const uint64_t pinned = worker_count(std::nullopt);
  ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(pinned, 1u);
}

}  // namespace
}  // namespace kestrum::parallel
