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
using graph::QuoteSide;

constexpr graph::int128 kUnit = graph::int128(1'000'000'000'000'000'000);

TEST(GraphEventLanes, QuotedSidesReplaceOrClearTheirLane) {
  EventRecord e;
  QuoteSide bid;
  bid.price = 10 * kUnit;
  bid.currency = "EUR";
  graph::set_bid_lane(e, bid);
  ASSERT_TRUE(e.bid.has_value());
  EXPECT_EQ(e.bid->price, 10 * kUnit);
  EXPECT_EQ(e.bid->currency, "EUR");
  EXPECT_FALSE(e.bid->quantity.has_value());
  EXPECT_FALSE(e.ask.has_value());

  // Only a unit is still a lane; a side stating nothing, or no side, clears it.
  QuoteSide unit_only;
  unit_only.unit = "OZ";
  graph::set_ask_lane(e, unit_only);
  ASSERT_TRUE(e.ask.has_value());
  EXPECT_EQ(e.ask->unit, "OZ");
  graph::set_ask_lane(e, QuoteSide{});
  EXPECT_FALSE(e.ask.has_value());
  graph::set_bid_lane(e, std::nullopt);
  EXPECT_FALSE(e.bid.has_value());

  // A replaced lane keeps nothing of the one before.
  graph::set_bid_lane(e, bid);
  QuoteSide size;
  size.quantity = 3 * kUnit;
  graph::set_bid_lane(e, size);
  ASSERT_TRUE(e.bid.has_value());
  EXPECT_FALSE(e.bid->price.has_value());
  EXPECT_EQ(e.bid->quantity, 3 * kUnit);
}

TEST(GraphEventLanes, IdentifiersAreRemovedByExactKeyAndNeverDigested) {
  EventRecord e;
  e.identifiers = {{"CLORDID", "c-1"}, {"ORDERID", "o-1"}, {"ORIGCLORDID", "c-0"}};
  uint64_t digest = graph::digest_event_facts(e).digest();

  struct Case {
    std::string key;
    bool removed;
    std::vector<std::string> left;
  };
  const std::vector<Case> cases = {
      {"orderid", false, {"CLORDID", "ORDERID", "ORIGCLORDID"}},
      {"ORDER", false, {"CLORDID", "ORDERID", "ORIGCLORDID"}},
      {"ORDERID", true, {"CLORDID", "ORIGCLORDID"}},
      {"ORDERID", false, {"CLORDID", "ORIGCLORDID"}},
      {"CLORDID", true, {"ORIGCLORDID"}},
      {"ORIGCLORDID", true, {}},
      {"", false, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(graph::remove_event_identifier(e, c.key), c.removed) << c.key;
    std::vector<std::string> left;
    for (const auto& [k, v] : e.identifiers) left.push_back(k);
    EXPECT_EQ(left, c.left) << c.key;
  }
  EXPECT_EQ(graph::digest_event_facts(e).digest(), digest);
}

TEST(GraphEventKeys, KeysReadTheOperationTextAndTheTicker) {
  auto operation = [](std::optional<std::string> scope) {
    auto op = std::make_shared<graph::MarketOperation>();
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

  EXPECT_EQ(graph::make_event_key(std::nullopt, "S"), (EventKey{"S", std::nullopt}));
  EXPECT_EQ(graph::make_event_key("VOD", ""), (EventKey{"", "VOD"}));

  // The three kinds of book item.
  linked.operation = operation("S");
  graph::OperationEventData plain;
  plain.ticker = "BP";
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
