#pragma once
// A message handed along a stream: either the stream's own, or one read in
// place where its holder keeps it. A message read in place comes with a
// lease that keeps it alive and unchanged until the HeldMessage lets it go;
// a step that changes the message takes its own copy first, so the holder's
// message is never changed.
#include <optional>
#include <utility>

#include "kestrum/fix/message.h"

namespace kestrum::fix {

class HeldMessage {
 public:
  // Ends a lease; called once, on whichever thread lets the message go.
  using Release = void (*)(void* lease) noexcept;

  HeldMessage(FixMsg&& own) noexcept : own_(std::move(own)) {}  // NOLINT: an owned message is a held one
  HeldMessage(const FixMsg& read, Release release, void* lease) noexcept
      : read_(&read), release_(release), lease_(lease) {}
  HeldMessage(HeldMessage&& o) noexcept
      : own_(std::move(o.own_)),
        read_(std::exchange(o.read_, nullptr)),
        release_(std::exchange(o.release_, nullptr)),
        lease_(std::exchange(o.lease_, nullptr)) {}
  HeldMessage& operator=(HeldMessage&&) = delete;
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  ~HeldMessage() { let_go(); }

  const FixMsg& get() const noexcept { return read_ ? *read_ : *own_; }

  // The message to change: a message read in place is copied first and its
  // lease ended.
  FixMsg& own() {
    if (read_) {
      own_.emplace(*read_);
      read_ = nullptr;
      let_go();
    }
    return *own_;
  }

 private:
  void let_go() noexcept {
    if (release_) std::exchange(release_, nullptr)(std::exchange(lease_, nullptr));
    read_ = nullptr;
  }

  std::optional<FixMsg> own_;
  const FixMsg* read_ = nullptr;
  Release release_ = nullptr;
  void* lease_ = nullptr;
};

}  // namespace kestrum::fix
