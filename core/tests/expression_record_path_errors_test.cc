// The `select` clause read as selector text.
#include <gtest/gtest.h>

#include <string>

#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"

namespace kestrum::expression {
namespace {

TEST(SelectClause, SelectorTextHoldsOneSelectList) {
  // Selector text holds one select list and nothing after it: a further
  // clause is where the expression should have ended.
  for (std::string_view text : {"select a where b > 1", "a, b where b > 1"}) {
    Result<Selector> statement = parse_selector_text(text);
    ASSERT_FALSE(statement) << text;
    EXPECT_NE(statement.error().message().find("expected the end of the expression, got \"where\""), std::string::npos)
        << statement.error().message();
  }
  // plan_from_selector keeps every other section at its default.
  Plan p = plan_from_selector(*parse_selector_text("a, b as c"));
  EXPECT_EQ(plan_text(p), "select a, b as c");
}

}  // namespace
}  // namespace kestrum::expression
