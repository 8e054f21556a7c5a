#pragma once
// A mutex with a poison mark: a holder that leaves by a panic marks it, and
// the mark stays for the mutex's life. A contended lock is awaited through
// lock_blocking, so a waiter never keeps the interpreter lock from the holder.
#include <exception>
#include <mutex>

#include "kestrum/parallel/blocking.h"

namespace kestrum::parallel {

class PoisonMutex {
 public:
  class Guard {
   public:
    explicit Guard(PoisonMutex& owner)
        : owner_(owner), lock_(parallel::lock_blocking(owner.mutex_)), unwinding_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > unwinding_) owner_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const noexcept { return owner_.poisoned_; }

   private:
    PoisonMutex& owner_;
    std::unique_lock<std::mutex> lock_;
    int unwinding_;
  };

  Guard lock() { return Guard(*this); }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
};

}  // namespace kestrum::parallel
