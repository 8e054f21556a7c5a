#pragma once
// ChunkedPool: a pull-driven, order-preserving parallel map over a stream.
//
// The pool wraps a source of items and a per-item function. It cuts the items
// into chunks, deals the chunks round-robin to a fixed set of worker threads
// and hands the answers back one per pull, in exactly the order in which the
// items came out of the source. Only a pull makes progress: at most
// threads × chunks_per_thread chunks are in flight, and a new chunk is cut only
// when the answers of the previous one have all been handed out.
//
// With one thread no worker, channel or queue exists: each pull works one item
// inline on the pulling thread. Otherwise the workers start at the first pull
// and live as long as the pool; dropping the pool closes their chunk channels
// and joins them after they have finished the chunks queued to them.
//
// Threads: the pool itself is used from one thread at a time (the consumer),
// which also pulls the source. Workers see only their chunks, the shared
// read-only context and the per-item function, which must be safe to call
// concurrently and must not touch interpreter objects. A panic (any exception)
// raised by the per-item function on a worker is carried back and raised again
// on the consumer when it reaches that chunk; the worker then ends, and a later
// pull that needs one of its unanswered chunks panics with "a worker thread
// ended without answering its chunk".
#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/parallel/channel.h"
#include "kestrum/parallel/threads.h"

namespace kestrum::parallel {

struct PoolSettings {
  uint64_t threads = 1;
  uint64_t chunk_size = 1;
  uint64_t chunks_per_thread = 2;
  friend bool operator==(const PoolSettings&, const PoolSettings&) = default;
};

// The settings most pool users derive from a configured thread count c: c
// threads (1 when c is 0), chunks of 1 item when c is 1 and of 64 otherwise,
// 2 chunks in flight per thread.
constexpr PoolSettings standard_pool_settings(uint64_t configured) noexcept {
  return PoolSettings{configured == 0 ? 1 : configured, configured == 1 ? uint64_t{1} : uint64_t{64}, 2};
}

template <class Item, class Answer, class Ctx>
class ChunkedPool {
 public:
  // Yields the next item, or nothing at the end. Called on the consumer's
  // thread only, and never again once it has reported the end.
  using Source = std::move_only_function<std::optional<Item>()>;
  // The per-item function.
  using Work = Answer (*)(const Ctx& shared, Item item);
  // Optional: run on the worker over a chunk's answers once all are made,
  // before they are sent (never in single-thread mode).
  using Finish = void (*)(const Ctx& shared, std::vector<Answer>& answers);

  ChunkedPool(Source source, std::shared_ptr<const Ctx> shared, Work work, PoolSettings settings,
              Finish finish = nullptr)
      : source_(std::move(source)),
        shared_(std::move(shared)),
        work_(work),
        finish_(finish),
        threads_(settings.threads),
        chunk_size_(settings.chunk_size),
        chunks_per_thread_(settings.chunks_per_thread) {
    KS_ASSERT(threads_ >= 1, "a chunked pool has at least one thread");
    KS_ASSERT(shared_ != nullptr && work_ != nullptr, "a chunked pool has a context and a per-item function");
  }

  ChunkedPool(const ChunkedPool&) = delete;
  ChunkedPool& operator=(const ChunkedPool&) = delete;

  // Releases the source, the context and the unread answers, then shuts the
  // workers down in order, each after it has finished its queued chunks.
  ~ChunkedPool() {
    source_ = nullptr;
    shared_.reset();
    ready_.clear();
    if (workers_)
      for (PoolWorker& worker : workers_->workers) worker.shutdown();
  }

  // The next answer in source order, or nothing when the stream is over (and
  // on every later call). May wait for a worker.
  std::optional<Answer> next() {
    if (threads_ == 1) return next_inline();
    for (;;) {
      if (!ready_.empty()) {
        std::optional<Answer> answer(std::move(ready_.front()));
        ready_.pop_front();
        return answer;
      }
      if (!workers_) workers_.emplace(start_workers());
      fill();
      if (workers_->sent == workers_->answered) return std::nullopt;
      receive();
    }
  }

 private:
  using Chunk = std::vector<Item>;
  struct ChunkAnswer {
    std::vector<Answer> answers;
    std::exception_ptr failure;  // set: the panic that abandoned the chunk
  };

  struct PoolWorker {
    std::optional<Sender<Chunk>> chunks;
    Receiver<ChunkAnswer> answers;
    std::thread thread;

    PoolWorker(Sender<Chunk> c, Receiver<ChunkAnswer> a, std::thread t)
        : chunks(std::move(c)), answers(std::move(a)), thread(std::move(t)) {}
    PoolWorker(PoolWorker&&) noexcept = default;
    ~PoolWorker() { shutdown(); }

    // Closing the chunk channel lets the worker finish what is queued and end;
    // how the thread ended does not matter here. Answers still unread are
    // dropped with the answer channel.
    void shutdown() noexcept {
      chunks.reset();
      join_thread(thread);
      answers.close();
    }
  };

  struct WorkerSet {
    std::vector<PoolWorker> workers;
    uint64_t sent = 0;
    uint64_t answered = 0;

    void deal(Chunk chunk) {
      PoolWorker& worker = workers[sent % workers.size()];
      // A chunk for a worker that is gone is dropped; it is never answered,
      // which the receive of its turn reports.
      if (worker.chunks) (void)worker.chunks->send(std::move(chunk));
      ++sent;
    }

    void receive(std::deque<Answer>& ready) {
      PoolWorker& worker = workers[answered % workers.size()];
      ++answered;
      std::optional<ChunkAnswer> answer = worker.answers.recv();
      if (!answer) panic("a worker thread ended without answering its chunk");
      if (answer->failure) std::rethrow_exception(answer->failure);
      for (Answer& a : answer->answers) ready.push_back(std::move(a));
    }
  };

  std::optional<Answer> next_inline() {
    if (!source_) return std::nullopt;
    std::optional<Item> item = source_();
    if (!item) {
      source_ = nullptr;
      return std::nullopt;
    }
    return work_(*shared_, std::move(*item));
  }

  WorkerSet start_workers() {
    WorkerSet set;
    set.workers.reserve(threads_);
    for (uint64_t i = 0; i < threads_; ++i) {
      auto [chunk_tx, chunk_rx] = Channel<Chunk>::unbounded();
      auto [answer_tx, answer_rx] = Channel<ChunkAnswer>::unbounded();
      // A failed start panics; the workers already started are shut down as
      // the half-built set is released.
      std::thread thread = spawn_thread(
          [chunks = std::move(chunk_rx), answers = std::move(answer_tx), shared = shared_, work = work_,
           finish = finish_]() mutable {
            worker_main(std::move(chunks), std::move(answers), std::move(shared), work, finish);
          });
      set.workers.emplace_back(std::move(chunk_tx), std::move(answer_rx), std::move(thread));
    }
    return set;
  }

  void fill() {
    uint64_t window;
    if (__builtin_mul_overflow(threads_, chunks_per_thread_, &window)) window = UINT64_MAX;
    WorkerSet& set = *workers_;
    while (!source_done_ && set.sent - set.answered < window) {
      if (chunk_size_ == 0 || !source_) {
        source_done_ = true;
        break;
      }
      Chunk chunk;
      chunk.reserve(std::min<uint64_t>(chunk_size_, 1024));
      while (chunk.size() < chunk_size_) {
        std::optional<Item> item = source_();
        if (!item) {
          source_ = nullptr;
          break;
        }
        chunk.push_back(std::move(*item));
      }
      if (chunk.empty()) {
        source_done_ = true;
        break;
      }
      set.deal(std::move(chunk));
    }
  }

  void receive() { workers_->receive(ready_); }

  // The body of a worker thread. Its channel ends and its reference to the
  // context are owned here, so they are released when the worker ends.
  static void worker_main(Receiver<Chunk> chunks, Sender<ChunkAnswer> answers, std::shared_ptr<const Ctx> shared,
                          Work work, Finish finish) {
    try {
      while (std::optional<Chunk> chunk = chunks.recv()) {
        ChunkAnswer answer;
        try {
          answer.answers.reserve(chunk->size());
          for (Item& item : *chunk) answer.answers.push_back(work(*shared, std::move(item)));
          if (finish) finish(*shared, answer.answers);
        } catch (abi::__forced_unwind&) {
          throw;
        } catch (...) {
          answer.answers.clear();
          answer.failure = std::current_exception();
        }
        const bool failed = answer.failure != nullptr;
        if (!answers.send(std::move(answer)) || failed) return;
      }
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      // A failure outside the per-item function ends the worker; the consumer
      // reports the chunk it leaves unanswered.
    }
  }

  Source source_;  // empty once the source has reported its end
  std::shared_ptr<const Ctx> shared_;
  Work work_;
  Finish finish_;
  std::deque<Answer> ready_;
  std::optional<WorkerSet> workers_;
  uint64_t threads_;
  uint64_t chunk_size_;
  uint64_t chunks_per_thread_;
  bool source_done_ = false;
};

}  // namespace kestrum::parallel
