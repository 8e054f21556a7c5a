/*
 * Checks three routines that bring facts into one settled form in place: completing an event from
 * its quote lanes or the lanes from the event, sorting identities without repeats, and adding the
 * identifiers that an ISIN implies. Each takes its argument by reference and changes it, so the
 * tests inspect the same object after the call.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/graph/element.h"
#include "kestrum/graph/identities.h"
#include "kestrum/uuid/uuid.h"

namespace {

using namespace kestrum;

// One whole unit with 18 decimal places, so 99 * kUnit + kUnit / 2 below is a price of 99.5.
constexpr graph::int128 kUnit = graph::int128(1'000'000'000'000'000'000);

// The one routine every market event's quote lanes go through.
TEST(GraphIdentities, QuotedSideCompletesTheEvent) {
  using graph::OperationEventData;
  graph::Lane bid{99 * kUnit + kUnit / 2, std::nullopt, std::nullopt, "EUR", 10 * kUnit, std::nullopt};
  OperationEventData q;
  q.bid = bid;
  graph::price_from_quote_side(q);
  EXPECT_EQ(q.side, 1);
  EXPECT_EQ(q.price, bid.price);
  EXPECT_EQ(q.quantity, bid.quantity);
  EXPECT_EQ(q.currency, "EUR");
  EXPECT_EQ(q.bid, bid);

  // With two stated lanes neither can decide the side, so side stays 0 and no price is taken.
  OperationEventData both;
  both.bid = bid;
  both.ask = bid;
  graph::price_from_quote_side(both);
  EXPECT_EQ(both.side, 0);
  EXPECT_FALSE(both.price);

  // A lane that states nothing is no lane: the other one decides the side.
  OperationEventData one;
  one.ask = bid;
  one.bid = graph::Lane{};
  graph::price_from_quote_side(one);
  EXPECT_EQ(one.side, 2);

  OperationEventData traded;
  traded.bid = bid;
  // A last price is enough to stop the bid from setting side or price.
  traded.lastpx = kUnit;
  graph::price_from_quote_side(traded);
  EXPECT_EQ(traded.side, 0);
  EXPECT_FALSE(traded.price);

  // The other direction: side 2 with a price and quantity creates the ask lane. A currency that
  // the event lacks stays absent in the lane.
  OperationEventData sell;
  sell.side = 2;
  sell.price = 10 * kUnit;
  sell.quantity = 3 * kUnit;
  graph::price_from_quote_side(sell);
  ASSERT_TRUE(sell.ask);
  EXPECT_EQ(sell.ask->price, 10 * kUnit);
  EXPECT_EQ(sell.ask->quantity, 3 * kUnit);
  EXPECT_FALSE(sell.ask->currency);
  EXPECT_FALSE(sell.bid);

  OperationEventData buyminus;
  buyminus.side = 3;
  buyminus.price = 7 * kUnit;
  // Side 3 uses the bid lane, and gaps are filled both ways: the event gets quantity 5 from the
  // lane, and the lane gets price 7 from the event.
  buyminus.bid = graph::Lane{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5 * kUnit, std::nullopt};
  graph::price_from_quote_side(buyminus);
  EXPECT_EQ(buyminus.quantity, 5 * kUnit);
  EXPECT_EQ(buyminus.bid->quantity, 5 * kUnit);
  EXPECT_EQ(buyminus.bid->price, 7 * kUnit);

  OperationEventData cross;
  // Side 8 belongs to neither lane, so its price creates none.
  cross.side = 8;
  cross.price = kUnit;
  graph::price_from_quote_side(cross);
  EXPECT_FALSE(cross.bid || cross.ask);

  OperationEventData unitless;
  unitless.ask = graph::Lane{kUnit, std::nullopt, std::nullopt, std::nullopt, std::nullopt, "OZ"};
  graph::price_from_quote_side(unitless);
  EXPECT_EQ(unitless.unit, "OZ");

  // Applying it twice changes nothing more.
  OperationEventData again = buyminus;
  graph::price_from_quote_side(again);
  EXPECT_EQ(again, buyminus);
}

TEST(GraphIdentities, SortedIdentitiesAreEachOnce) {
  uuid::UuidBytes a{}, b{}, c{};
  a[15] = 1;
  b[15] = 2;
  c[15] = 3;
  using List = std::vector<uuid::UuidBytes>;
  // The repeated c must go as well as the order be put right: c, a, c, b becomes a, b, c.
  List unsorted{c, a, c, b};
  graph::sort_identities(unsorted);
  EXPECT_EQ(unsorted, (List{a, b, c}));
}

// The identifiers an ISIN implies join the set in source-name order, so the
// digest reads them in that order whatever source they came from.
TEST(GraphIdentities, ImpliedIdentifiersKeepSourceNameOrder) {
  using Ids = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Ids stated;
    std::vector<std::string> sources;
  };
  // The GB codes imply a SEDOL and the US code a CUSIP. In the second case CUSIP must land before
  // the stated FIGI, so appending the new entry would fail.
  const std::vector<Case> cases = {
      {{{"ISIN", "GB00B03MLX29"}}, {"ISIN", "SEDOL"}},
      {{{"FIGI", "BBG000BLNNH6"}, {"ISIN", "US0378331005"}}, {"CUSIP", "FIGI", "ISIN"}},
      {{{"FIGI", "BBG000BLNNH6"}, {"ISIN", "GB00B03MLX29"}, {"WKN", "123456"}}, {"FIGI", "ISIN", "SEDOL", "WKN"}},
  };
  for (const Case& c : cases) {
    graph::ElementFacts facts;
    facts.securityids = c.stated;
    graph::add_isin_implied_ids(facts);
    std::vector<std::string> sources;
    for (const auto& [source, code] : facts.securityids) sources.push_back(source);
    EXPECT_EQ(sources, c.sources);
  }
}

}  // namespace
