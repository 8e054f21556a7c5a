/*
 * Checks that an event's key pairs the book scope of its linked operation with its own ticker, and
 * that such keys sort by scope first. A missing operation or a missing scope both give an empty
 * text, while a missing ticker stays absent.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/graph/event_key.h"
#include "kestrum/graph/identities.h"

namespace {

using namespace kestrum;
using graph::EventKey;
using graph::EventRecord;

TEST(GraphEventKeys, KeysReadTheOperationTextAndTheTicker) {
  auto operation = [](std::optional<std::string> scope) {
    auto op = std::make_shared<graph::MarketOperation>();
    // Without a scope the operation has no book at all, which is the case the nullopt call below
    // needs.
    if (scope) op->book = graph::BookFacts{.bookscope = std::move(scope)};
    return op;
  };
  EventRecord bare;
  EXPECT_EQ(graph::event_key(bare), (EventKey{"", std::nullopt}));
  bare.ticker = "VOD";
  EXPECT_EQ(graph::event_key(bare), (EventKey{"", "VOD"}));

  EventRecord linked = bare;
  linked.operation = operation("XLON:MAIN");
  EXPECT_EQ(graph::event_key(linked), (EventKey{"XLON:MAIN", "VOD"}));
  linked.operation = operation(std::nullopt);
  EXPECT_EQ(graph::event_key(linked), (EventKey{"", "VOD"}));

  // The arguments run ticker first and text second, the reverse of EventKey's members, so "S" ends
  // up as the key's first part.
  EXPECT_EQ(graph::make_event_key(std::nullopt, "S"), (EventKey{"S", std::nullopt}));
  EXPECT_EQ(graph::make_event_key("VOD", ""), (EventKey{"", "VOD"}));

  // The three kinds of book item.
  linked.operation = operation("S");
  graph::OperationEventData plain;
  plain.ticker = "BP";
  // An operation held directly takes its text from its own book and its ticker from its own event.
  graph::MarketOperation held = *operation("T");
  held.event.ticker = "RIO";
  EXPECT_EQ(graph::book_item_key(std::cref(linked)), (EventKey{"S", "VOD"}));
  EXPECT_EQ(graph::book_item_key(std::cref(plain)), (EventKey{"", "BP"}));
  EXPECT_EQ(graph::book_item_key(std::cref(held)), (EventKey{"T", "RIO"}));

  // Keys order by operation text, then ticker (absent first).
  EXPECT_LT((EventKey{"", "Z"}), (EventKey{"A", std::nullopt}));
  EXPECT_LT((EventKey{"A", std::nullopt}), (EventKey{"A", "A"}));
}

}  // namespace
