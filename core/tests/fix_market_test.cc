/*
 * Checks how market facts are taken from FIX messages: code-set names, one-sided quotes, wire
 * framing and the facts of single market data entries. The quote and framing tests parse a
 * pipe-separated line through quote_message; the others call the library's functions on hand-made
 * values. Prices are compared as 128-bit integers scaled by 10^18, so no floating-point tolerance
 * is involved. An absent value is std::nullopt, kept apart from an empty string and from a failed
 * Result.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/fix/codec.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/market.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {
namespace {

using datatype::TimeUnit;
using scalar::ScalarKind;

// Names compare without regard to letter case, spaces or underscores. A name or alias answers when
// the entries it matches agree on one value: swap hits two entries of value 4 and gives 4, while
// fresh hits values 0 and 2 and gives nothing.
TEST(FixCodeValue, ANameAnswersOnlyWhenItIsUnambiguous) {
  const std::string set =
      R"([{"value":"0","name":"New Order","aliases":["fresh"]},{"value":"1","name":"1"},)"
      R"({"value":"2","name":"Cancel","aliases":["fresh","kill"]},{"value":"3","name":"Kill"},)"
      R"({"value":"4","name":"Replace","aliases":["swap"]},{"value":"4","name":"Swap"}])";
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  for (const Case& c : std::vector<Case>{
           {"new_order", "0"},
           {"NEWORDER", "0"},
           {"New Order", "0"},
           {"1", "1"},      // a name that spells its own value matches exactly
           {"0", std::nullopt},  // the value itself is not a name
           {"fresh", std::nullopt},  // two codes of different values
           {"kill", std::nullopt},   // an alias of one, the name of another
           {"swap", "4"},            // two entries of one value are one answer
           {"unknown", std::nullopt},
       })
    EXPECT_EQ(find_code_value(set, c.name), c.value) << c.name;
  EXPECT_EQ(find_code_value("[]", "1"), std::nullopt);
  EXPECT_EQ(find_code_value("{}", "1"), std::nullopt);
  // The walk stops at the first entry that does not read.
  EXPECT_EQ(find_code_value(R"([{"value":"5","name":"Done"},{"name":7},{"value":"6","name":"Done"}])", "done"), "5");
}

FixMsg quote_message(const std::string& line) {
  static const CodecOptions codec = new_codec_options(std::make_shared<FixRegistry>(FixRegistry::make()));
  Result<FixMsg> m = parse_fix_line(codec, line);
  EXPECT_TRUE(m.has_value()) << line << ": " << (m ? "" : m.error().message());
  return std::move(*m);
}

TEST(FixMarketEvent, AOneSidedQuoteTakesTheSideAndFactsOfItsLane) {
  // Fixed-point scale of the event's decimals. The expectations multiply before dividing, so kUnit
  // * 3 / 2 is exactly 1.5.
  constexpr graph::int128 kUnit = 1'000'000'000'000'000'000LL;
  struct Case {
    const char* line;
    uint8_t side;
    std::optional<graph::int128> price, spotrate, forwardpoints;
  };
  // A bid (132) or offer (133) priced alone decides the side and supplies the price, spot rate and
  // forward points. Both or neither leave side 0 and no price. A stated 54=2 settles the
  // two-priced case: price 2 and spot rate 1.75 come from the offer's tags.
  for (const Case& c : std::vector<Case>{
           {"35=S|117=Q|132=1.5|134=10|", 1, kUnit * 3 / 2, std::nullopt, std::nullopt},
           {"35=S|117=Q|133=2|190=1.75|191=0.25|", 2, kUnit * 2, kUnit * 7 / 4, kUnit / 4},
           {"35=S|117=Q|132=1.5|133=2|", 0, std::nullopt, std::nullopt, std::nullopt},
           {"35=S|117=Q|", 0, std::nullopt, std::nullopt, std::nullopt},
           {"35=S|117=Q|44=1|132=1.5|", 0, kUnit, std::nullopt, std::nullopt},  // a stated price keeps it sideless
           {"35=S|117=Q|54=2|132=1.5|133=2|190=1.75|", 2, kUnit * 2, kUnit * 7 / 4, std::nullopt},
       }) {
    FixMsg m = quote_message(c.line);
    EXPECT_EQ(m.event().side, c.side) << c.line;
    graph::OperationEventData e = market_event(m);
    EXPECT_EQ(e.side, c.side) << c.line;
    EXPECT_EQ(e.price, c.price) << c.line;
    EXPECT_EQ(e.spotrate, c.spotrate) << c.line;
    EXPECT_EQ(e.forwardpoints, c.forwardpoints) << c.line;
  }
}

// BodyLength counts the bytes between its own field and the checksum field: 35=D| and 11=A| are
// five each, hence 9=10.
TEST(FixMessageWire, FramesComputeBodyLengthAndCheckSum) {
  // A stale length and checksum are held on the message, never written.
  FixMsg m = quote_message("8=FIX.4.4|9=999|35=D|11=A|10=000|");
  EXPECT_EQ(m.into_bytes('|'), "8=FIX.4.4|9=10|35=D|11=A|10=176|");
  Result<std::string> text = m.into_text("|");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "8=FIX.4.4|9=10|35=D|11=A|10=176|");
  // The separator takes part in the checksum. The other bytes sum to 1216: four SOH bytes make
  // 1220, which is 196 modulo 256, while four pipes of 124 make 1712, which is 176. The literals
  // are split because a hex escape would swallow the digits after it.
  EXPECT_EQ(quote_message("35=D|11=A|").into_bytes(), "8=FIX.4.4\x01" "9=10\x01" "35=D\x01" "11=A\x01" "10=196\x01");
}

TEST(FixMarketEntries, OccurrencesInheritOnlyTheMessageLevelTags) {
  // Gives a writable slot for a tag; the slot lookup is dereferenced directly, so the tag must
  // have one.
  auto at = [](EntryFacts& f, int32_t tag) -> std::optional<std::string>& { return f.slots[*entry_fact_slot(tag)]; };
  EntryFacts message;
  at(message, 55) = "EURUSD";
  at(message, 269) = "0";
  at(message, 270) = "1.5";
  at(message, 1021) = "2";
  at(message, 83) = "7";
  EntryFacts entry;
  at(entry, 1022) = "stale";  // an absent message slot clears it
  at(entry, 278) = "kept";    // not inherited: untouched
  // Inheriting overwrites the message-level slots outright, absence included, which is why 1022
  // ends up empty. 269 and 270 describe one entry, so the message's values must not reach another.
  inherit_entry_facts(entry, message);
  EXPECT_EQ(entry.at(55), "EURUSD");
  EXPECT_EQ(entry.at(1021), "2");
  EXPECT_EQ(entry.at(83), "7");
  EXPECT_EQ(entry.at(1022), std::nullopt);
  EXPECT_EQ(entry.at(278), "kept");
  EXPECT_EQ(entry.at(269), std::nullopt);
  EXPECT_EQ(entry.at(270), std::nullopt);
  EXPECT_EQ(entry.at(999), std::nullopt);
  const EntryFacts before = entry;
  // Overlaying treats absence the other way round: an empty slot leaves the target alone. An empty
  // string, as for 270 below, is a present value and is written.
  overlay_entry_facts(entry, EntryFacts{});
  EXPECT_EQ(entry, before);
  EntryFacts own;
  at(own, 55) = "GBPUSD";
  at(own, 270) = "";
  overlay_entry_facts(entry, own);
  EXPECT_EQ(entry.at(55), "GBPUSD");
  EXPECT_EQ(entry.at(270), "");
  EXPECT_EQ(entry.at(1021), "2");
}

// Nothing is rounded or clamped: three days in nanoseconds become 3, one nanosecond more is
// refused, and INT64_MAX seconds is refused because the nanosecond count overflows. Text is read
// by the target unit, a date as days and a clock time as nanoseconds; the crossed pairs fail.
TEST(FixMarketEntries, TemporalValuesConvertOnlyExactly) {
  constexpr int64_t kDay = 86'400'000'000'000;
  struct Case {
    std::optional<Scalar> value;
    TimeUnit unit;
    // Empty with ok set means an absent or null value, which is a success; on a refusal it is not
    // compared.
    std::optional<int64_t> count;
    bool ok;
  };
  const std::vector<Case> cases = {
      {std::nullopt, TimeUnit::Day, std::nullopt, true},
      {Scalar::null(), TimeUnit::Day, std::nullopt, true},
      {Scalar::temporal(ScalarKind::Date32, 19753, TimeUnit::Day), TimeUnit::Day, 19753, true},
      {Scalar::temporal(ScalarKind::Date32, 2, TimeUnit::Day), TimeUnit::Nanosecond, 2 * kDay, true},
      {Scalar::temporal(ScalarKind::Time64, 6'250'000, TimeUnit::Microsecond), TimeUnit::Nanosecond,
       6'250'000'000, true},
      {Scalar::temporal(ScalarKind::DateTime64, 3 * kDay, TimeUnit::Nanosecond), TimeUnit::Day, 3, true},
      {Scalar::temporal(ScalarKind::DateTime64, 3 * kDay + 1, TimeUnit::Nanosecond), TimeUnit::Day, std::nullopt,
       false},
      {Scalar::temporal(ScalarKind::DateTime64, INT64_MAX, TimeUnit::Second), TimeUnit::Nanosecond, std::nullopt,
       false},
      // A dictionary typing the field as text: the FIX spelling is read.
      {Scalar::string(Text::from_static("08:00:00")), TimeUnit::Nanosecond, 8 * 3600'000'000'000LL, true},
      {Scalar::string(Text::from_static("08:00:00.250")), TimeUnit::Nanosecond, 8 * 3600'000'000'000LL + 250'000'000,
       true},
      {Scalar::string(Text::from_static("20260115")), TimeUnit::Day, 20468, true},
      {Scalar::string(Text::from_static("20260115")), TimeUnit::Nanosecond, std::nullopt, false},
      {Scalar::string(Text::from_static("08:00:00")), TimeUnit::Day, std::nullopt, false},
      {Scalar::string(Text::from_static("soon")), TimeUnit::Nanosecond, std::nullopt, false},
      {Scalar::string(Text::from_static("")), TimeUnit::Day, std::nullopt, false},
      {Scalar::i64(5), TimeUnit::Day, std::nullopt, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Result<std::optional<int64_t>> got = temporal_in_unit(c.value, c.unit, "$.MDEntryTime(273)");
    ASSERT_EQ(bool(got), c.ok) << i;
    if (got) {
      EXPECT_EQ(*got, c.count) << i;
    } else {
      const std::string unit = c.unit == TimeUnit::Day ? "d" : "ns";
      EXPECT_NE(got.error().message().find("at $.MDEntryTime(273): expected a temporal value exactly representable as " +
                                           unit + ", got "),
                std::string::npos)
          << got.error().message();
    }
  }
}

// A typed value that is not null wins even over unreadable text, so 7 beside abc is 7. A null or
// absent one falls back to the text, and having neither is no error.
TEST(FixMarketEntries, DecimalsComeFromTheTypedValueElseTheWireText) {
  // The wide type is needed: kUnit * 10125 is about 10^22, beyond the int64 limit of about 9.2 *
  // 10^18.
  constexpr graph::int128 kUnit = graph::int128(1'000'000'000'000'000'000LL);
  auto px = [](std::optional<Scalar> typed, std::optional<std::string> text) {
    return entry_exact_decimal(typed, text, "$.NoMDEntries(268)[0].MDEntryPx(270)");
  };
  EXPECT_EQ(*px(std::nullopt, std::nullopt), std::nullopt);
  EXPECT_EQ(*px(std::nullopt, std::string("101.25")), kUnit * 10125 / 100);
  EXPECT_EQ(*px(Scalar::i64(7), std::string("abc")), 7 * kUnit);
  EXPECT_EQ(*px(Scalar::null(), std::string("2")), 2 * kUnit);
  Result<std::optional<graph::int128>> bad = px(std::nullopt, std::string("abc"));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("MDEntryPx(270): expected an exact decimal, got \"abc\""), std::string::npos);
}

}  // namespace
}  // namespace kestrum::fix
