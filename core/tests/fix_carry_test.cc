/*
 * Checks how facts known from one event or message are carried into a later one that lacks them.
 * The first tests work on plain EventFacts built by hand; the later ones parse FIX lines against a
 * small registry, because a message must change both its event and its tagged content. The carry
 * calls return whether they changed anything, so repeating a call with the same source is expected
 * to give false. One test also fixes the exact bytes that a chain position feeds to the hash.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/fix/carry.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"

namespace {

using namespace kestrum;
using fix::EventFacts;

// The source side of the plain tests, with each fact they expect to see carried already filled in.
// It is built anew on each call, so no test can alter it for another.
EventFacts order() {
  EventFacts o;
  o.currency = "EUR";
  o.side = 1;
  o.unit = "SHARES";
  o.ticker = "ABC";
  o.securityids = {{"ISIN", "FR0000120271"}};
  o.cficode = "ESVXXX";
  o.miccode = "XPAR";
  o.tif = "0";
  o.tradable = true;
  o.accountids = {{"ACCOUNT", "A1"}};
  o.altids = {{"ORDERID", "O-1"}, {"MDENTRYID", "M-1"}};
  return o;
}

TEST(CarriedFacts, AFollowerTakesWhatItLacks) {
  EventFacts report;
  EXPECT_TRUE(fix::carry_event_facts(report, order(), false));
  EXPECT_EQ(report.currency, "EUR");
  EXPECT_EQ(report.side, 0) << "the side is carried only when asked";
  EXPECT_EQ(report.ticker, "ABC");
  EXPECT_EQ(report.securityids.at("ISIN"), "FR0000120271");
  EXPECT_EQ(report.miccode, "XPAR");
  // The side is still missing here, but a side that was not asked for does not count as a change.
  // The next call asks for it, and that alone makes it return true.
  EXPECT_FALSE(fix::carry_event_facts(report, order(), false)) << "nothing left to carry";
  EXPECT_TRUE(fix::carry_event_facts(report, order(), true));
  EXPECT_EQ(report.side, 1);

  // The time in force, account and order id come by this separate call, which still finds work
  // after the facts above have been carried.
  EXPECT_TRUE(fix::carry_identifiers(report, order()));
  EXPECT_EQ(report.tif, "0");
  EXPECT_EQ(report.accountids.at("ACCOUNT"), "A1");
  EXPECT_EQ(report.altids.at("ORDERID"), "O-1");
  EXPECT_FALSE(report.altids.contains("MDENTRYID")) << "only the follow keys are carried";
  EXPECT_FALSE(fix::carry_identifiers(report, order()));
}

TEST(CarriedFacts, StatedFactsWinAndCodesMerge) {
  EventFacts report;
  report.currency = "USD";
  report.miccode = "XXXX";
  // CFI codes merge position by position, with X as the unstated letter: ESXXXR takes V in third
  // place from ESVXXX and keeps its own R in the last, giving ESVXXR.
  report.cficode = "ESXXXR";
  report.securityids = {{"ISIN", "US0378331005"}};
  fix::carry_event_facts(report, order(), true);
  EXPECT_EQ(report.currency, "USD");
  EXPECT_EQ(report.miccode, "XPAR") << "XXXX states no market";
  EXPECT_EQ(report.securityids.at("ISIN"), "US0378331005");
  EXPECT_EQ(report.cficode, "ESVXXR");
  EXPECT_EQ(fix::merge_miccode(std::nullopt, std::nullopt), std::nullopt);
  // With two stated markets the first argument wins, so the order of the arguments matters.
  EXPECT_EQ(fix::merge_miccode(std::string("XLON"), std::string("XPAR")), "XLON");
}

TEST(CarriedFacts, TheChainPositionFeedsStateSeqnumAndPrevuuid) {
  EventFacts first;
  first.state = "0NEW";
  first.seqnum = 2;
  xxhash::Xxh3State fed;
  fix::digest_chain_position(fed, first);
  // Each name and value ends in a zero byte, and the seqnum is eight little-endian bytes: 6 + 5 +
  // 7 + 9 = 27. The length is given because the text holds zero bytes, and the literals are split
  // because \0 followed directly by the 0 of 0NEW would be read as one octal escape.
  std::string expected("state\0" "0NEW\0" "seqnum\0" "\x02\0\0\0\0\0\0\0\0", 27);
  xxhash::Xxh3State whole;
  whole.write(expected);
  EXPECT_EQ(fed.finish64(), whole.finish64());
  // State and seqnum stay as they were, so a different hash can only come from prevuuid being
  // present.
  first.prevuuid = uuid::UuidBytes{};
  xxhash::Xxh3State with_prev;
  fix::digest_chain_position(with_prev, first);
  EXPECT_NE(with_prev.finish64(), whole.finish64());
}

// ---- The message form ----------------------------------------------------------------

std::shared_ptr<fix::FixRegistry> idmap_registry() {
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  auto add = [&](const char* name, const char* tag, std::vector<fix::IdMapRecord> records) {
    Field f = field::new_field(name, *datatype::parse_datatype("utf8"), true);
    EXPECT_TRUE(field::set_metadata_entry(f, "FIX:tag", tag).has_value());
    if (!records.empty()) {
      EXPECT_TRUE(fix::set_fix_idmap(f, records).has_value());
    }
    EXPECT_TRUE(registry->insert_field(std::move(f)).has_value());
  };
  // Third value of a record: true for ORDERID and false for CLORDID, and of these two altids only
  // ORDERID reaches the report in the message test.
  add("Account", "1", {{fix::IdMapName::AccountIds, Text::from_static("ACCOUNT"), false, std::nullopt}});
  add("OrderID", "37", {{fix::IdMapName::AltIds, Text::from_static("ORDERID"), true, std::nullopt}});
  add("ClOrdID", "11", {{fix::IdMapName::AltIds, Text::from_static("CLORDID"), false, std::nullopt}});
  add("Currency", "15", {});
  add("TimeInForce", "59", {});
  add("MsgType", "35", {});
  add("SecurityIDSource", "22", {});
  add("SecurityID", "48", {});
  return registry;
}

// The body must end with its own separator, since the closing field is appended directly: 35=8|
// becomes 8=FIX.4.4|35=8|10=000|.
fix::FixMsg read(const fix::CodecOptions& codec, const std::string& body) {
  auto reading = fix::parse_line(codec, "8=FIX.4.4|" + body + "10=000|");
  EXPECT_TRUE(reading.has_value());
  // Two layers to check: next() may give no message at all, or one that failed to read.
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value());
  return std::move(**message);
}

TEST(CarriedFacts, MessagesCarryIntoTheirContent) {
  auto registry = idmap_registry();
  fix::CodecOptions codec = fix::new_codec_options(registry);
  fix::FixMsg order = read(codec, "35=D|1=ACC-1|37=O-1|11=C-1|15=EUR|59=0|22=4|48=FR0000120271|");
  fix::FixMsg report = read(codec, "35=8|");
  // Both ids must have been read from the order, or the later absence of CLORDID in the report
  // would prove nothing.
  ASSERT_EQ(order.event().altids.size(), 2u);
  EXPECT_TRUE(fix::carry_event_facts(report, order, false));
  EXPECT_EQ(report.event().currency, "EUR");
  EXPECT_EQ(report.event().securityids.at("ISIN"), "FR0000120271");
  // The carried ISIN is also written into the message content, under tag 65055, and not only into
  // the event.
  EXPECT_EQ(fix::entry_text(*report.get_by_tag(65055)).value_or(""), "FR0000120271");
  EXPECT_TRUE(fix::carry_identifiers(report, order));
  EXPECT_EQ(report.event().tif, "0");
  // The account and the followed ORDERID are written where their keys are stated; CLORDID stays behind.
  EXPECT_EQ(fix::entry_text(*report.get_by_tag(1)).value_or(""), "ACC-1");
  EXPECT_EQ(fix::entry_text(*report.get_by_tag(37)).value_or(""), "O-1");
  EXPECT_FALSE(report.get_by_tag(11).has_value());
  EXPECT_EQ(report.event().accountids.at("ACCOUNT"), "ACC-1");
  EXPECT_TRUE(report.event().altids.contains("ORDERID"));
  EXPECT_FALSE(report.event().altids.contains("CLORDID"));
  // Carrying again changes nothing.
  EXPECT_FALSE(fix::carry_identifiers(report, order));
  // The identities follow the facts taken.
  fix::FixMsg bare = read(codec, "35=8|");
  // The bare message is read from the same line as the report was, so the hashes differ only
  // through what was carried.
  EXPECT_NE(report.event().currhashcode, bare.event().currhashcode);
}

TEST(CarriedFacts, CrossCodeAndInstants) {
  auto registry = idmap_registry();
  fix::CodecOptions codec = fix::new_codec_options(registry);
  fix::FixMsg order = read(codec, "35=D|37=O-1|");
  fix::FixMsg report = read(codec, "35=8|150=F|");
  // Without a cross code on the order, the equality below could hold between two empty values.
  ASSERT_TRUE(order.event().crosscode.has_value());
  EXPECT_TRUE(fix::carry_crosscode(report, order));
  EXPECT_EQ(report.event().crosscode, order.event().crosscode);
  EXPECT_EQ(report.event().crossuuid, order.event().crossuuid);
  EXPECT_FALSE(fix::carry_crosscode(report, order));

  // An execution dates itself; the earlier candidate wins.
  fix::FixMsg fill = read(codec, "35=8|150=F|65062=20240101-00:00:00.200|");
  fix::FixMsg earlier = read(codec, "35=8|150=F|65062=20240101-00:00:00.100|");
  // The fill moves from .200 back to .100. After that both instants are equal, so a second call
  // has nothing to change.
  EXPECT_TRUE(fix::carry_instants(fill, earlier));
  EXPECT_EQ(fill.event().other.at(65062).temporal().count, earlier.event().other.at(65062).temporal().count);
  EXPECT_FALSE(fix::carry_instants(fill, earlier));
}

}  // namespace
