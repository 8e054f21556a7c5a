#pragma once
// Blocking waits and the interpreter lock.
//
// A thread that holds the Python interpreter lock must not block on another
// thread while keeping it: the other thread may need the lock to make the
// progress being waited for. Core code cannot see Python, so every blocking
// wait of the core primitives (thread joins, channel receives and sends on a
// full channel, one-time cell waits, contended lock acquisition) runs inside a
// BlockingScope, whose entry and exit call two hooks. The Python layer
// registers hooks that release the interpreter lock when the calling thread
// holds it and take it back afterwards; until then both are no-ops.
//
// Take the scope only on the path that actually blocks. A wait on a condition
// releases its core lock before the scope ends, since leaving the scope may
// wait for the interpreter lock. lock_blocking below retakes the interpreter
// lock while holding the lock it acquired; that is safe because every thread
// that may hold the interpreter lock takes core locks through it, and so
// releases the interpreter lock before it can block on them.
#include <mutex>
#include <shared_mutex>

namespace kestrum::parallel {

struct BlockingHooks {
  // Releases the interpreter lock if the calling thread holds it; returns
  // what `reacquire` needs to take it back (null when nothing was released).
  void* (*release)() noexcept;
  void (*reacquire)(void* token) noexcept;
};

// Installs the hooks for the whole process. `hooks` must live until the
// process ends; null restores the no-op hooks.
void set_blocking_hooks(const BlockingHooks* hooks) noexcept;

class BlockingScope {
 public:
  BlockingScope() noexcept;
  ~BlockingScope();
  BlockingScope(const BlockingScope&) = delete;
  BlockingScope& operator=(const BlockingScope&) = delete;

 private:
  const BlockingHooks* hooks_;
  void* token_;
};

// Lock acquisition that blocks only inside a BlockingScope: an uncontended
// lock is taken directly.
template <class Mutex>
std::unique_lock<Mutex> lock_blocking(Mutex& mutex) {
  std::unique_lock<Mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    BlockingScope scope;
    lock.lock();
  }
  return lock;
}

template <class Mutex>
std::shared_lock<Mutex> lock_shared_blocking(Mutex& mutex) {
  std::shared_lock<Mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    BlockingScope scope;
    lock.lock();
  }
  return lock;
}

}  // namespace kestrum::parallel
