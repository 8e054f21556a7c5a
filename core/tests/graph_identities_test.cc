#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/field/field.h"
#include "kestrum/graph/identities.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/uuid/uuid.h"

namespace {

using namespace kestrum;
using graph::EventRecord;
using graph::OperationKind;

constexpr graph::int128 kUnit = graph::int128(1'000'000'000'000'000'000);

std::string text_of(const uuid::UuidBytes& id) { return uuid::format_uuid_text(id).to_string(); }

EventRecord order_at(int64_t currunix) {
  EventRecord e;
  e.currunix = currunix;
  e.side = 1;
  e.price = 10 * kUnit;
  e.quantity = 5 * kUnit;
  return e;
}

TEST(GraphIdentities, DigestIsTheStatedByteSequence) {
  EventRecord e;
  e.side = 7;
  e.tradable = false;
  std::string expected;
  auto fact = [&](std::string_view name, std::string_view value) {
    expected.append(name);
    expected.push_back('\0');
    expected.append(value);
    expected.push_back('\0');
  };
  fact("state", "00UNKNOWN");
  fact("seqnum", std::string(8, '\0'));
  fact("currency", "XXX");
  fact("unit", "");
  fact("side", "UNDISC");
  fact("tradable", std::string(1, '\0'));
  EXPECT_EQ(graph::digest_event_facts(e).digest(), xxhash::xxh3_64(expected));
  // The core digest stops before the operation's own facts.
  EXPECT_EQ(graph::digest_core_facts(e).digest(), xxhash::xxh3_64(expected.substr(0, expected.size() - 11)));
}

TEST(GraphIdentities, RefreshedIdentities) {
  EventRecord a = order_at(1'700'000'000'000'000'000);
  ASSERT_TRUE(graph::refresh_event_identity(a, OperationKind::Order).has_value());
  EXPECT_EQ(a.crosshashcode, 0u);
  EXPECT_EQ(a.crossuuid, a.curruuid);
  EXPECT_EQ(text_of(a.curruuid)[14], '7');

  // prevpx, prevqty and srcuuids are provenance: the code stays.
  EventRecord b = a;
  b.prevpx = 9 * kUnit;
  b.prevqty = kUnit;
  b.srcuuids = {a.curruuid};
  ASSERT_TRUE(graph::refresh_event_identity(b, OperationKind::Order).has_value());
  EXPECT_EQ(b.currhashcode, a.currhashcode);
  EXPECT_EQ(b.curruuid, a.curruuid);

  // A cross code: every event of the chain shares a version 8 crossuuid.
  EventRecord c = a, d = order_at(1'700'000'000'500'000'000);
  d.price = 11 * kUnit;
  ASSERT_TRUE(graph::set_text_and_identity(c, "ORD-1").has_value());
  ASSERT_TRUE(graph::set_text_and_identity(d, "ORD-1").has_value());
  ASSERT_TRUE(graph::refresh_event_identity(c, OperationKind::Order).has_value());
  ASSERT_TRUE(graph::refresh_event_identity(d, OperationKind::Order).has_value());
  EXPECT_EQ(c.crossuuid, d.crossuuid);
  EXPECT_NE(c.curruuid, d.curruuid);
  EXPECT_EQ(text_of(c.crossuuid).substr(0, 19), "00000000-0000-8000-");
  EXPECT_EQ(c.crossuuid, graph::content_identity(c.crosshashcode));
  // The operation kind is digested.
  EventRecord q = a;
  ASSERT_TRUE(graph::refresh_event_identity(q, OperationKind::Quote).has_value());
  EXPECT_NE(q.currhashcode, a.currhashcode);
}

TEST(GraphIdentities, SequenceAndBookEntry) {
  EventRecord a = order_at(1'700'000'000'000'000'000), b = a;
  a.seqnum = 4095;
  b.seqnum = 5000;
  ASSERT_TRUE(graph::refresh_event_identity(a, OperationKind::Order).has_value());
  ASSERT_TRUE(graph::refresh_event_identity(b, OperationKind::Order).has_value());
  EXPECT_NE(a.curruuid, b.curruuid);
  EXPECT_EQ(text_of(b.curruuid).substr(14, 4), "7fff");  // the visible sequence is capped

  graph::BookEntryFacts snapshot;
  snapshot.bookscope = "1";
  graph::BookEntryFacts priced = snapshot;
  priced.price = 100 * kUnit;
  EventRecord s = order_at(1'700'000'000'000'000'000), t = s;
  ASSERT_TRUE(graph::refresh_event_identity(s, OperationKind::Order, &snapshot).has_value());
  ASSERT_TRUE(graph::refresh_event_identity(t, OperationKind::Order, &priced).has_value());
  EXPECT_NE(s.currhashcode, t.currhashcode);
}

TEST(GraphIdentities, InstantOutsideTheRangeIsReportedNeverStale) {
  EventRecord e = order_at(1'700'000'000'000'000'000);
  ASSERT_TRUE(graph::refresh_event_identity(e, OperationKind::Order).has_value());
  ASSERT_NE(e.curruuid, uuid::UuidBytes{});
  Status redated = graph::redate_event(e, -1'000'000);
  ASSERT_FALSE(redated.has_value());
  EXPECT_NE(redated.error().message().find("UUIDv7"), std::string::npos);
  EXPECT_EQ(e.curruuid, uuid::UuidBytes{});
  EXPECT_EQ(e.crossuuid, e.curruuid);
  // With a cross code the lifecycle identity stays the code's.
  ASSERT_FALSE(graph::set_text_and_identity(e, "X").has_value());
  EXPECT_EQ(e.crossuuid, graph::content_identity(e.crosshashcode));
}

TEST(GraphIdentities, QuotedSideCompletesTheEvent) {
  graph::Lane bid{99 * kUnit + kUnit / 2, std::nullopt, std::nullopt, "EUR", 10 * kUnit, std::nullopt};
  EventRecord q;
  q.bid = bid;
  graph::price_from_quote_side(q);
  EXPECT_EQ(q.side, 1);
  EXPECT_EQ(q.price, bid.price);
  EXPECT_EQ(q.quantity, bid.quantity);
  EXPECT_EQ(q.currency, "EUR");
  EXPECT_EQ(q.bid, bid);

  EventRecord both;
  both.bid = bid;
  both.ask = bid;
  graph::price_from_quote_side(both);
  EXPECT_EQ(both.side, 0);
  EXPECT_FALSE(both.price);

  EventRecord traded;
  traded.bid = bid;
  traded.lastpx = kUnit;
  graph::price_from_quote_side(traded);
  EXPECT_EQ(traded.side, 0);

  EventRecord sell;
  sell.side = 2;
  sell.price = 10 * kUnit;
  sell.quantity = 3 * kUnit;
  graph::price_from_quote_side(sell);
  ASSERT_TRUE(sell.ask);
  EXPECT_EQ(sell.ask->price, 10 * kUnit);
  EXPECT_EQ(sell.ask->quantity, 3 * kUnit);
  EXPECT_FALSE(sell.ask->currency);

  EventRecord buyminus;
  buyminus.side = 3;
  buyminus.price = 7 * kUnit;
  buyminus.bid = graph::Lane{std::nullopt, std::nullopt, std::nullopt, std::nullopt, 5 * kUnit, std::nullopt};
  graph::price_from_quote_side(buyminus);
  EXPECT_EQ(buyminus.quantity, 5 * kUnit);
  EXPECT_EQ(buyminus.bid->quantity, 5 * kUnit);
  EXPECT_EQ(buyminus.bid->price, 7 * kUnit);

  EventRecord cross;
  cross.side = 8;
  cross.price = kUnit;
  graph::price_from_quote_side(cross);
  EXPECT_FALSE(cross.bid || cross.ask);

  // Applying it twice changes nothing more.
  EventRecord again = buyminus;
  graph::price_from_quote_side(again);
  EXPECT_EQ(again, buyminus);
}

TEST(GraphIdentities, IdentityLists) {
  uuid::UuidBytes a{}, b{}, c{};
  a[15] = 1;
  b[15] = 2;
  c[15] = 3;
  using List = std::vector<uuid::UuidBytes>;
  EXPECT_EQ(graph::union_identities(List{a, c}, List{b}), (List{a, b, c}));
  EXPECT_FALSE(graph::union_identities(List{a, b}, List{b}));
  EXPECT_FALSE(graph::union_identities(List{}, List{}));
  EXPECT_EQ(graph::union_identities(List{a}, List{b, c}), (List{a, b, c}));
  List unsorted{c, a, c, b};
  graph::sort_identities(unsorted);
  EXPECT_EQ(unsorted, (List{a, b, c}));
  Scalar serie = scalar::serie_scalar_from_values({Scalar::uuid(a), Scalar::string(Text::from_static("x")), Scalar::uuid(c)});
  EXPECT_EQ(graph::identities_of_value(serie), (List{a, c}));
  EXPECT_TRUE(graph::identities_of_value(Scalar::uuid(a)).empty());
  DataType src = graph::event_column_type(graph::EventColumn::Srcuuids);
  ASSERT_NE(src.item_field(), nullptr);
  EXPECT_EQ(src.item_field()->name().view(), "srcuuid");
  EXPECT_FALSE(src.item_field()->nullable());
  EXPECT_EQ(graph::event_column_name(graph::EventColumn::State), "state");
  for (auto [state, open] : {std::pair<const char*, bool>{"40TRADE", true}, {"79X", true}, {"00UNKNOWN", true},
                             {"80FILLED", false}, {"90CANCELED", false}, {"7", false}, {"8X", false}, {"", false}})
    EXPECT_EQ(graph::state_rank_is_open(state), open) << state;
}

TEST(GraphIdentities, FollowingAndRestating) {
  EventRecord order = order_at(1'700'000'000'000'000'000);
  order.state = "10NEW";
  order.execunix = 1'699'999'999'000'000'000;
  ASSERT_TRUE(graph::set_text_and_identity(order, "ORD-1").has_value());
  ASSERT_TRUE(graph::refresh_event_identity(order, OperationKind::Order).has_value());

  // A predecessor later than the event, or the event itself, does not apply.
  EventRecord early = order_at(1'600'000'000'000'000'000);
  ASSERT_TRUE(graph::refresh_event_identity(early, OperationKind::Order).has_value());
  auto none = graph::follow_event(early, order);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto self = graph::follow_event(order, order);
  ASSERT_TRUE(self.has_value());
  EXPECT_FALSE(self->has_value());

  // A fill without an execution clock dates itself, the later of the two.
  EventRecord fill;
  fill.currunix = 1'700'000'001'000'000'000;
  fill.state = "80FILLED";
  fill.lastpx = 10 * kUnit;
  ASSERT_TRUE(graph::refresh_event_identity(fill, OperationKind::Execution).has_value());
  auto followed = graph::follow_event(fill, order);
  ASSERT_TRUE(followed.has_value() && followed->has_value());
  const EventRecord& f = **followed;
  EXPECT_EQ(f.execunix, fill.currunix);
  EXPECT_EQ(f.prevuuid, order.curruuid);
  EXPECT_EQ(f.prevunix, order.currunix);
  EXPECT_EQ(f.seqnum, 1u);
  EXPECT_EQ(f.crosscode, "ORD-1");
  EXPECT_EQ(f.crossuuid, order.crossuuid);
  EXPECT_EQ(f.state, "80FILLED");
  EXPECT_EQ(f.prevpx, order.price);
  EXPECT_EQ(f.currency, order.currency);
  EXPECT_NE(f.curruuid, fill.curruuid);

  // Following the same predecessor again changes nothing, also when the
  // event keeps an expiry of its own earlier than the predecessor's.
  EventRecord good_till = order_at(1'700'000'002'000'000'000);
  good_till.exprtime = 1'700'000'003'000'000'000;
  order.exprtime = 1'700'000'009'000'000'000;
  ASSERT_TRUE(graph::refresh_event_identity(good_till, OperationKind::Order).has_value());
  auto chained = graph::follow_event(good_till, order);
  ASSERT_TRUE(chained.has_value() && chained->has_value());
  EXPECT_EQ((*chained)->exprtime, good_till.exprtime);
  auto again = graph::follow_event(**chained, order);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value());

  // Two statements of one fill: the earlier execution instant stays.
  EventRecord a = fill, b = fill;
  b.currunix += 5'000'000;
  auto restated = graph::restate_event(a, b);
  ASSERT_TRUE(restated.has_value());
  EXPECT_EQ(restated->execunix, fill.currunix);
}

}  // namespace

namespace {

// The identifiers an ISIN implies join the set in source-name order, so the
// digest reads them in that order whatever source they came from.
TEST(GraphIdentities, ImpliedIdentifiersKeepSourceNameOrder) {
  auto id = [](std::string_view source, std::string_view code) {
    Result<securityid::SecurityId> built = securityid::build_security_id(source, code);
    EXPECT_TRUE(built.has_value()) << source;
    return *built;
  };
  struct Case {
    std::vector<securityid::SecurityId> stated;
    std::vector<std::string_view> sources;
  };
  const std::vector<Case> cases = {
      {{id("ISIN", "GB00B03MLX29")}, {"ISIN", "SEDOL"}},
      {{id("FIGI", "BBG000BLNNH6"), id("ISIN", "US0378331005")}, {"CUSIP", "FIGI", "ISIN"}},
      {{id("FIGI", "BBG000BLNNH6"), id("ISIN", "GB00B03MLX29"), id("WKN", "123456")}, {"FIGI", "ISIN", "SEDOL", "WKN"}},
  };
  for (const Case& c : cases) {
    EventRecord e;
    e.securityids = c.stated;
    graph::add_isin_security_ids(e);
    std::vector<std::string_view> sources;
    for (const securityid::SecurityId& s : e.securityids) sources.push_back(securityid::id_source_text(s));
    EXPECT_EQ(sources, c.sources);
  }
}

}  // namespace
