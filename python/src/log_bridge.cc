/*
 * Forwards the program's log messages to Python's logging module. One Bridge is registered as the
 * log sink, and its callbacks run a message through the target filter, then a cached isEnabledFor
 * answer, and then hand it to the target's Python logger as a record. Loggers and answers live in
 * a shared Cache that is replaced as a whole on reset, so level changes made in Python show up
 * only after a reset. Failures inside the Python calls are reported as unraisable and do not reach
 * the code that logged.
 */
#include "kspy/log_bridge.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrum/error/panic.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"
#include "kspy/glue/gil.h"

namespace kestrum::py {
namespace {

using log::Level;

constexpr std::size_t level_index(Level level) {
  switch (level) {
    case Level::Error: return 0;
    case Level::Warn: return 1;
    case Level::Info: return 2;
    case Level::Debug: return 3;
    case Level::Trace: return 4;
  }
  return 4;
}

// The Python logger of one target and, per level, whether it is enabled
// (-1 not asked yet).
struct LoggerEntry {
  Ref logger;
  std::array<int8_t, 5> enabled{-1, -1, -1, -1, -1};
};

// The mutex guards the entries. Users hold the cache by shared_ptr, so a thread still working when
// a reset happens writes its answer into the old cache, not the new one.
struct Cache {
  std::mutex mutex;
  std::unordered_map<std::string, LoggerEntry> entries;
};

// A Python exception pending when a message is logged (a handle dropped
// while a failure propagates logs from its destructor) is set aside for the
// logging calls and set again afterwards, so the failure is not lost.
class PendingException {
 public:
  // Fetching the exception also clears the error indicator, and this object then owns the
  // reference until the destructor gives it back.
  PendingException() noexcept : exception_(PyErr_GetRaisedException()) {}
  ~PendingException() {
    if (exception_ != nullptr) PyErr_SetRaisedException(exception_);
  }
  PendingException(const PendingException&) = delete;
  PendingException& operator=(const PendingException&) = delete;

 private:
  PyObject* exception_;
};

class Bridge {
 public:
  // The sink stores this object's address, so a Bridge must stay in place for as long as its sink
  // is installed.
  explicit Bridge(Ref logging) : logging_(std::move(logging)) {
    cache_.store(std::make_shared<Cache>());
    targets_.emplace_back(std::string(log::targets::kRoot), Level::Trace);
    sink_ = log::Sink{this, &Bridge::sink_enabled, &Bridge::sink_emit};
  }

  const log::Sink* sink() const { return &sink_; }
  void reset() { cache_.store(std::make_shared<Cache>()); }

 private:
  // The filter of a target: the longest configured target that is the whole
  // target or a prefix of it ending at a "::"; else the default.
  Level filter_for(std::string_view target) const {
    Level level = default_level_;
    std::size_t best = 0;
    for (const auto& [name, filter] : targets_) {
      // The size test ensures two characters follow the name: "a::b" matches "a::b::c" but not
      // "a::bc".
      bool matches = target == name || (target.size() > name.size() + 1 && target.starts_with(name) &&
                                        target.substr(name.size(), 2) == "::");
      if (matches && name.size() >= best) {
        best = name.size();
        level = filter;
      }
    }
    return level;
  }

  static std::string logger_name(std::string_view target) {
    std::string name;
    // "a::b" becomes "a.b", the dotted form Python uses for its logger hierarchy; a single colon
    // is copied as is.
    for (std::size_t i = 0; i < target.size(); ++i) {
      if (target.compare(i, 2, "::") == 0) {
        name.push_back('.');
        ++i;
      } else {
        name.push_back(target[i]);
      }
    }
    return name;
  }

  // The logger of `target` from the cache, fetched on a miss. Needs the lock.
  PyResult<Ref> logger_for(Cache& cache, std::string_view target) {
    {
      std::lock_guard lock(cache.mutex);
      auto it = cache.entries.find(std::string(target));
      if (it != cache.entries.end() && it->second.logger) return it->second.logger.clone();
    }
    std::string name = logger_name(target);
    // Called without the mutex, since Python code may give up the GIL and a thread that then takes
    // the GIL and waits for the mutex would deadlock.
    KS_PY_ASSIGN(Ref logger, checked(PyObject_CallMethod(logging_.get(), "getLogger", "s#", name.data(),
                                                          static_cast<Py_ssize_t>(name.size()))));
    std::lock_guard lock(cache.mutex);
    LoggerEntry& entry = cache.entries[std::string(target)];
    // Two threads can miss at once; the first logger stored stays.
    if (!entry.logger) entry.logger = logger.clone();
    return logger;
  }

  bool logger_enabled(std::string_view target, Level level) {
    std::shared_ptr<Cache> cache = cache_.load();
    std::size_t index = level_index(level);
    {
      std::lock_guard lock(cache->mutex);
      auto it = cache->entries.find(std::string(target));
      if (it != cache->entries.end() && it->second.enabled[index] >= 0) return it->second.enabled[index] == 1;
    }
    // Never call Python while holding the cache's mutex.
    gil::Acquired held;
    // Declared after the GIL guard so that it is destroyed first, while the GIL is still held.
    PendingException pending;
    PyResult<Ref> logger = logger_for(*cache, target);
    if (!logger) {
      // Nothing is cached on failure, so the next message asks again.
      PyErr_WriteUnraisable(nullptr);
      return false;
    }
    Ref answer = Ref::steal(PyObject_CallMethod(logger->get(), "isEnabledFor", "i", static_cast<int>(level)));
    // A failed call and a failed truth test both give -1.
    int truth = answer ? PyObject_IsTrue(answer.get()) : -1;
    if (truth < 0) {
      PyErr_WriteUnraisable(nullptr);
      return false;
    }
    std::lock_guard lock(cache->mutex);
    cache->entries[std::string(target)].enabled[index] = static_cast<int8_t>(truth);
    return truth == 1;
  }

  bool enabled(std::string_view target, Level level) {
    // This cheap test comes first, needing neither mutex nor GIL; higher numbers are more severe.
    if (static_cast<int>(level) < static_cast<int>(filter_for(target))) return false;
    // Taking the GIL during interpreter shutdown can hang or end the thread.
    if (_Py_IsFinalizing()) return false;
    return logger_enabled(target, level);
  }

  void emit(std::string_view target, Level level, std::string_view message) {
    if (!enabled(target, level)) return;
    gil::Acquired held;
    PendingException pending;
    std::shared_ptr<Cache> cache = cache_.load();
    PyResult<Ref> logger = logger_for(*cache, target);
    if (!logger) {
      PyErr_WriteUnraisable(nullptr);
      return;
    }
    std::string name = logger_name(target);
    Ref record = Ref::steal(PyObject_CallMethod(
        logger->get(), "makeRecord", "s#is#is#()O", name.data(), static_cast<Py_ssize_t>(name.size()),
        static_cast<int>(level), target.data(), static_cast<Py_ssize_t>(target.size()), 0, message.data(),
        static_cast<Py_ssize_t>(message.size()), Py_None));
    // An empty result covers both a failed makeRecord and a failed handle.
    Ref handled = record ? Ref::steal(PyObject_CallMethod(logger->get(), "handle", "O", record.get())) : Ref();
    if (!handled) PyErr_WriteUnraisable(nullptr);
  }

  static bool sink_enabled(void* self, std::string_view target, Level level) {
    return static_cast<Bridge*>(self)->enabled(target, level);
  }
  static void sink_emit(void* self, std::string_view target, Level level, std::string_view message) {
    static_cast<Bridge*>(self)->emit(target, level, message);
  }

  Ref logging_;
  Level default_level_ = Level::Warn;
  std::vector<std::pair<std::string, Level>> targets_;
  std::atomic<std::shared_ptr<Cache>> cache_;
  log::Sink sink_{};
};

// The reset handle: set by the first successful install, never emptied.
std::atomic<Bridge*> g_installed{nullptr};

}  // namespace

void install_log_bridge() {
  Ref logging = Ref::steal(PyImport_ImportModule("logging"));
  if (!logging) {
    PyErr_Clear();
    panic("Failed to initialize python logging: the logging module could not be imported");
  }
  auto bridge = std::make_unique<Bridge>(std::move(logging));
  if (!log::install_sink(bridge->sink(), Level::Trace)) return;  // an earlier start-up's bridge stays
  Bridge* expected = nullptr;
  // Released only after the install succeeded; on the early return above, the unique_ptr frees the
  // unused bridge.
  Bridge* installed = bridge.release();  // the sink lives until the process ends
  g_installed.compare_exchange_strong(expected, installed, std::memory_order_acq_rel);
}

// Does nothing until a bridge is installed.
void reset_log_cache() noexcept {
  if (Bridge* bridge = g_installed.load(std::memory_order_acquire)) bridge->reset();
}

PyResult<Ref> refresh_logging(Borrowed) {
  reset_log_cache();
  return Ref::none();
}

}  // namespace kestrum::py
