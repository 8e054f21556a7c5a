/*
 * Checks that expression terms and field paths have one total order that agrees with equality, and
 * that their hashes agree with it too. The ordering tests parse a list already written in the
 * expected order and compare each entry with each other entry, so a wrong sign shows up from both
 * sides. The hash tests compare spellings of one path, look for collisions between different
 * paths, and capture the exact bytes the hash feed writes in a recording sink.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrum/expression/parse.h"
#include "kestrum/expression/term.h"
#include "kestrum/expression/term_order.h"

namespace kestrum::expression {
namespace {

Term parsed(std::string_view text) {
  auto r = parse_expression(text);
  // A failed parse marks the test as failed but doesn't stop it, so a null term stands in and the
  // caller's loops still run.
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : null_term();
}

FieldPath path(std::string_view text) {
  auto r = parse_field_path(text);
  EXPECT_TRUE(r.has_value()) << text;
  return r ? *r : FieldPath{};
}

// Texts in the order the term order puts them: kinds first (literal, path,
// parameter, and, ...), then contents, a prefix first.
TEST(ExpressionTermOrder, SortsByKindThenContent) {
  const std::vector<std::string> ordered = {
      "1",           "2",          "a",        "a.b",       "a[0]",       "a['k']",   "a[1:]",
      "a[x > 1]",    "b",          ":p",       "x and y",   "x and y and z", "x or y", "not x",
      "x = 1",       "x <> 1",     "x in (1)", "x in (1, 2)", "x like 'a'", "x ilike 'a'", "x + 1",
      "x - 1",       "lower(x)",   "upper(x)", "cast(x as int64)", "try_cast(x as int64)",
  };
  std::vector<Term> terms;
  for (const auto& t : ordered) terms.push_back(parsed(t));
  for (std::size_t i = 0; i < terms.size(); ++i) {
    for (std::size_t j = 0; j < terms.size(); ++j) {
      // The result must be exactly -1, 0 or 1, not just the right sign, and the diagonal checks
      // each term against itself.
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_terms(terms[i], terms[j]), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

// The order agrees with structural equality, also for terms built apart.
TEST(ExpressionTermOrder, EqualExactlyWhenStructurallyEqual) {
  const char* texts[] = {"a > 1 and b like 'x%' escape '!'", "case when a then 1 else 2 end", "{'x': 1, 'y': [1, 2]}",
                         "int8 '5'", "5", "5.0", "a.b[0]['k'][1:2][v > 1]", "case when a then 1 end"};
  for (const char* x : texts) {
    for (const char* y : texts) {
      // Both sides are parsed inside the inner loop, so even the same text gives two separately
      // built trees.
      Term a = parsed(x);
      Term b = parsed(y);
      EXPECT_EQ(compare_terms(a, b) == 0, a == b) << x << " vs " << y;
      // Swapping the arguments must flip the sign, which holds for equal terms as well because -0
      // is 0.
      EXPECT_EQ(compare_terms(a, b), -compare_terms(b, a)) << x << " vs " << y;
    }
  }
}

// Builders make trees of any depth: ordering them keeps its own stack.
TEST(ExpressionTermOrder, DeepTreesCompareWithoutRecursion) {
  Term a = column_term(Text::from_static("a"));
  Term b = column_term(Text::from_static("a"));
  for (int i = 0; i < 200000; ++i) {
    a = not_node(std::move(a));
    b = not_node(std::move(b));
  }
  EXPECT_EQ(compare_terms(a, b), 0);
  // After 200000 matching levels the left side reaches its column while the right side still has a
  // not. A path sorts before a not, so the shallower tree comes first.
  EXPECT_LT(compare_terms(a, not_node(b)), 0);
}

TEST(ExpressionTermOrder, FieldPathsOrderBySegmentsThenAlias) {
  // The alias only breaks ties between equal segments: "a as y" still sorts before "a.b", because
  // "a" is a prefix of "a.b".
  const char* ordered[] = {"", "a", "a as x", "a as y", "a.b", "a.b.c", "a.c", "a[0]", "b"};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_field_paths(path(ordered[i]), path(ordered[j])), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(ExpressionTermOrder, FieldPathHashFollowsEquality) {
  // Quotes around a name and parentheses around a filter are spelling only, so they must not reach
  // the hash.
  EXPECT_EQ(field_path_stable_hash(path("a.b[0]")), field_path_stable_hash(path("a.\"b\"[0]")));
  EXPECT_EQ(field_path_stable_hash(path("a[x > 1]")), field_path_stable_hash(path("a[(x > 1)]")));
  std::vector<uint64_t> hashes;
  // These are near misses: a position against a key with the same digit, a range open at either
  // end, and one quoted name holding a dot against two names.
  for (const char* t : {"", "a", "a as a", "a.b", "a[0]", "a['0']", "a[0:]", "a[:0]", "a[x]", "\"a.b\""}) {
    hashes.push_back(field_path_stable_hash(path(t)));
  }
  std::sort(hashes.begin(), hashes.end());
  // On sorted input std::unique returns the end only if no two neighbours are equal, so this
  // proves that all the hashes differ.
  EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

// Records the bytes a feed writes.
struct ByteSink final : hash::HashSink {
  std::string bytes;
  void write(std::string_view b) override { bytes.append(b); }
};

std::string le64(uint64_t v) {
  std::string out;
  // Shifting out the lowest byte first fixes the order on any host: 5 becomes the byte 05 followed
  // by seven zero bytes.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return out;
}

// Each segment feeds its variant number as eight little-endian bytes, then a
// name's bytes and 0xFF, a position's 64 bits, or each range bound's presence
// word followed by the bound when present.
TEST(ExpressionTermOrder, PathSegmentFeedBytes) {
  const std::string ff("\xFF", 1);
  struct Case {
    const char* label;
    std::vector<FieldSegment> segments;
    std::string bytes;
  };
  // An empty name still writes its 0xFF, and position -1 is fed as its two's complement bits, all
  // ones. A range from 2 with no end gives variant 3, then 1 and 2 for the start, then 0 for the
  // missing end.
  const Case cases[] = {
      {"none", {}, ""},
      {"name", {FieldSegment::field(Text::copy_unchecked("ab"))}, le64(0) + "ab" + ff},
      {"empty name", {FieldSegment::field(Text::copy_unchecked(""))}, le64(0) + ff},
      {"position", {FieldSegment::at(5)}, le64(1) + le64(5)},
      {"position from the end", {FieldSegment::at(-1)}, le64(1) + le64(~uint64_t{0})},
      {"range from", {FieldSegment::range(2, std::nullopt)}, le64(3) + le64(1) + le64(2) + le64(0)},
      {"range to", {FieldSegment::range(std::nullopt, 7)}, le64(3) + le64(0) + le64(1) + le64(7)},
      {"range open", {FieldSegment::range(std::nullopt, std::nullopt)}, le64(3) + le64(0) + le64(0)},
      {"in order",
       {FieldSegment::field(Text::copy_unchecked("x")), FieldSegment::at(0)},
       le64(0) + "x" + ff + le64(1) + le64(0)},
  };
  for (const Case& c : cases) {
    ByteSink sink;
    hash_path_segments(c.segments, sink);
    EXPECT_EQ(sink.bytes, c.bytes) << c.label;
  }
}

}  // namespace
}  // namespace kestrum::expression
