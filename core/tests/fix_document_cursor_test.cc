#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>

#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/properties.h"

namespace {

using namespace kestrum;

std::string directions_outcome(std::string_view text) {
  Result<std::vector<fix::DirectionRecord>> read = fix::read_fix_directions(text);
  if (!read) return read.error().message();
  std::string out;
  for (const fix::DirectionRecord& record : *read) {
    out.append(record.code.view()).append("=");
    for (const Text& pattern : record.patterns) out.append("<").append(pattern.view()).append(">");
    out.append(";");
  }
  return out;
}

std::string replacements_outcome(std::string_view text) {
  Result<std::vector<fix::ReplacementRecord>> read = fix::read_fix_replacement_records(text);
  if (!read) return read.error().message();
  std::string out;
  for (const fix::ReplacementRecord& record : *read) {
    out.append(record.plan.view());
    if (record.doc) out.append("|").append(record.doc->view());
    out.append(";");
  }
  return out;
}

struct Case {
  const char* text;
  const char* outcome;
};

TEST(FixDocumentCursor, StoredDirectionsAreReadStrictlyEntryByEntry) {
  const Case cases[] = {
      {"[]", ""},
      {R"([{"code":"S","patterns":["a\nb","c"]},{"code":"R","patterns":["x\"y"]}])", "S=<a\nb><c>;R=<x\"y>;"},
      {"", "invalid fix directions expression at byte 0: expected '['"},
      {"x", "invalid fix directions expression at byte 0: expected '['"},
      {"[", "invalid fix directions expression at byte 1: expected '{'"},
      {"[]x", "invalid fix directions expression at byte 2: expected the document to end"},
      {"[{}]", "invalid fix directions expression at byte 2: expected '\"'"},
      {R"([{"code":"S","patterns":["a"]}, {"code":"R","patterns":["b"]}])",
       "invalid fix directions expression at byte 31: expected '{'"},
      {R"([{"code":"S","patterns":["a"]} ])", "invalid fix directions expression at byte 30: expected ']'"},
      {R"([{"code":"S" ,"patterns":["a"]}])", "invalid fix directions expression at byte 12: expected '}'"},
      {R"([{"code""S"}])", "invalid fix directions expression at byte 8: expected ':'"},
      {R"([{"patterns":["a"],"code":"S"}])",
       "invalid fix directions expression at byte 19: expected keys in their declared order, got \"code\" out of order"},
      {R"([{"code":"S","code":"R"}])",
       "invalid fix directions expression at byte 13: expected keys in their declared order, got \"code\" out of order"},
      {R"([{"code":"S","colour":"red"}])", "invalid fix directions expression at byte 13: unknown key \"colour\""},
      {R"([{"patterns":["a"]}])", "invalid fix directions expression at byte 18: expected every entry to state \"code\""},
      {R"([{"code":"S"}])", "invalid fix directions expression at byte 12: expected every entry to state \"patterns\""},
      {R"([{"code":"S\u0041","patterns":["a"]}])",
       "invalid fix directions expression at byte 9: expected \"code\" to hold a word: non-empty, without a quote, a "
       "backslash or a control character"},
      {R"([{"code":"","patterns":["a"]}])",
       "invalid fix directions expression at byte 9: expected \"code\" to hold a word: non-empty, without a quote, a "
       "backslash or a control character"},
      {R"([{"code":"a b","patterns":["a"]}])", "a b=<a>;"},
      {R"([{"code":"S","patterns":[]}])",
       "invalid fix directions expression at byte 24: expected \"patterns\" to hold at least 1 elements"},
      {R"([{"code":"S","patterns":["a")", "invalid fix directions expression at byte 28: expected a closing quote"},
      {R"([{"code":"S,"patterns":["a"]}])", "invalid fix directions expression at byte 13: expected '}'"},
      {R"([{"code":"S","patterns":[1]}])", "invalid fix directions expression at byte 25: expected '\"'"},
      {R"([{"code":"S","patterns":["a" "b"]}])", "invalid fix directions expression at byte 28: expected ','"},
      {R"([{"code":"S","patterns":["a\x"]}])", "invalid json data at byte 3: invalid escape at line 1 column 4"},
  };
  for (const Case& c : cases) EXPECT_EQ(directions_outcome(c.text), c.outcome) << c.text;
}

TEST(FixDocumentCursor, StoredReplacementsAreReadStrictlyEntryByEntry) {
  const Case cases[] = {
      {"[]", ""},
      {R"([{"plan":"select a"},{"plan":"select \"b\"","doc":"line\none"}])", "select a;select \"b\"|line\none;"},
      {R"([{"doc":"x"}])", "invalid fix replacements expression at byte 11: expected every entry to state \"plan\""},
      {R"([{"doc":"x","plan":"select a"}])",
       "invalid fix replacements expression at byte 12: expected keys in their declared order, got \"plan\" out of "
       "order"},
      {R"([{"plan":"select a"}] )", "invalid fix replacements expression at byte 21: expected the document to end"},
      {R"([{"plan":1}])", "invalid fix replacements expression at byte 9: expected '\"'"},
      {R"([{"plan":"select a})", "invalid fix replacements expression at byte 19: expected a closing quote"},
  };
  for (const Case& c : cases) EXPECT_EQ(replacements_outcome(c.text), c.outcome) << c.text;
}

TEST(FixDocumentCursor, AStopFinishesTheCursor) {
  fix::DocumentCursor cursor(R"([{"plan":"a"},{"doc":"x"},{"plan":"b"}])");
  Result<std::optional<fix::ReplacementSlices>> first = fix::read_fix_replacements(cursor);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->plan, "a");
  EXPECT_FALSE(fix::read_fix_replacements(cursor));
  EXPECT_TRUE(cursor.finished);
  Result<std::optional<fix::ReplacementSlices>> after = fix::read_fix_replacements(cursor);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

// A word list as a "fix codes" entry holds it after its key.
std::string word_list_outcome(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kKeys = {"value", "aliases"};
  fix::DocumentCursor cursor(text);
  std::size_t next = 0;
  fix::DocumentRead<std::size_t> key = fix::read_key(cursor, kKeys, next);
  std::string out;
  if (key) {
    fix::DocumentRead<std::string_view> interior = fix::read_string_array(cursor, "aliases");
    if (interior) return "<" + std::string(*interior) + ">";
    key = std::unexpected(interior.error());
  }
  return fix::document_stop_error(key.error(), "fix codes", text, key.error().position).message();
}

TEST(FixDocumentCursor, WordListsHoldWordsSeparatedByCommas) {
  const Case cases[] = {
      {R"("aliases":[])", "<>"},
      {R"("aliases":["a","b c"])", R"(<"a","b c">)"},
      {R"("aliases":["a",])", "invalid fix codes expression at byte 15: expected '\"'"},
      {R"("aliases":["a" "b"])", "invalid fix codes expression at byte 14: expected ']'"},
      {R"("aliases":["a",""])",
       "invalid fix codes expression at byte 15: expected \"aliases\" to hold a word: non-empty, without a quote, a "
       "backslash or a control character"},
      {R"("aliases":[)", "invalid fix codes expression at byte 11: expected '\"'"},
      {R"("aliases":"a")", "invalid fix codes expression at byte 10: expected '['"},
      {R"("aliases)", "invalid fix codes expression at byte 8: expected a closing quote"},
      {R"("colour":[])", "invalid fix codes expression at byte 0: unknown key \"colour\""},
  };
  for (const Case& c : cases) EXPECT_EQ(word_list_outcome(c.text), c.outcome) << c.text;
}

}  // namespace
