#pragma once
// FIFO channels between two threads, with close semantics.
//
// A channel has one sending end and one receiving end, each a move-only
// handle; dropping an end closes that side. `send` fails (and drops the
// value) once the receiver is gone; `recv` hands out what was sent, in order,
// and returns nothing once the sender is gone and nothing is left. An
// unbounded channel never blocks its sender; a bounded one blocks it while
// the channel holds `capacity` values. Every blocking wait runs inside a
// BlockingScope, and the channel's lock is taken through lock_blocking (or
// inside a BlockingScope).
// Either end may be used from any one thread at a time.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrum/error/panic.h"
#include "kestrum/parallel/blocking.h"

namespace kestrum::parallel {

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable readable;  // a value arrived or the sender left
  std::condition_variable writable;  // room was made or the receiver left
  std::deque<T> queue;
  std::size_t capacity;  // 0: unbounded
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Sender() { close(); }

  // Queues `value`; false (the value dropped) when the receiver is gone.
  bool send(T value) {
    KS_ASSERT(state_ != nullptr, "a channel end is used only while it is open");
    auto& s = *state_;
    auto lock = lock_blocking(s.mutex);
    if (s.capacity != 0 && s.queue.size() >= s.capacity && !s.receiver_gone) {
      lock.unlock();
      BlockingScope scope;
      std::unique_lock<std::mutex> wait_lock(s.mutex);
      s.writable.wait(wait_lock, [&] { return s.receiver_gone || s.queue.size() < s.capacity; });
      if (s.receiver_gone) return false;
      s.queue.push_back(std::move(value));
      wait_lock.unlock();
      s.readable.notify_one();
      return true;
    }
    if (s.receiver_gone) return false;
    s.queue.push_back(std::move(value));
    lock.unlock();
    s.readable.notify_one();
    return true;
  }

  bool is_open() const noexcept { return state_ != nullptr; }

  // Closes the sending side: the receiver drains what is queued, then sees
  // the end.
  void close() noexcept {
    if (!state_) return;
    {
      auto lock = lock_blocking(state_->mutex);
      state_->sender_gone = true;
    }
    state_->readable.notify_all();
    state_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next value, waiting for one; nothing once the sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    KS_ASSERT(state_ != nullptr, "a channel end is used only while it is open");
    auto& s = *state_;
    {
      auto lock = lock_blocking(s.mutex);
      if (!s.queue.empty()) return pop(lock);
      if (s.sender_gone) return std::nullopt;
    }
    BlockingScope scope;
    std::unique_lock<std::mutex> lock(s.mutex);
    s.readable.wait(lock, [&] { return !s.queue.empty() || s.sender_gone; });
    if (s.queue.empty()) return std::nullopt;
    return pop(lock);
  }

  bool is_open() const noexcept { return state_ != nullptr; }

  // Closes the receiving side: later sends fail; what is queued is dropped.
  void close() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      auto lock = lock_blocking(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->queue);
    }
    state_->writable.notify_all();
    state_.reset();
  }

 private:
  std::optional<T> pop(std::unique_lock<std::mutex>& lock) {
    auto& s = *state_;
    std::optional<T> value(std::move(s.queue.front()));
    s.queue.pop_front();
    const bool bounded = s.capacity != 0;
    lock.unlock();
    if (bounded) s.writable.notify_one();
    return value;
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
struct Channel {
  // A channel whose sender never blocks.
  static std::pair<Sender<T>, Receiver<T>> unbounded() { return make(0); }
  // A channel that holds at most `capacity` (at least 1) values.
  static std::pair<Sender<T>, Receiver<T>> bounded(std::size_t capacity) {
    KS_ASSERT(capacity > 0, "a bounded channel holds at least one value");
    return make(capacity);
  }

 private:
  static std::pair<Sender<T>, Receiver<T>> make(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
  }
};

}  // namespace kestrum::parallel
