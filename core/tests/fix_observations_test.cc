/*
 * Checks how several recorded observations of one FIX message are recognised, ordered and folded
 * into a single live message. The lines mostly come from observation, which fixes the session
 * facts and varies the recording time, originator and extra content; read parses them. Folding
 * takes a new observation and the live message and returns a new one, so a sequence is folded by
 * feeding each result into the next call. Further tests cover re-dating by TransactTime and
 * following an earlier event.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fix_registry_fixture.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/observations.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/lifecycle.h"
#include "kestrum/fix/message_access.h"

namespace {

using namespace kestrum;

// The registry is shared by all calls. Tests that need extra fields build their own, so that an
// insertion cannot change what the other tests read.
fix::CodecOptions own_codec() {
  static auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  return fix::new_codec_options(registry);
}

// A line yields a reading from which messages are drawn one at a time; the first is taken. The
// double dereference opens the optional and then the Result.
fix::FixMsg read(const fix::CodecOptions& codec, const std::string& line) {
  auto reading = fix::parse_line(codec, line);
  EXPECT_TRUE(reading.has_value()) << line;
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value()) << line;
  return std::move(**message);
}

// Tags 34, 65032, 65008 and 11 are the same in each line, so the results count as one delivery. An
// empty recorded or originator leaves its tag out altogether. The extra content must end with its
// own separator, since the checksum field follows directly.
std::string observation(const char* recorded, const char* originator, const char* extra = "") {
  std::string line = "8=FIX.4.4|35=8|34=3|65032=S1|65008=C1|11=ORD-1|";
  if (*recorded) line += std::string("65063=") + recorded + "|";
  if (*originator) line += std::string("65066=") + originator + "|";
  return line + extra + "10=000|";
}

// A missing tag, a null and a value without a text form all give nullopt.
std::optional<std::string> text(const fix::FixMsg& m, int32_t tag) {
  std::optional<Scalar> v = m.get_by_tag(tag);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<std::string_view> t = scalar::scalar_text(*v);
  return t ? std::optional<std::string>(std::string(*t)) : std::nullopt;
}

// The observations of one delivery folded one by one in arrival order, as
// the lifecycle walk folds each into the live message.
fix::FixMsg fold_in_arrival_order(std::vector<fix::FixMsg> arrivals) {
  fix::FixMsg live = std::move(arrivals.front());
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    EXPECT_TRUE(fix::same_delivery(arrivals[i], live)) << i;
    // The arriving observation goes first and the live message second. The result replaces live,
    // so each later arrival meets everything folded before it.
    Result<fix::FixMsg> folded = fix::fold_observations(arrivals[i], live);
    EXPECT_TRUE(folded.has_value()) << i;
    if (folded) live = std::move(*folded);
  }
  return live;
}

TEST(FixObservations, FoldingKeepsTheEarliestCaptureFactsAndUnitesTheContent) {
  fix::CodecOptions codec = own_codec();
  std::vector<fix::FixMsg> arrivals;
  arrivals.push_back(read(codec, observation("20240131-12:00:10.000", "P10", "58=first|")));
  arrivals.push_back(read(codec, observation("20240131-12:00:30.000", "P30", "1=ACC|")));
  arrivals.push_back(read(codec, observation("20240131-12:00:20.000", "P20")));
  const fix::FixMsg live = fold_in_arrival_order(std::move(arrivals));
  // The earliest originator stands; the later statements are kept as anomalies.
  EXPECT_EQ(text(live, 65066), "P10");
  // The reasons follow arrival order, P30 before P20, although P20 was recorded earlier.
  std::vector<std::string> reasons;
  for (const fix::FixAnomaly& a : live.anomalies())
    if (a.name == "msgoriginator") reasons.push_back(a.reason);
  EXPECT_EQ(reasons, (std::vector<std::string>{"states P30 where an earlier observation states P10",
                                               "states P20 where an earlier observation states P10"}))
      << reasons.size();
  // The content unites the observations; the earliest recording instant is kept.
  EXPECT_EQ(text(live, 1), "ACC");
  EXPECT_EQ(live.text(), "first");
  std::optional<Scalar> recorded = live.get_by_tag(65063);
  ASSERT_TRUE(recorded);
  // 2024-01-31 12:00:10 UTC in nanoseconds, the recording time of the first arrival.
  EXPECT_EQ(recorded->temporal().count, 1706702410000000000);
}

// The FIX:idmap entry on Account is what lets 1=ACC fill accountids. The two later observations
// state none of tags 1, 54, 55 and 59, and their silence must not erase the facts.
TEST(FixObservations, TheLiveMessageTakesTheFactsOnlyTheEarliestObservationStates) {
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  Field account = field::new_field("Account", *datatype::parse_datatype("utf8"), true);
  ASSERT_TRUE(field::set_metadata_entry(account, "FIX:tag", "1").has_value());
  ASSERT_TRUE(field::set_metadata_entry(account, "FIX:idmap", R"([{"map":"accountids","key":"ACC"}])").has_value());
  ASSERT_TRUE(registry->insert_field(std::move(account)).has_value());
  fix::CodecOptions codec = fix::new_codec_options(registry);
  std::vector<fix::FixMsg> arrivals;
  arrivals.push_back(read(codec, observation("20240131-12:00:10.000", "P", "1=ACC|54=1|55=IBM|59=0|")));
  arrivals.push_back(read(codec, observation("20240131-12:00:30.000", "P")));
  arrivals.push_back(read(codec, observation("20240131-12:00:20.000", "P")));
  // Copied out here because the arrivals are moved into the fold below.
  const fix::EventFacts stated = arrivals.front().event();
  ASSERT_FALSE(stated.accountids.empty());
  // Folded first, into a live message the later observations then fold over.
  const fix::FixMsg folded = fold_in_arrival_order(std::move(arrivals));
  const fix::EventFacts& live = folded.event();
  EXPECT_EQ(live.accountids, stated.accountids);
  EXPECT_EQ(live.side, 1);
  EXPECT_EQ(live.ticker, "IBM");
  EXPECT_EQ(live.tif, "0");
}

TEST(FixObservations, ObservationOrderAndRepeats) {
  fix::CodecOptions codec = own_codec();
  fix::FixMsg unrecorded = read(codec, observation("", "P"));
  fix::FixMsg recorded = read(codec, observation("20240131-12:00:00.000", "P"));
  // An observation without a recording time sorts before one that has it.
  EXPECT_TRUE(fix::observed_before(unrecorded, recorded));
  EXPECT_FALSE(fix::observed_before(recorded, unrecorded));
  EXPECT_FALSE(fix::observed_before(recorded, recorded)) << "a tie is not earlier";
  // Folding a message with itself and then once more must not pile up anomalies, so the two counts
  // are compared.
  auto once = fix::fold_observations(recorded, recorded);
  ASSERT_TRUE(once.has_value());
  auto twice = fix::fold_observations(*once, recorded);
  ASSERT_TRUE(twice.has_value());
  EXPECT_EQ(twice->anomalies().size(), once->anomalies().size()) << "an equal anomaly is kept once";
}

// An execution report (35=8) counts through 150=F. A trade capture report (35=AE) counts through
// 487=new, but not when it also states 150=0. Type AD does not count even with 150=F.
TEST(FixObservations, ActualExecutions) {
  fix::CodecOptions codec = own_codec();
  struct Case {
    const char* line;
    bool actual;
  };
  const Case cases[] = {
      {"35=8|150=F|", true},  {"35=8|150=0|", false}, {"35=AE|487=new|", true}, {"35=AE|487=NEW|150=0|", false},
      {"35=AE|487=1|", false}, {"35=AD|150=F|", false},
  };
  for (const Case& c : cases) EXPECT_EQ(fix::is_actual_execution(read(codec, c.line)), c.actual) << c.line;
}

}  // namespace

namespace {

TEST(FixObservations, SameDeliveryByTheSessionEvent) {
  fix::CodecOptions codec = own_codec();
  fix::FixMsg first = read(codec, observation("20240131-12:00:10.000", "P10"));
  fix::FixMsg second = read(codec, observation("20240131-12:00:20.000", "P20"));
  fix::FixMsg alone = read(codec, "8=FIX.4.4|35=D|11=ALONE|10=000|");
  // Differs from the first two in the session fact 65032, S2 against S1; sharing 34, 65008 and 11
  // is not enough.
  fix::FixMsg other = read(codec, "8=FIX.4.4|35=8|34=3|65032=S2|65008=C1|11=ORD-1|10=000|");
  EXPECT_TRUE(fix::same_delivery(first, second));
  EXPECT_FALSE(fix::same_delivery(first, alone));
  EXPECT_FALSE(fix::same_delivery(alone, alone)) << "naming no session event is no delivery";
  EXPECT_FALSE(fix::same_delivery(first, other));
}

}  // namespace

namespace {

TEST(FixObservations, RedateByTransactTime) {
  auto registry = std::make_shared<fix::FixRegistry>(fix::FixRegistry::make());
  // Registering tag 122 as a UTC nanosecond timestamp gives the re-dating below a typed value to
  // read.
  Field orig = field::new_field("OrigSendingTime", *datatype::datetime64_datatype(datatype::TimeUnit::Nanosecond,
                                                                                   datatype::kUtcZoneId),
                                true);
  ASSERT_TRUE(field::set_metadata_entry(orig, "FIX:tag", "122").has_value());
  ASSERT_TRUE(registry->insert_field(std::move(orig)).has_value());
  fix::CodecOptions codec = fix::new_codec_options(registry);
  constexpr int64_t kTransact = 1'717'236'000'000'000'000;  // 2024-06-01 10:00:00 UTC
  constexpr int64_t kOrig = kTransact - 60'000'000'000;

  fix::FixMsg m = read(codec, "8=FIX.4.4|35=8|11=A|60=20240601-10:00:00.000|10=000|");
  ASSERT_FALSE(m.stated_sendingtime());
  // With no tag 52, the clock comes from tag 60 and moves the event's current and creation times.
  // The sending time stays marked as not stated, since it was derived, and the identity changes
  // along with the clock.
  fix::FixMsg r = fix::redate_by_transact_time(m);
  EXPECT_EQ(r.event().currunix, kTransact);
  EXPECT_EQ(r.sendingtime(), kTransact);
  EXPECT_FALSE(r.stated_sendingtime());
  EXPECT_EQ(r.event().creaunix, kTransact);
  EXPECT_NE(r.event().curruuid, m.event().curruuid);
  // The identity is the one a message stating that clock gets.
  fix::FixMsg again = fix::redate_by_transact_time(r);
  EXPECT_EQ(again.event().curruuid, r.event().curruuid);

  // Tag 122 sets the creation time, one minute before the TransactTime.
  fix::FixMsg with_orig = fix::redate_by_transact_time(
      read(codec, "8=FIX.4.4|35=8|11=A|60=20240601-10:00:00.000|122=20240601-09:59:00.000|10=000|"));
  EXPECT_EQ(with_orig.event().creaunix, kOrig);

  // A stated sending clock, a bare date and no TransactTime leave the message as it is.
  for (const char* line : {"8=FIX.4.4|35=8|52=20240601-09:00:00.000|60=20240601-10:00:00.000|10=000|",
                           "8=FIX.4.4|35=8|60=20240601-00:00:00.000|10=000|", "8=FIX.4.4|35=8|11=A|10=000|"}) {
    fix::FixMsg before = read(codec, line);
    fix::FixMsg after = fix::redate_by_transact_time(before);
    EXPECT_EQ(after.event().currunix, before.event().currunix) << line;
    EXPECT_EQ(after.event().curruuid, before.event().curruuid) << line;
  }
}

}  // namespace

namespace {

TEST(FixObservations, PreviousAmountsFoldAndFollow) {
  constexpr __int128 kUnit = __int128(1'000'000'000'000'000'000LL);
  fix::CodecOptions codec = own_codec();
  fix::FixMsg first = read(codec, observation("20240131-12:00:10.000", "P"));
  fix::FixMsg second = read(codec, observation("20240131-12:00:20.000", "P"));
  // The two amounts are set directly on the events, one on each side, so the fold has to take each
  // from the only message that holds it.
  fix::MessageAccess::event(first).prevpx = 5 * kUnit;
  fix::MessageAccess::event(second).prevqty = 7 * kUnit;
  auto folded = fix::fold_observations(second, first);
  ASSERT_TRUE(folded.has_value());
  EXPECT_EQ(folded->event().prevpx, 5 * kUnit);
  EXPECT_EQ(folded->event().prevqty, 7 * kUnit);
  // Following: a message takes the live event's price unless it holds one.
  fix::FixMsg live = read(codec, "8=FIX.4.4|35=8|52=20240131-12:00:00|11=C1|37=O1|39=0|44=101.5|38=10|10=000|");
  fix::FixMsg next = read(codec, "8=FIX.4.4|35=8|52=20240131-12:00:05|11=C1|37=O1|39=1|44=102|10=000|");
  std::optional<fix::FixMsg> followed = fix::follow_message(next, live);
  ASSERT_TRUE(followed);
  // The previous price is the live message's 101.5, not the 102 that next states for itself; the
  // quantity of 10 comes from the live tag 38.
  EXPECT_EQ(followed->event().prevpx, kUnit * 1015 / 10);
  EXPECT_EQ(followed->event().prevqty, 10 * kUnit);
  // With a previous price of 1 already held, following keeps it and does not put 101.5 in its
  // place.
  fix::MessageAccess::event(next).prevpx = kUnit;
  followed = fix::follow_message(next, live);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->event().prevpx, kUnit);
}

}  // namespace

namespace {

TEST(FixObservations, TheContentMergesGroupOccurrencesOneByOne) {
  auto registry = std::make_shared<fix::FixRegistry>(fix_testing::sample_registry());
  fix::CodecOptions codec = fix::new_codec_options(registry);
  fix::FixMsg earlier = read(codec, observation("20240131-12:00:10.000", "P", "453=2|448=P1|452=1|448=P2|452=3|"));
  fix::FixMsg later = read(codec, observation("20240131-12:00:20.000", "P", "453=1|448=Q1|"));
  // Both argument orders must give the same result: the recording time decides which statement is
  // later, not the position in the call.
  for (auto [a, b] : {std::pair{&earlier, &later}, std::pair{&later, &earlier}}) {
    auto folded = fix::fold_observations(*a, *b);
    ASSERT_TRUE(folded.has_value()) << folded.error().message();
    auto at = [&](const char* key) {
      std::optional<Scalar> v = folded->get_by_text(key);
      return v && !v->is_null() ? fix::entry_text(*v) : std::nullopt;
    };
    // The later observation's statement stands; the earlier one fills the
    // role it left open and brings the second occurrence, which the counter counts.
    EXPECT_EQ(at("Parties[0].PartyID"), "Q1");
    // Occurrences pair up by position and not by party: Q1 replaces P1 in the first one and takes
    // over its role 1.
    EXPECT_EQ(at("Parties[0].PartyRole"), "1");
    EXPECT_EQ(at("Parties[1].PartyID"), "P2");
    EXPECT_EQ(at("Parties[1].PartyRole"), "3");
    // The counter is worked out from the merged group, so the later line's 453=1 does not stand.
    EXPECT_EQ(at("NoPartyIDs"), "2");
  }
}

}  // namespace
