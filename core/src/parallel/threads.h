#pragma once
// Starting and joining the system's worker threads, and worker counts.
#include <cstdint>
#include <system_error>
#include <utility>
#include <optional>
#include <thread>

namespace kestrum::parallel {

// The number of worker threads for a thread setting: the setting when
// present (unchanged, 0 included: each user decides what 0 means), else the
// number of processors the process may run on (its affinity mask; the
// processors online where the mask cannot be read), or 1 when neither can.
uint64_t worker_count(std::optional<uint64_t> setting) noexcept;

// Starts an unnamed thread with the default stack running `body`; panics with
// "failed to spawn thread: " and the operating system's error when it cannot
// be started. `body` must not let an exception escape; its catch-all handler
// must first rethrow abi::__forced_unwind (the unwinding that ends a thread
// being cancelled), which may not be swallowed.
template <class Body>
std::thread spawn_thread(Body&& body);

// Panics with "failed to spawn thread: " and the message of the error number.
[[noreturn]] void thread_spawn_failed(int os_code);

// Joins `thread` (when joinable) with the wait inside a BlockingScope.
void join_thread(std::thread& thread) noexcept;

template <class Body>
std::thread spawn_thread(Body&& body) {
  try {
    return std::thread(std::forward<Body>(body));
  } catch (const std::system_error& e) {
    thread_spawn_failed(e.code().value());
  }
}

}  // namespace kestrum::parallel
