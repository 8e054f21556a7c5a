#pragma once
// Any hash state as the sink of a rendering: formatted text (the display
// form of a value, a message) is hashed piece by piece as it is written,
// without being built as a string first. Writing never fails, and the state
// ends as if the whole text had been fed at once.
#include <string_view>

#include "kestrum/messages/diagnostic.h"

namespace kestrum::xxhash {

// `State` is HashState or one of the single-algorithm states (anything with
// write(std::string_view)).
template <class State>
class StateTextSink final : public string::RenderSink {
 public:
  explicit StateTextSink(State& state) noexcept : state_(state) {}
  Status write(std::string_view piece) override {
    state_.write(piece);
    return ok();
  }

 private:
  State& state_;
};

}  // namespace kestrum::xxhash
