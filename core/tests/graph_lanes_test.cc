/*
 * Checks quote lanes in three respects: how two of them merge, which bytes they feed to a digest,
 * and how they turn into a value with fixed slots. The digest tests rebuild the expected bytes by
 * hand and hash them in one write, then compare that with what FactWriter produced. A change to a
 * member's name, order or byte layout therefore shows up here as a changed digest.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/graph/lanes.h"

namespace {

using namespace kestrum;
using graph::int128;
using graph::Lane;
using graph::uint128;

constexpr int128 kOne = 1'000'000'000'000'000'000;

// A new writer for each call keeps earlier facts out of the digest, so two results can be compared
// directly.
uint64_t lane_digest(const Lane& lane, std::string_view name) {
  graph::FactWriter writer;
  graph::write_lane_facts(lane, writer, name);
  return writer.digest();
}

TEST(QuoteLanes, EmptyLanesDropAndMembersMergeByWinner) {
  EXPECT_FALSE(graph::lane_or_none(Lane{}));
  Lane unit_only;
  // A unit alone is enough for the lane to count as stated and be kept.
  unit_only.unit = "SHARES";
  EXPECT_EQ(graph::lane_or_none(unit_only), unit_only);

  Lane first;
  first.price = kOne;
  Lane second;
  second.price = 2 * kOne;
  second.quantity = 5 * kOne;
  // The flag decides only members that both lanes state. The price goes from 1 to 2 when the
  // second wins, but the quantity is 5 either way, as only the second has one.
  Lane kept = graph::merge_lanes(first, second, false);
  EXPECT_EQ(kept.price, kOne);
  EXPECT_EQ(kept.quantity, 5 * kOne);
  Lane won = graph::merge_lanes(first, second, true);
  EXPECT_EQ(won.price, 2 * kOne);
  EXPECT_EQ(won.quantity, 5 * kOne);
  for (bool second_wins : {false, true})
    EXPECT_EQ(graph::merge_optional_lanes(std::nullopt, second, second_wins), second);
  EXPECT_FALSE(graph::merge_optional_lanes(std::nullopt, std::nullopt, true));
}

TEST(QuoteLanes, EachMemberDigestsUnderItsOwnName) {
  Lane price_only;
  price_only.price = 3 * kOne;
  Lane spot_only;
  spot_only.spotrate = 3 * kOne;
  // The same number under another member or another lane name must digest differently, otherwise a
  // bid could pass for an ask.
  EXPECT_NE(lane_digest(price_only, "bid"), lane_digest(spot_only, "bid"));
  EXPECT_NE(lane_digest(price_only, "bid"), lane_digest(price_only, "ask"));
  EXPECT_EQ(lane_digest(price_only, "bid"), lane_digest(price_only, "bid"));

  // An empty lane writes nothing: its digest is that of no bytes.
  graph::FactWriter nothing;
  EXPECT_EQ(lane_digest(Lane{}, "bid"), nothing.digest());

  // The bytes of one decimal fact: name, zero, 16 bytes least significant first, zero.
  std::string expected = "bid.price";
  expected.push_back('\0');
  auto bits = static_cast<uint128>(3 * kOne);
  for (int i = 0; i < 16; ++i) expected.push_back(static_cast<char>(static_cast<uint8_t>(bits >> (8 * i))));
  expected.push_back('\0');
  xxhash::Xxh3State state;
  state.write(expected);
  EXPECT_EQ(lane_digest(price_only, "bid"), state.finish64());
}

// Every member of a lane under a short name and under one longer than any
// a quote uses: the names spelled, the decimals least significant first.
TEST(QuoteLanes, EveryMemberDigestsAsItsBytesUnderAnyLaneName) {
  Lane full;
  full.price = 3 * kOne;
  // A negative value makes the high bytes matter, as its two's complement form fills them with
  // ones.
  full.spotrate = -kOne;
  full.forwardpoints = kOne / 4;
  full.currency = "EUR";
  full.quantity = 7 * kOne;
  full.unit = "SHARES";
  for (std::string name : {std::string("bid"), std::string(40, 'n')}) {
    std::string expected;
    // Each fact is the lane name, a dot, the member, a zero byte, the value and a closing zero
    // byte. With lane "bid" the currency gives "bid.currency", zero, "EUR", zero.
    auto text_fact = [&](std::string_view member, std::string_view value) {
      expected += name + "." + std::string(member);
      expected.push_back('\0');
      expected += value;
      expected.push_back('\0');
    };
    auto decimal_fact = [&](std::string_view member, int128 v) {
      auto bits = static_cast<uint128>(v);
      std::string bytes;
      for (int i = 0; i < 16; ++i) bytes.push_back(static_cast<char>(static_cast<uint8_t>(bits >> (8 * i))));
      text_fact(member, bytes);
    };
    // The facts must follow in this order, since the digest covers one continuous run of bytes.
    decimal_fact("price", *full.price);
    decimal_fact("spotrate", *full.spotrate);
    decimal_fact("forwardpoints", *full.forwardpoints);
    text_fact("currency", "EUR");
    decimal_fact("quantity", *full.quantity);
    text_fact("unit", "SHARES");
    xxhash::Xxh3State state;
    state.write(expected);
    EXPECT_EQ(lane_digest(full, name), state.finish64()) << name;
  }
}

TEST(QuoteLanes, TheStageNeverChangesTheDigest) {
  std::string big(700, 'x');
  graph::FactWriter pieces;
  // Values grow from 0 to 273 characters, so facts of many sizes meet the writer's staging at
  // different fill levels, including an empty value.
  for (int i = 0; i < 40; ++i) pieces.write_fact("name", std::string(i * 7, 'a' + i % 26));
  // These bytes go in bare, with no name and no zero bytes around them, as the expected text below
  // shows.
  pieces.write_fact_bytes(big);
  xxhash::Xxh3State whole;
  std::string all;
  for (int i = 0; i < 40; ++i) {
    all += "name";
    all.push_back('\0');
    all += std::string(i * 7, 'a' + i % 26);
    all.push_back('\0');
  }
  all += big;
  whole.write(all);
  EXPECT_EQ(pieces.digest(), whole.finish64());
}

TEST(QuoteLanes, TheValueHoldsSixMembersInSlotOrder) {
  Lane currency_only;
  currency_only.currency = "EUR";
  Scalar value = graph::lane_value(currency_only);
  std::span<const Scalar> members = value.serie_items();
  ASSERT_EQ(members.size(), 6u);
  // Slots are fixed, so an absent member is a null in its place and not left out. Currency is slot
  // 3, and the other five must be null.
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(members[i].is_null(), i != 3) << i;
  EXPECT_EQ(members[3].kind(), scalar::ScalarKind::Ccy);
  Lane full{kOne, 2 * kOne, 3 * kOne, "USD", 4 * kOne, "LOTS"};
  Scalar full_value = graph::lane_value(full);
  std::span<const Scalar> all = full_value.serie_items();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0], Scalar::d128(kOne, 18));
  EXPECT_EQ(all[5].kind(), scalar::ScalarKind::Unit);
}

}  // namespace
