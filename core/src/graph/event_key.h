#pragma once
// The key an event is filed under in a book: the identifier text of its
// market-operation record (its book scope; empty where the event links no
// record or the record names none) and its ticker.
#include <compare>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "kestrum/graph/book.h"
#include "kestrum/graph/identities.h"

namespace kestrum::graph {

struct EventKey {
  std::string operation;
  std::optional<std::string> ticker;
  friend bool operator==(const EventKey&, const EventKey&) = default;
  friend auto operator<=>(const EventKey&, const EventKey&) = default;
};

// The identifier text a market-operation record names.
std::string_view operation_text(const MarketOperation& op) noexcept;
EventKey event_key(const EventRecord& event);
EventKey make_event_key(std::optional<std::string_view> ticker, std::string_view text);

// A book item: an event with its operation link, a bare event (no
// operation text), or an operation whose event it holds.
using BookItemRef = std::variant<std::reference_wrapper<const EventRecord>,
                                 std::reference_wrapper<const OperationEventData>,
                                 std::reference_wrapper<const MarketOperation>>;
EventKey book_item_key(const BookItemRef& item);

}  // namespace kestrum::graph
