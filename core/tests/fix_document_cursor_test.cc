/*
 * Feeds small JSON texts to the fix document readers and compares what comes back with exact
 * strings. The outcome helpers flatten a result into one string, either the rendered entries or
 * the error message, so one table can mix accepted and refused texts. Offsets in the messages are
 * zero-based byte positions and pin the place where a reader stopped. Other tests keep one cursor
 * across several calls, read a bare key and list, or build code entries in memory, check them and
 * write them back as text.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/fix/codeset.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/properties.h"

namespace {

using namespace kestrum;

// Angle brackets keep pattern boundaries visible: the patterns a and b give S=<a><b>; while the
// single pattern ab gives S=<ab>;. An empty document gives an empty string, which no expected
// error message equals.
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

// The bar is written only when doc is present, so a record without one ends as select a; and a
// lost or invented doc changes the outcome.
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
  // A fault can surface later than its cause. In the text where S has no closing quote, the string
  // runs on to the quote at byte 12 and holds S and a comma, so the reader stops at byte 13, the p
  // of patterns, and asks for '}'.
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
      // A pattern body that does not decode is the pattern as written.
      {R"([{"code":"S","patterns":["a\x","b\u0041"]}])", "S=<a\\x><bA>;"},
  };
  for (const Case& c : cases) EXPECT_EQ(directions_outcome(c.text), c.outcome) << c.text;
}

// One stored entry's pattern list (the text between its brackets), walked
// item by item: the walk stops at the first item that is not a comma and a
// quoted string, and never fails.
TEST(FixDocumentCursor, DirectionPatternListsKeepTheItemsBeforeTheirFirstFault) {
  struct ListCase {
    std::string_view patterns;
    std::vector<std::string> expected;
  };
  // A space after a comma ends the walk, so the third case keeps a and drops b, and an
  // unterminated last item is dropped too. An escape that does not decode is no reason to stop: \q
  // stays as written and the walk goes on to c.
  const ListCase cases[] = {
      {"", {}},
      {R"("a\"b","c")", {"a\"b", "c"}},
      {R"("a", "b")", {"a"}},
      {R"("a","b)", {"a"}},
      {R"("a\qb","c")", {"a\\qb", "c"}},
      {R"("x\u0041")", {"xA"}},
  };
  for (const ListCase& c : cases) {
    // Building the slices by hand goes around the strict reader, which refuses an entry with no
    // patterns, so the empty list can be tried here as well.
    fix::DirectionRecord record = fix::direction_record(fix::DirectionSlices{"S", c.patterns});
    EXPECT_EQ(record.code.view(), "S");
    std::vector<std::string> got;
    // emplace_back is needed because std::string converts from a string_view only explicitly;
    // push_back would not compile.
    for (const Text& pattern : record.patterns) got.emplace_back(pattern.view());
    EXPECT_EQ(got, c.expected) << c.patterns;
  }
}

// Here plan is required and doc is optional, but plan must come first when both are given. In the
// unterminated text the '}' is taken as part of the string, so the stop is at byte 19, the length
// of the text. Even one space after the closing bracket counts as trailing content.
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

// An error is reported once, after which the same cursor reads as an exhausted document. A caller
// looping until there is no entry therefore ends, and the valid third entry, plan b, is never
// returned.
TEST(FixDocumentCursor, AStopFinishesTheCursor) {
  fix::DocumentCursor cursor(R"([{"plan":"a"},{"doc":"x"},{"plan":"b"}])");
  Result<std::optional<fix::ReplacementSlices>> first = fix::read_fix_replacements(cursor);
  // Two checks in one: the read succeeded, and it produced an entry and not the end of the
  // document. Both must hold before the double dereference below.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->plan, "a");
  // The second entry has no plan, so this call yields the error that sets finished.
  EXPECT_FALSE(fix::read_fix_replacements(cursor));
  EXPECT_TRUE(cursor.finished);
  // Success with an empty optional means the end, which is distinct from the error of the previous
  // call.
  Result<std::optional<fix::ReplacementSlices>> after = fix::read_fix_replacements(cursor);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

// A word list as a "fix codes" entry holds it after its key.
std::string word_list_outcome(std::string_view text) {
  // The array order is the declared key order that read_key checks against.
  static constexpr std::array<std::string_view, 2> kKeys = {"value", "aliases"};
  fix::DocumentCursor cursor(text);
  // read_key takes the place in kKeys by reference. Starting at 0 still lets aliases through,
  // though value comes before it: skipping a key is no fault for read_key.
  std::size_t next = 0;
  fix::DocumentRead<std::size_t> key = fix::read_key(cursor, kKeys, next);
  std::string out;
  if (key) {
    // The interior is the raw text between the brackets, quotes and commas included, so two words
    // come back as "a","b c" and not as separate items.
    fix::DocumentRead<std::string_view> interior = fix::read_string_array(cursor, "aliases");
    if (interior) return "<" + std::string(*interior) + ">";
    // Moves the list's error into key, so a fault in the key and a fault in the list leave through
    // the same return.
    key = std::unexpected(interior.error());
  }
  return fix::document_stop_error(key.error(), "fix codes", text, key.error().position).message();
}

// Offsets count from the start of the fragment: in the list with a trailing comma the bracket
// opens at byte 10, the comma is byte 14, and byte 15 is where another quoted word is due. Unlike
// a pattern list, this one may be empty, and its words may not be.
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

// Fields are rendered in the declared order, with a different mark for each optional one: a slash
// for group, angle brackets for aliases, a bar for doc. A value landing in the wrong field thus
// changes the outcome.
std::string codes_outcome(std::string_view text) {
  Result<std::vector<fix::CodeEntry>> read = fix::read_code_entries(text);
  if (!read) return read.error().message();
  std::string out;
  for (const fix::CodeEntry& code : *read) {
    out.append(code.value.view()).append("=").append(code.name.view());
    if (code.group) out.append("/").append(code.group->view());
    for (const Text& alias : code.aliases) out.append("<").append(alias.view()).append(">");
    if (code.doc) out.append("|").append(code.doc->view());
    out.append(";");
  }
  return out;
}

// value and name are required, the other keys optional. Only some fields are words: an escaped
// quote is decoded inside group, giving g"h, but refused inside value, and the refusal points at
// the opening quote of the value, byte 10.
TEST(FixDocumentCursor, StoredCodeSetsAreReadStrictlyEntryByEntry) {
  const Case cases[] = {
      {"[]", ""},
      {R"([{"value":"1","name":"Buy","group":"g\"h","aliases":["B","Purchase"],"doc":"a\nb"},{"value":"2","name":"Sell"}])",
       "1=Buy/g\"h<B><Purchase>|a\nb;2=Sell;"},
      {R"([{"value":"1","name":"Buy"}, {"value":"2","name":"Sell"}])",
       "invalid fix codes expression at byte 28: expected '{'"},
      {"[]x", "invalid fix codes expression at byte 2: expected the document to end"},
      {"", "invalid fix codes expression at byte 0: expected '['"},
      {"x", "invalid fix codes expression at byte 0: expected '['"},
      {"[", "invalid fix codes expression at byte 1: expected '{'"},
      {"[{}]", "invalid fix codes expression at byte 2: expected '\"'"},
      {R"([{"name":"Buy","value":"1"}])",
       "invalid fix codes expression at byte 15: expected keys in their declared order, got \"value\" out of order"},
      {R"([{"value":"1","name":"Buy","name":"B"}])",
       "invalid fix codes expression at byte 27: expected keys in their declared order, got \"name\" out of order"},
      {R"([{"value":"1","colour":"red"}])", "invalid fix codes expression at byte 14: unknown key \"colour\""},
      {R"([{"name":"Buy"}])", "invalid fix codes expression at byte 14: expected every entry to state \"value\""},
      {R"([{"value":"1"}])", "invalid fix codes expression at byte 13: expected every entry to state \"name\""},
      {R"([{"value":"a b","name":"Spaced"}])", "a b=Spaced;"},
      {R"([{"value":"a\"b","name":"Quoted"}])",
       "invalid fix codes expression at byte 10: expected \"value\" to hold a word: non-empty, without a quote, a "
       "backslash or a control character"},
      {R"([{"value":"1","name":"Buy","aliases":["B",]}])", "invalid fix codes expression at byte 42: expected '\"'"},
      {R"([{"value":"1","name":"Buy","aliases":["B" "C"]}])", "invalid fix codes expression at byte 41: expected ']'"},
      {R"([{"value":"1","name":"Buy","aliases":[""]}])",
       "invalid fix codes expression at byte 38: expected \"aliases\" to hold a word: non-empty, without a quote, a "
       "backslash or a control character"},
  };
  for (const Case& c : cases) EXPECT_EQ(codes_outcome(c.text), c.outcome) << c.text;
  // A damaged set keeps the codes before the fault.
  EXPECT_EQ(fix::leading_code_entries(R"([{"value":"1","name":"Buy"},{"name":"Sell"}])").size(), 1u);
}

// Builds an entry with no group, aliases or doc. The text is copied unchecked, which lets a test
// create an entry with an empty value.
fix::CodeEntry code(std::string_view value, std::string_view name) {
  return fix::CodeEntry{Text::copy_unchecked(value), Text::copy_unchecked(name), {}, {}, {}};
}

// The loose fold ignores case and the hyphen, so A-1 and a1 collide. The pair is still accepted
// when each name merely repeats its own value and the two values differ. If either name is not its
// own value, as with value 2 named a1, the pair is refused, and so is an exact repeat. The message
// quotes the later name, and byte 0 stands in because there is no text to point into.
TEST(FixDocumentCursor, CodeSetsAreWrittenWithTheirNamesOnceUnderTheLooseFold) {
  struct Written {
    std::vector<fix::CodeEntry> codes;
    const char* refusal;  // empty: accepted
  };
  const Written cases[] = {
      {{}, ""},
      {{code("1", "Buy"), code("2", "buy")}, "invalid fix codes expression at byte 0: expected each name once, got \"buy\" twice"},
      {{code("1", "1"), code("1", "1")}, "invalid fix codes expression at byte 0: expected each name once, got \"1\" twice"},
      {{code("A-1", "A-1"), code("a1", "a1")}, ""},
      {{code("1", "A-1"), code("2", "a1")}, "invalid fix codes expression at byte 0: expected each name once, got \"a1\" twice"},
      {{code("A-1", "A-1"), code("2", "a1")}, "invalid fix codes expression at byte 0: expected each name once, got \"a1\" twice"},
      {{code("", "Buy")},
       "invalid fix codes expression at byte 0: expected every code to state a value and a name, got \"\" and \"Buy\""},
  };
  for (const Written& c : cases) {
    Status checked = fix::check_code_entries(c.codes);
    // An accepted set is turned into an empty string so that it can be compared with the empty
    // refusal in the table.
    EXPECT_EQ(checked ? std::string() : checked.error().message(), c.refusal) << c.refusal;
  }
  EXPECT_EQ(fix::canonical_codes_text({}), "[]");
  fix::CodeEntry documented = code("1", "Buy");
  // Newline and the control byte 0x01 are written as escapes, while 0x7f and the two UTF-8 bytes
  // c3 a9 pass through unchanged. The temporary vector lives as long as the loop, so the bindings
  // stay valid.
  for (const auto& [doc, written] : std::vector<std::pair<std::string, std::string>>{
           {"a\nb", R"("a\nb")"}, {std::string("a\x01", 2), R"("a\u0001")"}, {"\x7f\xc3\xa9", "\"\x7f\xc3\xa9\""},
           {"plain doc", R"("plain doc")"}}) {
    documented.doc = Text::copy_unchecked(doc);
    // The expected text has no group or aliases key: absent fields are left out, not written as
    // null or an empty list.
    EXPECT_EQ(fix::canonical_codes_text(std::span(&documented, 1)),
              R"([{"value":"1","name":"Buy","doc":)" + written + "}]");
    // Reading the written text back must return the original doc, which shows that the escapes are
    // undone.
    EXPECT_EQ(codes_outcome(fix::canonical_codes_text(std::span(&documented, 1))), "1=Buy|" + doc + ";");
  }
}

}  // namespace
