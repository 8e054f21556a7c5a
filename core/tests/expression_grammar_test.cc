/*
 * Exercises the expression language end to end: text is parsed into a term, the term is written
 * back as canonical text, and that text must parse to an equal term. Small helpers turn a parse
 * result into one comparable string, so accepted and refused texts can be checked from plain
 * tables. Further tests build terms in code, push nesting and node counts to their limits, and
 * call the name, number and path-step checks directly. Field paths, which have their own parser
 * and writer, get the same round trip. The last test applies seeded random edits to valid texts
 * and accepts just two outcomes: a term that round-trips or a Parse error positioned within the
 * text.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kestrum/error/rep.h"
#include "kestrum/expression/errors.h"
#include "kestrum/expression/functions.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/term.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::expression {
namespace {

// The reason and byte position of a Parse error, or "ok".
std::string failure(const Result<Term>& r) {
  if (r) return "ok";
  const auto* p = error_as<errors::Parse>(r.error());
  // An error of another kind gets a prefix that cannot match an expected "position: reason"
  // string, so a test comparing against a parse failure still fails and shows the real message.
  if (p == nullptr) return "not parse: " + r.error().message();
  return std::to_string(p->position) + ": " + p->reason.to_string();
}

// A failed parse is recorded as a non-fatal failure and null_term() stands in, so the calling test
// runs on. The fatal ASSERT macros need a void function and cannot be used here.
Term parsed(std::string_view text) {
  auto r = parse_expression(text);
  EXPECT_TRUE(r.has_value()) << text << " -> " << failure(r);
  return r ? *r : null_term();
}

// text -> term -> canonical text -> term: equal terms, and the canonical
// text is a fixed point.
void expect_round_trip(std::string_view text) {
  Term t = parsed(text);
  std::string canonical = term_text(t);
  auto again = parse_expression(canonical);
  // The result is dereferenced below, so a failed parse has to stop here. ASSERT returns from this
  // helper only; the calling test goes on with its next row.
  ASSERT_TRUE(again.has_value()) << text << " wrote " << canonical << " -> " << failure(again);
  EXPECT_TRUE(*again == t) << text << " wrote " << canonical << " read back " << term_text(*again);
  // Term equality alone would not show a writer that alternates between two spellings of the same
  // term, so the second text is compared with the first as well.
  EXPECT_EQ(term_text(*again), canonical);
}

// Pairs each input with the one text the writer must give for it, then sends the input through the
// round trip. A change in the writer's spacing, quoting, case or parentheses shows up here.
TEST(ExpressionGrammar, CanonicalTexts) {
  struct Row {
    const char* text;
    const char* canonical;
  };
  // Parentheses survive only where they change the tree: "1 - (2 - 3)" keeps them, while "a and (b
  // and c)" is flattened and loses them. Negations cancel in pairs, so "not a not in (1)" becomes
  // "a in (1)". A value whose plain spelling would lose its type keeps a typed literal, as int8
  // '5' does, and decimal128(10, 2) '1.5' is padded to its scale as '1.50'. 1e400 overflows to
  // infinity, which is written as float64 'inf'.
  const Row rows[] = {
      {"a or b and c", "a or b and c"},
      {"(a or b) and c", "(a or b) and c"},
      {"a and (b and c)", "a and b and c"},
      {"not not a", "a"},
      {"not a = b", "not a = b"},
      {"a not in (1, 2)", "not a in (1, 2)"},
      {"not a not in (1)", "a in (1)"},
      {"a NOT BETWEEN 1 AND 2", "not a between 1 and 2"},
      {"a Is Not Null", "a is not null"},
      {"a ILike 'x'", "a ilike 'x'"},
      {"a is not distinct from b", "a is not distinct from b"},
      {"name like 'a!%' escape '!'", "name like 'a!%' escape '!'"},
      {"1 - 2 - 3", "1 - 2 - 3"},
      {"1 - (2 - 3)", "1 - (2 - 3)"},
      {"2 + 3 * 4", "2 + 3 * 4"},
      {"(2 + 3) * 4", "(2 + 3) * 4"},
      {"-5", "-5"},
      {"-x", "-x"},
      {"+x", "x"},
      {"- -x", "-(-x)"},
      {"-(-x)", "-(-x)"},
      {"-(a + b)", "-(a + b)"},
      {"a != b", "a <> b"},
      {"LOWER(a)", "lower(a)"},
      {"Char_Length(a)", "length(a)"},
      {"ns.fn(a, 1)", "ns.fn(a, 1)"},
      {"Ns.Fn(a)", "ns.fn(a)"},
      {"cast(a as int32)", "cast(a as int32)"},
      {"TRY_CAST(a AS int64)", "try_cast(a as int64)"},
      {"case when a then 1 else 0 end", "case when a then 1 else 0 end"},
      {"case when a then 1 end", "case when a then 1 end"},
      {"struct(a as x, b + 1 as y)", "struct(a as x, b + 1 as y)"},
      {"struct()", "struct()"},
      {"struct", "struct"},
      {"[1, 2, 3]", "[1, 2, 3]"},
      {"[]", "[]"},
      {"{'a': 1, 'b': 2}", "{'a': 1, 'b': 2}"},
      {"{}", "{}"},
      {":p", ":p"},
      {":\"select\"", ":\"select\""},
      {"\"select\"", "\"select\""},
      {"`Unit Price`", "\"Unit Price\""},
      {"\"a\"\"b\"", "\"a\"\"b\""},
      {"'it''s'", "'it''s'"},
      {"''", "''"},
      {"x.y.z", "x.y.z"},
      {"x['k'][0]", "x['k'][0]"},
      {"a[1:3][:][2:][:-1]", "a[1:3][:][2:][:-1]"},
      {"items[price > 10]", "items[price > 10]"},
      {"a.select", "a.\"select\""},
      {"(a).b", "a.b"},
      {"lower(a).b", "get(lower(a), 'b')"},
      {"[10, 20][1]", "get([10, 20], 1)"},
      {"1.5", "1.5"},
      {"2e3", "2000.0"},
      {"1e400", "float64 'inf'"},
      {"1e16", "1e16"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-5"},
      {"-0.0", "-0.0"},
      {"NULL", "null"},
      {"True", "true"},
      {"int8 '5'", "int8 '5'"},
      {"int64 null", "int64 null"},
      {"boolean 'true'", "true"},
      {"decimal128(10, 2) '1.5'", "decimal128(10,2) '1.50'"},
      {"binary 'CAFE'", "binary 'cafe'"},
      {"utf8 'x'", "'x'"},
      {"float64 'NaN'", "float64 'nan'"},
      {"float64 '-Infinity'", "float64 '-inf'"},
      {"9223372036854775807", "9223372036854775807"},
      {"a - -5", "a - -5"},
  };
  for (const Row& row : rows) {
    Term t = parsed(row.text);
    EXPECT_EQ(term_text(t), row.canonical) << row.text;
    expect_round_trip(row.text);
  }
}

// Checks the tree itself, since two different shapes could still write the same text.
TEST(ExpressionGrammar, ShapesOfTrees) {
  Term t = parsed("a or b and c");
  // Fatal because the next line indexes the children, which needs the `or` node to be there. `and`
  // binds tighter, so the second child is the whole "b and c".
  ASSERT_EQ(t.kind(), TermKind::Or);
  EXPECT_EQ(t->children()[1].kind(), TermKind::And);
  // Nested uses of the same connective merge into one node: "(a or b) or c" has three children,
  // not two with a nested `or`.
  EXPECT_EQ(parsed("(a or b) or c")->children().size(), 3u);
  EXPECT_EQ(parsed("a and (b and c)")->children().size(), 3u);
  // A minus before a number folds into the literal, twice for "- -5", which gives 5. Before a
  // column there is nothing to fold, so "-x" stays a Negate node.
  EXPECT_TRUE(parsed("-5") == int64_term(-5));
  EXPECT_TRUE(parsed("- -5") == int64_term(5));
  EXPECT_EQ(parsed("-x").kind(), TermKind::Negate);
  EXPECT_EQ(parsed("a is not distinct from b")->comparison(), Comparison::IsNotDistinctFrom);
  EXPECT_EQ(*parsed("name like 'a!%' escape '!'")->escape(), U'!');
  // The dot decides: a dotted name in a call is a user function even when its first part, here
  // "lower", is also a builtin's name. Without the call parentheses a dotted name is a path.
  Term user = parsed("lower.fn(1)");
  EXPECT_TRUE(user->function().is_user);
  EXPECT_EQ(user->function().user_name, "lower.fn");
  EXPECT_EQ(parsed("ns.fn").kind(), TermKind::Path);
  EXPECT_EQ(parsed("x.y.z")->segments().size(), 3u);
  // At the start of an expression a bracket opens a serie literal; after a column it adds a
  // segment to the path.
  EXPECT_EQ(parsed("[k]").kind(), TermKind::Serie);
  Term where = parsed("a[x > 0]");
  // Segment 0 is the column `a` itself, so the predicate sits at index 1.
  EXPECT_EQ(where->segments()[1].kind(), SegmentKind::Where);
  EXPECT_EQ(parsed("(a)[x > 0]").kind(), TermKind::Path);
}

// Literals built from values, the negated negative and the most negative
// int64 write texts that read back equal.
TEST(ExpressionGrammar, BuiltTermsReadBack) {
  const Term column = column_term(Text::from_static("x"));
  // Each entry is a term that is easy to write wrongly. The digits of INT64_MIN without the sign,
  // 9223372036854775808, do not fit in an int64, so sign and digits must be read together. A UInt8
  // 5 must not come back as the int64 that a plain 5 gives. The quote used as an escape character
  // has to be doubled inside its own quotes, and the text holding "--" must not be cut off as a
  // comment. 9999999999999998.0 lies just below 1e16, which is written with an exponent.
  const Term terms[] = {
      negate_node(negate_node(column)),
      negate_node(negate_node(negate_node(column))),
      arithmetic_term(ArithmeticOperator::Sub, column, int64_term(-5)),
      literal_term(Scalar::i64(INT64_MIN), DataType::of(datatype::DataTypeKindTag::Int64)),
      negate_node(literal_term(Scalar::i64(INT64_MIN), DataType::of(datatype::DataTypeKindTag::Int64))),
      literal_term(Scalar::u8(5), DataType::of(datatype::DataTypeKindTag::UInt8)),
      negate_node(literal_term(Scalar::u8(5), DataType::of(datatype::DataTypeKindTag::UInt8))),
      column_term(Text::from_static("Where")),
      column_term(Text::from_static("é")),
      column_term(Text::from_static("a\"b")),
      parameter_term(Text::from_static("from")),
      utf8_term("line\nbreak -- not a comment"),
      like_term(column, utf8_term("a"), U'\'', false),
      like_term(column, utf8_term("a"), U'é', true),
      call_term(FunctionRef::user(Text::from_static("select.where")), {column}),
      compare_term(Comparison::Eq, compare_term(Comparison::Lt, column, int64_term(1)), bool_term(true)),
      arithmetic_term(ArithmeticOperator::Mul, arithmetic_term(ArithmeticOperator::Add, column, column), column),
      not_term(all_of({column, parameter_term(Text::from_static("b"))})),
      float64_term(1e-5),
      float64_term(9999999999999998.0),
      float64_term(-0.0),
  };
  for (const Term& t : terms) {
    std::string text = term_text(t);
    auto back = parse_expression(text);
    // An unreadable text ends the test here because the result is dereferenced next; a mere
    // mismatch is recorded and the loop goes on.
    ASSERT_TRUE(back.has_value()) << text << " -> " << failure(back);
    EXPECT_TRUE(*back == t) << text << " read back " << term_text(*back);
  }
  // The inner parentheses matter: two minus signs side by side would start a comment and swallow
  // the rest of the text.
  EXPECT_EQ(term_text(negate_node(negate_node(column))), "-(-x)");
  // The empty name has a text, but the grammar reads no empty quoted name.
  EXPECT_EQ(term_text(column_term(Text::from_static(""))), "\"\"");
}

// Covers both sides of the quoting rule: a reserved word is refused where a name is expected, yet
// any of them can name a column once it is quoted.
TEST(ExpressionGrammar, ReservedWordsAndNames) {
  const char* reserved[] = {"and",  "or",   "not",  "is",   "null", "true",     "false", "in",   "between",
                            "like", "ilike", "glob", "escape", "case", "when", "then",  "else", "end",
                            "cast", "try_cast", "as", "distinct", "from", "select", "where"};
  for (const char* word : reserved) {
    EXPECT_TRUE(is_reserved_word(word)) << word;
    EXPECT_FALSE(is_bare_name(word)) << word;
    std::string upper = word;
    // Reserved words are matched without regard to case, so the upper-case spelling must not pass
    // as a bare name either. The words are plain ASCII, which keeps the argument within the range
    // toupper accepts.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    EXPECT_FALSE(is_bare_name(upper)) << upper;
    // Any reserved word is a column when quoted, and writes back quoted.
    Term col = column_term(Text::copy_unchecked(word));
    std::string text = term_text(col);
    // Only the quotes are added; the word inside keeps its spelling. If the writer left them out,
    // the text would be refused on reading.
    EXPECT_EQ(text, "\"" + std::string(word) + "\"");
    auto back = parse_expression(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_TRUE(*back == col) << text;
  }
  // A bare name starts with a letter or an underscore and goes on with letters, digits or
  // underscores. The empty string, a leading digit, a space, a dash and a non-ASCII letter all
  // call for quotes.
  for (const char* name : {"_x1", "total", "a1_"}) EXPECT_TRUE(is_bare_name(name)) << name;
  for (const char* name : {"", "1a", "a b", "é", "a-b"}) EXPECT_FALSE(is_bare_name(name)) << name;
  // The message repeats the word as typed, in upper case if it was so, and the position is that of
  // the word: 1 in ":select", after the colon.
  EXPECT_EQ(failure(parse_expression("select")), "0: expected a value or a name, got the reserved word \"select\"");
  EXPECT_EQ(failure(parse_expression("SELECT")), "0: expected a value or a name, got the reserved word \"SELECT\"");
  EXPECT_EQ(failure(parse_expression(":select")), "1: expected a name, got the reserved word \"select\"");
}

// Fixes both the wording and the byte position of each refusal, so rewording a parser message
// means changing its row here.
TEST(ExpressionGrammar, RefusedTexts) {
  struct Row {
    const char* text;
    // The exact string that the helper of the same name returns, position included.
    const char* failure;
  };
  // Positions count bytes from 0 and point at the token that did not fit. A fault at the end has
  // the text's length as its position, 17 for the lone comment. In "a = b = c" the second "=" at 6
  // is left over because comparisons do not chain. A bad literal is reported where it starts: the
  // date error is at 4, and the byte 8 within its message counts inside the date text, where the
  // day 30 begins.
  const Row rows[] = {
      {"", "0: expected a value or a name, got the end of the expression"},
      {"-- only a comment", "17: expected a value or a name, got the end of the expression"},
      {"a in ()", "5: expected at least one value in the `in` list"},
      {"a in (1,)", "8: expected a value or a name, got \")\""},
      {"a = b = c", "6: expected the end of the expression, got \"=\""},
      {"a is b", "5: expected \"distinct\", got \"b\""},
      {"a is true", "5: expected \"distinct\", got \"true\""},
      {"x like 'a' escape ''", "18: expected exactly one escape character, got \"\""},
      {"x like 'a' escape 'ab'", "18: expected exactly one escape character, got \"ab\""},
      {"x like 'a' escape x", "18: expected a one-character escape"},
      {"x like 'a' escape", "17: expected a one-character escape"},
      {"a not b", "2: expected the end of the expression, got \"not\""},
      {"a = not b", "4: expected a value or a name, got the reserved word \"not\""},
      {"9223372036854775808", "0: expected a whole number that fits in 64 bits, got 9223372036854775808"},
      {"1.", "2: expected a segment name, got the end of the expression"},
      {"lower(a, b)", "0: expected lower to take exactly 1 argument(s), got 2 argument(s)"},
      {"substring(a)", "0: expected substring to take 2 to 3 arguments, got 1 argument(s)"},
      {"frobnicate(a)",
       "0: expected one of the functions lower, upper, length, substring, trim, starts_with, ends_with, contains, "
       "concat, year, month, day, hour, truncate, coalesce, if_null, size, get, slice, got \"frobnicate\""},
      {"[1,]", "3: expected a value or a name, got \"]\""},
      {"{'k' 1}", "5: expected \":\", got the number 1"},
      {"case end", "5: expected at least one `when` branch"},
      {"case x when 1 then 2 end", "5: expected at least one `when` branch"},
      {"cast", "4: expected \"(\", got the end of the expression"},
      {"(a + 1)[x > 0]", "7: expected a column path before a predicate segment, got a computed value; a predicate "
                         "keeps the elements of the serie a column holds"},
      {"utf8 x", "5: expected the end of the expression, got \"x\""},
      {"nosuchtype 'x'", "11: expected the end of the expression, got the text \"x\""},
      {"a = date32 '2024-02-30'", "4: invalid date expression at byte 8: no such day in this month"},
      {"a = int8 '300'", "4: invalid record value at $: expected int8, got i128"},
      {"boolean 'TRUE'", "0: expected `true` or `false`, got \"TRUE\""},
      {"int64 ''", "0: expected a whole number, got \"\""},
      {"int64 '1.0'", "0: expected a whole number, got \"1.0\""},
      {"uint8 '-1'", "0: expected a whole number that is not negative, got \"-1\""},
      {"float64 'one'", "0: expected a floating-point number, got \"one\""},
      {"binary 'abc'", "0: expected an even-length run of hex digits, got \"abc\""},
      {"binary 'zz'", "0: expected an even-length run of hex digits, got \"zz\""},
      {"decimal128(10, 2) '1.505'",
       "0: expected an exact decimal that fits the declared precision and scale, got \"1.505\""},
      {"'abc", "0: expected a closing '\\''"},
      {"`x", "0: expected a closing '`'"},
      {"\"\"", "0: expected a name inside the quotes"},
      {"!", "0: expected an operator or a name, got '!'"},
      {"a\vb", "1: expected an operator or a name, got '\\u{b}'"},
      {"a é", "2: expected an operator or a name, got 'é'"},
      {"$.a", "0: expected an operator or a name, got '$'"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(failure(parse_expression(row.text)), row.failure) << row.text;
  }
}

// Puts `levels` copies of `open` before `inner` and as many of `close` after it: "(", "a", ")" and
// 2 give "((a))". An empty `close` suits prefix operators, and zero levels give `inner` alone.
std::string nested(std::string_view open, std::string_view inner, std::string_view close, int levels) {
  std::string out;
  for (int i = 0; i < levels; ++i) out += open;
  out += inner;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

TEST(ExpressionGrammar, NestingAndNodeLimits) {
  // The whole text holds the first level: 31 parentheses fit, 32 do not.
  EXPECT_EQ(failure(parse_expression(nested("(", "a", ")", 31))), "ok");
  // The position is the byte just after the 32nd parenthesis, where the level past the limit would
  // begin.
  EXPECT_EQ(failure(parse_expression(nested("(", "a", ")", 32))),
            "32: expected nesting within the hard limit of 32");
  // A chain of binary operators is as deep as it is long.
  auto chain = [](int operands) {
    // chain(3) is "a + a + a", read as "(a + a) + a". Each further operand puts one more node on
    // top, so a chain of n operands is n levels deep.
    std::string s = "a";
    for (int i = 1; i < operands; ++i) s += " + a";
    return s;
  };
  EXPECT_EQ(failure(parse_expression(chain(32))), "ok");
  // This depth is found for the run as a whole, so the refusal is placed at byte 0 and names the
  // measured depth, unlike the parentheses above, which are refused at the byte where the limit is
  // passed.
  EXPECT_EQ(failure(parse_expression(chain(33))), "0: expected nesting within the hard limit of 32, got 33");
  EXPECT_EQ(failure(parse_expression(chain(40))), "0: expected nesting within the hard limit of 32, got 40");
  Term t = parsed(chain(32));
  EXPECT_EQ(term_depth(t), 32u);
  // A tree exactly 32 levels deep through every recursing form.
  EXPECT_EQ(failure(parse_expression(nested("not ", "a", "", 31))), "ok");
  // `not` cancels in pairs, so the text above leaves only a shallow term, though it nests 32
  // levels as text. A `case` stays in the tree: 31 of them around the literal 1 give a term that
  // really is 32 deep.
  Term deep_case = parsed(nested("case when a then ", "1", " end", 31));
  EXPECT_EQ(term_depth(deep_case), 32u);
  // Nodes: an `or` of n columns is n + 1 nodes.
  auto disjunction = [](int operands) {
    std::string s = "a";
    // Each added " or a" is 5 bytes, so 5 per operand covers the whole text. The cast comes first
    // so that the multiplication is done in size_t.
    s.reserve(static_cast<std::size_t>(operands) * 5);
    for (int i = 1; i < operands; ++i) s += " or a";
    return s;
  };
  // 99999 columns and the one `or` above them make exactly 100000 nodes, the largest count
  // allowed. An `or` keeps its operands side by side, so the tree is only two levels deep and the
  // nesting limit plays no part.
  Term big = parsed(disjunction(99999));
  EXPECT_EQ(term_node_count(big), 100000u);
  EXPECT_EQ(failure(parse_expression(disjunction(100000))), "0: expected at most 100000 nodes, got at least 100001");
  // Far past the budget the parse stops early instead of building it all.
  EXPECT_EQ(failure(parse_expression(disjunction(400000))), "0: expected at most 100000 nodes, got at least 100001");
  // A chain with k operators has 2k + 1 nodes, so 50,000 operators make 100,001 nodes, one past
  // the budget, on 50,001 levels. Both limits are broken here, and it is the depth that gets
  // reported.
  std::string long_chain = chain(200000);
  // The budget runs out 50,001 levels down; the rest of the run is read
  // without being built, so the refusal names the depth the run reaches.
  EXPECT_EQ(failure(parse_expression(long_chain)), "0: expected nesting within the hard limit of 32, got 200000");
  // The product binds tighter and becomes the first operand of the sum. That operand is two levels
  // deep instead of one, so the total is 200001.
  EXPECT_EQ(failure(parse_expression("a * " + long_chain)), "0: expected nesting within the hard limit of 32, got 200001");
}

// Long texts whose parser looks ahead and comes back (typed literals,
// bracket positions, data type groups) far from the text's start, where the
// tokens already passed have been let go.
TEST(ExpressionGrammar, LongTextsReadBack) {
  // Starting with a full comparison lets each round begin with " and ".
  std::string text = "x0 = 0";
  for (int i = 1; i < 3000; ++i) {
    std::string n = std::to_string(i);
    // The four forms take turns so that each kind of look-ahead recurs all along the text. The
    // `or` in case 1 binds looser than the `and`s around it, so the result is one wide `or` over
    // groups of `and`, which stays far from the nesting limit despite its length.
    switch (i % 4) {
      case 0:
        text += " and c" + n + "[1][-2:] = decimal128(10, 2) '1.5'";
        break;
      case 1:
        text += " and c" + n + " = int8 '5' or d" + n + " ilike 'a%'";
        break;
      case 2:
        text += " and cast(c" + n + " as map<utf8, list<int64>>)['k'] is null";
        break;
      default:
        text += " and c" + n + " in (utf8 'x', float64 'nan', -2)";
    }
  }
  Term t = parsed(text);
  auto again = parse_expression(term_text(t));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == t);
  // A fault far into a long text is reported before the grammar's own.
  std::string faulty = "a = = b" + std::string(5000, ' ') + "#";
  // The grammar's own fault is the second "=" at byte 4, but the unknown character wins: "a = = b"
  // is 7 bytes and 5000 spaces follow, which puts "#" at 5007.
  EXPECT_EQ(failure(parse_expression(faulty)), "5007: expected an operator or a name, got '#'");
}

TEST(ExpressionGrammar, WalksAndBuilders) {
  // Puts a comma after each name, the last included, so that a single comparison checks the count,
  // order and spelling of the list, and an empty list gives "".
  auto names = [](const std::vector<Text>& v) {
    std::string out;
    for (const Text& t : v) out += t.to_string() + ",";
    return out;
  };
  // Column names that differ only in case count as one column, listed under the spelling met
  // first.
  EXPECT_EQ(names(referenced_column_names(parsed("a = A"))), "a,");
  EXPECT_EQ(names(referenced_column_names(parsed("A + a"))), "A,");
  // `price` belongs to the elements of the serie, not to the row, so only `items` counts as a
  // referenced column.
  EXPECT_EQ(names(referenced_column_names(parsed("items[price > 3]"))), "items,");
  EXPECT_EQ(names(referenced_column_names(parsed("1"))), "");
  // The walk for parameters does enter the predicate. Unlike columns, parameters are told apart by
  // case, so `p` and `P` are both listed, and the repeated `p` only once.
  EXPECT_EQ(names(term_parameters(parsed("items[price > :p] and :P and :p"))), "p,P,");
  EXPECT_EQ(term_depth(parsed("a")), 1u);
  EXPECT_EQ(term_depth(parsed("a + 1")), 2u);
  EXPECT_EQ(term_node_count(parsed("a + 1")), 3u);
  // `true` adds nothing to a conjunction and yields no parts, which matches all_of({}) being
  // always true further down. `false` and an `or` each remain as a single part.
  EXPECT_TRUE(conjuncts(parsed("true")).empty());
  EXPECT_EQ(conjuncts(parsed("a and (b and c)")).size(), 3u);
  EXPECT_EQ(conjuncts(parsed("a or b")).size(), 1u);
  EXPECT_EQ(conjuncts(parsed("false")).size(), 1u);
  EXPECT_TRUE(negate_term(int64_term(5)) == int64_term(-5));
  // Folding the sign needs a result that fits the literal's type. A UInt8 has no -5, and the
  // negation of the Int8 -128 would be 128, above the maximum of 127, so both keep a Negate node.
  EXPECT_EQ(negate_term(literal_term(Scalar::u8(5), DataType::of(datatype::DataTypeKindTag::UInt8))).kind(),
            TermKind::Negate);
  EXPECT_EQ(negate_term(literal_term(Scalar::i8(-128), DataType::of(datatype::DataTypeKindTag::Int8))).kind(),
            TermKind::Negate);
  EXPECT_TRUE(not_term(parsed("not a")) == parsed("a"));
  EXPECT_FALSE(as_column(parsed("a.b")).has_value());
  EXPECT_EQ(*as_column(parsed("a")), "a");
  // An empty `and` is true and an empty `or` is false, the neutral value of each connective, so
  // code that joins a list of conditions needs no special case for an empty one.
  EXPECT_TRUE(is_always_true(all_of({})));
  EXPECT_TRUE(is_always_false(any_of({})));
  // A predicate segment needs a column path to apply to and is refused on a computed value. A
  // field segment on the same value is accepted further down, where it turns into a call of `get`.
  auto computed = term_with_segment(parsed("a + 1"), FieldSegment::where(parsed("x > 1")));
  ASSERT_FALSE(computed.has_value());
  EXPECT_EQ(computed.error().message().find("expected a column path to keep elements of by [x > 1], got the "
                                            "computed value a + 1") != std::string::npos,
            true);
  EXPECT_TRUE(*term_with_segment(parsed("a + 1"), FieldSegment::field(Text::from_static("b"))) ==
              parsed("get(a + 1, 'b')"));
}

// Builtin names are looked up without regard to case and with aliases, but are not trimmed: the
// leading space in " lower" is enough to miss.
TEST(ExpressionGrammar, FunctionNames) {
  EXPECT_EQ(builtin_function_from_name("character_length"), BuiltinFunction::Length);
  EXPECT_EQ(builtin_function_from_name("DATE_TRUNC"), BuiltinFunction::Truncate);
  EXPECT_EQ(builtin_function_from_name("nvl"), BuiltinFunction::IfNull);
  EXPECT_FALSE(builtin_function_from_name(" lower").has_value());
  EXPECT_FALSE(builtin_function_from_name("filter").has_value());
  auto user = function_from_name("Ns.Fn");
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->user_name, "ns.fn");
  // Each fails for its own reason: no builtin is called "filter" and it has no namespace, "f-n" is
  // not an identifier, and ".fn" has an empty namespace.
  for (const char* bad : {"filter", "ns.f-n", ".fn"}) {
    auto r = function_from_name(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("or a user function spelled `namespace.name`, got"), std::string::npos);
  }
  EXPECT_NE(user_function_name("9ns", "f").error().message().find(
                "expected an identifier as the function namespace, got \"9ns\""),
            std::string::npos);
  EXPECT_NE(user_function_name("ns", "").error().message().find("expected an identifier as the function name, got \"\""),
            std::string::npos);
  EXPECT_EQ(arity_phrase(builtin_function_arity(BuiltinFunction::Concat)), "at least 1 argument(s)");
}

TEST(ExpressionErrors, NumbersInTexts) {
  // A sign with no digits after it is not a number, while "-0" reads as plain zero.
  EXPECT_FALSE(whole_number_literal(0, "+").has_value());
  EXPECT_FALSE(whole_number_literal(0, "-").has_value());
  EXPECT_EQ(*whole_number_literal(0, "-0"), 0);
  // These are the two ends of the signed 128-bit range. The lowest value is one further from zero
  // than the highest, so reading the digits as a positive number and negating afterwards would
  // overflow on it.
  EXPECT_TRUE(whole_number_literal(0, "170141183460469231731687303715884105727").has_value());
  EXPECT_TRUE(whole_number_literal(0, "-170141183460469231731687303715884105728").has_value());
  // One above the maximum is refused with an error that quotes the digits, rather than wrapping
  // round to a negative number.
  auto over = whole_number_literal(3, "170141183460469231731687303715884105728");
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("expected a whole number, got \"170141183460469231731687303715884105728\""),
            std::string::npos);
  // The middle argument selects the operator spelled out in the message; 7 gives "is not distinct
  // from".
  EXPECT_NE(error_comparable_operands(DataType::of(datatype::DataTypeKindTag::Utf8String), 7,
                                      DataType::of(datatype::DataTypeKindTag::Int64))
                .message()
                .find("expected comparable operands, got utf8 is not distinct from int64"),
            std::string::npos);
}

TEST(ExpressionErrors, PathStepChecks) {
  using datatype::DataTypeKindTag;
  const DataType i64 = DataType::of(DataTypeKindTag::Int64);
  // The two children differ only in case, and neither they nor the row are nullable, so the checks
  // below can show which child a lookup picks and whether it changes nullability.
  Field row = field::new_field("row",
                               datatype::struct_datatype({field::new_field("B", i64, false),
                                                          field::new_field("b", DataType::of(DataTypeKindTag::Boolean), false)}),
                               false);
  auto child = struct_child_field(row, "b");
  ASSERT_TRUE(child.has_value());
  EXPECT_EQ(child->name(), "B");  // the first case-blind match
  // The child was declared not nullable, yet the field found by a path step is nullable.
  EXPECT_TRUE(child->nullable());
  EXPECT_NE(struct_child_field(row, "c").error().message().find("expected a child of struct"), std::string::npos);
  Field items = field::new_field("items", datatype::serie_datatype(DataTypeKindTag::LargeSerie, row), false);
  auto element = element_struct_field(items);
  ASSERT_TRUE(element.has_value());
  Field kept = serie_of_elements(items, *element);
  // Keeping elements of a LargeSerie gives a field of plain Serie type, and a nullable one
  // although `items` was not.
  EXPECT_EQ(kept.dtype().tag(), DataTypeKindTag::Serie);
  EXPECT_TRUE(kept.nullable());
  Field ints = field::new_field("ints", datatype::serie_datatype(DataTypeKindTag::Serie, field::new_field("item", i64, true)), true);
  EXPECT_NE(element_struct_field(ints).error().message().find(
                "expected a serie of structs to keep elements of by a predicate, got serie"),
            std::string::npos);
  // The second argument is the predicate's text, which the check only needs to quote in its error.
  EXPECT_NE(check_predicate_boolean(field::new_field("p", i64, true), "x + 1").error().message().find(
                "expected a boolean predicate to keep serie elements by, got [x + 1] of int64"),
            std::string::npos);
  // A default-constructed DataType passes the `where` check, while a known type other than boolean
  // is refused.
  EXPECT_TRUE(check_where_boolean(field::new_field("w", DataType(), true)).has_value());
  EXPECT_NE(check_where_boolean(field::new_field("w", i64, true)).error().message().find(
                "expected a boolean `where` clause, got int64"),
            std::string::npos);
  // The struct value is a serie scalar without names. value_child takes the position from the
  // field's children, so "B", the first child, gives 1. A name that matches no child, or a value
  // that is not a row at all, gives null instead of an error.
  Scalar as_row = scalar::serie_scalar_from_pair(Scalar::i64(1), Scalar::boolean(true));
  EXPECT_EQ(value_child(as_row, row, "B"), Scalar::i64(1));
  EXPECT_TRUE(value_child(as_row, row, "x").is_null());
  EXPECT_TRUE(value_child(Scalar::i64(3), row, "b").is_null());
}

TEST(ExpressionFieldPath, ReadAndWrite) {
  struct Row {
    const char* text;
    const char* written;  // nullptr: refused, `failure` holds the reason
    const char* failure;
  };
  // The empty path is valid, and a leading dot is read but not written. A step such as `0` is a
  // name here, not a number, and comes back quoted because it is not a bare name. "[3:1]" shows
  // that the order of the bounds is not checked when reading. An alias may be given in single
  // quotes but is written in double quotes.
  const Row rows[] = {
      {"", "", nullptr},
      {".a", "a", nullptr},
      {"a", "a", nullptr},
      {"a.select", "a.\"select\"", nullptr},
      {"\"select\".a", "\"select\".a", nullptr},
      {"0.a", "\"0\".a", nullptr},
      {"[-1]", "[-1]", nullptr},
      {"[- 1]", "[-1]", nullptr},
      {"[:]", "[:]", nullptr},
      {"[3:1]", "[3:1]", nullptr},
      {"['k']", "['k']", nullptr},
      {"[k]", "[k]", nullptr},
      {"[true]", "[true]", nullptr},
      {"[null]", "[null]", nullptr},
      {"a as b", "a as b", nullptr},
      {"a as 'b c'", "a as \"b c\"", nullptr},
      {"`my col`.x as total", "\"my col\".x as total", nullptr},
      {"[0]['k'][x > 1]", "[0]['k'][x > 1]", nullptr},
      {"$.a", nullptr, "0: expected an operator or a name, got '$'"},
      {"select.a", nullptr, "0: expected a name, got the reserved word \"select\""},
      {"[1.5]", nullptr, "1: expected a whole serie position, a text key, or a predicate, got 1.5"},
      {"[9223372036854775808]", nullptr, "1: expected a serie position that fits in 64 bits, got 9223372036854775808"},
      {"a as ''", nullptr, "0: expected a name after `as`, got an empty one"},
      {"a b", nullptr, "2: expected the end of the expression, got \"b\""},
  };
  for (const Row& row : rows) {
    auto r = parse_field_path(row.text);
    if (row.written == nullptr) {
      ASSERT_FALSE(r.has_value()) << row.text;
      // The error is unpacked here rather than through the shared helper because the target must
      // be checked too: it tells a field path error from an expression error.
      const auto* p = error_as<errors::Parse>(r.error());
      ASSERT_NE(p, nullptr) << row.text;
      EXPECT_EQ(p->target.view(), "field path") << row.text;
      EXPECT_EQ(std::to_string(p->position) + ": " + p->reason.to_string(), row.failure) << row.text;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << row.text << ": " << r.error().message();
    std::string written = field_path_text(*r);
    EXPECT_EQ(written, row.written) << row.text;
    // Reading the written form again proves that the quotes and brackets added by the writer do
    // not change the path.
    auto back = parse_field_path(written);
    ASSERT_TRUE(back.has_value()) << written;
    EXPECT_TRUE(*back == *r) << written;
  }
  // The empty path reads successfully, as the first row shows, so it can be dereferenced here;
  // what must fail is giving it an alias.
  EXPECT_FALSE(set_field_path_alias(*parse_field_path(""), Text::from_static("x")).has_value());
}

// Mutations of valid texts: every outcome is a term or a Parse error whose
// position lies inside the text; nothing crashes.
TEST(ExpressionGrammar, MutatedTextsFailCleanly) {
  const std::string seeds[] = {
      "a > 10 and b < 0.5 and s like 'ab%' escape '!'",
      "case when x between 1 and 2 then lower(s) else cast(y as decimal128(10, 2)) end",
      "items[qty > :min].price * -2 + struct(a as x, [1, 2] as y).x",
      "{'k': [1, 2.5e3]}['k'][0:2] is not distinct from ns.fn(\"odd \"\" name\", `b`)",
      "not (a in (1, 2, 3) or b not glob '*.txt') -- trailing comment",
      "date32 '2024-01-31' <= d and t = int8 '-5' and try_cast(z as list<int64>) is null",
  };
  const std::string alphabet = "()[]{}'\"`-+*/%<>=!,.:; \n\tabnotandor0123456789e_";
  // The fixed seed makes a failure repeatable. The standard defines the output of mt19937 exactly,
  // and plain remainders are used in place of the library's distributions, whose results may
  // differ between implementations.
  std::mt19937 rng(12345);
  int parsed_count = 0;
  for (int round = 0; round < 6000; ++round) {
    // The rounds take the six seeds in turn, so each one is mutated 1000 times.
    std::string text = seeds[round % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 4);
    // Erasing can use up the text before the edits run out. Without the empty check, the remainder
    // by text.size() below would divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      // `at` is always the index of an existing byte, as the erase and the overwrite require. An
      // insertion therefore lands before some byte and never at the very end.
      std::size_t at = rng() % text.size();
      switch (rng() % 3) {
        case 0:
          text.erase(at, 1 + rng() % 3);
          break;
        case 1:
          text.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          text[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto r = parse_expression(text);
    if (r) {
      ++parsed_count;
      // What reads, writes back to a text that reads equal.
      std::string canonical = term_text(*r);
      auto again = parse_expression(canonical);
      ASSERT_TRUE(again.has_value()) << text << " wrote " << canonical << ": " << again.error().message();
      EXPECT_TRUE(*again == *r) << text << " wrote " << canonical;
      continue;
    }
    const auto* p = error_as<errors::Parse>(r.error());
    // Any error other than Parse ends the test, since a mutated text must not bring out a failure
    // of another kind.
    ASSERT_NE(p, nullptr) << text << ": " << r.error().message();
    // The position may equal the length of the text: that is where a fault at the end of the input
    // is reported.
    EXPECT_LE(p->position, text.size()) << text;
    EXPECT_EQ(p->target.view(), "expression");
    // Refused texts are also given to the field path parser. The outcome is ignored; the call only
    // has to return.
    auto path = parse_field_path(text);
    (void)path;
  }
  // Guards the test itself: if nearly every mutation were refused, the round trip above would
  // hardly run and the test would pass without showing much.
  EXPECT_GT(parsed_count, 100);
}

}  // namespace
}  // namespace kestrum::expression
