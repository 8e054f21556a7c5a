/*
 * Checks how a walk over an element index hands out its elements, either as output values or as
 * records that match an operation's ticker, mic and cfi. The walk holds the position, and both
 * step functions advance it, so a fresh pass needs a fresh walk. The builders at the top make the
 * elements and operations, and the parameterized suite at the end checks the text comparison by
 * itself.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/graph/book_rows.h"
#include "kestrum/graph/element_index.h"

namespace kestrum::graph {
namespace {

using Text = std::optional<std::string>;

// The id goes into uuid byte 15 and seqnum, so tests can tell elements apart and read the id back
// from a match. Texts left out stay absent, which differs from empty.
SharedElement element(uint8_t id, Text ticker = std::nullopt, Text mic = std::nullopt, Text cfi = std::nullopt) {
  MarketOperation op;
  op.event.curruuid[15] = id;
  op.event.seqnum = id;
  op.event.ticker = std::move(ticker);
  op.event.miccode = std::move(mic);
  op.event.cficode = std::move(cfi);
  return std::make_shared<const MarketOperation>(std::move(op));
}

MarketIdentity key(std::string scope) { return MarketIdentity{Uuid{}, std::move(scope), std::nullopt}; }

MarketOperation operation(Text ticker = std::nullopt, Text mic = std::nullopt, Text cfi = std::nullopt) {
  MarketOperation op;
  op.event.ticker = std::move(ticker);
  op.event.miccode = std::move(mic);
  op.event.cficode = std::move(cfi);
  return op;
}

TEST(GraphElementIndex, EmptyIndexEndsAtOnce) {
  ElementIndex index;
  ElementWalk outputs(index);
  EXPECT_FALSE(next_element_output(outputs));
  EXPECT_FALSE(next_element_output(outputs));
  ElementWalk matches(index);
  EXPECT_FALSE(next_matching_element(matches, operation()));
}

// Two keys holding two and one elements, filed out of key order.
ElementIndex two_keys() {
  ElementIndex index;
  // Filed as b, a, c, yet the walk must give 1, 2, 3, because key order decides before list order.
  index[key("b")] = {element(3)};
  index[key("a")] = {element(1), element(2)};
  index[key("c")] = {};  // an empty list is passed over
  return index;
}

TEST(GraphElementIndex, OutputsFollowKeyOrderThenListOrderThenEndForGood) {
  ElementIndex index = two_keys();
  ElementWalk walk(index);
  for (uint8_t id : {1, 2, 3}) {
    std::optional<Scalar> out = next_element_output(walk);
    ASSERT_TRUE(out) << int(id);
    MarketOperation expected;
    // Only the event is taken over, as element() sets nothing else and the other members keep
    // their defaults.
    expected.event = element(id)->event;
    EXPECT_EQ(*out, market_operation_value(expected)) << int(id);
  }
  for (int later = 0; later < 3; ++later) EXPECT_FALSE(next_element_output(walk));
}

TEST(GraphElementIndex, MatchingWalkResumesAfterEachMatch) {
  ElementIndex index;
  index[key("a")] = {element(1, "X"), element(2, "Y")};
  // Element 4 has the right ticker but also a mic, which the operation lacks, so only 1 and 5
  // match.
  index[key("b")] = {element(3), element(4, "X", "XNAS")};
  index[key("c")] = {element(5, "X")};
  ElementWalk walk(index);
  const MarketOperation op = operation("X");
  std::vector<int> seen;
  while (std::optional<ElementMatch> m = next_matching_element(walk, op)) {
    EXPECT_EQ(m->ticker, Text("X"));
    seen.push_back(m->curruuid[15]);
  }
  EXPECT_EQ(seen, (std::vector<int>{1, 5}));
  EXPECT_FALSE(next_matching_element(walk, op));
  // The search has used up the shared walk, so the output step finds nothing either, not even the
  // elements that failed to match.
  EXPECT_FALSE(next_element_output(walk));
}

TEST(GraphElementIndex, MatchRecordCarriesIdentityAndTexts) {
  SharedElement e = element(7, "X", "XNAS", "ESXXXX");
  ElementMatch m = element_match_record(*e);
  EXPECT_EQ(m.curruuid, e->event.curruuid);
  EXPECT_EQ(m, (ElementMatch{e->event.curruuid, "X", "XNAS", "ESXXXX"}));
}

struct MatchCase {
  const char* label;
  MarketOperation element;
  MarketOperation op;
  bool matches;
};

class GraphElementMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(GraphElementMatch, TextsComparedPairwise) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(element_matches_operation(c.element, c.op), c.matches) << c.label;
  // Swapping the arguments must not change the answer, whichever side holds the absent text.
  EXPECT_EQ(element_matches_operation(c.op, c.element), c.matches) << c.label;
}

// Two absent texts are equal, but absent and empty are not, so the comparison must tell a missing
// text from "".
INSTANTIATE_TEST_SUITE_P(
    Cases, GraphElementMatch,
    ::testing::Values(MatchCase{"all absent", operation(), operation(), true},
                      MatchCase{"all equal", operation("X", "XNAS", "ESXXXX"), operation("X", "XNAS", "ESXXXX"), true},
                      MatchCase{"absent against present", operation(), operation("X"), false},
                      MatchCase{"absent against empty", operation(std::nullopt, std::nullopt), operation(std::nullopt, ""),
                                false},
                      MatchCase{"different ticker", operation("X"), operation("Y"), false},
                      MatchCase{"same ticker, mic only on one", operation("X", "XNAS"), operation("X"), false},
                      MatchCase{"different cfi", operation("X", "XNAS", "ESXXXX"), operation("X", "XNAS", "DBXXXX"),
                                false}));

}  // namespace
}  // namespace kestrum::graph
