#include <gtest/gtest.h>

#include "kestrum/fix/carry.h"

namespace {

using namespace kestrum;
using fix::EventFacts;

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
  EXPECT_FALSE(fix::carry_event_facts(report, order(), false)) << "nothing left to carry";
  EXPECT_TRUE(fix::carry_event_facts(report, order(), true));
  EXPECT_EQ(report.side, 1);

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
  report.cficode = "ESXXXR";
  report.securityids = {{"ISIN", "US0378331005"}};
  fix::carry_event_facts(report, order(), true);
  EXPECT_EQ(report.currency, "USD");
  EXPECT_EQ(report.miccode, "XPAR") << "XXXX states no market";
  EXPECT_EQ(report.securityids.at("ISIN"), "US0378331005");
  EXPECT_EQ(report.cficode, "ESVXXR");
  EXPECT_EQ(fix::merge_miccode(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(fix::merge_miccode(std::string("XLON"), std::string("XPAR")), "XLON");
}

TEST(CarriedFacts, TheChainPositionFeedsStateSeqnumAndPrevuuid) {
  EventFacts first;
  first.state = "0NEW";
  first.seqnum = 2;
  xxhash::Xxh3State fed;
  fix::digest_chain_position(fed, first);
  std::string expected("state\0" "0NEW\0" "seqnum\0" "\x02\0\0\0\0\0\0\0\0", 27);
  xxhash::Xxh3State whole;
  whole.write(expected);
  EXPECT_EQ(fed.finish64(), whole.finish64());
  first.prevuuid = uuid::UuidBytes{};
  xxhash::Xxh3State with_prev;
  fix::digest_chain_position(with_prev, first);
  EXPECT_NE(with_prev.finish64(), whole.finish64());
}

}  // namespace
