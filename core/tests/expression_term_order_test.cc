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
      Term a = parsed(x);
      Term b = parsed(y);
      EXPECT_EQ(compare_terms(a, b) == 0, a == b) << x << " vs " << y;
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
  EXPECT_LT(compare_terms(a, not_node(b)), 0);
}

TEST(ExpressionTermOrder, FieldPathsOrderBySegmentsThenAlias) {
  const char* ordered[] = {"", "a", "a as x", "a as y", "a.b", "a.b.c", "a.c", "a[0]", "b"};
  for (std::size_t i = 0; i < std::size(ordered); ++i) {
    for (std::size_t j = 0; j < std::size(ordered); ++j) {
      int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(compare_field_paths(path(ordered[i]), path(ordered[j])), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(ExpressionTermOrder, FieldPathHashFollowsEquality) {
  EXPECT_EQ(field_path_stable_hash(path("a.b[0]")), field_path_stable_hash(path("a.\"b\"[0]")));
  EXPECT_EQ(field_path_stable_hash(path("a[x > 1]")), field_path_stable_hash(path("a[(x > 1)]")));
  std::vector<uint64_t> hashes;
  for (const char* t : {"", "a", "a as a", "a.b", "a[0]", "a['0']", "a[0:]", "a[:0]", "a[x]", "\"a.b\""}) {
    hashes.push_back(field_path_stable_hash(path(t)));
  }
  std::sort(hashes.begin(), hashes.end());
  EXPECT_EQ(std::unique(hashes.begin(), hashes.end()), hashes.end());
}

}  // namespace
}  // namespace kestrum::expression
