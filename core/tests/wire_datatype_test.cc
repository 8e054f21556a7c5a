/*
 * Checks the JSON form of data types in both directions. One sample of every kind is written, read
 * back and written again, while tables of literal text pin the exact output and the other
 * spellings the reader accepts. Refusals fall into two tables: documents whose JSON has the wrong
 * shape, and documents that have the right shape but describe a type that cannot be built. The
 * last tests cover the two nesting limits and the rules that turn a layout, a charset and a width
 * into one kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"
#include "kestrum/wire/documents.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// Nullable unless told otherwise, so a call that passes false stands out as the less usual case.
Field child(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

// A value of the kind with parameters (and children) away from the defaults.
DataType sample(Tag tag) {
  // The parameters must be legal for their kind, since must() is applied to most of the results.
  // Time32, for one, takes only seconds or milliseconds, as the refusal table further down shows.
  const DataType i32 = DataType::of(Tag::Int32);
  const DataType utf8 = DataType::of(Tag::Utf8String);
  switch (tag) {
    case Tag::DateTime64: return must(datetime64_datatype(TimeUnit::Microsecond, kUtcZoneId));
    case Tag::Time32: return must(time32_datatype(TimeUnit::Millisecond));
    case Tag::Time64: return must(time64_datatype(TimeUnit::Nanosecond));
    case Tag::Duration32: return must(duration32_datatype(TimeUnit::Second));
    case Tag::Duration64: return must(duration64_datatype(TimeUnit::Day));
    case Tag::Interval: return must(interval_datatype(TimeUnit::MonthDayNano));
    case Tag::FixedBinary: return must(binary_datatype(Layout::Fixed, 16));
    case Tag::SizedBinary: return must(binary_datatype(Layout::Sized, 300));
    // The four kinds differ only in their tag. The item is not nullable, against the helper's
    // default, so a reader that dropped the flag would give an unequal type.
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return serie_datatype(tag, child("item", i32, false));
    case Tag::FixedSizeSerie: return must(fixed_size_serie_datatype(child("item", utf8), 3));
    case Tag::Struct: {
      std::vector<Field> children;
      children.push_back(child("a", i32, false));
      // A serie inside a struct makes the round trip go through more than one level of children.
      children.push_back(child("b", serie_datatype(Tag::Serie, child("item", utf8)), true));
      return struct_datatype(std::move(children));
    }
    case Tag::Union: {
      std::vector<UnionMember> members;
      members.push_back(UnionMember{0, child("i", i32)});
      // The ids 0 and 5 leave a gap, so a reader that numbered members by position would give 0
      // and 1 and fail the comparison.
      members.push_back(UnionMember{5, child("s", utf8)});
      return must(union_datatype(std::move(members), UnionMode::Dense));
    }
    case Tag::Dictionary: return must(dictionary_datatype(DataType::of(Tag::UInt16), utf8));
    case Tag::Decimal32: return must(decimal32_datatype(9, 2));
    // A negative scale is legal and has to keep its sign on the way through.
    case Tag::Decimal64: return must(decimal64_datatype(18, -3));
    case Tag::Decimal128: return must(decimal128_datatype(38, 10));
    case Tag::Decimal256: return must(decimal256_datatype(76, 0));
    // The last argument alone separates these two kinds. Both are written as "map", and only
    // keys_sorted tells the reader which one to build.
    case Tag::Map: return must(map_entries_field(utf8, i32, false));
    case Tag::SortedMap: return must(map_entries_field(utf8, i32, true));
    case Tag::RunEndEncoded: return must(run_end_datatype(child("run_ends", i32, false), child("values", utf8)));
    case Tag::Geometry: return must(new_geometry_type(Text::from_static("EPSG:4326")));
    // The reference system is left to its default while the algorithm is set, so both a filled and
    // a given parameter are covered.
    case Tag::Geography: return must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney));
    default: {
      auto ordinal = static_cast<uint8_t>(tag);
      // The tags from 27 to 44 are the 18 string kinds, in runs of six layouts. Within a run,
      // layouts 4 and 5 need a width and get 12; the others get 0. Tag 31 is leaf 4, layout 4,
      // width 12; tag 33 is leaf 6, layout 0, width 0. The bounds depend on the order of the tag
      // enum, so a kind added before or among these moves them.
      if (ordinal >= 27 && ordinal <= 44) {
        uint8_t layout = (ordinal - 27) % 6;
        return must(string_datatype_by_leaf(ordinal - 27, layout >= 4 ? 12 : 0));
      }
      // Reached by the kinds that have no parameters. A new kind that needs some must get a case
      // of its own above.
      return DataType::of(tag);
    }
  }
}

std::string message_of(const Error& e) { return e.message(); }

// The reader's message without the "invalid schema JSON: " of the rendering.
std::string reader_message(std::string_view text) {
  // A document that is read after all returns "read: " and the type, so a row that expected a
  // refusal fails and shows what was built.
  auto r = wire::datatype_from_json(text);
  if (r) return "read: " + r->to_string();
  std::string m = r.error().message();
  const std::string prefix = "invalid schema JSON: ";
  // An EXPECT and not an ASSERT, because GoogleTest's fatal assertions return without a value and
  // cannot stand in a function that returns a string.
  EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  return m.substr(prefix.size());
}

TEST(WireDatatype, EveryKindWritesAndReadsBackEqual) {
  // Goes by ordinal from 0 to kKindCount, so a kind added to the enum is tested without a change
  // here.
  for (int i = 0; i < kKindCount; ++i) {
    const DataType t = sample(static_cast<Tag>(i));
    // Guards sample() itself: if it built another kind for this tag, the round trip could pass
    // without having tested the kind meant.
    ASSERT_EQ(t.tag(), static_cast<Tag>(i));
    const std::string text = wire::datatype_to_json(t);
    auto back = wire::datatype_from_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error().message();
    // Compared apart from the whole type, so a failure tells a wrong kind from wrong parameters.
    EXPECT_EQ(back->tag(), t.tag()) << text;
    EXPECT_EQ(*back, t) << text;
    // Writing the type that was read must give the same bytes, so one type has one text.
    EXPECT_EQ(wire::datatype_to_json(*back), text);
  }
}

TEST(WireDatatype, WrittenForms) {
  struct Case {
    DataType type;
    const char* json;
  };
  // Shows what is left out and what is filled in. Plain binary and UTF-8 strings carry no layout,
  // and a naive datetime64 has no timezone key. The geospatial kinds do the opposite: defaults are
  // written in full, so a geography made from two empty options still names its reference system
  // and algorithm. Fields write their metadata even when it is empty.
  const Case cases[] = {
      {DataType::of(Tag::UInt8), R"({"type":"uint8"})"},
      {DataType::of(Tag::Binary), R"({"type":"binary"})"},
      {DataType::of(Tag::Utf8String), R"({"type":"string"})"},
      {DataType::of(Tag::LargeAsciiString), R"({"type":"string","layout":"large_ascii"})"},
      {must(string_datatype(Charset::Windows1252, Layout::Fixed, 4)), R"({"type":"string","layout":"fixed_cp1252","fixed":4})"},
      {must(binary_datatype(Layout::Sized, 16)), R"({"type":"binary","layout":"sized_binary","max":16})"},
      {DataType::of(Tag::BinaryView), R"({"type":"binary","layout":"binary_view"})"},
      {must(datetime64_datatype(TimeUnit::Second, kNaiveZoneId)), R"({"type":"datetime64","unit":"second"})"},
      {must(datetime64_datatype(TimeUnit::Second, kUtcZoneId)), R"({"type":"datetime64","unit":"second","timezone":"UTC"})"},
      {must(interval_datatype(TimeUnit::YearMonth)), R"({"type":"interval","unit":"year_month"})"},
      {must(decimal128_datatype(38, -5)), R"({"type":"decimal128","precision":38,"scale":-5})"},
      {struct_datatype({}), R"({"type":"struct","fields":[]})"},
      {must(new_geography_type(std::nullopt, std::nullopt)), R"({"type":"geography","crs":"OGC:CRS84","algorithm":"spherical"})"},
      {must(new_geometry_type(std::nullopt)), R"({"type":"geometry","crs":"OGC:CRS84"})"},
      {serie_datatype(Tag::LargeSerie, child("item", DataType::of(Tag::Int8))),
       R"({"type":"large_serie","field":{"name":"item","dtype":{"type":"int8"},"nullable":true,"metadata":{}}})"},
      {must(map_entries_field(DataType::of(Tag::Utf8String), DataType::of(Tag::Int8), true)),
       R"({"type":"map","entries":{"name":"entries","dtype":{"type":"struct","fields":[)"
       R"({"name":"key","dtype":{"type":"string"},"nullable":false,"metadata":{}},)"
       R"({"name":"value","dtype":{"type":"int8"},"nullable":true,"metadata":{}}]},"nullable":false,"metadata":{}},"keys_sorted":true})"},
      {sample(Tag::Union),
       R"({"type":"union","mode":"dense","fields":[{"type_id":0,"field":{"name":"i","dtype":{"type":"int32"},"nullable":true,"metadata":{}}},)"
       R"({"type_id":5,"field":{"name":"s","dtype":{"type":"string"},"nullable":true,"metadata":{}}}]})"},
      {sample(Tag::Dictionary), R"({"type":"dictionary","key":{"type":"uint16"},"value":{"type":"string"}})"},
  };
  // Compares whole texts, so key order and the absence of spaces are part of what is pinned.
  for (const Case& c : cases) EXPECT_EQ(wire::datatype_to_json(c.type), c.json);
}

TEST(WireDatatype, ReadsAliasesAbsentKeysAndPositionalForms) {
  struct Case {
    const char* json;
    const char* written;
  };
  // The reader takes more than the writer gives. An array lists the tag and then the parameters in
  // order, so ["x", ["int8"], false] is a field's name, type and nullability. A maximum wins over
  // a variable layout: large_binary with max 16 becomes sized_binary. A charset replaces the one
  // in the layout's name but keeps its shape, so large_utf8 with us-ascii becomes large_ascii. A
  // null max or charset counts as absent.
  const Case cases[] = {
      {R"({"type": "u_int8"})", R"({"type":"uint8"})"},
      {R"({"type": "u_int64"})", R"({"type":"uint64"})"},
      {R"({"type": "list", "field": {"name": "x", "dtype": {"type": "int8"}, "nullable": true}})",
       R"({"type":"serie","field":{"name":"x","dtype":{"type":"int8"},"nullable":true,"metadata":{}}})"},
      {R"({"type": "large_list_view", "field": ["x", ["int8"], false]})",
       R"({"type":"large_serie_view","field":{"name":"x","dtype":{"type":"int8"},"nullable":false,"metadata":{}}})"},
      {R"({"type": "binary", "max": 16})", R"({"type":"binary","layout":"sized_binary","max":16})"},
      {R"({"type": "binary", "layout": "large_binary", "max": 16})", R"({"type":"binary","layout":"sized_binary","max":16})"},
      {R"({"type": "binary", "layout": "fixed_binary", "fixed": 8, "max": null})", R"({"type":"binary","layout":"fixed_binary","fixed":8})"},
      {R"({"type": "string", "layout": "large_utf8", "charset": "us-ascii"})", R"({"type":"string","layout":"large_ascii"})"},
      {R"({"type": "string", "layout": "fixed_utf8", "charset": "windows-1252", "fixed": 3})",
       R"({"type":"string","layout":"fixed_cp1252","fixed":3})"},
      {R"({"type": "string", "max": 10})", R"({"type":"string","layout":"sized_utf8","max":10})"},
      {R"({"type": "string", "charset": null})", R"({"type":"string"})"},
      {R"({"type": "datetime64", "unit": "second"})", R"({"type":"datetime64","unit":"second"})"},
      {R"({"timezone": "UTC", "unit": "ns", "type": "datetime64"})", R"({"type":"datetime64","unit":"nanosecond","timezone":"UTC"})"},
      {R"({"type": "duration32", "unit": "day"})", R"({"type":"duration32","unit":"day"})"},
      {R"(["decimal128", 38, 10])", R"({"type":"decimal128","precision":38,"scale":10})"},
      {R"({"type": "decimal128", "precision": 38, "scale": -5})", R"({"type":"decimal128","precision":38,"scale":-5})"},
      {R"(["datetime64", "millisecond"])", R"({"type":"datetime64","unit":"millisecond"})"},
      {R"(["binary"])", R"({"type":"binary"})"},
      {R"({"type": "geography", "crs": "OGC:CRS84"})", R"({"type":"geography","crs":"OGC:CRS84","algorithm":"spherical"})"},
      {R"({"type": "geography", "crs": "EPSG:4326", "algorithm": "Vincenty"})", R"({"type":"geography","crs":"EPSG:4326","algorithm":"vincenty"})"},
      {R"({"type": "union", "mode": {"sparse": null}, "fields": [[1, ["a", ["int8"], true]]]})",
       R"({"type":"union","mode":"sparse","fields":[{"type_id":1,"field":{"name":"a","dtype":{"type":"int8"},"nullable":true,"metadata":{}}}]})"},
      {R"({"type": "struct", "fields": []})", R"({"type":"struct","fields":[]})"},
      {" \t\r\n{\"type\":\"null\"} \n", R"({"type":"null"})"},
  };
  for (const Case& c : cases) {
    auto r = wire::datatype_from_json(c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().message();
    // Checks what was read by writing it again, which leans on the forms pinned in WrittenForms.
    EXPECT_EQ(wire::datatype_to_json(*r), c.written) << c.json;
  }
}

TEST(WireDatatype, FrameworkRefusals) {
  struct Case {
    const char* json;
    const char* message;
  };
  // These fail while the JSON is matched to the expected shape. Some messages carry a position and
  // some do not, and the difference is part of the text compared. Columns count from 1: in
  // {"type": "Int8"} the closing quote of the value is column 15. Positional lengths leave out the
  // tag, so ["decimal128", 38] has length 1. Numbers are held to their integer type first: 300 is
  // past u8, 200 past i8, and 2147483648 is one past i32.
  const Case cases[] = {
      {R"({"nothing": 1, "type": "int8"})", "unknown field `nothing`, there are no fields"},
      {R"({"type": "Int8"})",
       "unknown variant `Int8`, expected one of `null`, `boolean`, `int8`, `int16`, `int32`, `int64`, `u_int8`, "
       "`uint8`, `u_int16`, `uint16`, `u_int32`, `uint32`, `u_int64`, `uint64`, `float16`, `float32`, `float64`, "
       "`datetime64`, `date32`, `date64`, `time32`, `time64`, `duration32`, `duration64`, `interval`, `binary`, "
       "`string`, `country`, `ccy`, `mic`, `cfi`, `isin`, `cusip`, `sedol`, `bloomberg`, `figi`, `side`, `state`, "
       "`timeinforce`, `unit`, `uuid`, `version`, `url`, `urn`, `timezone`, `mimetype`, `mediatype`, `list`, "
       "`serie`, `list_view`, `serie_view`, `fixed_size_list`, `fixed_size_serie`, `large_list`, `large_serie`, "
       "`large_list_view`, `large_serie_view`, `struct`, `union`, `dictionary`, `decimal32`, `decimal64`, "
       "`decimal128`, `decimal256`, `map`, `run_end_encoded`, `variant`, `geometry`, `geography` at line 1 column 15"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"("int8")", "invalid type: string \"int8\", expected internally tagged enum DataTypeWire at line 1 column 6"},
      {R"({"type": "int8", "type": "int8"})", "duplicate field `type` at line 1 column 23"},
      {R"(["decimal128", 38])", "invalid length 1, expected struct variant DataTypeWire::Decimal128 with 2 elements"},
      {R"(["decimal128", 38, 2, 1])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["int8", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["geometry", "a", "b"])", "invalid length 2, expected 1 element in sequence"},
      {R"({"type": "decimal128", "precision": 300, "scale": 2})", "invalid value: integer `300`, expected u8"},
      {R"({"type": "decimal128", "precision": 38.0, "scale": 2})", "invalid type: floating point `38.0`, expected u8"},
      {R"({"type": "decimal128", "precision": "38", "scale": 2})", "invalid type: string \"38\", expected u8"},
      {R"({"type": "decimal128", "precision": 38, "scale": 200})", "invalid value: integer `200`, expected i8"},
      {R"({"type": "decimal128", "precision": 38})", "missing field `scale`"},
      {R"({"type": "decimal128", "scale": 1, "scale": 2})", "duplicate field `scale`"},
      {R"({"type": 2})", "invalid type: integer `2`, expected variant identifier at line 1 column 10"},
      {R"({"type": "dictionary", "key": {"type": true}, "value": {"type": "int8"}})",
       "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type": "map", "keys_sorted": false, "entries": {"name": "e", "dtype": {"type": "int8"}, "nullable": true}, "extra": 1})",
       "unknown field `extra`, expected `entries` or `keys_sorted`"},
      {R"({"type": "map", "entries": {"name": "e", "dtype": {"type": "int8"}, "nullable": false}})",
       "missing field `keys_sorted`"},
      {R"({"type": "binary", "layout": "fixed_binary", "oops": 1})",
       "unknown field `oops`, expected one of `layout`, `max`, `fixed`"},
      {R"({"type": "datetime64"})", "missing field `unit`"},
      {R"({"type": "time32", "unit": 5})", "invalid type: integer `5`, expected a temporal resolution or interval layout string"},
      {R"({"type": "datetime64", "unit": "second", "timezone": null})", "invalid type: null, expected a string"},
      {R"({"type": "binary", "max": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"type": "binary", "max": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"type": "map", "entries": {"name": "e", "dtype": {"type": "int8"}, "nullable": false}, "keys_sorted": 1})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type": "struct", "fields": {}})", "invalid type: map, expected a sequence"},
      {R"({"type": "struct", "fields": [5]})", "invalid type: integer `5`, expected struct FieldWire"},
      {R"({"type": "union", "mode": "both", "fields": []})", "unknown variant `both`, expected `sparse` or `dense`"},
      {R"({"type": "union", "mode": {}, "fields": []})", "invalid value: map, expected map with a single key"},
      {R"({"type": "union", "mode": 1, "fields": []})", "invalid type: integer `1`, expected string or map"},
      {R"({"type": "union", "mode": "sparse", "fields": [true]})", "invalid type: boolean `true`, expected struct UnionMemberValue"},
      {R"({"type": "union", "mode": "sparse", "fields": [[1]]})", "invalid length 1, expected struct UnionMemberValue with 2 elements"},
      {R"({"type": "union", "mode": "sparse", "fields": [{"type_id": 1, "x": 2}]})",
       "unknown field `x`, expected `type_id` or `field`"},
      {R"({"type": "union", "mode": "sparse", "fields": [{"type_id": 1}]})", "missing field `field`"},
      {R"({"type": "fixed_size_serie", "field": {"name": "a", "dtype": {"type": "int8"}, "nullable": true}, "length": 2147483648})",
       "invalid value: integer `2147483648`, expected i32"},
      {"{\"type\":\"null\"} x", "trailing characters at line 1 column 17"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(reader_message(c.json), c.message) << c.json;
}

TEST(WireDatatype, ConversionRefusalsAreTheSystemMessages) {
  struct Case {
    const char* json;
    const char* message;
  };
  // These have the right shape and fail when the type is built. A precision of 10 fits u8, but
  // Decimal32 stops at 9; a length of -1 fits i32 but is negative. A missing width and a width of
  // zero are told apart: fixed_binary without "fixed" is refused at $.fixed as a record value,
  // while "fixed": 0 reaches the bytes datatype and is refused there.
  const Case cases[] = {
      {R"({"type": "datetime64", "unit": "day"})", "invalid datetime64 datatype: unit must be a temporal resolution"},
      {R"({"type": "interval", "unit": "second"})", "invalid Interval datatype: unit must be an interval layout"},
      {R"({"type": "duration64", "unit": "day_time"})",
       "invalid Duration64 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {R"({"type": "time32", "unit": "microsecond"})", "invalid Time32 datatype: unit must be second or millisecond"},
      {R"({"type": "time64", "unit": "second"})", "invalid Time64 datatype: unit must be microsecond or nanosecond"},
      {R"({"type": "time64", "unit": "fortnight"})",
       "invalid time unit expression at byte 0: unknown temporal resolution or interval layout"},
      {R"({"type": "decimal32", "precision": 10, "scale": 2})", "invalid Decimal32 datatype: precision must be between 1 and 9: 10"},
      {R"({"type": "binary", "layout": "fixed_binary"})", "invalid record value at $.fixed: expected a width on the fixed layout, got 0"},
      {R"({"type": "binary", "layout": "fixed_binary", "fixed": 0})", "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {R"({"type": "binary", "max": 0})", "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {R"({"type": "binary", "layout": "fixed_binary", "fixed": 4, "max": 4})",
       "invalid record value at $.max: expected a fixed width on the fixed layout, got 4"},
      {R"({"type": "binary", "fixed": 7})", "invalid record value at $.fixed: expected a maximum on a variable layout, got 7"},
      {R"({"type": "binary", "layout": "sized_binary"})", "invalid record value at $.max: expected a maximum on the sized layout, got 0"},
      {R"({"type": "string", "layout": "fixed_ascii"})", "invalid record value at $.fixed: expected a width on the fixed layout, got 0"},
      {R"({"type": "string", "layout": "sized_cp1252", "max": 0})", "invalid string datatype: expected a width of at least one byte, got 0"},
      {R"({"type": "dictionary", "key": {"type": "float64"}, "value": {"type": "string"}})",
       "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, uint8, uint16, uint32, or uint64), got float64"},
      {R"({"type": "fixed_size_serie", "field": {"name": "a", "dtype": {"type": "int8"}, "nullable": true}, "length": -1})",
       "invalid FixedSizeSerie datatype: length must be non-negative: -1"},
      {R"({"type": "geometry", "crs": ""})",
       "invalid geospatial datatype: expected a coordinate reference system name, got an empty string; omit it to fill the OGC:CRS84 default"},
      {R"({"type": "union", "mode": "sparse", "fields": [{"type_id": -1, "field": ["a", ["int8"], true]}]})",
       "invalid Union datatype: type id must be non-negative: -1"},
      {R"({"type": "struct", "fields": [["a", ["int8"], true], ["a", ["int16"], true]]})",
       "invalid StructType datatype: duplicate field name \"a\""},
      {R"({"type": "map", "entries": ["e", ["int8"], false], "keys_sorted": false})",
       "invalid map datatype: entries field must hold a key and a value"},
  };
  // The same helper serves both tables, so these messages must also carry the schema JSON prefix
  // it checks for.
  for (const Case& c : cases) EXPECT_EQ(reader_message(c.json), c.message) << c.json;
}

// Dictionaries nest one object level each: `levels` objects in all.
std::string nested_dictionaries(int levels) {
  std::string text;
  // Starts at 1 because the innermost int8 is a level itself: one level is the bare int8, and two
  // are one dictionary around it. The loop that closes the braces must run the same number of
  // times.
  for (int i = 1; i < levels; ++i) text += R"({"type":"dictionary","key":{"type":"int8"},"value":)";
  text += R"({"type":"int8"})";
  for (int i = 1; i < levels; ++i) text += '}';
  return text;
}

TEST(WireDatatype, NestingLimit) {
  // Documents stop where data types stop: 64 levels read, the 65th is refused
  // whatever room the JSON reader would have left.
  auto ok = wire::datatype_from_json(nested_dictionaries(64));
  ASSERT_TRUE(ok) << ok.error().message();
  // The input is built in the compact form the writer uses, so it can serve as the expected output
  // as well.
  EXPECT_EQ(wire::datatype_to_json(*ok), nested_dictionaries(64));
  // 65 is the first depth past the limit. The two larger depths must give the same message, which
  // shows that the data type limit answers and not the JSON reader's.
  for (int levels : {65, 127, 128}) {
    EXPECT_EQ(reader_message(nested_dictionaries(levels)), "datatype nesting exceeds the limit of 64") << levels;
  }
  // Far past that, the JSON reader stops first, at its own bound.
  const std::string deep = nested_dictionaries(300);
  // Must match the text that nested_dictionaries repeats, because the expected column is worked
  // out from its length.
  const std::string prefix = R"({"type":"dictionary","key":{"type":"int8"},"value":)";
  // The 260th dictionary opens the 261st level with its "key" object.
  const std::size_t column = prefix.size() * 259 + prefix.find(R"({"type":"int8"})") + 1;
  EXPECT_EQ(reader_message(deep), "recursion limit exceeded at line 1 column " + std::to_string(column));
}

TEST(WireWidths, ByteAndStringRules) {
  using bytes::BytesLayout;
  using string::StringLayout;
  // The arguments are the layout, the maximum and the fixed width; the string form takes a charset
  // after the layout. A maximum of 16 turns the large layout into the sized one.
  EXPECT_EQ(must(wire::resolve_byte_width(BytesLayout::LargeBinary, 16, std::nullopt)).tag(), Tag::SizedBinary);
  // Checks the width and not the tag, so a fixed width that was dropped or mixed up with the
  // maximum would show.
  EXPECT_EQ(must(wire::resolve_byte_width(BytesLayout::FixedBinary, std::nullopt, 3)).width_word(), 3u);
  // The charset given replaces the one in the layout's name, while the fixed shape stays.
  EXPECT_EQ(must(wire::resolve_string_width(StringLayout::FixedUtf8String, charset::Charset::Cp1252,
                                            std::nullopt, 2)).tag(),
            Tag::FixedCp1252String);
  // Without a charset the layout's own ASCII is kept, and the maximum turns the view into the
  // sized kind.
  EXPECT_EQ(must(wire::resolve_string_width(StringLayout::AsciiStringView, std::nullopt, 9, std::nullopt)).tag(),
            Tag::SizedAsciiString);
  // UTF-16 is a charset the enum knows but no string kind stores, so it must be refused and not
  // fall back to the layout's UTF-8.
  auto bad = wire::resolve_string_width(StringLayout::Utf8String, charset::Charset::Utf16Le, std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  // Looks for a part of the message only, so the text around it can change without breaking this
  // test.
  EXPECT_NE(message_of(bad.error()).find("expected a charset with a string datatype"), std::string::npos)
      << message_of(bad.error());
}

}  // namespace
