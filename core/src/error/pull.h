#pragma once
// Pulling items from a source that may fail on any item (a listing that meets
// an unreadable folder, a reader that meets a damaged batch). The iterator
// keeps its source in an owning slot; the source is released as soon as it
// ends or fails, so a failure is reported once and an ended source is never
// asked again: every later pull answers end.
//
// A source is any type with `Result<std::optional<T>> next()`.
// Thread-safety: the slot needs exclusive access while pulling.
#include <memory>
#include <optional>

#include "kestrum/error/error.h"

namespace kestrum {

template <class Source>
auto pull_next_owned(std::unique_ptr<Source>& slot) -> decltype(slot->next()) {
  using Answer = decltype(slot->next());
  if (!slot) return Answer(typename Answer::value_type{});
  Answer answer = slot->next();
  if (!answer.has_value() || !answer->has_value()) slot.reset();
  return answer;
}

}  // namespace kestrum
