#pragma once
// The one step by which an iterator pulls from an item source it keeps in
// an owning slot: the source is let go (its clean-up runs) as soon as it
// answers the end or a failure, so a failure is answered once, a source is
// never asked again after it ended or failed, and every later pull answers
// the end without calling anything.
#include <memory>
#include <optional>

namespace kestrum::iobase {

// `Source::next` answers an item, a failure (an optional holding a failed
// Result) or the end (an empty optional).
template <class Source>
auto pull_next_owned(std::unique_ptr<Source>& slot) -> decltype(slot->next()) {
  if (!slot) return std::nullopt;
  auto answer = slot->next();
  if (!answer || !answer->has_value()) slot.reset();
  return answer;
}

}  // namespace kestrum::iobase
