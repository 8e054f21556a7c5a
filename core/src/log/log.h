#pragma once
// Log records of the system. A record has a target ("kestrum::iceberg::table",
// see targets.h), a level and a message. KS_LOG formats the message only when
// the record would be kept.
//
// Records go to the process-wide sink (the Python layer installs one that
// hands them to Python's logging). Until a sink is installed they are kept in
// a small buffer that tests can read.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace kestrum::log {

enum class Level : int { Error = 40, Warn = 30, Info = 20, Debug = 10, Trace = 5 };

// A sink: whether a record of (target, level) is wanted, and where it goes.
// Both may be called on any thread.
struct Sink {
  void* context;
  bool (*enabled)(void* context, std::string_view target, Level level);
  void (*emit)(void* context, std::string_view target, Level level, std::string_view message);
};

// Installs the process-wide sink; the first install wins. `max_level` is
// the most verbose level any of the sink's filters lets through. False when
// a sink was already installed (the new one is not used).
bool install_sink(const Sink* sink, Level max_level) noexcept;

// Whether a record would be kept.
bool enabled(std::string_view target, Level level) noexcept;
// Hands a record to the sink (or to the buffer when none is installed).
void emit(std::string_view target, Level level, std::string_view message);

// The buffer of records logged while no sink was installed.
struct Record {
  std::string target;
  Level level;
  std::string message;
};
// Takes the buffered records out, oldest first.
std::vector<Record> take_buffered();

}  // namespace kestrum::log

#define KS_LOG(level, target, ...)                                               \
  do {                                                                           \
    if (::kestrum::log::enabled((target), (level)))                              \
      ::kestrum::log::emit((target), (level), ::fmt::format(__VA_ARGS__));       \
  } while (0)
