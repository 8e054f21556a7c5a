#pragma once
// A credential lease: holds the one credential a store client presents,
// hands out copies, renews it some time before it lapses, keeps a valid one
// when renewing fails, pauses after a failed or fruitless attempt, and
// believes for a while that no credential exists once its source said so.
//
// The held type C needs an ADL-found credential_expiry(const C&) answering
// an optional env::Instant (none: never expires).
//
// Thread-safety: every call takes the lease's mutex for its whole run,
// including the obtain operation, so one attempt per lease is in flight and
// concurrent callers wait for its outcome.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"
#include "kestrum/log/log.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/log/targets.h"

namespace kestrum::auth {

// Durations of a lease, in whole seconds.
struct LeaseTimings {
  int64_t renew_margin;
  int64_t retry_delay;
  int64_t absence_delay;
};

inline env::Instant add_seconds(env::Instant instant, int64_t seconds) {
  return env::Instant{instant.seconds + seconds, instant.nanos};
}

// The state of a lease, apart from its lock.
template <class C>
struct LeaseState {
  std::optional<C> held;
  std::optional<std::string> last_failure;
  std::optional<env::Instant> absent_until;
  std::optional<env::Instant> next_attempt;
};

// Installs a freshly obtained credential and answers a copy of it: the
// failure and the absence are forgotten; no pause follows unless the new
// credential is already due for renewal.
template <class C>
C install_leased_credential(const LeaseTimings& timings, LeaseState<C>& state, C credential, env::Instant now) {
  std::optional<env::Instant> expiry = credential_expiry(credential);
  if (!expiry || add_seconds(now, timings.renew_margin) < *expiry) {
    state.next_attempt.reset();
  } else {
    state.next_attempt = add_seconds(now, timings.retry_delay);
  }
  state.last_failure.reset();
  state.absent_until.reset();
  state.held = std::move(credential);
  return *state.held;
}

template <class C>
class CredentialLease {
 public:
  // The obtain operation: a credential, none (the source has nothing and
  // nothing failed), or an error.
  using Obtain = std::function<Result<std::optional<C>>(env::Instant)>;

  CredentialLease(std::string_view label, LeaseTimings timings, Obtain obtain)
      : label_(label), timings_(timings), obtain_(std::move(obtain)) {}

  CredentialLease(const CredentialLease&) = delete;
  CredentialLease& operator=(const CredentialLease&) = delete;

  std::string_view label() const noexcept { return label_; }

  // The credential to use at `now`; none sends the request without one.
  Result<std::optional<C>> current_credential(env::Instant now) {
    Result<std::optional<C>> answer = current_locked(now);
    if (answer.has_value() && answer->has_value()) forced_refresh_.store(false, std::memory_order_relaxed);
    return answer;
  }

  // Forgets everything: the next call obtains at once, and sources that
  // keep cached credentials are told to bypass them.
  void lease_forget() {
    forced_refresh_.store(true, std::memory_order_relaxed);
    auto lock = parallel::lock_blocking(mutex_);
    state_ = LeaseState<C>{};
  }

  // Forgets the held credential only when it is the one with this access
  // key id (or nothing is held); false when a newer one is already in hand.
  bool lease_forget_if_key(std::string_view access_key_id)
    requires requires(const C& c) { c.access_key_id; }
  {
    std::optional<C> held;
    {
      auto lock = parallel::lock_blocking(mutex_);
      held = state_.held;
    }
    if (held && held->access_key_id != access_key_id) return false;
    lease_forget();
    return true;
  }

  bool forced_refresh() const noexcept { return forced_refresh_.load(std::memory_order_relaxed); }

 private:
  Result<std::optional<C>> current_locked(env::Instant now) {
    auto lock = parallel::lock_blocking(mutex_);
    bool waiting = state_.next_attempt && now < *state_.next_attempt;
    bool alive = false;
    if (state_.held) {
      std::optional<env::Instant> expiry = credential_expiry(*state_.held);
      if (!expiry) return std::optional<C>(*state_.held);
      if (add_seconds(now, timings_.renew_margin) < *expiry) return std::optional<C>(*state_.held);
      alive = now < *expiry;
      if (alive && waiting) return std::optional<C>(*state_.held);
      if (waiting && state_.last_failure) return remembered_failure();
    } else {
      if (state_.absent_until && now < *state_.absent_until) return std::optional<C>();
      if (waiting && state_.last_failure) return remembered_failure();
    }
    return obtain(now, alive);
  }

  Result<std::optional<C>> obtain(env::Instant now, bool alive) {
    Result<std::optional<C>> got = obtain_(now);
    if (!got.has_value()) {
      state_.next_attempt = add_seconds(now, timings_.retry_delay);
      std::string message = got.error().message();
      state_.last_failure = message;
      if (state_.held && alive) {
        KS_LOG(log::Level::Warn, log::targets::kAuthLease,
               "keeping the {} in hand, which still stands: obtaining another failed: {}", label_, message);
        return std::optional<C>(*state_.held);
      }
      return got;
    }
    if (got->has_value()) return std::optional<C>(install_leased_credential(timings_, state_, std::move(**got), now));
    if (state_.held && alive) {
      state_.next_attempt = add_seconds(now, timings_.retry_delay);
      return std::optional<C>(*state_.held);
    }
    state_.held.reset();
    state_.absent_until = add_seconds(now, timings_.absence_delay);
    return std::optional<C>();
  }

  Error remembered_failure() const {
    return Error::io(IoError::custom(IoKind::PermissionDenied, Text::from_lossy(*state_.last_failure)));
  }

  std::string_view label_;
  LeaseTimings timings_;
  Obtain obtain_;
  std::mutex mutex_;
  LeaseState<C> state_;
  std::atomic<bool> forced_refresh_{false};
};

}  // namespace kestrum::auth
