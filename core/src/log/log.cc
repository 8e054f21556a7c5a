/*
 * Routes each record to one process-wide sink, or to a bounded buffer while none is installed. The
 * sink pointer changes once, from null, and is read without a lock; the mutex guards only the
 * buffer. Records buffered before an install stay there until take_buffered moves them out.
 */
#include "kestrum/log/log.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace kestrum::log {
namespace {

std::atomic<const Sink*> g_sink{nullptr};
// The most verbose level that can pass; Trace while records are buffered.
std::atomic<int> g_max_level{static_cast<int>(Level::Trace)};

// Bounded, so a process that never installs a sink does not grow without end.
constexpr std::size_t kBufferLimit = 4096;

struct Buffer {
  std::mutex mutex;
  std::deque<Record> records;
};

Buffer& buffer() {
  // Allocated once and never destroyed, so code that logs during static destruction still finds a
  // live mutex and deque.
  static Buffer& b = *new Buffer;
  return b;
}

}  // namespace

bool install_sink(const Sink* sink, Level max_level) noexcept {
  const Sink* expected = nullptr;
  if (!g_sink.compare_exchange_strong(expected, sink, std::memory_order_acq_rel)) return false;
  // Until this store lands the limit is still Trace, so the sink's own filter decides.
  g_max_level.store(static_cast<int>(max_level), std::memory_order_release);
  return true;
}

bool enabled(std::string_view target, Level level) noexcept {
  // Lower numbers are more verbose: with a limit of Info (20), Debug (10) stops here and Warn (30)
  // goes on.
  if (static_cast<int>(level) < g_max_level.load(std::memory_order_relaxed)) return false;
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink == nullptr) return true;
  return sink->enabled(sink->context, target, level);
}

void emit(std::string_view target, Level level, std::string_view message) {
  const Sink* sink = g_sink.load(std::memory_order_acquire);
  if (sink != nullptr) {
    sink->emit(sink->context, target, level, message);
    return;
  }
  Buffer& b = buffer();
  std::lock_guard lock(b.mutex);
  if (b.records.size() == kBufferLimit) b.records.pop_front();
  b.records.push_back(Record{std::string(target), level, std::string(message)});
}

std::vector<Record> take_buffered() {
  Buffer& b = buffer();
  std::lock_guard lock(b.mutex);
  std::vector<Record> out(std::make_move_iterator(b.records.begin()), std::make_move_iterator(b.records.end()));
  b.records.clear();
  return out;
}

}  // namespace kestrum::log
