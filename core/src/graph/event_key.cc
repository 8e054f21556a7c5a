/*
 * Builds the key of a book item from an operation text and an optional ticker; each route ends in
 * make_event_key, which copies both texts, so the key does not depend on the item's lifetime.
 */
#include "kestrum/graph/event_key.h"

namespace kestrum::graph {

std::string_view operation_text(const MarketOperation& op) noexcept { return scope_of(op); }

EventKey make_event_key(std::optional<std::string_view> ticker, std::string_view text) {
  EventKey key{std::string(text), std::nullopt};
  // An absent ticker stays absent instead of becoming an empty string; the two make different
  // keys.
  if (ticker) key.ticker.emplace(*ticker);
  return key;
}

EventKey event_key(const EventRecord& event) {
  std::string_view text = event.operation ? operation_text(*event.operation) : std::string_view();
  return make_event_key(event.ticker, text);
}

EventKey book_item_key(const BookItemRef& item) {
  struct Key {
    EventKey operator()(const EventRecord& e) const { return event_key(e); }
    EventKey operator()(const OperationEventData& e) const { return make_event_key(e.ticker, {}); }
    EventKey operator()(const MarketOperation& op) const { return make_event_key(op.event.ticker, operation_text(op)); }
  };
  return std::visit([](const auto& ref) { return Key{}(ref.get()); }, item);
}

}  // namespace kestrum::graph
