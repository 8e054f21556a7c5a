/*
 * Tests the text form of fields from the bottom up: first the scanners that strip brackets, split
 * lists and unquote names, then the full expression parser, then the display form. The scanners
 * report offsets into the text they were given, or add a base position passed in, so that an error
 * deep inside an expression can point at the right byte. The parser tests compare whole fields,
 * and the display form must parse back to an equal field.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/field_text.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

const DataType kInt8 = DataType::of(Tag::Int8);
const DataType kUtf8 = DataType::of(Tag::Utf8String);

// Nullable is the default here as it is in the forms `a: int8` and `field(a, int8)`. Rows for the
// `field{...}` form have to pass false.
Field field(std::string_view name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

Field with_dictionary(Field f, int64_t id, bool ordered) {
  EXPECT_TRUE(field::set_dictionary_options(f, id, ordered));
  return f;
}

// The field is rebuilt from its name, type and nullability, so dictionary options are not carried
// over. Call with_dictionary after this function, not before.
Field with_metadata(Field f, std::vector<std::pair<Text, Text>> entries) {
  return Field(f.name(), f.dtype(), f.nullable(), Arc<field::MetadataEntries>::make(std::move(entries)));
}

// Expects a field text Parse error at `position` whose reason is `reason`.
template <class T>
void expect_field_error(const Result<T>& r, uint64_t position, std::string_view reason) {
  // A failed ASSERT leaves this helper but not the calling test, so a table loop goes on with its
  // next row.
  ASSERT_FALSE(r);
  const auto* parse = error_as<errors::Parse>(r.error());
  ASSERT_NE(parse, nullptr) << r.error().message();
  EXPECT_EQ(parse->target.view(), "field");
  EXPECT_EQ(parse->position, position) << parse->reason.view();
  EXPECT_EQ(parse->reason.view(), reason);
}

// ---- Scanning -------------------------------------------------------------------

TEST(FieldTextScanning, UnwrapRemovesEnclosingBracketsAndQuotes) {
  struct Case {
    const char* text;
    const char* inside;
    std::optional<std::size_t> offset;  // none when unquoting made new text
  };
  // Offsets count from the start of the input: in "  ( a: int8 ) " two spaces, the bracket and one
  // more space give 4. "(a)(b)" stays whole because its first bracket closes before the end and so
  // does not enclose the text.
  const Case cases[] = {
      {"((a: int8))", "a: int8", 2},
      {"  ( a: int8 ) ", "a: int8", 4},
      {"'a: int8'", "a: int8", std::nullopt},
      {"(\"(a: int8)\")", "a: int8", std::nullopt},
      {"(a)(b)", "(a)(b)", 0},
      {"[a]", "a", 1},
      {"{x}", "x", 1},
      {"<a>", "<a>", 0},  // angle brackets are not stripped
      {"a", "a", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = unwrap_field_text(c.text, 0, 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->text, c.inside);
    EXPECT_EQ(r->offset, c.offset);
  }
}

TEST(FieldTextScanning, UnwrapStopsAtSixtyFourLevels) {
  // Takes the inner text as a parameter so that a quoted field can be mixed with brackets.
  auto enclose = [](int levels, std::string_view inner) {
    std::string text(levels, '(');
    text.append(inner);
    text.append(levels, ')');
    return text;
  };
  auto enclosed = [&](int levels) { return enclose(levels, "a: int8"); };
  auto at64 = unwrap_field_text(enclosed(64), 0, 0);
  ASSERT_TRUE(at64) << at64.error().message();
  EXPECT_EQ(at64->text, "a: int8");
  // Position 65 is the first byte of the inner text, after opening brackets at 0 to 64.
  expect_field_error(unwrap_field_text(enclosed(65), 0, 0), 65,
                     "field nesting exceeds the limit of 64; near \"a: int8\"");
  // Quotes count as levels too: 63 brackets and one quote pass, 64 and one fail.
  auto quoted_at64 = unwrap_field_text(enclose(63, "'a: int8'"), 0, 0);
  ASSERT_TRUE(quoted_at64) << quoted_at64.error().message();
  EXPECT_EQ(quoted_at64->text, "a: int8");
  EXPECT_FALSE(unwrap_field_text(enclose(64, "'a: int8'"), 0, 0));
  // Deep hostile input ends in the same error.
  EXPECT_FALSE(unwrap_field_text(enclosed(100000), 0, 0));
}

TEST(FieldTextScanning, SplitTopLevel) {
  // The commas inside the quotes and the brackets do not split. Offsets skip the space after a
  // comma, so 'b,c' starts at 3 and (d, e) at 10.
  auto pieces = split_top_level("a, 'b,c', (d, e)", ',');
  ASSERT_TRUE(pieces) << pieces.error().message();
  ASSERT_EQ(pieces->size(), 3u);
  EXPECT_EQ((*pieces)[0].text, "a");
  EXPECT_EQ((*pieces)[1].text, "'b,c'");
  EXPECT_EQ((*pieces)[1].offset, 3u);
  EXPECT_EQ((*pieces)[2].text, "(d, e)");
  EXPECT_EQ((*pieces)[2].offset, 10u);

  // The backslash keeps the quote from closing, so the comma after it is still quoted and only the
  // last one splits.
  auto escaped = split_top_level("'a\\',b', c", ',');
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->size(), 2u);
  // Empty input gives one empty piece and not an empty list, so a caller has to handle the blank
  // piece itself.
  auto empty = split_top_level("", ',');
  ASSERT_TRUE(empty);
  ASSERT_EQ(empty->size(), 1u);
  EXPECT_EQ((*empty)[0].text, "");

  struct Refusal {
    const char* text;
    uint64_t position;
    const char* reason;
  };
  // The position depends on the error. An open quote is reported at the end of the text, a wrong
  // closing delimiter at its own byte, and an unclosed one at its opening byte. With two open, as
  // in "a, (b, <c", the inner one at 7 is named and not the outer one at 3.
  const Refusal refusals[] = {
      {"a, (b]", 5, "mismatched closing delimiter"},
      {"a, b)", 4, "unexpected closing delimiter"},
      {"a, 'b", 5, "unterminated quoted string"},
      {"a, (b", 3, "unclosed `(` delimiter"},
      {"a, (b, <c", 7, "unclosed `<` delimiter"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.text);
    expect_field_error(split_top_level(c.text, ','), c.position, c.reason);
  }
}

TEST(FieldTextScanning, DelimitersPairsSpacesAndTrailingWords) {
  auto inner = take_delimited("  (a, (b)) ", '(', ')');
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->text, "a, (b)");
  EXPECT_EQ(inner->offset, 3u);
  expect_field_error(take_delimited("(a) x", '(', ')'), 3, "unexpected trailing input");
  expect_field_error(take_delimited("(a", '(', ')'), 2, "missing closing `)`");
  expect_field_error(take_delimited("a", '(', ')'), 0, "expected opening `(`");
  // The bracket at 2 is quoted and the pair at 5 and 6 is nested, so the match for the first
  // bracket is at 7.
  auto closing = find_closing("(')' ())", '(', ')');
  ASSERT_TRUE(closing);
  EXPECT_EQ(*closing, 7u);

  // The colon inside the braces is not at the top level, so the text has one separator. The 10 is
  // a base position, and the refusals below report it unchanged, whatever the place of the fault
  // within the pair.
  auto pair = split_pair("k: {a: 1}", 10, ':');
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->first.text, "k");
  EXPECT_EQ(pair->second.text, "{a: 1}");
  expect_field_error(split_pair("k", 10, ':'), 10, "expected exactly one top-level `:`");
  expect_field_error(split_pair("a:b:c", 10, ':'), 10, "expected exactly one top-level `:`");
  expect_field_error(split_pair(": v", 10, ':'), 10, "key and value must not be empty");

  // The space at 3 lies inside brackets, so the first one that counts is at 6.
  EXPECT_EQ(find_top_level_space("a(b c) 'd e' f"), 6u);
  EXPECT_EQ(find_top_level_space("a(b c)"), std::nullopt);

  // The words are listed in lower case and matched without regard to case or to the number of
  // spaces between them. What is left keeps its own trailing space. A match must start at a word
  // boundary, so neither int8null nor knot counts.
  static constexpr std::string_view kNotNull[] = {"not", "null"};
  EXPECT_EQ(strip_trailing_words("a int8 NOT  Null ", kNotNull), "a int8 ");
  EXPECT_EQ(strip_trailing_words("a int8null", kNotNull), std::nullopt);
  EXPECT_EQ(strip_trailing_words("a knot null", kNotNull), std::nullopt);
  EXPECT_EQ(strip_trailing_words("not null", kNotNull), "");
}

TEST(FieldTextScanning, UnquoteNames) {
  struct Case {
    const char* text;
    const char* name;
  };
  const Case cases[] = {
      {"`my col`", "my col"},
      {"[a]]b]", "a]b"},
      {"'it''s'", "it's"},
      {"'a\\tb\\\\'", "a\tb\\"},
      {"\"a\\u0041\\n\"", "aA\n"},
      {"\"say \"\"hi\"\"\"", "say \"hi\""},  // not JSON: read with the doubled-quote rule
      {"``` `", "` "},
      {"  plain  ", "plain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = unquote_field_name(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->view(), c.name);
  }
  // A quote in the middle of an unquoted name is refused and not kept as a letter. The next row
  // shows that inside quotes it has to be doubled or escaped.
  expect_field_error(unquote_field_name("a'b"), 0, "unmatched quote in string");
  expect_field_error(unquote_field_name("'a'b'"), 0, "unescaped quote in string");
  expect_field_error(unquote_field_name("'a\\qb'"), 0, "unsupported escape `\\q`");
  // The text is three bytes long, so 3 points at its end, where the escaped character is missing.
  expect_field_error(unescape_quoted("ab\\", '\''), 3, "unterminated escape");
}

TEST(FieldTextScanning, Values) {
  EXPECT_TRUE(*parse_field_bool(" TRUE ", 0));
  EXPECT_FALSE(*parse_field_bool("False", 0));
  // The second argument is the position of the value in the whole text, and the error repeats it.
  expect_field_error(parse_field_bool("yes", 7), 7, "expected `true` or `false`");

  auto dtype = parse_field_datatype("list<int8>", 4);
  ASSERT_TRUE(dtype);
  EXPECT_EQ(dtype->tag(), Tag::Serie);
  expect_field_error(parse_field_datatype("intx", 4), 4, "unknown datatype \"intx\"; near \"intx\"");

  auto empty = parse_field_metadata("{ }", 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->is_shared_empty());
  // The text lists b before a, yet a is first in the map, so entries are held in key order. The
  // quoted value keeps its comma and loses its quotes.
  auto map = parse_field_metadata("{b: 2, 'a': \"x, y\"}", 0);
  ASSERT_TRUE(map) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->entries().begin()->first, "a");
  EXPECT_EQ(map->entries().begin()->second, "x, y");
  expect_field_error(parse_field_metadata("{a: 1, a: 2}", 5), 5, "duplicate metadata key a");
  // The trailing comma leaves an empty piece at byte 6, and 5 + 6 gives 11.
  expect_field_error(parse_field_metadata("{a: 1,}", 5), 11, "expected exactly one top-level `:`");
  expect_field_error(parse_field_metadata("a: 1", 5), 5, "metadata must be an object enclosed by `{` and `}`");
  expect_field_error(parse_field_metadata("{'': 1}", 5), 5, "metadata key must not be empty");
  // A quote left open hides the closing brace.
  expect_field_error(parse_field_metadata("{a: 'b}", 5), 5, "metadata must be an object enclosed by `{` and `}`");
  // The value b'c'd starts at byte 4, and 5 + 4 gives 9.
  expect_field_error(parse_field_metadata("{a: b'c'd}", 5), 9, "unmatched quote in string");
}

// ---- Field expressions ------------------------------------------------------------

struct Parsed {
  const char* text;
  Field expected;
};

TEST(FieldExpressions, AcceptedForms) {
  const DataType dict = *dictionary_datatype(DataType::of(Tag::Int32), kUtf8);
  // Nullability depends on the form: `a: int8` and `field(a, int8)` default to nullable, while
  // `field{...}` needs the word nullable or a nullable member. In "a: null null" the last word is
  // the nullability marker and the one before it is the type. The word field starts a call or an
  // object only when a bracket follows, so "field: int8" is a field with that name.
  const Parsed cases[] = {
      {"a: int8", field("a", kInt8)},
      {"a int8 not null", field("a", kInt8, false)},
      {"a: int8!", field("a", kInt8, false)},
      {"a: int8 NOT NULL", field("a", kInt8, false)},
      {"a: int8?", field("a", kInt8)},
      {"a: int8 nullable", field("a", kInt8)},
      {"a: null null", field("a", DataType::of(Tag::Null))},
      {"'my col': utf8", field("my col", kUtf8)},
      {"`my col` utf8", field("my col", kUtf8)},
      {"[a]]b] utf8", field("a]b", kUtf8)},
      {"field: int8", field("field", kInt8)},
      {"((a: int8))", field("a", kInt8)},
      {"'a: int8'", field("a", kInt8)},
      {"a: struct(x: int8, y: utf8)", field("a", *parse_datatype("struct(x: int8, y: utf8)"))},
      {"a map<utf8, int8>", field("a", *parse_datatype("map(utf8, int8)"))},
      {"field(a, int8)", field("a", kInt8)},
      {"FIELD (a, int8)", field("a", kInt8)},
      {"field(a, int8, nullable=false, metadata={k: v})",
       with_metadata(field("a", kInt8, false), {{Text::from_static("k"), Text::from_static("v")}})},
      {"field('a, b', struct(x: int8), Nullable = FALSE)",
       field("a, b", *parse_datatype("struct(x: int8)"), false)},
      {"field(a, dictionary(int32, utf8), dict_id=7, dict_is_ordered=true)", with_dictionary(field("a", dict), 7, true)},
      {"field{name: a, dtype: int8}", field("a", kInt8, false)},
      {"field{'a': nullable int8}", field("a", kInt8)},
      {"field{'a': int8}", field("a", kInt8, false)},
      {"field{name: a, type: int8, Is-Nullable: true, metadata: {k: v}}",
       with_metadata(field("a", kInt8), {{Text::from_static("k"), Text::from_static("v")}})},
      {"field{name: a, dtype: dict(int8, utf8), dict_is_ordered,}",
       with_dictionary(field("a", *dictionary_datatype(kInt8, kUtf8), false), 0, true)},
  };
  for (const Parsed& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_field_text(c.text);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << field_display(*r);
  }
}

TEST(FieldExpressions, Refusals) {
  struct Refusal {
    const char* text;
    uint64_t position;
    const char* reason;
  };
  // Positions refer to the full input, so the type in "  (a: intx)" is at 6. Unquoting makes new
  // text, which is why "'a: intx'" gives 3, counted within the quotes, and not 4. In "a: null" the
  // single null is taken as the marker and leaves no type. Duplicates are found across letter case
  // and aliases: dict_id and dictionary_id are one argument. A missing member of `field{...}` is
  // reported at the opening brace, 5.
  const Refusal refusals[] = {
      {"", 0, "expected a field expression"},
      {"   ", 3, "expected a field expression"},
      {"()", 1, "expected a field expression"},
      {"a: null", 2, "missing field datatype"},
      {"a:b:int8", 4, "unexpected top-level colon"},
      {"a", 0, "expected `name: datatype` or `name datatype`"},
      {": int8", 0, "field name must not be empty"},
      {"a'b'c: int8", 0, "unmatched quote in string"},
      {"a'b int8", 8, "unterminated quoted string"},
      {"'a int8", 7, "unterminated field name"},
      {"'a'int8", 3, "expected `:` or whitespace after field name"},
      {"a: intx", 3, "unknown datatype \"intx\"; near \"intx\""},
      {"  (a: intx)", 6, "unknown datatype \"intx\"; near \"intx\""},
      {"'a: intx'", 3, "unknown datatype \"intx\"; near \"intx\""},
      {"field(a, intx)", 9, "unknown datatype \"intx\"; near \"intx\""},
      {"field(a)", 6, "field(...) requires a name and datatype"},
      {"field(a, int8) x", 14, "unexpected trailing input"},
      {"field(a, int8", 13, "missing closing `)`"},
      {"field(a, int8, nullable=true, NULLABLE=false)", 30, "duplicate nullable argument"},
      {"field(a, int8, metadata={}, metadata={})", 28, "duplicate metadata argument"},
      {"field(a, int8, dict_id=1, dictionary_id=1)", 26, "duplicate dictionary id argument"},
      {"field(a, int8, dict_is_ordered=true, DICT_IS_ORDERED=true)", 37, "duplicate dictionary ordering argument"},
      {"field(a, int8, dict_id=seven)", 15, "expected a signed 64-bit integer"},
      {"field(a, int8, nullable=maybe)", 15, "expected `true` or `false`"},
      {"field(a, int8, colour=red)", 15, "unknown field argument \"colour\""},
      {"field(a, int8, nullable)", 15, "expected exactly one top-level `=`"},
      {"field(a, int8, metadata={a: 1,})", 30, "expected exactly one top-level `:`"},
      {"field{name: a, dtype: int8, dict_is_ordered, dict-is-ordered: true}", 45,
       "duplicate dictionary ordering flag"},
      {"field{dtype: int8}", 5, "Arrow field is missing name"},
      {"field{name: a}", 5, "Arrow field is missing dtype"},
      {"field{name: a, colour: red}", 15, "unknown Arrow field member \"colour\""},
      {"field{name: a, name: b, dtype: int8}", 15, "duplicate field name"},
      {"field{'a': int8, type: utf8}", 17, "duplicate field datatype"},
      {"field{'a': int8, nullable: true}", 17, "duplicate nullability"},
      {"field{name: a, dtype: int8, metadata: {}, metadata: {}}", 42, "duplicate field metadata"},
      {"field{name: a, dtype: int8, dict_id: 1, dictid: 2}", 40, "duplicate dictionary id"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.text);
    expect_field_error(parse_field_text(c.text), c.position, c.reason);
  }
}

TEST(FieldExpressions, RefusalsOfTheFieldBuilders) {
  // The text is well formed and the refusal comes from building the field, so the error is not a
  // Parse error with a position and expect_field_error does not apply.
  auto options = parse_field_text("field(a, int8, dict_id=7)");
  ASSERT_FALSE(options);
  EXPECT_EQ(options.error().message(), "invalid Field datatype: dictionary options require a dictionary datatype");
  // The ordering flag alone, without an id, is enough to need a dictionary type.
  auto object_options = parse_field_text("field{name: a, dtype: int8, dict_is_ordered}");
  ASSERT_FALSE(object_options);
  EXPECT_EQ(object_options.error().kind(), ErrorKind::InvalidDataType);
}

TEST(FieldExpressions, DisplayFormReadsBack) {
  // The rows aim at what breaks a round trip: quotes, a newline and a backslash in a name, an
  // empty name, metadata keys and values that contain separators or braces, and nested types with
  // their own nullability. The dictionary row has default options.
  const Field fields[] = {
      field("a", kInt8),
      field("say \"hi\"\n\\", kUtf8, false),
      field("", DataType::of(Tag::Null)),
      with_metadata(field("m", *parse_datatype("struct(x: int8, y: list<utf8 not null>)")),
                    {{Text::from_static("a, b"), Text::from_static("{x: 1}")},
                     {Text::from_static("z"), Text::from_static("it's")}}),
      field("u", *parse_datatype("union(dense, a: int8, b: map(utf8, int8))"), false),
      field("d", *dictionary_datatype(DataType::of(Tag::UInt16), kUtf8)),
  };
  for (const Field& f : fields) {
    const std::string text = field_display(f);
    SCOPED_TRACE(text);
    auto back = parse_field_text(text);
    ASSERT_TRUE(back) << back.error().message();
    // Nullability is written out in the display form, so reading it back does not depend on the
    // default of the parser.
    EXPECT_EQ(*back, f);
  }
}

// ---- Display form -------------------------------------------------------------------

TEST(FieldDisplay, OneLineLayouts) {
  struct Case {
    Field field;
    const char* text;
  };
  // The layout has no spaces, and metadata is written even when empty. Quotes and newlines in a
  // name are escaped, which keeps the output on one line. A struct member is written in the same
  // field(...) form as the outer field, so a change to the layout shows up at both levels.
  const Case cases[] = {
      {with_metadata(field("a", DataType::of(Tag::Int64)), {{Text::from_static("k"), Text::from_static("v")}}),
       "field(\"a\",int64,nullable=true,metadata={\"k\":\"v\"})"},
      {field("a", kInt8, false), "field(\"a\",int8,nullable=false,metadata={})"},
      {field("q\"\nx", kInt8), "field(\"q\\\"\\nx\",int8,nullable=true,metadata={})"},
      {field("d", *dictionary_datatype(DataType::of(Tag::Int32), kUtf8)),
       "field(\"d\",dictionary(int32,utf8),nullable=true,metadata={})"},
      {with_metadata(field("s", *parse_datatype("struct(x: int8)"), false),
                     {{Text::from_static("a"), Text::from_static("1")}, {Text::from_static("b"), Text::from_static("2")}}),
       "field(\"s\",struct(field(\"x\",int8,nullable=true,metadata={})),nullable=false,metadata={\"a\":\"1\",\"b\":\"2\"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(field_display(c.field), c.text);
}

}  // namespace
