/*
 * Pins the text, refusals and bytes that the kestrum wire layer produces for datatypes and fields.
 * Types come from the datatype factories, are flattened into the wire view, written as JSON
 * documents, read back from JSON, and fed as bytes into stable hashes. Most tests walk a table of
 * cases, and small helpers fold a success or an error into one string so that both fit the same
 * column. The hash tests check the byte feed first and finished hash values after it, and the last
 * part watches the feed through its own sink to see how time zones enter it. Expected strings are
 * compared whole in most places, so key order, spacing and error positions are part of the
 * contract.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"
#include "kestrum/json/wire.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/hash_feed.h"
#include "kestrum/wire/keywords.h"
#include "kestrum/wire/members.h"
#include "kestrum/wire/views.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;
using scalar::Scalar;

using kestrum::test_support::must;

// Fields are nullable unless a case says otherwise, which is why most expected texts below carry
// "nullable":true.
Field child(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

DataType utf8() { return DataType::of(Tag::Utf8String); }
DataType i32() { return DataType::of(Tag::Int32); }

// rfind with start position 0 can match only at the very beginning, so this is a starts-with test.
// A message without the prefix comes back unchanged, so callers may pass errors from either
// source.
std::string without_prefix(std::string m) {
  const std::string prefix = "invalid schema JSON: ";
  if (m.rfind(prefix, 0) == 0) m = m.substr(prefix.size());
  return m;
}

// Folds both outcomes into one string. The "read: " mark keeps a parsed type from being mistaken
// for an error text, and when a refusal was expected the failed comparison shows which type was
// read instead.
std::string read_datatype(std::string_view text) {
  auto r = wire::datatype_from_json(text);
  if (r) return "read: " + r->to_string();
  return without_prefix(r.error().message());
}

// ---- The wire view ------------------------------------------------------------------

TEST(WireView, VariantsAndCarriedParameters) {
  struct Case {
    DataType type;
    std::string_view variant;
    // Empty when the variant name alone settles the type: utf8 is plain "string". The ASCII string
    // shares that variant name, so its tag must travel here or the two could not be told apart.
    std::optional<Tag> layout;
  };
  const Case cases[] = {
      {utf8(), "string", std::nullopt},
      {DataType::of(Tag::Binary), "binary", std::nullopt},
      {DataType::of(Tag::AsciiString), "string", Tag::AsciiString},
      {DataType::of(Tag::Cp1252String), "string", Tag::Cp1252String},
      {DataType::of(Tag::LargeBinary), "binary", Tag::LargeBinary},
      {DataType::of(Tag::CusipCode), "cusip", std::nullopt},
      {DataType::of(Tag::Unit), "unit", std::nullopt},
      {DataType::of(Tag::Timezone), "timezone", std::nullopt},
      {DataType::of(Tag::Uuid), "uuid", std::nullopt},
      {DataType::of(Tag::Variant), "variant", std::nullopt},
  };
  for (const Case& c : cases) {
    auto w = wire::datatype_wire_of(c.type);
    EXPECT_EQ(wire::wire_variant_name(w.variant), c.variant) << c.type.to_string();
    EXPECT_EQ(w.layout, c.layout) << c.type.to_string();
    // None of these types has a length, so neither the upper bound nor the fixed width may be set.
    // Types that do have one are checked at the end of this test.
    EXPECT_FALSE(w.max || w.fixed) << c.type.to_string();
  }

  // Both maps share wire variant 55 and differ only in keys_sorted. The hash feed numbers them
  // separately, as 47 and 48, so wire variant numbers and hash kind numbers must not be mixed.
  auto map = wire::datatype_wire_of(must(map_entries_field(utf8(), i32(), false)));
  auto sorted = wire::datatype_wire_of(must(map_entries_field(utf8(), i32(), true)));
  EXPECT_EQ(map.variant, 55);
  EXPECT_EQ(sorted.variant, 55);
  EXPECT_FALSE(map.keys_sorted);
  EXPECT_TRUE(sorted.keys_sorted);

  // The naive zone is shown by leaving the timezone out, not by a special name; UTC is a real zone
  // and carries its name.
  EXPECT_FALSE(wire::datatype_wire_of(must(datetime64_datatype(TimeUnit::Second, kNaiveZoneId))).timezone);
  EXPECT_EQ(wire::datatype_wire_of(must(datetime64_datatype(TimeUnit::Second, kUtcZoneId))).timezone, "UTC");

  auto empty_struct = wire::datatype_wire_of(struct_datatype({}));
  EXPECT_EQ(empty_struct.variant, 48);
  EXPECT_TRUE(empty_struct.fields.empty());

  // Leaving out both arguments still gives concrete values in the view: algorithm 0, which the
  // documents below write as "spherical", and the crs OGC:CRS84.
  auto geography = wire::datatype_wire_of(must(new_geography_type(std::nullopt, std::nullopt)));
  EXPECT_EQ(geography.algorithm, 0);
  EXPECT_EQ(geography.crs, "OGC:CRS84");

  // The layout decides which slot a length lands in: Fixed with 8 fills fixed, Sized with 9 fills
  // max, and the other slot stays empty.
  auto fixed = wire::datatype_wire_of(must(string_datatype(Charset::UsAscii, Layout::Fixed, 8)));
  EXPECT_EQ(fixed.fixed, 8u);
  EXPECT_FALSE(fixed.max);
  auto sized = wire::datatype_wire_of(must(binary_datatype(Layout::Sized, 9)));
  EXPECT_EQ(sized.max, 9u);
  EXPECT_FALSE(sized.fixed);
}

// ---- Documents as written ------------------------------------------------------------

TEST(WireWritten, DataTypeDocuments) {
  // An empty member list, used to show that a union without members still writes its mode and an
  // empty "fields" array.
  std::vector<UnionMember> none;
  // The texts are exact, so they also fix the member order and the lack of blanks. Parameters that
  // are not set leave no key behind: naive datetime64 has no "timezone", and plain utf8 has no
  // "layout". Geography and geometry, by contrast, write their default crs.
  const std::pair<DataType, std::string_view> cases[] = {
      {utf8(), R"({"type":"string"})"},
      {must(string_datatype(Charset::UsAscii, Layout::Sized, 32)), R"({"type":"string","layout":"sized_ascii","max":32})"},
      {must(binary_datatype(Layout::Fixed, 16)), R"({"type":"binary","layout":"fixed_binary","fixed":16})"},
      {must(datetime64_datatype(TimeUnit::Microsecond, kNaiveZoneId)), R"({"type":"datetime64","unit":"microsecond"})"},
      {must(datetime64_datatype(TimeUnit::Microsecond, kUtcZoneId)),
       R"({"type":"datetime64","unit":"microsecond","timezone":"UTC"})"},
      {must(interval_datatype(TimeUnit::YearMonth)), R"({"type":"interval","unit":"year_month"})"},
      {must(map_entries_field(utf8(), i32(), true)),
       R"({"type":"map","entries":{"name":"entries","dtype":{"type":"struct","fields":[)"
       R"({"name":"key","dtype":{"type":"string"},"nullable":false,"metadata":{}},)"
       R"({"name":"value","dtype":{"type":"int32"},"nullable":true,"metadata":{}}]},"nullable":false,"metadata":{}},)"
       R"("keys_sorted":true})"},
      {must(new_geography_type(std::nullopt, std::nullopt)), R"({"type":"geography","crs":"OGC:CRS84","algorithm":"spherical"})"},
      {must(new_geometry_type(std::nullopt)), R"({"type":"geometry","crs":"OGC:CRS84"})"},
      {struct_datatype({}), R"({"type":"struct","fields":[]})"},
      {must(union_datatype(none, UnionMode::Dense)), R"({"type":"union","mode":"dense","fields":[]})"},
      {DataType::of(Tag::UInt16), R"({"type":"uint16"})"},
      {serie_datatype(Tag::LargeSerieView, child("i", i32(), false)),
       R"({"type":"large_serie_view","field":{"name":"i","dtype":{"type":"int32"},"nullable":false,"metadata":{}}})"},
  };
  for (const auto& [type, text] : cases) {
    std::string out;
    // An assertion rather than an expectation, because the text in out means nothing once the
    // writer has reported an error.
    ASSERT_TRUE(wire::write_datatype_document(out, type)) << text;
    EXPECT_EQ(out, text);
  }
  // A map differs from its sorted twin only in the flag.
  EXPECT_NE(wire::datatype_to_json(must(map_entries_field(utf8(), i32(), false))).find(R"("keys_sorted":false)"),
            std::string::npos);
}

TEST(WireWritten, DictionaryOptionsOfFieldDocuments) {
  // Both parts of this type are plain, so its document holds no "nullable" key of its own. The
  // search for that key further down relies on this.
  const DataType dict = must(dictionary_datatype(DataType::of(Tag::Int8), utf8()));
  struct Case {
    int64_t id;
    bool ordered;
    std::string_view tail;
  };
  // Id 0 and ordered false are the defaults and are left out, each independently of the other.
  // Other ids are written as quoted decimal text, which keeps all 19 digits of INT64_MAX intact
  // for JSON readers that hold numbers as doubles.
  const Case cases[] = {
      {0, false, R"(,"nullable":true,"metadata":{}})"},
      {0, true, R"(,"nullable":true,"dictionary_is_ordered":true,"metadata":{}})"},
      {-1, false, R"(,"nullable":true,"dictionary_id":"-1","metadata":{}})"},
      {INT64_MIN, false, R"(,"nullable":true,"dictionary_id":"-9223372036854775808","metadata":{}})"},
      {INT64_MAX, true, R"(,"nullable":true,"dictionary_id":"9223372036854775807","dictionary_is_ordered":true,"metadata":{}})"},
  };
  for (const Case& c : cases) {
    Field f = child("d", dict);
    ASSERT_TRUE(field::set_dictionary_options(f, c.id, c.ordered));
    const std::string text = wire::field_to_json(f);
    // Cuts the document at the first ,"nullable" and compares only what follows the dtype. If the
    // key were missing, find would return npos and substr would throw, so the test fails instead
    // of comparing an empty tail.
    EXPECT_EQ(text.substr(text.find(R"(,"nullable")")), c.tail) << c.id;
  }
  // A plain field never writes the options.
  EXPECT_EQ(wire::field_to_json(child("p", i32())), R"({"name":"p","dtype":{"type":"int32"},"nullable":true,"metadata":{}})");
}

TEST(WireWritten, TypeFailingItsCheckFailsTheWholeDocument) {
  // Only the raw form can hold a unit time32 refuses.
  const DataType broken = DataType::from_raw(DataType::Raw(Tag::Time32, static_cast<uint8_t>(TimeUnit::Nanosecond)));
  // The same message is expected at any depth: it names the broken type's own rule and carries no
  // path to the field that holds it.
  const std::string message = "invalid Time32 datatype: unit must be second or millisecond";
  // A good child stands before the bad one, so the writer has to go past the first child to meet
  // the error.
  std::vector<Field> children;
  children.push_back(child("ok", i32()));
  children.push_back(child("bad", broken));
  // The broken type sits under top, then the serie's item, then the struct's field "bad". The
  // error has to pass through each of those levels without being dropped or reworded.
  const DataType deep = serie_datatype(Tag::Serie, child("item", struct_datatype(std::move(children))));

  std::string out;
  // Only the returned status and its message are checked. What out holds after a refusal is not
  // part of the contract, and the same string is handed to the next write.
  auto s = wire::write_field_document(out, child("top", deep));
  ASSERT_FALSE(s);
  EXPECT_EQ(without_prefix(s.error().message()), message);

  // Building the dictionary over the broken value succeeds, so the refusal comes from the writer,
  // which checks the nested type itself.
  auto d = wire::write_datatype_document(out, must(dictionary_datatype(DataType::of(Tag::Int8), broken)));
  ASSERT_FALSE(d);
  EXPECT_EQ(without_prefix(d.error().message()), message);
}

TEST(WireWritten, MemberWriters) {
  struct Case {
    // A plain function pointer is enough because the lambdas below capture nothing; a lambda with
    // a capture would not convert to it.
    void (*write)(std::string&);
    std::string_view text;
  };
  // Each writer emits a bare member, with no braces and no leading comma. Union mode 7 matches no
  // mode and falls back to "sparse" instead of failing. The layout numbers 5 and 17 are the same
  // ones the hash feed uses for sized binary and sized cp1252. The two field-list writers return a
  // status, which the cast drops, since the text comparison already judges them.
  const Case cases[] = {
      {[](std::string& o) { wire::write_union_mode(o, 0); }, R"("mode":"sparse")"},
      {[](std::string& o) { wire::write_union_mode(o, 1); }, R"("mode":"dense")"},
      {[](std::string& o) { wire::write_union_mode(o, 7); }, R"("mode":"sparse")"},
      {[](std::string& o) { wire::write_dictionary_id(o, -1); }, R"("dictionary_id":"-1")"},
      {[](std::string& o) { wire::write_dictionary_id(o, INT64_MAX); }, R"("dictionary_id":"9223372036854775807")"},
      {[](std::string& o) { wire::write_binary_layout(o, 0); }, R"("layout":"binary")"},
      {[](std::string& o) { wire::write_binary_layout(o, 5); }, R"("layout":"sized_binary")"},
      {[](std::string& o) { wire::write_string_layout(o, 0); }, R"("layout":"utf8")"},
      {[](std::string& o) { wire::write_string_layout(o, 11); }, R"("layout":"sized_ascii")"},
      {[](std::string& o) { wire::write_string_layout(o, 17); }, R"("layout":"sized_cp1252")"},
      {[](std::string& o) { wire::write_edge_algorithm(o, 4); }, R"("algorithm":"karney")"},
      {[](std::string& o) { wire::write_unit_member(o, 0); }, R"("unit":"day")"},
      {[](std::string& o) { wire::write_unit_member(o, 7); }, R"("unit":"month_day_nano")"},
      {[](std::string& o) { wire::write_timezone_member(o, "-23:59"); }, R"("timezone":"-23:59")"},
      {[](std::string& o) { wire::write_type_tag(o, "int8"); }, R"("type":"int8")"},
      {[](std::string& o) { (void)wire::write_union_fields(o, {}); }, R"("fields":[])"},
      {[](std::string& o) { (void)wire::write_struct_fields(o, {}); }, R"("fields":[])"},
  };
  for (const Case& c : cases) {
    std::string out;
    c.write(out);
    EXPECT_EQ(out, c.text);
  }
}

// ---- Keywords --------------------------------------------------------------------------

TEST(WireKeywords, TagsAndAliasesWithNumbersRefusedAtEveryLevel) {
  struct Case {
    std::string_view json;
    std::string_view result;
  };
  // Old and new spellings, such as list and serie, give the same type. An array is the positional
  // form of a document: ["i", ["int8"], true] is name, dtype and nullable. Errors inside nested
  // documents carry no position, while those for the outermost type do: in {"type": 13} column 11
  // is the last digit of the number. When key and value of a dictionary are both numbers, the
  // key's error is the one reported.
  const Case cases[] = {
      {R"({"type": "u_int16"})", "read: uint16"},
      {R"({"type": "uint16"})", "read: uint16"},
      {R"({"type": "u_int8"})", "read: uint8"},
      {R"({"type": "list", "field": ["i", ["int8"], true]})", "read: serie(field(\"i\",int8,nullable=true,metadata={}))"},
      {R"({"type": "list_view", "field": ["i", ["int8"], true]})", "read: serie_view(field(\"i\",int8,nullable=true,metadata={}))"},
      {R"({"type": "large_list_view", "field": ["i", ["int8"], true]})", "read: large_serie_view(field(\"i\",int8,nullable=true,metadata={}))"},
      {R"({"type": "fixed_size_list", "field": ["i", ["int8"], true], "length": 2})",
       "read: fixed_size_serie(field(\"i\",int8,nullable=true,metadata={}),2)"},
      // Nested documents name their kind by text too: a number is no name.
      {R"({"type": "dictionary", "key": {"type": 2}, "value": {"type": 13, "unit": "ms"}})",
       "invalid type: integer `2`, expected variant identifier"},
      {R"({"type": "dictionary", "key": {"type": "int8"}, "value": {"type": 13, "unit": "ms"}})",
       "invalid type: integer `13`, expected variant identifier"},
      {R"({"type": "dictionary", "key": {"type": 60}, "value": {"type": "string"}})",
       "invalid type: integer `60`, expected variant identifier"},
      {R"({"type": "serie", "field": {"name": "i", "dtype": {"type": 2}, "nullable": true}})",
       "invalid type: integer `2`, expected variant identifier"},
      {R"({"type": "struct", "fields": [["a", [2], true]]})",
       "invalid type: integer `2`, expected variant identifier"},
      {R"({"type": "dictionary", "key": {"type": -1}, "value": {"type": "string"}})",
       "invalid type: integer `-1`, expected variant identifier"},
      {R"({"type": "dictionary", "key": {"type": 1.5}, "value": {"type": "string"}})",
       "invalid type: floating point `1.5`, expected variant identifier"},
      // Straight from the text it must be a name.
      {R"({"type": 13})", "invalid type: integer `13`, expected variant identifier at line 1 column 11"},
      {R"({"type": "Int8"})", "unknown variant `Int8`, expected one of `null`, `boolean`, `int8`, `int16`, "
                              "`int32`, `int64`, `u_int8`, `uint8`, `u_int16`, `uint16`, `u_int32`, `uint32`, "
                              "`u_int64`, `uint64`, `float16`, `float32`, `float64`, `datetime64`, `date32`, "
                              "`date64`, `time32`, `time64`, `duration32`, `duration64`, `interval`, `binary`, "
                              "`string`, `country`, `ccy`, `mic`, `cfi`, `isin`, `cusip`, `sedol`, `bloomberg`, "
                              "`figi`, `side`, `state`, `timeinforce`, `unit`, `uuid`, `version`, `url`, `urn`, "
                              "`timezone`, `mimetype`, `mediatype`, `list`, `serie`, `list_view`, `serie_view`, "
                              "`fixed_size_list`, `fixed_size_serie`, `large_list`, `large_serie`, "
                              "`large_list_view`, `large_serie_view`, `struct`, `union`, `dictionary`, "
                              "`decimal32`, `decimal64`, `decimal128`, `decimal256`, `map`, `run_end_encoded`, "
                              "`variant`, `geometry`, `geography` at line 1 column 15"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_datatype(c.json), c.result) << c.json;
  // The writer always writes the serie names and uint16.
  EXPECT_EQ(wire::datatype_to_json(DataType::of(Tag::UInt16)), R"({"type":"uint16"})");
}

TEST(WireKeywords, UnionModesCharsetsAndMetadata) {
  // A single valid member shared by the union cases, so that the mode is the only thing that can
  // make them fail.
  const std::string member = R"([{"type_id": 0, "field": ["a", ["int8"], true]}])";
  struct Case {
    // Owns its text because some cases are joined from pieces at run time; a string_view would
    // point into a temporary that is gone after the initializer.
    std::string json;
    std::string_view result;
  };
  // A mode is either its name or a map with exactly one key whose value is null, so {"dense":
  // null} reads as dense while {"dense": 1} and {} are refused. Names are case-sensitive. A null
  // charset counts as absent and gives utf8. Units must be text, so the number 1 is refused even
  // though units have numbers in the hash feed.
  const Case cases[] = {
      {R"({"type": "union", "mode": {"dense": null}, "fields": )" + member + "}", "read: union(dense,0=field(\"a\",int8,nullable=true,metadata={}))"},
      {R"({"type": "union", "mode": {"dense": 1}, "fields": )" + member + "}",
       "invalid type: integer `1`, expected unit variant"},
      {R"({"type": "union", "mode": {}, "fields": )" + member + "}", "invalid value: map, expected map with a single key"},
      {R"({"type": "union", "mode": 1, "fields": )" + member + "}", "invalid type: integer `1`, expected string or map"},
      {R"({"type": "union", "mode": "Dense", "fields": )" + member + "}",
       "unknown variant `Dense`, expected `sparse` or `dense`"},
      {R"({"type": "string", "charset": null})", "read: utf8"},
      {R"({"type": "string", "charset": "utf8"})", "read: utf8"},
      {R"({"type": "string", "charset": "us-ascii"})", "read: ascii"},
      {R"({"type": "time32", "unit": 1})", "invalid type: integer `1`, expected a temporal resolution or interval layout string"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_datatype(c.json), c.result) << c.json;

  struct FieldCase {
    std::string_view json;
    std::string_view message;
  };
  // The positions show when each refusal happens. The sequence is refused at column 63, the blank
  // before its opening bracket at 64, so it is never entered. The number is refused at column 70,
  // the digit itself, after the metadata map has been opened.
  const FieldCase field_cases[] = {
      {R"({"name": "a", "dtype": ["int8"], "nullable": true, "metadata": ["x"]})",
       "invalid type: sequence, expected an object with unique, non-empty string keys at line 1 column 63"},
      {R"({"name": "a", "dtype": ["int8"], "nullable": true, "metadata": {"k": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 70"},
  };
  for (const FieldCase& c : field_cases) {
    auto r = wire::field_from_json(c.json);
    // A successful result has no error to read, so the loop stops here before touching error().
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(without_prefix(r.error().message()), c.message);
  }
  // A repeated metadata key is the metadata rules' refusal.
  auto dup = wire::field_from_json(R"({"name": "a", "dtype": ["int8"], "nullable": true, "metadata": {"k": "1", "k": "2"}})");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().message().find("k"), std::string::npos);
  // Metadata that breaks the uniqueness rule has values of the right type, so it must not be
  // reported like the two type errors above.
  EXPECT_EQ(dup.error().message().find("invalid type"), std::string::npos);
}

TEST(WireKeywords, KeyTables) {
  using Kind = wire::KeyMatch::Kind;
  struct Case {
    // The noexcept is part of the pointer type since C++17, so a key table that loses it no longer
    // compiles here.
    wire::KeyMatch (*match)(std::string_view) noexcept;
    std::string_view key;
    Kind kind;
    // Means something only when kind is Position. The other kinds also report 0, so a reader must
    // look at kind first or it would take an unmatched key for the first member.
    uint8_t position;
  };
  // Positions count from 0 in document order: metadata is the sixth field key, hence 5, and field
  // follows type_id in a union member, hence 1. Field documents and union members report a strange
  // key as Unknown, whereas interval values answer Skip. Matching is case-sensitive, so "Name" is
  // not "name".
  const Case cases[] = {
      {wire::field_document_key, "metadata", Kind::Position, 5},
      {wire::field_document_key, "comment", Kind::Unknown, 0},
      {wire::field_document_key, "Name", Kind::Unknown, 0},
      {wire::union_member_key, "field", Kind::Position, 1},
      {wire::union_member_key, "name", Kind::Unknown, 0},
      {wire::interval_value_key, "unit", Kind::Position, 3},
      {wire::interval_value_key, "comment", Kind::Skip, 0},
  };
  for (const Case& c : cases) {
    auto m = c.match(c.key);
    EXPECT_EQ(m.kind, c.kind) << c.key;
    EXPECT_EQ(m.position, c.position) << c.key;
  }
}

TEST(WireKeywords, VariantsBecomeTheirDataTypes) {
  struct Case {
    std::string_view json;
    std::string_view result;
  };
  // In the datetime64 and interval cases the unit is a known word but does not suit the type.
  // Those errors come from the datatype's own rules, so their wording differs from that of the
  // keyword errors.
  const Case cases[] = {
      {R"({"type": "u_int8"})", "read: uint8"},
      {R"({"type": "duration32", "unit": "day"})", "read: duration32(d)"},
      {R"({"type": "datetime64", "unit": "day"})", "invalid datetime64 datatype: unit must be a temporal resolution"},
      {R"({"type": "interval", "unit": "second"})", "invalid Interval datatype: unit must be an interval layout"},
      {R"({"type": "map", "entries": ["e", {"type": "struct", "fields": [["k", ["string"], false], ["v", ["int8"], true]]}, false], "keys_sorted": true})",
       "read: map(field(\"e\",struct(field(\"k\",utf8,nullable=false,metadata={}),field(\"v\",int8,nullable=true,metadata={})),nullable=false,metadata={}),keys_sorted=true)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_datatype(c.json), c.result) << c.json;
  // Index 4 is the map case, so a new case has to go after it. The printed form says map(...) with
  // a flag, which does not show that keys_sorted also selects a different tag; that is checked
  // here.
  auto sorted = wire::datatype_from_json(cases[4].json);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->tag(), Tag::SortedMap);
}

// ---- Field documents -----------------------------------------------------------------

TEST(WireFieldDocument, OptionalDictionaryKeys) {
  // Used both as input and inside the expected output, so it must stay in the compact form the
  // writer produces, without blanks.
  const std::string dict = R"({"type":"dictionary","key":{"type":"int8"},"value":{"type":"string"}})";
  struct Case {
    std::string json;
    std::string written;  // or the refusal
  };
  // The id is checked even when the dtype is no dictionary. Columns 126 and 72 both mark the end
  // of null and differ by 54, as this dictionary text has 69 characters and the int8 one 15.
  // Duplicate and unknown keys are refused at the closing quote of the key, before its value is
  // looked at. In the array form the slots after nullable are the id and the ordered flag, and the
  // default id 0 is dropped again on writing.
  const Case cases[] = {
      // An id is a number or its decimal text: null is refused, not read as no id.
      {R"({"name":"a","dtype":)" + dict + R"(,"nullable":true,"dictionary_id":null})",
       "invalid type: null, expected a signed 64-bit integer or its decimal string at line 1 column 126"},
      {R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"dictionary_id":null})",
       "invalid type: null, expected a signed 64-bit integer or its decimal string at line 1 column 72"},
      {R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"dictionary_is_ordered":false})",
       R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"metadata":{}})"},
      {R"(["a",)" + dict + R"(,false,0,true])",
       R"({"name":"a","dtype":)" + dict + R"(,"nullable":false,"dictionary_is_ordered":true,"metadata":{}})"},
      {R"({"name":"a","dtype":)" + dict + R"(,"nullable":true,"dictionary_id":0,"dictionary_id":"3"})",
       "duplicate field `dictionary_id` at line 1 column 139"},
      {R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"nullable":false})",
       "duplicate field `nullable` at line 1 column 62"},
      {R"({"Name":"a"})",
       "unknown field `Name`, expected one of `name`, `dtype`, `nullable`, `dictionary_id`, `dictionary_is_ordered`, "
       "`metadata` at line 1 column 7"},
  };
  for (const Case& c : cases) {
    auto r = wire::field_from_json(c.json);
    // One string for either outcome: a document that reads is written back in its normal form, and
    // one that does not gives its message.
    const std::string got = r ? wire::field_to_json(*r) : without_prefix(r.error().message());
    EXPECT_EQ(got, c.written) << c.json;
  }
}

// ---- Members of documents held as values ------------------------------------------------

Scalar record(std::vector<scalar::NamedValue> entries) {
  // The function returns a value, so a fatal ASSERT cannot be used in it. A failed build is
  // recorded with ADD_FAILURE and an empty Scalar is returned, which lets the test run on and
  // still end as failed.
  auto r = scalar::record_scalar_from_fields(std::move(entries));
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : Scalar();
}

// Reduces a result of any type to "ok" or its full message. Unlike read_datatype it keeps the
// message whole, because record errors start with their own prefix and a $ path.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

TEST(WireMembers, ReadersAndTheirRefusals) {
  // An absent unit and a unit without text read alike.
  const std::string no_unit = "invalid record value at $.unit: expected a time unit, got nothing";
  EXPECT_EQ(outcome(wire::read_time_unit_member(record({}))), no_unit);
  // A number is not looked up as a unit, and the message says "got nothing" although the member is
  // present.
  EXPECT_EQ(outcome(wire::read_time_unit_member(record({{"unit", Scalar::i64(3)}}))), no_unit);
  EXPECT_EQ(*wire::read_time_unit_member(record({{"unit", Scalar::string(Text::from_static("ms"))}})),
            TimeUnit::Millisecond);

  // Shared by the checks below: "name" is text, "bad" is a number, and any other key is absent.
  const Scalar names = record({{"name", Scalar::string(Text::from_static("n"))}, {"bad", Scalar::f64(1.5)}});
  EXPECT_EQ(wire::read_optional_name_member(names, "name")->value(), "n");
  // For an optional member, absence is a success holding an empty optional; only a present value
  // of the wrong kind is an error, as the next check shows.
  EXPECT_FALSE(wire::read_optional_name_member(names, "other")->has_value());
  EXPECT_EQ(outcome(wire::read_optional_name_member(names, "bad")), "invalid record value at $.bad: expected a name, got f64");

  // A stand-alone reader that ignores its input and cannot fail, so any refusal below must come
  // from the member lookup itself.
  auto reader = [](const Scalar&) -> Result<DataType> { return DataType::of(Tag::Int8); };
  EXPECT_EQ(outcome(wire::read_datatype_member(names, "dtype", reader)),
            "invalid record value at $.dtype: expected a datatype mapping, got nothing");
  // The member holds text rather than a mapping, yet the call succeeds: the lookup refuses only
  // absence and leaves judging the value to the reader.
  EXPECT_EQ(wire::read_datatype_member(names, "name", reader)->tag(), Tag::Int8);
  auto field_reader = [](const Scalar&) -> Result<Field> { return Field(Text::from_static("f"), DataType(), true); };
  EXPECT_EQ(outcome(wire::read_field_member(names, "entries", field_reader)),
            "invalid record value at $.entries: expected a field mapping, got nothing");
}

TEST(WireMembers, RefusalConstructors) {
  // The offending key is quoted inside brackets after $.metadata, so a key with a blank such as "a
  // b" stays readable as one key. The constructor takes the key as a string_view or as a Text with
  // the same result. When the keys themselves are not text, the path stops at $.metadata.
  const std::pair<Error, std::string_view> cases[] = {
      {wire::error_field_mapping_absent("field"), "invalid record value at $.field: expected a field mapping, got nothing"},
      {wire::error_metadata_value_not_text(std::string_view("a"), "i64"),
       "invalid record value at $.metadata[\"a\"]: expected a string metadata value, got i64"},
      {wire::error_metadata_value_not_text(Text::from_static("a b"), "f64"),
       "invalid record value at $.metadata[\"a b\"]: expected a string metadata value, got f64"},
      {wire::error_metadata_keys_not_text("i64"), "invalid record value at $.metadata: expected string metadata keys, got i64"},
  };
  for (const auto& [e, message] : cases) EXPECT_EQ(e.message(), message);
}

// ---- Hash feeds ------------------------------------------------------------------------

std::string bytes_of(const DataType& t) {
  // The feed keeps what it was given, so tests can compare the raw bytes before any hashing. A
  // wrong byte then shows its place, which a differing hash would not.
  wire::StableHashFeed feed;
  wire::hash_datatype(t, feed);
  return feed.bytes();
}

std::string field_bytes(const Field& f) {
  wire::StableHashFeed feed;
  wire::hash_field(f, feed);
  return feed.bytes();
}

// Little-endian words, for expected byte sequences.
std::string w8(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
std::string w4(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
// One raw byte, used for flags and for decimal precision and scale. A scale of -2 appears as 0xFE,
// its two's complement form.
std::string b1(uint8_t v) { return std::string(1, static_cast<char>(v)); }
// Texts end with 0xFF, a byte that never occurs in UTF-8. Without it "ab" followed by "c" would
// feed the same bytes as "a" followed by "bc".
std::string text(std::string_view t) { return std::string(t) + "\xFF"; }

TEST(WireHashFeed, DataTypeBytes) {
  struct Case {
    DataType type;
    std::string bytes;
  };
  // A type feeds its kind as an 8-byte word and then its parameters. Sized cp1252 with length 5
  // gives 22 for string, 17 for the layout, then 5 in four bytes. A datetime64 gives 13, its unit,
  // then a 4-byte zone id, 1 for naive and 2 for UTC. Nested types follow in full: the dictionary
  // feeds 42, then 2 for its int8 key, then 22 and 0 for its utf8 value.
  const Case cases[] = {
      {utf8(), w8(22) + w8(0)},
      {must(string_datatype(Charset::Utf8, Layout::Fixed, 8)), w8(22) + w8(4) + w4(8)},
      {DataType::of(Tag::LargeUtf8String), w8(22) + w8(1)},
      {must(string_datatype(Charset::Windows1252, Layout::Sized, 5)), w8(22) + w8(17) + w4(5)},
      {must(binary_datatype(Layout::Sized, 3)), w8(21) + w8(5) + w4(3)},
      {DataType::of(Tag::BinaryView), w8(21) + w8(2)},
      {DataType::of(Tag::Country), w8(23)},
      {DataType::of(Tag::Unit), w8(60)},
      {DataType::of(Tag::FIGICode), w8(59)},
      {must(datetime64_datatype(TimeUnit::Nanosecond, kNaiveZoneId)), w8(13) + w8(4) + w4(1)},
      {must(datetime64_datatype(TimeUnit::Nanosecond, kUtcZoneId)), w8(13) + w8(4) + w4(2)},
      {must(duration32_datatype(TimeUnit::Day)), w8(18) + w8(0)},
      {must(decimal128_datatype(38, -2)), w8(45) + b1(38) + b1(0xFE)},
      {must(new_geometry_type(Text::from_static("EPSG:4326"))), w8(51) + text("EPSG:4326") + w8(0)},
      {must(new_geography_type(std::nullopt, EdgeAlgorithm::Vincenty)), w8(52) + text("OGC:CRS84") + w8(1) + w8(1)},
      {must(dictionary_datatype(DataType::of(Tag::Int8), utf8())), w8(42) + w8(2) + w8(22) + w8(0)},
      {struct_datatype({}), w8(40) + w8(1) + w8(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(bytes_of(c.type), c.bytes) << c.type.to_string();

  // A map and a sorted map over the same entries differ only in the kind.
  std::string map = bytes_of(must(map_entries_field(utf8(), i32(), false)));
  std::string sorted = bytes_of(must(map_entries_field(utf8(), i32(), true)));
  // The kind takes the first 8 bytes, so comparing from offset 8 onwards covers everything but the
  // kind.
  EXPECT_EQ(map.substr(0, 8), w8(47));
  EXPECT_EQ(sorted.substr(0, 8), w8(48));
  EXPECT_EQ(map.substr(8), sorted.substr(8));
}

TEST(WireHashFeed, FieldBytes) {
  // After the nullable byte come three zero words: no id, no ordered flag, and a metadata count of
  // 0. An option that is set feeds a 1 and then its value in place of the 0.
  const std::string plain_tail = b1(1) + w8(0) + w8(0) + w8(0);  // nullable, no dictionary, no metadata
  struct Case {
    Field field;
    std::string bytes;
  };
  // Inside a field the type feeds its parameters but not its kind, so an int8 and a boolean field
  // named "a" give identical bytes, as do time32 and duration32 in seconds. Equal feeds therefore
  // do not prove equal fields. A serie feeds its whole child field, tail included, before its own
  // length, here 3, and the outer field's tail comes last.
  const Case cases[] = {
      {child("a", DataType::of(Tag::Int8)), text("a") + plain_tail},
      {child("a", DataType::of(Tag::Boolean)), text("a") + plain_tail},
      {child("a", DataType::of(Tag::Int8), false), text("a") + b1(0) + w8(0) + w8(0) + w8(0)},
      {child("t", must(time32_datatype(TimeUnit::Second))), text("t") + w8(0) + w8(1) + plain_tail},
      {child("t", must(duration32_datatype(TimeUnit::Second))), text("t") + w8(0) + w8(1) + plain_tail},
      {child("t", must(time64_datatype(TimeUnit::Nanosecond))), text("t") + w8(1) + w8(4) + plain_tail},
      {child("u", DataType::of(Tag::Urn)), text("u") + w8(1) + plain_tail},
      {child("s", must(string_datatype(Charset::Utf8, Layout::Fixed, 16))), text("s") + w8(4) + w4(16) + plain_tail},
      {child("s", utf8()), text("s") + w8(0) + plain_tail},
      {child("d", must(decimal64_datatype(10, 2))), text("d") + w8(1) + b1(10) + b1(2) + plain_tail},
      {child("i", must(interval_datatype(TimeUnit::DayTime))), text("i") + w8(6) + plain_tail},
      {child("l", must(fixed_size_serie_datatype(child("x", DataType::of(Tag::Int8)), 3))),
       text("l") + w8(2) + text("x") + plain_tail + w4(3) + plain_tail},
      {child("g", must(new_geometry_type(std::nullopt))), text("g") + text("OGC:CRS84") + w8(0) + plain_tail},
      {child("g", must(new_geography_type(std::nullopt, EdgeAlgorithm::Vincenty))),
       text("g") + text("OGC:CRS84") + w8(1) + w8(1) + plain_tail},
  };
  for (const Case& c : cases) EXPECT_EQ(field_bytes(c.field), c.bytes) << c.field.name().view();

  // Dictionary options and metadata in key order.
  Field dict = child("d", must(dictionary_datatype(DataType::of(Tag::Int8), utf8())), false);
  ASSERT_TRUE(field::set_dictionary_options(dict, 7, true));
  // The entries are set with b before a, while the expected bytes have a first, so the feed cannot
  // depend on the order of insertion.
  ASSERT_TRUE(field::set_metadata_entry(dict, "b", "2"));
  ASSERT_TRUE(field::set_metadata_entry(dict, "a", "1"));
  // Read from the left: the name, the dictionary's key and value types, a 0 byte for not nullable,
  // 1 and 7 for the id, 1 and a 1 byte for the ordered flag, then the metadata count 2 and its
  // pairs.
  EXPECT_EQ(field_bytes(dict), text("d") + w8(2) + w8(22) + w8(0) + b1(0) + w8(1) + w8(7) + w8(1) + b1(1) + w8(2) +
                                   text("a") + text("1") + text("b") + text("2"));
}

TEST(WireHashFeed, StableHashes) {
  // Values computed once; they must never change between builds or runs.
  struct Case {
    DataType type;
    uint64_t hash;
  };
  // Any change to the bytes fed changes these values. If they fail while the byte tests above
  // still pass, the hash function itself has changed rather than the feed.
  const Case cases[] = {
      {utf8(), 6536634801862207256u},
      {must(decimal128_datatype(38, 10)), 16617818703420009691u},
      {must(datetime64_datatype(TimeUnit::Microsecond, kUtcZoneId)), 8331504038962221484u},
      {must(map_entries_field(utf8(), i32(), true)), 5818026429194100579u},
  };
  for (const Case& c : cases) EXPECT_EQ(wire::datatype_stable_hash(c.type), c.hash) << c.type.to_string();
  EXPECT_EQ(wire::field_stable_hash(child("a", i32())), 11171734646568604719u);

  // Equal values built apart hash alike; any difference shows.
  auto a = must(map_entries_field(utf8(), i32(), true));
  auto b = must(map_entries_field(utf8(), i32(), true));
  // Makes sure the two maps are separate objects in memory, so the equal hashes below come from
  // their contents and not from a shared block.
  EXPECT_FALSE(a.shares_block(b));
  EXPECT_EQ(wire::datatype_stable_hash(a), wire::datatype_stable_hash(b));
  // The unsorted twin differs by its kind word alone, 47 against 48, and that must be enough to
  // change the hash.
  EXPECT_NE(wire::datatype_stable_hash(a), wire::datatype_stable_hash(must(map_entries_field(utf8(), i32(), false))));
  EXPECT_NE(wire::field_stable_hash(child("a", i32())), wire::field_stable_hash(child("b", i32())));
}

}  // namespace

#include "kestrum/datatype/timezone_id.h"

namespace kestrum::wire {
namespace {

// A zone from the process registry has an id that depends on registration
// order, so the feed carries its name; built-in zones keep their fixed id.
struct RecordingSink final : HashSink {
  // Collects the pieces in the order written, without separators, so a name is found even if it
  // arrives in more than one write.
  std::string bytes;
  void write(std::string_view b) override { bytes.append(b); }
};

TEST(WireHashFeed, RegisteredZonesFeedTheirName) {
  // This name is not built in, so parsing it gives an id from the registry, which belongs to the
  // whole process and is shared with other tests.
  auto registered = datatype::parse_timezone_id("Mars/Olympus_Mons");
  auto paris = datatype::parse_timezone_id("Europe/Paris");
  ASSERT_TRUE(registered && paris);
  // 2955 is the boundary between the two sorts of zone: built-in ids lie below it and registered
  // ids start from it. Without these checks the test could pass while exercising the same sort
  // twice.
  ASSERT_GE(*registered, 2955u);
  ASSERT_LT(*paris, 2955u);
  // Separate sinks, because each check searches everything its sink has collected.
  RecordingSink with_name, with_id;
  hash_datatype(*datatype::datetime64_datatype(datatype::TimeUnit::Second, *registered), with_name);
  hash_datatype(*datatype::datetime64_datatype(datatype::TimeUnit::Second, *paris), with_id);
  EXPECT_NE(with_name.bytes.find("Mars/Olympus_Mons"), std::string::npos);
  // A built-in zone must feed only its number. Feeding the name as well would change the stable
  // hash of each type that uses such a zone.
  EXPECT_EQ(with_id.bytes.find("Europe/Paris"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::wire
