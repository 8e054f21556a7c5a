/*
 * Checks that a term survives the trip through its JSON document and that bad documents are
 * refused with a telling message. Most terms start as expression text, are written with
 * term_to_json and are read back with term_from_json; both the term and the second writing must
 * match the first. Hand-written documents cover what the writer does not produce: other accepted
 * spellings, malformed input and sizes at the limits. A seeded mutation loop then damages written
 * documents and accepts just two outcomes, a term that round-trips or an error of a parsing kind.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "kestrum/error/rep.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/term_json.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::expression {
namespace {

// A parse failure is recorded with EXPECT and a null term is returned, so the calling test goes on
// and can report its other cases too.
Term parsed(std::string_view text) {
  auto r = parse_expression(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().message());
  return r ? *r : null_term();
}

std::string document(const Term& t) {
  auto r = term_to_json(t);
  EXPECT_TRUE(r.has_value());
  return r ? *r : std::string();
}

// Folds success into the text "ok", so one string comparison covers both outcomes; a success where
// an error was expected shows up as "ok" in the mismatch.
std::string failure(const Result<Term>& r) {
  if (r) return "ok";
  return r.error().message();
}

TEST(ExpressionJson, DocumentsReadBackEqual) {
  const char* texts[] = {
      "a > 10 and b < 0.5 and s like 'ab%' escape 'é'",
      "case when x between 1 and 2 then lower(s) else cast(y as decimal128(10, 2)) end",
      "items[qty > :min].price * -2 + struct(a as x, [1, 2] as y).x",
      "{'k': [1, 2.5e3]}['k'][0:2] is not distinct from ns.fn(\"odd \"\" name\", `b`)",
      "not (a in (1, 2, 3) or b not glob '*.txt')",
      "date32 '2024-01-31' <= d and t = int8 '-5' and try_cast(z as int64) is null",
      "x[1:][:-1][:][-3] = float64 'nan' or -y % 3 <> 0 and coalesce(a, b, 0) / 2 >= 1",
  };
  for (const char* text : texts) {
    Term t = parsed(text);
    std::string doc = document(t);
    auto back = term_from_json(doc);
    // This must be ASSERT, not EXPECT: the lines below dereference back, which holds no term when
    // the read failed.
    ASSERT_TRUE(back.has_value()) << text << "\n" << doc << "\n" << back.error().message();
    EXPECT_TRUE(*back == t) << doc;
    // Writing the term again catches differences that term equality might overlook, and shows that
    // the writer gives one spelling per term.
    EXPECT_EQ(document(*back), doc);
  }
  // Shapes the grammar never builds keep their shape through a document.
  Term a = column_term(Text::from_static("a"));
  for (const Term& t : {and_node({}), or_node({}), not_node(not_node(a)),
                        case_term({}, std::nullopt), negate_node(int64_term(5))}) {
    auto back = term_from_json(document(t));
    ASSERT_TRUE(back.has_value()) << document(t);
    EXPECT_TRUE(*back == t) << document(t);
  }
  // Shapes no text spells are refused: what a document gives, a text keeps.
  const std::pair<const char*, const char*> refused[] = {
      {"{\"path\":[]}", "expected a path of at least one segment, got none"},
      {"{\"path\":[{\"field\":\"\"}]}", "expected a non-empty field name, got an empty one"},
      {"{\"path\":[{\"field\":\"a\"},{\"field\":\"\"}]}", "expected a non-empty field name, got an empty one"},
      {"{\"parameter\":\"\"}", "expected a non-empty parameter name, got an empty one"},
      {"{\"struct\":[[\"\",{\"parameter\":\"p\"}]]}", "expected a non-empty struct field name, got an empty one"},
  };
  for (const auto& [doc, reason] : refused) {
    auto back = term_from_json(doc);
    ASSERT_FALSE(back.has_value()) << doc;
    EXPECT_NE(back.error().message().find(reason), std::string::npos) << back.error().message();
  }
  // Pins the exact spelling: an absent escape is written as null and case_insensitive as false,
  // rather than either being left out.
  EXPECT_EQ(document(parsed(":p is not null and :s like :q")),
            "{\"and\":[{\"is_not_null\":{\"parameter\":\"p\"}},{\"like\":{\"value\":{\"parameter\":\"s\"},"
            "\"pattern\":{\"parameter\":\"q\"},\"case_insensitive\":false,\"escape\":null}}]}");
}

TEST(ExpressionJson, AcceptedAlternatives) {
  const std::string a = "{\"path\":[{\"field\":\"a\"}]}";
  const std::string b = "{\"parameter\":\"b\"}";
  struct Row {
    std::string doc;
    std::string same_as;
  };
  // Each pair holds an alternative spelling and the one it must equal. A variant without content
  // may be a bare string or an object holding null; a struct variant may be an object or an array
  // in field order; object keys may come in any order, and unknown ones such as "other" are
  // skipped with their whole value. Left-out optional fields count as null, as in `range` with {}
  // for both ends.
  const Row rows[] = {
      {"{\"list\":[" + a + "]}", "{\"serie\":[" + a + "]}"},
      {"{\"compare\":[" + a + ",{\"eq\":null}," + b + "]}", "{\"compare\":[" + a + ",\"eq\"," + b + "]}"},
      {"{\"like\":[" + a + "," + b + ",true,\"!\"]}",
       "{\"like\":{\"value\":" + a + ",\"pattern\":" + b + ",\"case_insensitive\":true,\"escape\":\"!\"}}"},
      {"{\"like\":{\"pattern\":" + b + ",\"other\":[1,{}],\"value\":" + a + ",\"case_insensitive\":false}}",
       "{\"like\":{\"value\":" + a + ",\"pattern\":" + b + ",\"case_insensitive\":false,\"escape\":null}}"},
      {"{\"case\":{\"branches\":[[" + a + "," + b + "]]}}",
       "{\"case\":{\"branches\":[[" + a + "," + b + "]],\"otherwise\":null}}"},
      {"{\"path\":[{\"range\":{}}]}", "{\"path\":[{\"range\":{\"start\":null,\"end\":null}}]}"},
      {"{\"function\":[{\"lower\":null},[" + a + "]]}", "{\"function\":[\"lower\",[" + a + "]]}"},
      {" { \"not\" :\n" + a + " } \n", "{\"not\":" + a + "}"},
  };
  // Both documents go through the reader and the terms are compared, because the two texts differ
  // by design.
  for (const Row& row : rows) {
    auto x = term_from_json(row.doc);
    auto y = term_from_json(row.same_as);
    ASSERT_TRUE(x.has_value()) << row.doc << ": " << x.error().message();
    ASSERT_TRUE(y.has_value()) << row.same_as << ": " << y.error().message();
    EXPECT_TRUE(*x == *y) << row.doc;
  }
}

TEST(ExpressionJson, RefusedDocuments) {
  const std::string a = "{\"path\":[{\"field\":\"a\"}]}";
  struct Row {
    std::string doc;
    const char* message_part;
  };
  // The rows mark where leniency ends. case_insensitive is required although escape may be left
  // out, and an array form must have its full length, so three elements for `like` fail. An escape
  // is exactly one character, so both "ab" and "" are refused. A term object has a single key, so
  // `or` after `not` is an error. The index 9223372036854775808 is one more than int64_t can hold.
  const Row rows[] = {
      {"", "EOF while parsing a value"},
      {"{\"frob\":1}", "unknown variant `frob`, expected one of `literal`, `path`"},
      {"\"and\"", "invalid type: unit variant, expected newtype variant"},
      {"{\"compare\":[" + a + ",{\"eq\":1}," + a + "]}", "invalid type"},
      {"{\"like\":[" + a + "," + a + ",true]}", "invalid length 3, expected struct variant Term::Like with 4 elements"},
      {"{\"like\":{\"value\":" + a + ",\"pattern\":" + a + "}}", "missing field `case_insensitive`"},
      {"{\"like\":{\"value\":" + a + ",\"pattern\":" + a + ",\"case_insensitive\":true,\"escape\":\"ab\"}}",
       "expected a character"},
      {"{\"like\":{\"value\":" + a + ",\"pattern\":" + a + ",\"case_insensitive\":true,\"escape\":\"\"}}",
       "expected a character"},
      {"{\"case\":{\"branches\":[],\"branches\":[]}}", "duplicate field `branches`"},
      {"{\"path\":[{\"range\":[]}]}", "invalid length 0, expected struct variant FieldSegment::Range with 2 elements"},
      {"{\"not\":" + a + ",\"or\":[]}", "expected value"},
      {"{\"function\":[{\"user\":\"nodot\"},[]]}", "expected a function spelled `namespace.name`"},
      {"{\"function\":[\"user\",[]]}", "invalid type: unit variant, expected newtype variant"},
      {"{\"path\":[{\"index\":9223372036854775808}]}", "i64"},
      {a + "x", "trailing characters"},
  };
  for (const Row& row : rows) {
    auto r = term_from_json(row.doc);
    ASSERT_FALSE(r.has_value()) << row.doc;
    EXPECT_NE(r.error().message().find(row.message_part), std::string::npos)
        << row.doc << "\n" << r.error().message();
  }
}

// The limits hold in documents as in text, and a legal term whose document
// nests deeper than a plain JSON budget allows still reads.
TEST(ExpressionJson, Limits) {
  // A 32-level nest of `case` over a nested-type literal.
  Scalar inner = scalar::serie_scalar_from_pair(Scalar::i64(1), Scalar::i64(2));
  // Six more lists around the first one make a literal whose document nests deeply, while the term
  // counts it as a single level.
  for (int i = 0; i < 6; ++i) inner = scalar::serie_scalar_from_values({inner});
  auto nested_literal = literal_from_value(inner);
  ASSERT_TRUE(nested_literal.has_value()) << nested_literal.error().message();
  // The literal itself is level one, so the loop adds levels - 1 `case` nodes: case_nest(32) wraps
  // 31 times and has a term depth of exactly 32.
  auto case_nest = [&](int levels) {
    Term t = *nested_literal;
    for (int i = 1; i < levels; ++i) t = case_term({{bool_term(true), t}}, std::nullopt);
    return t;
  };
  Term legal = case_nest(32);
  EXPECT_EQ(term_depth(legal), 32u);
  std::string doc = document(legal);
  auto back = term_from_json(doc);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == legal);
  // Writing has no depth check of its own here: the 33-level term becomes a document without
  // trouble, and the refusal comes from the reader.
  EXPECT_EQ(failure(term_from_json(document(case_nest(33)))),
            "invalid expression expression at byte 0: expected nesting within the hard limit of 32, got 33");
  // Nodes: an `or` of n parameters is n + 1 nodes.
  auto disjunction = [](int n) {
    // The document is assembled as text, so the reader is the first to count its nodes.
    std::string d = "{\"or\":[";
    for (int i = 0; i < n; ++i) d += i ? ",{\"parameter\":\"p\"}" : "{\"parameter\":\"p\"}";
    return d + "]}";
  };
  // 99999 parameters plus the `or` make exactly 100000 nodes, the largest count allowed; one more
  // parameter gives 100001 and is refused.
  EXPECT_EQ(failure(term_from_json(disjunction(99999))), "ok");
  EXPECT_NE(failure(term_from_json(disjunction(100000))).find("expected at most 100000 nodes, got at least 100001"),
            std::string::npos);
  // Deep JSON that is no term is refused where it stops being one.
  std::string deep;
  // The first bracket opens the operand list of `and`; the second stands where a term must begin,
  // so reading ends there and the remaining brackets cost no recursion.
  for (int i = 0; i < 100000; ++i) deep += "[";
  EXPECT_NE(failure(term_from_json("{\"and\":" + deep)).find("expected value"), std::string::npos);
  std::string deep_not;
  // None of these objects is closed. Getting the nesting message rather than an end-of-input error
  // shows that depth is checked on the way down, at level 33, before the rest is read.
  for (int i = 0; i < 100000; ++i) deep_not += "{\"not\":";
  EXPECT_NE(failure(term_from_json(deep_not)).find("expected nesting within the hard limit of 32, got 33"),
            std::string::npos);
}

TEST(ExpressionJson, MutatedDocumentsFailCleanly) {
  const std::string seeds[] = {
      document(parsed("a > 10 and b < 0.5 and s like 'ab%' escape '!'")),
      document(parsed("case when x between 1 and 2 then lower(s) else cast(y as decimal128(10, 2)) end")),
      document(parsed("items[qty > :min].price * -2 + struct(a as x, [1, 2] as y).x")),
      document(parsed("x[1:][:-1]['k'] in (1, 2) or ns.fn(a) is null")),
  };
  // Mostly characters that JSON and the key names use, so that many edits stay close to a valid
  // document and get past the first byte.
  const std::string alphabet = "{}[]\":,0123456789-abcdefghijklmnopqrstuvwxyz_ nul";
  // The seed is fixed and numbers are reduced with % instead of a library distribution, so each
  // run damages the documents in the same way and a failure can be repeated.
  std::mt19937 rng(777);
  int read = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string doc = seeds[round % std::size(seeds)];
    int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can leave the document empty, and rng() % doc.size() would then divide by zero, so
    // the edits stop early.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      std::size_t at = rng() % doc.size();
      switch (rng() % 3) {
        case 0:
          // erase cuts the count off at the end of the string, so a position near the end needs no
          // check.
          doc.erase(at, 1 + rng() % 4);
          break;
        case 1:
          doc.insert(at, 1, alphabet[rng() % alphabet.size()]);
          break;
        default:
          doc[at] = alphabet[rng() % alphabet.size()];
      }
    }
    auto r = term_from_json(doc);
    // Damage may still leave a readable document, such as one with a changed digit. The term it
    // gives must then round-trip like any other.
    if (r) {
      ++read;
      auto again = term_from_json(document(*r));
      ASSERT_TRUE(again.has_value()) << doc;
      EXPECT_TRUE(*again == *r) << doc;
      continue;
    }
    ErrorKind k = r.error().kind();
    EXPECT_TRUE(k == ErrorKind::Json || k == ErrorKind::Parse) << doc << ": " << r.error().message();
  }
  // Keeps the round-trip branch from passing without ever having run: more than 10 of the 4000
  // documents must still be readable.
  EXPECT_GT(read, 10);
}

}  // namespace
}  // namespace kestrum::expression
