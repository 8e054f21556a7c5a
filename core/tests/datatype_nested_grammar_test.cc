/*
 * Tests the text grammar of nested datatypes in both directions. Types made with the constructor
 * functions are printed and parsed back, and hand-written spellings are parsed and compared with
 * types made the same way. Small helpers build the fields, series, structs and unions used as
 * expected values. Accepted spellings and refusals are tables whose rows go through a shared
 * checker, one for successes and one for errors. The last tests push the parser to its limits of
 * 128 union members and 64 levels of nesting. The tests share only constants and stateless
 * helpers, so none depends on another having run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// These constants are only read or copied. The helpers take a DataType by value and move from
// their own copy, so one constant can appear in many expected types.
const DataType kInt8 = DataType::of(Tag::Int8);
const DataType kInt32 = DataType::of(Tag::Int32);
const DataType kInt64 = DataType::of(Tag::Int64);
const DataType kUtf8 = DataType::of(Tag::Utf8String);

// The default for nullable matches the grammar: a child written without a marker, such as the int8
// in list<int8>, reads as nullable. Callers pass false where the text says "not null", "required"
// or "!", or where the kind demands a required field, as for run ends and map keys.
Field field(std::string_view name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

// Entries are stored in the order given, and callers list them in key order. The text {b: 1, a =
// 'two'} is therefore expected as a first, then b.
Field field_with_metadata(std::string_view name, DataType t, bool nullable,
                          std::vector<std::pair<Text, Text>> entries) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable,
               Arc<field::MetadataEntries>::make(std::move(entries)));
}

// The default name "item" is the one the parser gives to a serie child that has no name of its
// own. The same call is thus the expected value for serie<int8>, list(int8) and int8[]. The tag
// selects the layout: plain, view, large or large view.
DataType serie(Tag tag, DataType item, bool nullable = true, std::string_view name = "item") {
  return serie_datatype(tag, field(name, std::move(item), nullable));
}

DataType strukt(std::vector<Field> children) { return struct_datatype(std::move(children)); }

// Building a union can fail, for instance on a repeated type id, a repeated field name or a
// negative id, so the result is unwrapped with must. The struct helper above needs no unwrapping
// because struct_datatype returns the type directly.
DataType uni(std::vector<UnionMember> members, UnionMode mode) {
  return must(union_datatype(std::move(members), mode));
}

// ---- Every nested kind: compact text, parsed back, equal ---------------------

TEST(DatatypeNestedGrammar, CompactTextOfEveryNestedKindReadsBack) {
  // Combines what is hardest to print and read back: a required serie with a required item, and
  // metadata whose values hold quotes, a backslash, a newline, a tab and a control byte. It is
  // reused below inside a union, a map and a run-end type, so the escaping is also tested at
  // greater depth.
  const DataType deep_struct =
      strukt({field("a", kInt8), field("b", serie(Tag::Serie, kUtf8, false), false),
              field_with_metadata("c", kInt64, true,
                                  {{Text::from_static("comment"), Text::from_static("say \"hi\" \\ there")},
                                   {Text::from_static("note"), Text::from_static("two\nlines\t\x01")}})});
  // Besides the plain form of each kind, the list holds edge cases: a fixed size of 0, structs and
  // unions without children, the highest type id 127, and field names that are empty, a lone digit
  // or contain quotes and a tab. Names like these must be printed quoted, or the parser would take
  // them for something else.
  const std::vector<DataType> types = {
      serie(Tag::Serie, kInt8),
      serie(Tag::SerieView, kUtf8, false),
      serie(Tag::LargeSerie, kInt64, true, "x"),
      serie(Tag::LargeSerieView, serie(Tag::Serie, kInt8)),
      must(fixed_size_serie_datatype(field("item", kInt8), 3)),
      must(fixed_size_serie_datatype(field("v", kInt32, false), 0)),
      strukt({}),
      deep_struct,
      strukt({field("it's \"odd\"", kInt8), field("tab\there", kUtf8), field("1", kInt8), field("", kInt8)}),
      uni({}, UnionMode::Sparse),
      uni({}, UnionMode::Dense),
      uni({{0, field("a", kInt8)}, {1, field("b", kUtf8, false)}}, UnionMode::Sparse),
      uni({{5, field("a", kInt8)}, {127, field("b", deep_struct)}}, UnionMode::Dense),
      must(dictionary_datatype(kInt32, kUtf8)),
      must(dictionary_datatype(DataType::of(Tag::UInt8), serie(Tag::Serie, kUtf8))),
      must(map_entries_field(kUtf8, kInt64, false)),
      must(map_entries_field(kUtf8, deep_struct, true)),
      must(map_datatype(field("pairs", strukt({field("k", kInt32, false), field("v", kInt8, false)}), false), false)),
      must(run_end_datatype(field("run_ends", kInt32, false), field("values", kUtf8))),
      must(run_end_datatype(field("r", DataType::of(Tag::Int16), false), field("v", deep_struct, false))),
      strukt({field("m", must(map_entries_field(kUtf8, kInt8, false))),
              field("d", must(dictionary_datatype(kInt8, kUtf8))),
              field("r", must(run_end_datatype(field("run_ends", kInt64, false), field("values", kInt8))))}),
  };
  for (const DataType& t : types) {
    const std::string text = t.to_string();
    // The trace adds the printed text to a failure message, which is how a failing type is
    // recognised in the loop.
    SCOPED_TRACE(text);
    auto back = parse_datatype(text);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, t) << back->to_string();
    // Printing a second time must give the same text. This catches a detail that gets lost or
    // altered in a round trip but that equality of types might not notice.
    EXPECT_EQ(back->to_string(), text);
  }
}

// A round trip alone would still pass if printer and parser changed together. Comparing with
// literal text pins the compact form itself, including that nullable and metadata are written out
// even when they have their default values.
TEST(DatatypeNestedGrammar, CompactTextSpellsChildrenInTheirDisplayForm) {
  struct Case {
    DataType type;
    const char* text;
  };
  // The map row shows how much the short constructor fills in: an "entries" field that is
  // required, around a struct of a required "key" and a "value". Only the value's nullability
  // comes from the argument, while keys_sorted is printed after the entries field.
  const Case cases[] = {
      {serie(Tag::Serie, kInt8), "serie(field(\"item\",int8,nullable=true,metadata={}))"},
      {strukt({}), "struct()"},
      {strukt({field("a", kInt8, false)}), "struct(field(\"a\",int8,nullable=false,metadata={}))"},
      {uni({{0, field("a", kInt8)}}, UnionMode::Dense),
       "union(dense,0=field(\"a\",int8,nullable=true,metadata={}))"},
      {must(fixed_size_serie_datatype(field("item", kInt8), 3)),
       "fixed_size_serie(field(\"item\",int8,nullable=true,metadata={}),3)"},
      {must(map_entries_field(kUtf8, kInt64, true)),
       "map(field(\"entries\",struct(field(\"key\",utf8,nullable=false,metadata={}),"
       "field(\"value\",int64,nullable=true,metadata={})),nullable=false,metadata={}),keys_sorted=true)"},
      {must(dictionary_datatype(kInt32, kUtf8)), "dictionary(int32,utf8)"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type.to_string(), c.text);
}

// ---- Spellings ------------------------------------------------------------------

struct Accepted {
  // Each row pairs one spelling with the type it must produce. Several rows may share an expected
  // type, which states that their spellings are synonyms.
  const char* text;
  DataType expected;
};

void expect_accepted(const std::vector<Accepted>& cases) {
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    // ASSERT leaves this helper at the first text that does not parse, since reading *r would then
    // be invalid. The later rows of that table are not run, whereas a mere mismatch in the EXPECT
    // below lets the loop go on.
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << r->to_string();
  }
}

// The brackets are interchangeable as long as they match, and names ignore case and treat "-" like
// "_". An item may be a bare type, a named type with ":" or "=", or an explicit field in
// positional or property form.
TEST(DatatypeNestedGrammar, SerieAndItemFieldSpellings) {
  const DataType nullable_item = serie(Tag::Serie, kInt8);
  const DataType required_item = serie(Tag::Serie, kInt8, false);
  const DataType named_x = serie(Tag::Serie, kInt8, true, "x");
  // The two explicit forms differ in their default. field(x, int8) is nullable, while field{name:
  // x, dtype: int8} is required unless it says nullable: true. A property the parser does not
  // know, such as comment or note, is read over and leaves no trace in the type, even when its
  // value is a nested list.
  expect_accepted({
      {"serie<int8>", nullable_item},
      {"list(int8)", nullable_item},
      {"array[int8]", nullable_item},
      {"serie{int8}", nullable_item},
      {"large_list(x: utf8)", serie(Tag::LargeSerie, kUtf8, true, "x")},
      {"list_view<int8>", serie(Tag::SerieView, kInt8)},
      {"Large-Array-View<int8>", serie(Tag::LargeSerieView, kInt8)},
      {"list<int8 not null>", required_item},
      {"list<int8 required>", required_item},
      {"list<int8!>", required_item},
      {"list<int8 nullable = false>", required_item},
      {"list<int8 null = 0>", required_item},
      {"list<int8?>", nullable_item},
      {"list<int8 null>", nullable_item},
      {"list<int8 nullable>", nullable_item},
      {"list<int8 nullable = true>", nullable_item},
      {"list<x: int8>", named_x},
      {"list<x = int8>", named_x},
      {"list<'x': int8>", named_x},
      {"list<x: int8 not null>", serie(Tag::Serie, kInt8, false, "x")},
      {"list<field(x, int8)>", named_x},
      {"list<field(x, int8, false)>", serie(Tag::Serie, kInt8, false, "x")},
      {"list<field[x; int8]>", named_x},
      {"list<field{type: int8}>", required_item},
      {"list<field{name: x, dtype: int8, nullable: true, comment: [1, [2]]}>", named_x},
      {"list<field{name: x, dtype: int8, note: word}>", serie(Tag::Serie, kInt8, false, "x")},
      {"list<field(x, int8, metadata: {})>", named_x},
      {"list<field(x, int8, metadata: {a: 1,})>",
       serie_datatype(Tag::Serie, field_with_metadata("x", kInt8, true, {{Text::from_static("a"), Text::from_static("1")}}))},
      {"list<field(x, int8, nullable: false, metadata: {b: 1, a = 'two'})>",
       serie_datatype(Tag::Serie,
                      field_with_metadata("x", kInt8, false,
                                          {{Text::from_static("a"), Text::from_static("two")},
                                           {Text::from_static("b"), Text::from_static("1")}}))},
      {"list<field(x, dictionary(int32, utf8), dict_id = 7, dict_is_ordered = true)>",
       [&] {
         // Dictionary options are set after the field is built, so the expected type needs a small
         // lambda. The check inside must be an EXPECT: ASSERT returns without a value and would
         // not compile in a lambda that returns a DataType.
         Field item = field("x", must(dictionary_datatype(kInt32, kUtf8)));
         EXPECT_TRUE(field::set_dictionary_options(item, 7, true));
         return serie_datatype(Tag::Serie, item);
       }()},
      {"int8[]", nullable_item},
  });
}

// "union" defaults to sparse, and "variant" with members is read as a dense union whose ids count
// from zero. Without members or brackets, "variant" is a separate kind with its own tag.
TEST(DatatypeNestedGrammar, UnionAndVariantSpellings) {
  // Members written without a name are called member_0, member_1 and so on, so these names must
  // appear in the expected type.
  const DataType sparse01 = uni({{0, field("member_0", kInt8)}, {1, field("member_1", kUtf8)}}, UnionMode::Sparse);
  const DataType dense_ab = uni({{0, field("a", kInt8)}, {1, field("b", kUtf8)}}, UnionMode::Dense);
  const DataType sparse_a = uni({{0, field("a", kInt8)}}, UnionMode::Sparse);
  const DataType dense_a = uni({{0, field("a", kInt8)}}, UnionMode::Dense);
  // Ids that are not written continue from the previous one: in union(5: a: int8, b: utf8) the
  // second member gets 6. A mode given inside the brackets beats the one in the keyword, so
  // dense_union(sparse, ...) is sparse, and a mode after the member list beats one before it, so
  // union(sparse, [a: int8], dense) is dense.
  expect_accepted({
      {"union(int8, utf8)", sparse01},
      {"sparse_union(int8; utf8)", sparse01},
      {"dense_union<a: int8, b: utf8>", dense_ab},
      {"union(5: a: int8, b: utf8)", uni({{5, field("a", kInt8)}, {6, field("b", kUtf8)}}, UnionMode::Sparse)},
      {"union((0, int8), (1, utf8))", sparse01},
      {"union(dense)", uni({}, UnionMode::Dense)},
      {"union()", uni({}, UnionMode::Sparse)},
      {"union(a: int8,)", sparse_a},
      {"union([a: int8]; dense)", dense_a},
      {"union(sparse, [a: int8], dense)", dense_a},
      {"union(dense, [a: int8])", dense_a},
      {"dense_union(sparse, a: int8)", sparse_a},
      {"union(0 = field(a, int8, false))", uni({{0, field("a", kInt8, false)}}, UnionMode::Sparse)},
      {"variant(a: int8, b: utf8)", dense_ab},
      {"variant(0: a: int8, 1 = b: utf8)", dense_ab},
      {"variant(dense, a: int8)", dense_a},
      {"variant", DataType::of(Tag::Variant)},
  });
}

// Short forms fill in names and nullability. run_end(int32, utf8) gets a required "run_ends" and a
// nullable "values", and map(utf8, int64) gets a required key, a nullable value and unsorted keys.
TEST(DatatypeNestedGrammar, StructRunEndDictionaryFixedSizeAndMapSpellings) {
  const DataType ab = strukt({field("a", kInt8), field("b", kUtf8)});
  const DataType dict = must(dictionary_datatype(kInt32, kUtf8));
  const DataType fixed3 = must(fixed_size_serie_datatype(field("item", kInt8), 3));
  const DataType map = must(map_entries_field(kUtf8, kInt64, false));
  const DataType sorted = must(map_entries_field(kUtf8, kInt64, true));
  // A quoted type is parsed as text of its own, so 'struct(x: int8)' nests like the unquoted form.
  // Given an explicit entries field, the map takes its key and value from that struct; in the
  // property form, the missing name and nullability come out as "entries" and required.
  expect_accepted({
      {"struct()", strukt({})},
      {"row<>", strukt({})},
      {"struct(a: int8, b: utf8)", ab},
      {"struct(a int8, b = utf8)", ab},
      {"struct[a: int8; b: utf8]", ab},
      {"struct([a: int8, b: utf8])", ab},
      {"struct(a: int8, b: utf8,)", ab},
      {"struct(1: int8)", strukt({field("1", kInt8)})},
      {"struct(a: int8!, b: list<utf8 not null>)",
       strukt({field("a", kInt8, false), field("b", serie(Tag::Serie, kUtf8, false))})},
      {"struct(field(a, int8), field{name: b, type: utf8, nullable: true})", ab},
      {"struct(a: 'struct(x: int8)')", strukt({field("a", strukt({field("x", kInt8)}))})},
      {"run_end(int32, utf8)", must(run_end_datatype(field("run_ends", kInt32, false), field("values", kUtf8)))},
      {"ree<r: int64 not null; v: utf8!>", must(run_end_datatype(field("r", kInt64, false), field("v", kUtf8, false)))},
      {"dictionary(key: int32, value: utf8)", dict},
      {"dict<int32; utf8>", dict},
      {"dictionary(Key = int32, VALUE: utf8)", dict},
      {"fixed_size_list(int8, 3)", fixed3},
      {"fixed_size_serie(int8, length = 3)", fixed3},
      {"FixedArray[int8; 3]", fixed3},
      {"fixed_size_list(int8, 0)", must(fixed_size_serie_datatype(field("item", kInt8), 0))},
      {"map(utf8, int64)", map},
      {"map(key: utf8, value: int64, keys_sorted: false)", map},
      {"map<utf8, int64, keys_sorted: true>", sorted},
      {"map(utf8; int64; true)", sorted},
      {"map(field(entries, struct(key: utf8 not null, value: int64), false))", map},
      {"map(field{type: struct(key: utf8 not null, value: int64)}, true)", sorted},
  });
}

// ---- Refusals -------------------------------------------------------------------

struct Refused {
  const char* text;
  // Zero-based byte offset into text. It may equal the length of the text, when the input ends too
  // early or when the error is found only after the last bracket has been read.
  uint64_t position;
  const char* message;  // the reason before its "; near " excerpt
};

void expect_refusals(const std::vector<Refused>& cases) {
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype(c.text);
    ASSERT_FALSE(r) << r->to_string();
    // A failure of another kind gives a null pointer here. The ASSERT on the next line stops
    // before the position and reason are read through it.
    const auto* parse = error_as<errors::Parse>(r.error());
    ASSERT_NE(parse, nullptr) << r.error().message();
    EXPECT_EQ(parse->target.view(), "datatype");
    EXPECT_EQ(parse->position, c.position);
    const std::string_view reason = parse->reason.view();
    // The excerpt of the input that follows the reason is cut off at the last "; near ", so an
    // earlier occurrence within the reason would stay. If there is none, rfind gives npos and the
    // whole reason is compared.
    EXPECT_EQ(reason.substr(0, reason.rfind("; near ")), c.message) << reason;
  }
}

// The positions show when each rule is checked. A duplicate property is reported at its second
// value, e.g. byte 26, the y in field{name: x, name: y, ...}. Repeated metadata keys and misplaced
// dictionary options are noticed only once the field is complete, so their position lies just past
// its closing bracket.
TEST(DatatypeNestedGrammar, FieldProductionRefusals) {
  // Whether a name may be left out depends on the parent. A serie supplies "item", so
  // list<field{type: int8}> is accepted elsewhere in these tests, but a struct has no name to
  // offer and refuses the same field.
  expect_refusals({
      {"list<x int8>", 5, "unknown datatype \"x\""},
      {"struct(a)", 8, "expected a datatype after the field name"},
      {"struct(a: int8, b)", 17, "expected a datatype after the field name"},
      {"struct(field{type: int8})", 24, "Arrow field is missing a name outside a named child context"},
      {"list<field(x, int8, false, true)>", 27, "unknown field argument"},
      {"list<field(x, int8, dictionary_id = 7)>", 38,
       "invalid Field datatype: dictionary options require a dictionary datatype"},
      {"list<field(x, int8, dict_id = 1, dict_id = 2)>", 43, "duplicate dictionary id"},
      {"list<field(x, int8, dict_is_ordered: true, dictionary_is_ordered: true)>", 66,
       "duplicate dictionary ordering flag"},
      {"list<field(x, int8, metadata: {}, metadata: {})>", 44, "duplicate metadata"},
      {"list<field(x int8)>", 13, "expected datatype after field name"},
      {"list<field x>", 11, "expected field(...)"},
      {"list<field{name: x}>", 19, "Arrow field is missing dtype"},
      {"list<field{name: x, name: y, type: int8}>", 26, "duplicate field name"},
      {"list<field{type: int8, dtype: int8}>", 30, "duplicate field datatype"},
      {"list<field{type: int8, nullable: 1, is_nullable: 0}>", 49, "duplicate field nullability"},
      {"list<field{type: int8 name: x}>", 22, "expected ',' between Arrow field properties"},
      {"list<field{type int8}>", 16, "expected ':' after Arrow field property"},
      {"list<field{type: int8, note:", 28, "expected Arrow field property value"},
      {"list<field{type: int8, note: [1, [2]}", 37, "unclosed Arrow field property"},
      {"list<field(x, int8, metadata: (a: 1))>", 31, "expected metadata object"},
      {"list<field(x, int8, metadata: a)>", 30, "expected metadata object"},
      {"list<field(x, int8, metadata: {a 1})>", 33, "expected ':' after metadata key"},
      {"list<field(x, int8, metadata: {a: 1 b: 2})>", 36, "expected ',' between metadata entries"},
      {"list<field(x, int8, metadata: {: 1})>", 31, "expected metadata key"},
      {"list<field(x, int8, metadata: {a: 1, a: 2})>", 43, "duplicate metadata key \"a\""},
      {"list<int8 not>", 13, "expected \"null\""},
      {"list<int8 nullable = maybe>", 21, "expected field nullability boolean"},
      {"list<int8!?>", 10, "expected '>'"},
  });
}

// Errors of the syntax point at the offending token, while errors from the type constructors point
// past the whole type. Length 3000000000 does not fit in 32 bits and fails at byte 22, where the
// number starts; length -1 fits, is refused by the constructor, and is reported at byte 25, the
// end of the text.
TEST(DatatypeNestedGrammar, NestedParameterRefusals) {
  // A mode word counts as one only when a separator or the closing bracket follows, so "dense ["
  // is looked up as a datatype and not found. In union(127: a: int8, b: utf8) the second member
  // would need id 128, which gives the message about the member count although only two are
  // written.
  expect_refusals({
      {"serie", 5, "expected a serie item in (), [], {}, or <>"},
      {"serie int8", 6, "expected a serie item in (), [], {}, or <>"},
      {"serie(int8]", 10, "expected ')'"},
      {"union", 5, "expected union or variant members"},
      {"union(dense [a: int8])", 6, "unknown datatype \"dense\""},
      {"union(200: int8)", 6, "union type id must fit in i8"},
      {"union(0 int8)", 8, "expected '=', ':', or ',' after union type id"},
      {"union(127: a: int8, b: utf8)", 20, "a union cannot contain more than 128 members"},
      {"union(a: int8 b: utf8)", 14, "expected ',' between union members"},
      {"union([a: int8]; lazy)", 21, "union mode must be dense or sparse"},
      {"union([a: int8] dense)", 16, "expected ')'"},
      {"union(-1: int8)", 15, "invalid Union datatype: type id must be non-negative: -1"},
      {"union(a: int8, a: utf8)", 23, "invalid Union datatype: duplicate field name \"a\""},
      {"union(0: int8, 0: utf8)", 23, "invalid Union datatype: duplicate type id: 0"},
      {"variant(1: int8)", 8, "variant type ids must be sequential from zero"},
      {"variant(0: int8, 2: utf8)", 17, "variant type ids must be sequential from zero"},
      {"variant(sparse)", 8, "variant layout must be dense"},
      {"variant([a: int8], sparse)", 19, "variant layout must be dense"},
      {"struct", 6, "expected struct fields"},
      {"struct(a: int8 b: utf8)", 15, "expected ',' between struct fields"},
      {"struct(a: int8, a: utf8)", 24, "invalid StructType datatype: duplicate field name \"a\""},
      {"struct([a: int8)", 15, "expected ',' between struct fields"},
      {"run_end", 7, "expected run-end and value fields"},
      {"ree(int32 utf8)", 10, "expected encoded values field"},
      {"run_end(r: int32, v: utf8)", 26,
       "invalid RunEndEncoded datatype: expected a non-null run_ends field, got nullable field \"r\""},
      {"run_end(int8, utf8)", 19,
       "invalid RunEndEncoded datatype: expected a run_ends datatype of int16, int32, or int64, got int8"},
      {"dictionary", 10, "expected dictionary key and value types"},
      {"dictionary(int32)", 16, "expected dictionary value type"},
      {"fixed_size_list", 15, "expected fixed-size-serie parameters"},
      {"fixed_size_list(int8)", 20, "expected a serie length after the item"},
      {"fixed_size_list(int8, 3000000000)", 22, "serie length must fit in a signed 32-bit integer"},
      {"fixed_size_list(int8, three)", 22, "expected integer serie length"},
      {"fixed_size_list(int8, -1)", 25, "invalid FixedSizeSerie datatype: length must be non-negative: -1"},
      {"map", 3, "expected map parameters"},
      {"map(utf8)", 8, "expected map value type"},
      {"map(utf8, int64, maybe)", 17, "expected keys_sorted boolean"},
      {"map(field(entries, int8, false))", 32, "invalid map datatype: entries field must hold a key and a value"},
      {"map(field(entries, struct(k: utf8 not null, v: int8)))", 54,
       "invalid map datatype: entries field must be non-null"},
  });
}

TEST(DatatypeNestedGrammar, UnionMemberCount) {
  // Builds a text with n unnamed int8 members. Their generated names and ids do not clash, so the
  // count is the only thing that can be refused.
  auto members = [](int n, bool variant) {
    std::string text = variant ? "variant(" : "union(";
    for (int i = 0; i < n; ++i) text += (i ? ", " : "") + std::string("int8");
    return text + ")";
  };
  for (bool variant : {false, true}) {
    auto ok128 = parse_datatype(members(128, variant));
    ASSERT_TRUE(ok128) << ok128.error().message();
    EXPECT_EQ(ok128->union_members().size(), 128u);
    // Ids count from zero, so 128 members use 0 to 127, the whole non-negative range of an i8.
    // That is why a 129th member cannot be numbered.
    EXPECT_EQ(ok128->union_members().back().type_id, 127);
    EXPECT_EQ(ok128->union_mode(), variant ? UnionMode::Dense : UnionMode::Sparse);
    auto too_many = parse_datatype(members(129, variant));
    ASSERT_FALSE(too_many);
    const std::string message = too_many.error().message();
    EXPECT_NE(message.find(variant ? "a variant cannot contain more than 128 members"
                                   : "a union cannot contain more than 128 members"),
              std::string::npos)
        << message;
  }
}

// ---- Nesting limit ----------------------------------------------------------------

std::string wrapped(std::string_view open, std::string_view inner, std::string_view close, int levels) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

TEST(DatatypeNestedGrammar, NestingStopsAtSixtyFourLevels) {
  struct Case {
    const char* open;
    const char* close;
    // The number of repetitions is 63 or 64 divided by this value. For a map, 63 / 2 gives 31
    // wrappers and depth 62, which passes, and 64 / 2 gives 32 wrappers and depth 64, which is
    // refused.
    int levels = 1;  // the levels one wrapper adds
  };
  // Each wrapper adds one level, a map two (its entries struct, then its key
  // and value), whichever way it is spelled: the innermost int8 sits at the
  // depth equal to the levels of its wrappers.
  const Case wrappers[] = {
      {"serie<", ">"},          {"struct(a: ", ")"},      {"union(", ")"},
      {"large_list(x: ", ")"},  {"ree(int32, ", ")"},     {"dict(int8, ", ")"},
      {"map(utf8, ", ")", 2},   {"fixed_size_list(", ", 2)"},
      {"list<field(x, ", ")>"}, {"struct(field{name: a, type: ", "})"},
      {"map(field(entries, struct(key: utf8 not null, value: ", "), false))", 2},
  };
  for (const Case& c : wrappers) {
    SCOPED_TRACE(c.open);
    auto at63 = parse_datatype(wrapped(c.open, "int8", c.close, 63 / c.levels));
    EXPECT_TRUE(at63) << at63.error().message();
    auto at64 = parse_datatype(wrapped(c.open, "int8", c.close, 64 / c.levels));
    ASSERT_FALSE(at64);
    // The reason is searched for rather than compared in full, because the message also carries a
    // prefix with the position and an excerpt of the text.
    EXPECT_NE(at64.error().message().find("datatype nesting exceeds the limit of 64"), std::string::npos)
        << at64.error().message();
  }
}

// The last two texts never close their brackets and hold no type at all. They must still fail on
// depth, which shows that the limit is applied on the way down and not after a child has been
// read.
TEST(DatatypeNestedGrammar, HostileDepthEndsInTheParseError) {
  // Far deeper than any stack would take if the check came after recursing.
  const std::string texts[] = {
      wrapped("serie<", "int8", ">", 200000),
      wrapped("struct(a: ", "int8", ")", 200000),
      wrapped("list<field(x, ", "int8", ")>", 200000),
      wrapped("union(", "", "", 200000),
      wrapped("map(", "", "", 200000),
  };
  for (const std::string& text : texts) {
    auto r = parse_datatype(text);
    ASSERT_FALSE(r);
    const auto* parse = error_as<errors::Parse>(r.error());
    ASSERT_NE(parse, nullptr);
    EXPECT_NE(parse->reason.view().find("datatype nesting exceeds the limit of 64"), std::string::npos);
  }
}

TEST(DatatypeNestedGrammar, DeepCompactTextReadsBackAtTheLimit) {
  DataType t = kInt8;
  // After 63 rounds the int8 lies at depth 63, the deepest the parser accepts. The printed form
  // wraps each child in field(...), and this test shows that the wrapper does not count as a
  // level.
  for (int i = 0; i < 63; ++i) t = strukt({field("a", std::move(t))});
  auto back = parse_datatype(t.to_string());
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, t);
  // Only parsing enforces the limit: the constructor builds the 64th struct without complaint and
  // to_string prints it, but the resulting text cannot be read back.
  const DataType deeper = strukt({field("a", t)});
  EXPECT_FALSE(parse_datatype(deeper.to_string()));
}

}  // namespace
