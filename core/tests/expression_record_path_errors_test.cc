// Errors placed at record paths, and the `select` clause taken from a parsed
// statement.
#include <gtest/gtest.h>

#include <string>

#include "kestrum/expression/errors.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"

namespace kestrum::expression {
namespace {

TEST(RecordPathErrors, FoundTextIsCutAtSixtyFourBytesOnACharacterBoundary) {
  const serie::ValuePath root = serie::ValuePath::root();
  const serie::ValuePath price = root.child_name("price");
  const serie::ValuePath third = price.child_index(3);
  struct Case {
    std::string found;
    std::string shown;
  };
  const std::string letters(100, 'x');
  // "é" is two bytes: placed at bytes 63-64 it straddles the cut.
  const std::string straddling = std::string(63, 'a') + "\xC3\xA9" + "tail";
  const Case cases[] = {
      {letters, std::string(64, 'x') + "\u2026"},
      {std::string(64, 'y'), std::string(64, 'y')},
      {straddling, std::string(63, 'a') + "\u2026"},
      {"", ""},
  };
  for (const Case& c : cases) {
    Error e = value_path_error(third, "a number", c.found);
    EXPECT_EQ(e.message(), Error::invalid_record(Text::from_static("$.price[3]"),
                                                 Text::from_lossy("expected a number, got " + c.shown))
                               .message());
  }
}

TEST(RecordPathErrors, PlanPathWrapsTheWholeMessage) {
  Result<Plan> parsed = parse_plan("select a +");
  ASSERT_FALSE(parsed);
  const std::string inner = parsed.error().message();
  Error wrapped = error_at_plan_path(std::move(parsed.error()), "orders.price");
  EXPECT_EQ(wrapped.message(),
            Error::invalid_record(Text::from_static("$.orders.price"), Text::from_lossy(inner)).message());
  EXPECT_NE(missing_sides_error().message().find("$.NoSides(552)"), std::string::npos);
  EXPECT_NE(missing_sides_error().message().find("expected at least one sided execution, got none"),
            std::string::npos);
}

TEST(SelectClause, TakenFromASelectStatementOnly) {
  Result<Expression> all = parse_expression_text("select *");
  ASSERT_TRUE(all);
  Result<Selector> selector = expect_select_clause(std::move(*all));
  ASSERT_TRUE(selector);
  EXPECT_TRUE(selector->is_all());
  Result<Expression> where = parse_expression_text("where a > 1");
  ASSERT_TRUE(where);
  Result<Selector> refused = expect_select_clause(std::move(*where));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected a `select` clause, got `where a > 1`"), std::string::npos)
      << refused.error().message();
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
