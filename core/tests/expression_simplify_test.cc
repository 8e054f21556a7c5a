/*
 * Exercises what happens to a term after parsing: simplification, filling in parameters, drawing
 * as a tree, and the signatures and registry of user functions. Most checks are tables that parse
 * a text, transform the term and compare printed text, so a row depends on the parser and the
 * printer as well as on the rule it names. The registry is shared by the whole process, so tests
 * that register functions must remove them again, and the lasting poisoned state is confined to a
 * child process.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/expression/explain.h"
#include "kestrum/expression/functions.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/simplify.h"
#include "kestrum/expression/text.h"

namespace kestrum::expression {
namespace {

Term parsed(std::string_view text) {
  auto r = parse_expression(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : null_term();
}

// The result is printed by term_text, so expected strings must use its spelling, with parentheses
// only where precedence needs them.
std::string simplified(std::string_view text) { return term_text(simplify_term(parsed(text))); }

TEST(ExpressionSimplify, Rules) {
  struct Row {
    const char* text;
    const char* simplified;
  };
  // Whether a negation moves inwards depends on node counts. `not (a and b)` has 4 nodes and `not
  // a or not b` has 5, so it stays. `not (a < 1 and b)` has 6 and `a >= 1 or not b` also has 6, so
  // it moves. Literals on their own are not evaluated: `1 + 2` and `1 < 2` remain. `null and a`
  // remains as well, since it is false when a is false and null when a is true.
  const Row rows[] = {
      {"not (a < 3)", "a >= 3"},
      {"not (a is distinct from b)", "a is not distinct from b"},
      {"not (a is null)", "a is not null"},
      {"not (a < 1 and b > 2)", "a >= 1 or b <= 2"},
      {"not (a < 1 or (b is null and not c))", "a >= 1 and (b is not null or c)"},
      // The negation stays outside where pushing it inwards adds nodes.
      {"not (a and b)", "not (a and b)"},
      {"not (a or (b and c))", "not (a or b and c)"},
      {"not ((a or b or c) and (d or e))", "not ((a or b or c) and (d or e))"},
      {"not (a < 1 and b)", "a >= 1 or not b"},
      {"not true", "false"},
      {"not null", "null"},
      {"not 5", "not 5"},
      {"1 < a", "a > 1"},
      {"1 < 2", "1 < 2"},
      {"a = null", "null"},
      {"null < a", "null"},
      {"a is not distinct from null", "a is null"},
      {"a is distinct from null", "a is not null"},
      {"null is not distinct from x", "x is null"},
      {"a in (1)", "a = 1"},
      {"5 in (x)", "x = 5"},
      {"a in (1, 1, 2)", "a in (1, 2)"},
      {"a and true", "a"},
      {"a and true and a", "a"},
      {"a or false or a", "a"},
      {"a and false", "false"},
      {"a or a", "a"},
      {"a = 1 or a = 2", "a in (1, 2)"},
      {"x = 1 or x = 2 or y = 3", "x in (1, 2) or y = 3"},
      {"x = 1 or x in (1, 2)", "x in (1, 2)"},
      {"a in (1, 2) and a in (2, 3)", "a = 2"},
      {"x in (1, 2, 3) and x in (2, 3, 4)", "x in (2, 3)"},
      // Contradicting tests stay side by side instead of becoming an empty
      // `in` list.
      {"a = 1 and a = 2", "a = 1 and a = 2"},
      {"a = 1 and b = 2 and a in (1, 3)", "a = 1 and b = 2"},
      {"null and a", "null and a"},
      {"1 + 2", "1 + 2"},
      {"-(x)", "-x"},
      {"items[price > 3 and true]", "items[price > 3]"},
      {"a and (b and c)", "a and b and c"},
      {"lower(not not a)", "lower(a)"},
  };
  for (const Row& row : rows) EXPECT_EQ(simplified(row.text), row.simplified) << row.text;
  // Built shapes the grammar never reads.
  Term a = column_term(Text::from_static("a"));
  // An empty `or` is false and an empty `and` is true, so each one decides the junction around it,
  // whatever `a` holds.
  EXPECT_TRUE(is_bool_literal(simplify_term(and_node({a, or_node({})})), false));
  EXPECT_TRUE(is_bool_literal(simplify_term(or_node({a, and_node({})})), true));
  // An `in` with no values is left alone rather than folded to false.
  EXPECT_TRUE(simplify_term(in_term(a, {})) == in_term(a, {}));
}

// Many operands on one column merge in one pass: the cost stays linear in
// the operand count (a pairwise rule would take minutes here).
TEST(ExpressionSimplify, ManyOperandsMergeInLinearTime) {
  const Term x = column_term(Text::from_static("x"));
  std::vector<Term> tests;
  for (int i = 0; i < 50000; ++i) tests.push_back(compare_term(Comparison::Eq, x, int64_term(i)));
  Term s = simplify_term(or_node(std::move(tests)));
  ASSERT_EQ(s.kind(), TermKind::In);
  // The children of an `in` are the tested term followed by the values, hence 50000 + 1.
  EXPECT_EQ(s->children().size(), 50001u);
  // Distinct columns, each repeated: duplicates go, order stays.
  std::vector<Term> operands;
  // The second round repeats the first in full, so every duplicate lies 25000 operands after its
  // original and comparing neighbours alone would not find it.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 25000; ++i) {
      operands.push_back(compare_term(Comparison::Gt, column_term(Text::copy_unchecked("c" + std::to_string(i))),
                                      int64_term(i)));
    }
  }
  Term junction = simplify_term(and_node(std::move(operands)));
  ASSERT_EQ(junction.kind(), TermKind::And);
  EXPECT_EQ(junction->children().size(), 25000u);
  // The second child must still be the second operand, which shows that first occurrences keep
  // their places.
  EXPECT_EQ(term_text(junction->children()[1]), "c1 > 1");
}

TEST(ExpressionSubstitute, Parameters) {
  // The value is named "A" while the text asks for :a, so names match without regard to case. The
  // :min parameter sits inside a path step, so substitution has to descend into step predicates
  // too.
  const std::pair<Text, Scalar> values[] = {{Text::from_static("A"), Scalar::i64(7)},
                                            {Text::from_static("min"), Scalar::i64(3)}};
  auto filled = substitute_parameters(parsed(":a = 1 and items[qty > :min]"), values);
  ASSERT_TRUE(filled.has_value());
  EXPECT_EQ(term_text(*filled), "7 = 1 and items[qty > 3]");
  auto missing = substitute_parameters(parsed("x > :b"), values);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("expected a value for parameter :b"), std::string::npos);
  Term plain = parsed("x > 1");
  // With no parameter to fill, the very same node comes back instead of an equal copy.
  EXPECT_TRUE(substitute_parameters(plain, values)->same_node(plain));
  // A string scalar is read as expression text, not turned into a string literal, whereas an
  // integer scalar becomes a literal.
  EXPECT_TRUE(*term_from_scalar(Scalar::string(Text::from_static("a + 1"))) == parsed("a + 1"));
  EXPECT_TRUE(*term_from_scalar(Scalar::i64(7)) == int64_term(7));
}

TEST(ExpressionExplain, Trees) {
  struct Row {
    const char* text;
    const char* tree;
  };
  // A path of one field is shown as a column and a longer one as a path. A step predicate appears
  // twice, in the path's own line and as a `where` branch below it. Names are printed without
  // quotes, as in `column Unit Price`.
  const Row rows[] = {
      {"price", "column price"},
      {":p", "parameter :p"},
      {"`Unit Price`", "column Unit Price"},
      {"a.b[0]", "path a.b[0]"},
      {"items[qty > 1]", "path items[qty > 1]\n└─ where\n   └─ >\n      ├─ column qty\n      └─ literal 1"},
      {"a = 1 and b", "and\n├─ =\n│  ├─ column a\n│  └─ literal 1\n└─ column b"},
      {"a is not distinct from b", "is not distinct from\n├─ column a\n└─ column b"},
      {"x in (1, 2)", "in\n├─ column x\n└─ list\n   ├─ literal 1\n   └─ literal 2"},
      {"name ilike 'a!%' escape '!'", "ilike escape '!'\n├─ column name\n└─ literal 'a!%'"},
      {"case when a then 1 else 0 end",
       "case\n├─ when\n│  ├─ column a\n│  └─ then\n│     └─ literal 1\n└─ else\n   └─ literal 0"},
      {"try_cast(a as int64)", "try_cast int64\n└─ column a"},
      {"struct(a as x)", "struct\n└─ x =\n   └─ column a"},
      {"{'k': 1}", "map\n└─ entry\n   ├─ literal 'k'\n   └─ literal 1"},
      {"-x", "negate\n└─ column x"},
      {"lower(a)", "call lower\n└─ column a"},
  };
  for (const Row& row : rows) EXPECT_EQ(explain_term_text(parsed(row.text)), row.tree) << row.text;
}

Field int64_field(std::string_view name, bool nullable = false) {
  return field::new_field(name, DataType::of(datatype::DataTypeKindTag::Int64), nullable);
}

// The result field is a nullable int64, which is why the signature test finds "int64 null" as the
// declared return.
UserFunctionRef user_function(std::string_view name, std::vector<Field> parameters) {
  return std::make_shared<UserFunction>(
      UserFunction{Text::copy_unchecked(name), int64_field("answer", true), std::move(parameters), false, nullptr});
}

TEST(ExpressionUserFunctions, DefaultsArityAndSignature) {
  auto with_default = set_parameter_default(int64_field("b"), Scalar::i64(1));
  ASSERT_TRUE(with_default.has_value()) << with_default.error().message();
  auto d = parameter_default(*with_default);
  ASSERT_TRUE(d.has_value() && d->has_value());
  EXPECT_EQ(**d, Scalar::i64(1));
  auto f = user_function("ns.f", {int64_field("a"), *with_default});
  // The pair holds the fewest and the most arguments. With (a, b = 1) that is 1 and 2; with (b =
  // 1, c) the default comes first and the lower bound is already 0.
  EXPECT_EQ(user_function_arity(*f), std::make_pair(1u, 2u));
  auto g = user_function("ns.g", {*with_default, int64_field("c")});
  EXPECT_EQ(user_function_arity(*g), std::make_pair(0u, 2u));
  Field hand = int64_field("h");
  // Writing the metadata entry by hand bypasses set_parameter_default, so the stored text is first
  // judged when the default is read. There `a + 1` is refused because a default must be a literal.
  ASSERT_TRUE(set_metadata_entry(hand, "FUNCTION:default", "a + 1").has_value());
  auto refused = parameter_default(hand);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("expected a literal, got `a + 1`"), std::string::npos);
  ASSERT_TRUE(set_metadata_entry(hand, "FUNCTION:default", "null").has_value());
  // A default of null is still a default: the optional holds a null scalar, unlike a parameter
  // that declares none.
  EXPECT_TRUE((*parameter_default(hand))->is_null());
  auto signature = signature_field(*f);
  ASSERT_TRUE(signature.has_value());
  EXPECT_EQ(signature->name(), "ns.f");
  EXPECT_EQ(metadata::metadata_get(signature->metadata_map(), "FUNCTION:returns")->view(), "int64 null");
}

TEST(ExpressionUserFunctions, Registry) {
  ASSERT_TRUE(register_user_function(user_function("zz.b", {int64_field("a")})).has_value());
  ASSERT_TRUE(register_user_function(user_function("zz.a", {})).has_value());
  ASSERT_TRUE(register_user_function(user_function("Zz.a", {})).has_value());
  // Registering a name again replaces the earlier function without an error; the lookup below
  // finds the version with one parameter. Zz.a is a separate entry because names are
  // case-sensitive.
  ASSERT_TRUE(register_user_function(user_function("zz.a", {int64_field("x")})).has_value());
  std::string listed;
  auto names = list_user_functions();
  ASSERT_TRUE(names.has_value());
  for (const Text& name : *names) {
    // Other code in the process may have registered functions, so only names with this test's
    // prefixes are compared.
    if (name.view().starts_with("zz.") || name.view().starts_with("Zz.")) listed += name.to_string() + ",";
  }
  // The list is sorted by name and not by time of registration; upper case sorts first, so Zz.a
  // leads.
  EXPECT_EQ(listed, "Zz.a,zz.a,zz.b,");
  EXPECT_EQ((*lookup_user_function("zz.a"))->parameters.size(), 1u);
  auto missing = lookup_user_function("zz.none");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message().find("expected a registered function for zz.none, got none; register it "
                                           "before binding"),
            std::string::npos);
  // The returned value tells whether an entry was removed: true the first time and false once the
  // name is gone. An unknown name is not an error here, unlike in a lookup.
  EXPECT_TRUE(*unregister_user_function("zz.a"));
  EXPECT_FALSE(*unregister_user_function("zz.a"));
  for (const char* name : {"Zz.a", "zz.b"}) EXPECT_TRUE(*unregister_user_function(name));
}

// A poisoned registry says so from every operation; removal and listing do
// not pass for "nothing there". Run in a child process: poisoning lasts.
TEST(ExpressionUserFunctionsDeathTest, PoisonedRegistryRaises) {
  // In this style the child runs the test binary afresh instead of continuing from a fork, so it
  // does not inherit locks held by other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        poison_user_function_registry_for_testing();
        bool all_refused = !unregister_user_function("zz.a").has_value() && !list_user_functions().has_value() &&
                           !lookup_user_function("zz.a").has_value() &&
                           !register_user_function(user_function("zz.a", {})).has_value();
        std::exit(all_refused && list_user_functions().error().message().find("poisoned") != std::string::npos ? 0
                                                                                                              : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kestrum::expression
