#pragma once
// One-time cells: values built once, on first use, then read without a lock.
//
// OnceCell<T> moves incomplete → running (one thread builds) → complete. The
// threads that arrive while a builder runs block on the cell (no spinning)
// and are woken when the state leaves running. A builder that panics (any
// exception) leaves the cell poisoned, wakes the waiters and propagates to
// the caller that ran it; a poisoned OnceCell counts as not built, so the next
// caller builds anew. A complete cell never changes again.
//
// LazyValue<T> keeps its builder (a plain function) in the value's place and
// runs it on first access. A LazyValue whose builder panicked stays poisoned:
// the builder is gone, and every later access panics.
//
// Completion is published with release ordering and observed with acquire
// ordering, so a thread that sees the cell complete sees the whole value. The
// completed path is one acquire load and a compare; the rest is out of line.
// A builder must not touch its own cell (it would wait for itself). Builders
// that can fail keep the failure as their value.
//
// Process-wide cells are never destroyed: keep them in Immortal<...>.
#include <atomic>
#include <cstdint>
#include <new>
#include <optional>
#include <utility>

#include "kestrum/error/panic.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::once {

enum class CellState : uint32_t { Incomplete, Running, Complete, Poisoned };

namespace detail {

// The state word that both cell forms share. A 32-bit word, so that waiting
// on it is a futex wait.
class CellGate {
 public:
  constexpr CellGate() noexcept = default;

  bool is_complete() const noexcept {
    return state_.load(std::memory_order_acquire) == to_word(CellState::Complete);
  }
  CellState state() const noexcept { return CellState(state_.load(std::memory_order_acquire)); }

  // Claims the builder's role when the cell is incomplete (or poisoned, when
  // `rebuild_poisoned`). Otherwise returns the state found, after waiting out
  // a running builder.
  CellState claim(bool rebuild_poisoned) {
    for (;;) {
      uint32_t seen = state_.load(std::memory_order_acquire);
      const CellState state = CellState(seen);
      if (state == CellState::Running) {
        wait_while_running();
        continue;
      }
      if (state == CellState::Complete) return state;
      if (state == CellState::Poisoned && !rebuild_poisoned) return state;
      if (state_.compare_exchange_weak(seen, to_word(CellState::Running), std::memory_order_acquire,
                                       std::memory_order_acquire))
        return CellState::Running;
    }
  }

  // Leaves the running state: complete (the value is in place) or poisoned.
  void finish(CellState state) noexcept {
    state_.store(to_word(state), std::memory_order_release);
    state_.notify_all();
  }

 private:
  static constexpr uint32_t to_word(CellState s) noexcept { return static_cast<uint32_t>(s); }

  void wait_while_running() {
    parallel::BlockingScope scope;
    state_.wait(to_word(CellState::Running), std::memory_order_acquire);
  }

  std::atomic<uint32_t> state_{to_word(CellState::Incomplete)};
};

}  // namespace detail

template <class T>
class OnceCell {
 public:
  constexpr OnceCell() noexcept {}
  ~OnceCell() {
    if (gate_.is_complete()) slot_.value.~T();
  }
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The value, built by `build` (a callable returning T) if the cell is not
  // complete. Serialised: one builder runs, other callers wait for it.
  template <class F>
  T& get_or_build(F&& build) {
    if (gate_.is_complete()) [[likely]]
      return slot_.value;
    return build_slow(std::forward<F>(build));
  }

  // The value built outside any lock: `build` may run on several threads at
  // once, and the first value stored wins (the others are dropped). For
  // builders that may reach code which itself waits on other threads.
  template <class F>
  T& get_or_race(F&& build) {
    if (gate_.is_complete()) [[likely]]
      return slot_.value;
    (void)set(std::forward<F>(build)());
    return slot_.value;
  }

  // Stores `value` if the cell is not complete yet: empty on success. When the
  // cell is already complete it is left unchanged and `value` is handed back.
  std::optional<T> set(T value) {
    if (gate_.claim(/*rebuild_poisoned=*/true) == CellState::Complete) return std::optional<T>(std::move(value));
    fill([&]() -> T&& { return std::move(value); });
    return std::nullopt;
  }

  // The value if complete; never builds.
  T* get() noexcept { return gate_.is_complete() ? &slot_.value : nullptr; }
  const T* get() const noexcept { return gate_.is_complete() ? &slot_.value : nullptr; }

  CellState state() const noexcept { return gate_.state(); }

 private:
  template <class F>
  [[gnu::noinline]] T& build_slow(F&& build) {
    if (gate_.claim(/*rebuild_poisoned=*/true) == CellState::Running) fill(std::forward<F>(build));
    return slot_.value;
  }

  // Runs `make` in the builder's role and publishes the result.
  template <class F>
  void fill(F&& make) {
    try {
      ::new (static_cast<void*>(&slot_.value)) T(std::forward<F>(make)());
    } catch (...) {
      gate_.finish(CellState::Poisoned);
      throw;
    }
    gate_.finish(CellState::Complete);
  }

  union Slot {
    constexpr Slot() noexcept : empty() {}
    ~Slot() {}
    char empty;
    T value;
  };

  detail::CellGate gate_;
  Slot slot_;
};

template <class T>
class LazyValue {
 public:
  using Builder = T (*)();

  constexpr explicit LazyValue(Builder builder) noexcept : slot_(builder) {}
  ~LazyValue() {
    if (gate_.is_complete()) slot_.value.~T();
  }
  LazyValue(const LazyValue&) = delete;
  LazyValue& operator=(const LazyValue&) = delete;

  // The value, running the stored builder on first access. Panics when an
  // earlier access found the builder panicking.
  T& force() {
    if (gate_.is_complete()) [[likely]]
      return slot_.value;
    return force_slow();
  }

  CellState state() const noexcept { return gate_.state(); }

 private:
  [[gnu::noinline]] T& force_slow() {
    const CellState state = gate_.claim(/*rebuild_poisoned=*/false);
    if (state == CellState::Poisoned)
      panic("the lazy value was poisoned: its builder panicked on first access and is gone");
    if (state == CellState::Running) {
      Builder builder = slot_.builder;
      try {
        ::new (static_cast<void*>(&slot_.value)) T(builder());
      } catch (...) {
        gate_.finish(CellState::Poisoned);
        throw;
      }
      gate_.finish(CellState::Complete);
    }
    return slot_.value;
  }

  union Slot {
    constexpr explicit Slot(Builder b) noexcept : builder(b) {}
    ~Slot() {}
    Builder builder;
    T value;
  };

  detail::CellGate gate_;
  Slot slot_;
};

// Static storage whose value is never destroyed: process-wide cells live until
// the process ends, and threads still running at exit may read them.
template <class T>
class Immortal {
 public:
  template <class... Args>
  constexpr explicit Immortal(Args&&... args) : value_(std::forward<Args>(args)...) {}
  ~Immortal() {}
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;

  T& operator*() noexcept { return value_; }
  T* operator->() noexcept { return &value_; }

 private:
  union {
    T value_;
  };
};

}  // namespace kestrum::once
