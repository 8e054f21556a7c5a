#include "kestrum/parallel/threads.h"

#include <sched.h>
#include <unistd.h>

#include <string>
#include <system_error>

#include "kestrum/error/error.h"
#include "kestrum/error/panic.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::parallel {

uint64_t worker_count(std::optional<uint64_t> setting) noexcept {
  if (setting) return *setting;
  // The processors this process may run on (its affinity mask, which a
  // container or taskset narrows), not every processor of the machine.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    const int count = CPU_COUNT(&allowed);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<uint64_t>(online) : 1;
}

void thread_spawn_failed(int os_code) {
  panic("failed to spawn thread: " + IoError::from_os(os_code).message());
}

void join_thread(std::thread& thread) noexcept {
  if (!thread.joinable()) return;
  BlockingScope scope;
  try {
    thread.join();
  } catch (const std::system_error&) {
    // Only a thread joining itself or a detached thread fails here; neither
    // is reachable from the owners of worker threads.
  }
}

}  // namespace kestrum::parallel
