/*
 * Feeds FIX lines through a stream that drops repeated messages and fills in instrument facts
 * stated earlier, then checks what comes out. The stream pulls from a callback that returns a
 * message, an error, or nothing at the end, and next() hands back results until it returns nothing
 * too. Facts pass only from earlier messages to later ones, so input order decides the expected
 * values. Further tests cover the repeat key, the set of seen keys and market data actions on
 * their own.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/enrichment.h"
#include "kestrum/fix/market.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/seen_keys.h"

namespace {

using namespace kestrum;

const fix::CodecOptions& own_codec() {
  static const fix::CodecOptions codec =
      fix::new_codec_options(std::make_shared<fix::FixRegistry>(fix::FixRegistry::make()));
  return codec;
}

fix::FixMsg read(const std::string& line) {
  auto reading = fix::parse_line(own_codec(), line);
  EXPECT_TRUE(reading.has_value()) << line;
  auto message = reading->next();
  EXPECT_TRUE(message && message->has_value()) << line;
  return std::move(**message);
}

std::string key_of(const fix::FixMsg& message) {
  std::string key;
  fix::repeat_key(message, key);
  return key;
}

// Sender, target and sending time are fixed, so two calls with the same seq give the same header.
// The extra text sits directly before 10=000 and must therefore end with its own '|'.
std::string order(int seq, const std::string& extra = "") {
  return "8=FIX.4.4|35=D|49=BUYER|56=SELLER|34=" + std::to_string(seq) +
         "|52=20240131-12:00:00.000|11=ORD-" + std::to_string(seq) + "|" + extra + "10=000|";
}

std::vector<fix::FixMsg> drain(std::vector<fix::FixMsg> input, uint64_t cap) {
  // List and position sit behind shared pointers, so the callback keeps its input alive, and a
  // copy of it would go on from the same position.
  auto source = std::make_shared<std::vector<fix::FixMsg>>(std::move(input));
  auto at = std::make_shared<std::size_t>(0);
  fix::EnrichedMessageStream stream(
      [source, at]() -> std::optional<Result<fix::FixMsg>> {
        if (*at == source->size()) return std::nullopt;
        return (*source)[(*at)++];
      },
      cap, {});
  std::vector<fix::FixMsg> result;
  while (std::optional<Result<fix::HeldMessage>> m = stream.next()) {
    EXPECT_TRUE(m->has_value());
    if (*m) result.push_back((*m)->get());
  }
  return result;
}

TEST(FixEnrichment, RepeatsAreDroppedHoweverManyDeliveriesCameBetween) {
  // An allowance with room for no more than ten keys' worth of bytes: it
  // bounds the instrument memory, never the seen keys.
  const uint64_t cap = 10 * (key_of(read(order(1))).size() + 64);
  std::vector<fix::FixMsg> input;
  for (int i = 1; i <= 30; ++i) input.push_back(read(order(i)));
  input.push_back(read(order(30)));  // a repeat of the latest
  input.push_back(read(order(25)));
  input.push_back(read(order(2)));   // a repeat of one of the first deliveries
  std::vector<fix::FixMsg> out = drain(std::move(input), cap);
  ASSERT_EQ(out.size(), 30u);
  std::optional<Scalar> last = out.back().get_by_tag(11);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(scalar::scalar_text(*last), std::optional<std::string_view>("ORD-30"));
}

TEST(FixEnrichment, AnIsinCarriesWhatEarlierMessagesStated) {
  std::vector<fix::FixMsg> input;
  // Order 1 states a CFI code and, through 48 with 22=1, a CUSIP. Order 2 states only the ISIN, so
  // both values must come from the stream's memory.
  input.push_back(read(order(1, "65055=US0378331005|461=ESVUFR|48=037833100|22=1|")));
  input.push_back(read(order(2, "65055=US0378331005|")));
  input.push_back(read(order(3, "65055=US0378331005|461=ESNUFR|")));
  input.push_back(read(order(4, "65055=US0378331005|")));
  std::vector<fix::FixMsg> out = drain(std::move(input), 1 << 20);
  ASSERT_EQ(out.size(), 4u);
  ASSERT_TRUE(out[0].event().cficode.has_value()) << "the registry reads CFICode";
  EXPECT_EQ(out[1].event().cficode, std::optional<std::string>("ESVUFR"));
  EXPECT_EQ(out[1].event().securityids.count("CUSIP"), 1u);
  // Two stated codes disagree: the memory's CFI is a conflict from then on.
  EXPECT_EQ(out[2].event().cficode, std::optional<std::string>("ESNUFR"));
  EXPECT_FALSE(out[3].event().cficode.has_value());
}

TEST(FixEnrichment, AFailedReadComesOutBetweenTheMessagesAroundIt) {
  // Reads: order 1, a failure, order 1 again (a repeat, dropped), order 2.
  std::vector<std::optional<fix::FixMsg>> reads = {read(order(1)), std::nullopt, read(order(1)), read(order(2))};
  std::size_t at = 0;
  fix::EnrichedMessageStream stream(
      [&]() -> std::optional<Result<fix::FixMsg>> {
        if (at == reads.size()) return std::nullopt;
        std::optional<fix::FixMsg>& next = reads[at++];
        // The failure is returned as a value, which lets the stream pass it on and keep reading.
        // Returning nothing here would end the input before order 2.
        if (!next) return Result<fix::FixMsg>(std::unexpected(Error::invalid_record(Text::from_static("$"),
                                                                                     Text::from_static("unreadable"))));
        return std::move(*next);
      },
      1 << 20, {});
  std::vector<std::string> seen;
  while (std::optional<Result<fix::HeldMessage>> m = stream.next()) {
    if (!*m) {
      seen.push_back("failed");
      continue;
    }
    std::optional<Scalar> id = (*m)->get().get_by_tag(11);
    seen.emplace_back(id ? std::string(*scalar::scalar_text(*id)) : std::string("?"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"ORD-1", "failed", "ORD-2"}));
}

// Messages read in place where their holder keeps them: completing one
// copies it first, so the holder's messages stay as they were, and every
// lease ends, whether the message was handed on, copied or dropped as a
// repeat.
TEST(FixEnrichment, MessagesReadInPlaceAreCopiedBeforeCompletingAndLeasesEnd) {
  const std::vector<fix::FixMsg> held = {read(order(1, "65055=US0378331005|461=ESVUFR|48=037833100|22=1|")),
                                         read(order(2, "65055=US0378331005|")), read(order(2, "65055=US0378331005|")),
                                         read(order(3))};
  const std::vector<fix::FixMsg> before = held;
  int leases = 0;
  std::size_t at = 0;
  fix::EnrichedMessageStream stream(
      [&]() -> std::optional<Result<fix::HeldMessage>> {
        if (at == held.size()) return std::nullopt;
        // The count goes up before the message is wrapped and comes down in the release function
        // handed over with it. The messages and the counter are declared before the stream, so
        // they outlive it.
        ++leases;
        return fix::HeldMessage(held[at++], [](void* lease) noexcept { --*static_cast<int*>(lease); }, &leases);
      },
      1 << 20, {});
  std::vector<fix::FixMsg> out;
  while (std::optional<Result<fix::HeldMessage>> m = stream.next()) {
    ASSERT_TRUE(m->has_value());
    out.push_back((*m)->get());
  }
  // The stream is still alive here, so zero also shows that it holds no lease back after its input
  // has ended, not even for the dropped repeat.
  EXPECT_EQ(leases, 0);
  ASSERT_EQ(out.size(), 3u);  // the second order 2 repeats the first
  EXPECT_EQ(out[1].event().cficode, std::optional<std::string>("ESVUFR"));
  EXPECT_EQ(out[1].event().securityids.count("CUSIP"), 1u);
  for (std::size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i] == before[i]) << i;
  EXPECT_FALSE(held[1].event().cficode.has_value());
}

}  // namespace

namespace {

TEST(FixMarketData, UpdateActionsByCodeOrName) {
  struct Case {
    const char* text;
    uint8_t action;
  };
  // Codes and names do not reach the same actions: "SnapShot" gives 6, but "6" gives 255, the
  // result for unrecognised text. Names ignore letter case; a code may have spaces around it but
  // no leading zero.
  for (const Case& c : std::vector<Case>{{" 2 ", 2},
                                         {"Overlay", 5},
                                         {"OVERLAY", 5},
                                         {"SnapShot", 6},
                                         {"deletethru", 3},
                                         {"delete thru", 255},
                                         {"6", 255},
                                         {"7", 255},
                                         {"02", 255},
                                         {"", 255}})
    EXPECT_EQ(kestrum::fix::parse_md_update_action(c.text), c.action) << c.text;
  std::string key;
  // A '|' goes before a part only when the key already holds one. Within the value, '|', '=' and
  // '%' become %7C, %3D and %25, so a value cannot look like another part.
  kestrum::fix::append_key_part(key, "Symbol", "A|B=C%");
  kestrum::fix::append_key_part(key, "MDBookType", "2");
  EXPECT_EQ(key, "Symbol=A%7CB%3DC%25|MDBookType=2");
}

}  // namespace

TEST(FixEnrichment, AHeaderWithASequenceNumberKeysByItsSession) {
  // MsgSeqNum reads as an integer here: the key is still the header's.
  const auto key = [](const std::string& sender, int seq, const std::string& sent) {
    return key_of(read("8=FIX.4.4|35=D|49=" + sender + "|56=SELLER|34=" + std::to_string(seq) + "|52=" + sent +
                       "|11=ORD-7|10=000|"));
  };
  const std::string at = "20240131-12:00:00.000";
  EXPECT_TRUE(key("BUYER", 7, at).starts_with("h;")) << key("BUYER", 7, at);
  EXPECT_EQ(key("BUYER", 7, at), key("BUYER", 7, at));
  EXPECT_NE(key("BUYER", 7, at), key("OTHER", 7, at));
  EXPECT_NE(key("BUYER", 7, at), key("BUYER", 8, at));
  EXPECT_NE(key("BUYER", 7, at), key("BUYER", 7, "20240131-12:00:01.000"));
}

TEST(FixEnrichment, AKeyWrittenIntoAUsedBufferReplacesWhatItHeld) {
  const fix::FixMsg message = read(order(3));
  // The filler is there to show up in the result if the key were appended to the buffer instead of
  // replacing its contents.
  std::string key(300, '#');
  fix::repeat_key(message, key);
  EXPECT_EQ(key, key_of(message));
}

TEST(FixEnrichment, SeenKeysAnswerByTheWholeTextThroughGrowth) {
  // Enough keys to grow the table many times, keys that are prefixes of
  // others, and a key longer than a block of held texts.
  std::vector<std::string> keys;
  for (int i = 0; i < 20'000; ++i) keys.push_back("k" + std::to_string(i));
  keys.push_back(std::string(100'000, 'x'));
  // This goes in after the longer text that begins with it, so comparing only the shared prefix
  // would wrongly report it as seen.
  keys.push_back(std::string(99'999, 'x'));
  fix::SeenKeys seen;
  for (const std::string& k : keys) EXPECT_TRUE(seen.insert(k)) << k.substr(0, 20);
  for (const std::string& k : keys) EXPECT_FALSE(seen.insert(k)) << k.substr(0, 20);
  // The numbered keys end at k19999, so this one is new even though its prefix k2000 is held.
  EXPECT_TRUE(seen.insert("k20000"));
  EXPECT_TRUE(seen.insert(std::string(100'001, 'x')));
}
