/*
 * Checks the readers that build data types and fields from structural values, that is, from
 * scalars holding maps, records and sequences instead of JSON text. Most tests write a document as
 * JSON, parse it and convert the tree to scalars, so the same text can also go to the JSON reader
 * and the two results can be compared. Objects can become maps or records, and the round-trip
 * tests run both forms. The remaining tables pin what the structural readers accept beyond the
 * JSON reader, the exact text and path of each refusal, and the errors that pass through from
 * other parsers and constructors.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/bytes/bytes_leaf.h"
#include "kestrum/charset/charset.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/geospatial.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/leaf/string_leaf.h"
#include "kestrum/wire/documents.h"
#include "kestrum/wire/keywords.h"
#include "kestrum/wire/members.h"
#include "kestrum/wire/structural.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using field::Field;
using json::DocumentNode;
using json::NodeKind;
using scalar::ScalarKind;
using Tag = datatype::DataTypeKindTag;

// Unwraps a result and records a test failure with the error's message if there is none.
// ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return void. The
// result is taken by value so that its content can be moved out, which also serves types that are
// costly to copy.
template <class T>
T must(Result<T> r) {
  if (!r) ADD_FAILURE() << r.error().message();
  return std::move(r).value();
}

// How JSON objects become structural values: Python dictionaries and YAML
// give ordered maps, TOML tables and records give structs.
enum class Objects { Maps, Records };

// Converts a parsed JSON tree to a scalar, depth first. The chosen object form is passed down
// unchanged, so a document is made of maps throughout or of records throughout, never a mix. The
// kinds picked here show up in expected messages: an array is reported as "serie" and a small
// integer as "i64".
Scalar to_scalar(const DocumentNode& node, Objects objects) {
  switch (node.kind()) {
    case NodeKind::Null: return Scalar::null();
    case NodeKind::Bool: return Scalar::boolean(node.as_bool());
    case NodeKind::I64: return Scalar::i64(node.as_i64());
    // Integers come as Python's do: signed 64 bits when they fit.
    case NodeKind::U64:
      // A parsed 5 becomes a signed scalar, while 9223372036854775808, one past INT64_MAX, stays
      // unsigned. The comparison comes first so that the cast is made only when the value fits.
      // Refusal rows that expect "got i64" for small numbers depend on this.
      return node.as_u64() <= INT64_MAX ? Scalar::i64(static_cast<int64_t>(node.as_u64())) : Scalar::u64(node.as_u64());
    case NodeKind::I128: return Scalar::i128(node.as_i128());
    case NodeKind::U128: return Scalar::u128(node.as_u128());
    case NodeKind::F64: return Scalar::f64(node.as_f64());
    case NodeKind::String: return Scalar::string(node.as_string());
    case NodeKind::Array: {
      std::vector<Scalar> items;
      // Items are converted before the sequence is built, so nested arrays and objects are already
      // scalars when they are added.
      for (const DocumentNode& item : node.as_array()) items.push_back(to_scalar(item, objects));
      return scalar::serie_scalar_from_values(std::move(items));
    }
    case NodeKind::Object: {
      if (objects == Objects::Records) {
        // In the record form the JSON keys become field names, not scalars, so this form cannot
        // carry a key that is not text.
        std::vector<scalar::OwnedNamedValue> entries;
        for (const auto& m : node.as_object()) entries.emplace_back(m.key, to_scalar(m.value, objects));
        return must(scalar::record_scalar_from_fields(std::move(entries)));
      }
      // In the map form each key becomes a string scalar, and the pairs are handed over in
      // document order. Building can fail, and must then reports it as a test failure.
      std::vector<std::pair<Scalar, Scalar>> pairs;
      for (const auto& m : node.as_object()) pairs.emplace_back(Scalar::string(m.key), to_scalar(m.value, objects));
      return must(scalar::mapping_scalar_from_pairs(std::move(pairs)));
    }
  }
  // Each case above returns, so this line is met only by a node kind that has no case.
  return Scalar::null();
}

// Goes from JSON text to the scalar the structural readers take. Maps are the default form, and a
// test that needs records asks for them. A typing slip in a document shows up as a parse failure
// recorded by must.
Scalar structural(std::string_view json_text, Objects objects = Objects::Maps) {
  return to_scalar(must(json::parse_json_document(json_text, json::DocumentLimits{})), objects);
}

// Reduces a result to one comparable string, "ok" or the error's message, and drops the value. A
// table can then hold plain strings, and the outcome of one call can be compared with that of
// another whose result type differs.
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().message();
}

// Fields are nullable unless a caller says otherwise, so the tables spell out only the exceptions.
Field child(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

// A value of the kind with parameters and children away from the defaults.
DataType sample(Tag tag) {
  const DataType i32 = DataType::of(Tag::Int32);
  const DataType utf8 = DataType::of(Tag::Utf8String);
  // A kind that needs parameters or children has its own case with values chosen to show up if
  // they are lost, such as a negative scale or a non-nullable item. Kinds without a case go to the
  // default branch. A new kind that needs parameters belongs here too, since the round-trip test
  // asks for a sample of each ordinal.
  switch (tag) {
    case Tag::DateTime64: return must(datetime64_datatype(TimeUnit::Microsecond, kUtcZoneId));
    case Tag::Time32: return must(time32_datatype(TimeUnit::Millisecond));
    case Tag::Time64: return must(time64_datatype(TimeUnit::Nanosecond));
    case Tag::Duration32: return must(duration32_datatype(TimeUnit::Second));
    case Tag::Duration64: return must(duration64_datatype(TimeUnit::Day));
    case Tag::Interval: return must(interval_datatype(TimeUnit::DayTime));
    case Tag::FixedBinary: return must(binary_datatype(Layout::Fixed, 16));
    case Tag::SizedBinary: return must(binary_datatype(Layout::Sized, 300));
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::LargeSerie:
    case Tag::LargeSerieView: {
      // The item is non-nullable and carries metadata, so the four kinds sharing this branch also
      // show that a nested field keeps both. The tag is passed on to the constructor and is the
      // only difference between them.
      Field item = child("item", i32, false);
      must(field::set_metadata(item, std::vector<std::pair<Text, Text>>{
                                         {Text::from_static("description"), Text::from_static("an item")}}));
      return serie_datatype(tag, std::move(item));
    }
    case Tag::FixedSizeSerie: return must(fixed_size_serie_datatype(child("item", utf8), 3));
    case Tag::Struct: {
      // Builds three levels: a struct holding a serie whose item is a struct holding a decimal.
      // The reader therefore has to call itself through fields and data types in turn, and a
      // parameter lost at the bottom still makes the whole value unequal.
      std::vector<Field> inner;
      inner.push_back(child("x", must(decimal64_datatype(18, -3))));
      Field dict = child("d", must(dictionary_datatype(DataType::of(Tag::UInt16), utf8)));
      // The options are set before the field is moved into the children below, since the
      // moved-from object must not be relied on afterwards. The id 7 and the ordered flag both
      // differ from the defaults of 0 and false.
      must(field::set_dictionary_options(dict, 7, true));
      std::vector<Field> children;
      children.push_back(child("a", i32, false));
      children.push_back(child("b", serie_datatype(Tag::Serie, child("item", struct_datatype(std::move(inner))))));
      children.push_back(std::move(dict));
      return struct_datatype(std::move(children));
    }
    case Tag::Union: {
      std::vector<UnionMember> members;
      members.push_back(UnionMember{0, child("i", i32)});
      // The second member has type id 5 but position 1, so a reader that numbered members by
      // position would produce a different type.
      members.push_back(UnionMember{5, child("s", utf8)});
      return must(union_datatype(std::move(members), UnionMode::Dense));
    }
    case Tag::Dictionary: return must(dictionary_datatype(DataType::of(Tag::UInt16), utf8));
    case Tag::Decimal32: return must(decimal32_datatype(9, 2));
    case Tag::Decimal64: return must(decimal64_datatype(18, -3));
    case Tag::Decimal128: return must(decimal128_datatype(38, 10));
    case Tag::Decimal256: return must(decimal256_datatype(76, 0));
    // The two map kinds are built alike except for the last argument. They share the document name
    // "map" and are told apart by the keys_sorted entry.
    case Tag::Map: return must(map_entries_field(utf8, i32, false));
    case Tag::SortedMap: return must(map_entries_field(utf8, i32, true));
    case Tag::RunEndEncoded: return must(run_end_datatype(child("run_ends", i32, false), child("values", utf8)));
    case Tag::Geometry: return must(new_geometry_type(Text::from_static("EPSG:4326")));
    case Tag::Geography: return must(new_geography_type(Text::from_static("EPSG:4326"), EdgeAlgorithm::Karney));
    default: {
      // Ordinals 27 to 44 are eighteen string kinds in groups of six, and the distance from 27 is
      // the leaf index. Within a group, positions 4 and 5 are given 12 as the second argument and
      // the others 0. Ordinal 31 is leaf 4 at position 4 and gets 12, while ordinal 33 is leaf 6
      // at position 0 and gets 0. The arithmetic depends on the order of the tags, so reordering
      // them means changing this range.
      auto ordinal = static_cast<uint8_t>(tag);
      if (ordinal >= 27 && ordinal <= 44) {
        uint8_t layout = (ordinal - 27) % 6;
        return must(string_datatype_by_leaf(ordinal - 27, layout >= 4 ? 12 : 0));
      }
      return DataType::of(tag);
    }
  }
}

// ---- Data types ------------------------------------------------------------------------

TEST(WireStructural, EveryKindReadsEqualToItsJsonDocument) {
  // Tags are made by casting each ordinal from 0 to kKindCount - 1, so the tags must be contiguous
  // from 0. A kind added to the range is tested without a change here.
  for (int i = 0; i < kKindCount; ++i) {
    const DataType t = sample(static_cast<Tag>(i));
    const std::string text = wire::datatype_to_json(t);
    // The JSON reader's result is kept as a second reference. Comparing only the two readers would
    // miss a parameter that both of them drop, so each structural result is also compared with the
    // original sample.
    const DataType from_json = must(wire::datatype_from_json(text));
    for (Objects objects : {Objects::Maps, Objects::Records}) {
      auto read = wire::datatype_from_document(structural(text, objects));
      // A fatal check, because the comparisons below dereference the result.
      ASSERT_TRUE(read) << text << ": " << read.error().message();
      EXPECT_EQ(*read, from_json) << text;
      EXPECT_EQ(*read, t) << text;
    }
  }
}

TEST(WireStructural, FieldsReadEqualToTheirJsonDocuments) {
  Field dict = child("d", sample(Tag::Dictionary), false);
  must(field::set_dictionary_options(dict, 12, true));
  // The metadata is given with "b" before "a", so a comparison that passes also shows that the
  // order in which entries were supplied does not matter.
  must(field::set_metadata(dict, std::vector<std::pair<Text, Text>>{{Text::from_static("b"), Text::from_static("2")},
                                                                    {Text::from_static("a"), Text::from_static("1")}}));
  // Covers a field with options and metadata, one with deeply nested children, and one whose name
  // is empty. An empty name is valid for a field, unlike an empty metadata key.
  const Field fields[] = {dict, child("s", sample(Tag::Struct)), child("", DataType::of(Tag::Null))};
  for (const Field& f : fields) {
    const std::string text = wire::field_to_json(f);
    const Field from_json = must(wire::field_from_json(text));
    for (Objects objects : {Objects::Maps, Objects::Records}) {
      auto read = wire::field_from_document(structural(text, objects));
      ASSERT_TRUE(read) << text << ": " << read.error().message();
      EXPECT_EQ(*read, from_json) << text;
      EXPECT_EQ(*read, f) << text;
    }
  }
}

// Documents the JSON reader refuses or writes differently, which this reader
// accepts: aliases, ignored entries, integers as text, defaults by absence.
TEST(WireStructural, LenientDocuments) {
  // The expected type is built with the ordinary constructors instead of by the JSON reader,
  // because that reader refuses some of these documents.
  struct Case {
    const char* document;
    DataType expected;
  };
  const DataType i32 = DataType::of(Tag::Int32);
  // A few rules these rows fix: giving max without a layout selects the sized layout; text
  // integers may start with a plus sign; byte bounds reach 4294967295, the largest unsigned 32-bit
  // value. An entry the named type does not use is ignored whatever its kind, as with a unit of 5
  // on int8. A null time zone means the naive zone, a null algorithm counts as absent, and so does
  // a crs that is not text.
  const Case cases[] = {
      {R"({"type": "uint8"})", DataType::of(Tag::UInt8)},
      {R"({"type": "u_int8"})", DataType::of(Tag::UInt8)},
      {R"({"type": "int8", "nullable": true, "unit": 5})", DataType::of(Tag::Int8)},
      {R"({"type": "list", "field": {"name": "item", "dtype": {"type": "int32"}, "nullable": true, "x": 1}})",
       serie_datatype(Tag::Serie, child("item", i32))},
      {R"({"type": "binary", "max": 16})", must(binary_datatype(Layout::Sized, 16))},
      {R"({"type": "binary", "max": "16"})", must(binary_datatype(Layout::Sized, 16))},
      {R"({"type": "binary", "layout": "fixed_binary", "fixed": "+4"})", must(binary_datatype(Layout::Fixed, 4))},
      {R"({"type": "string", "layout": "large_utf8", "charset": "us-ascii"})", DataType::of(Tag::LargeAsciiString)},
      {R"({"type": "string", "max": 10})", must(string_datatype(Charset::Utf8, Layout::Sized, 10))},
      {R"({"type": "binary", "max": 4294967295})", must(binary_datatype(Layout::Sized, 4294967295u))},
      {R"({"type": "string", "layout": "fixed_utf8", "fixed": "2147483648"})",
       must(string_datatype(Charset::Utf8, Layout::Fixed, 2147483648u))},
      {R"({"type": "decimal128", "precision": "+12", "scale": "-2"})", must(decimal128_datatype(12, -2))},
      {R"({"type": "fixed_size_list", "length": "3", "field": {"name": "i", "dtype": {"type": "int32"}, "nullable": false}})",
       must(fixed_size_serie_datatype(child("i", i32, false), 3))},
      {R"({"type": "datetime64", "unit": "ms", "timezone": null})", must(datetime64_datatype(TimeUnit::Millisecond, kNaiveZoneId))},
      {R"({"type": "datetime64", "unit": "second", "timezone": "UTC"})", must(datetime64_datatype(TimeUnit::Second, kUtcZoneId))},
      {R"({"type": "duration32", "unit": "day"})", must(duration32_datatype(TimeUnit::Day))},
      {R"({"type": "geometry"})", must(new_geometry_type(std::nullopt))},
      {R"({"type": "geometry", "crs": 5})", must(new_geometry_type(std::nullopt))},
      {R"({"type": "geography", "crs": "EPSG:4326", "algorithm": null})",
       must(new_geography_type(Text::from_static("EPSG:4326"), std::nullopt))},
      {R"({"type": "geography", "algorithm": "Vincenty"})", must(new_geography_type(std::nullopt, EdgeAlgorithm::Vincenty))},
      {R"({"type": "union", "mode": "sparse", "fields": [{"type_id": "7", "field": {"name": "a", "dtype": {"type": "int32"}, "nullable": true}}]})",
       must(union_datatype({UnionMember{7, child("a", i32)}}, UnionMode::Sparse))},
      {R"({"type": "map", "keys_sorted": true, "entries": {"name": "entries", "nullable": false, "dtype": {"type": "struct", "fields": [
           {"name": "key", "dtype": {"type": "string"}, "nullable": false},
           {"name": "value", "dtype": {"type": "int32"}, "nullable": true}]}}})",
       must(map_entries_field(DataType::of(Tag::Utf8String), i32, true))},
      {R"({"type": "map", "keys_sorted": false, "entries": {"name": "entries", "nullable": false, "dtype": {"type": "struct", "fields": [
           {"name": "key", "dtype": {"type": "string"}, "nullable": false},
           {"name": "value", "dtype": {"type": "int32"}, "nullable": true}]}}})",
       must(map_entries_field(DataType::of(Tag::Utf8String), i32, false))},
  };
  for (const Case& c : cases) {
    auto read = wire::datatype_from_document(structural(c.document));
    ASSERT_TRUE(read) << c.document << ": " << read.error().message();
    EXPECT_EQ(*read, c.expected) << c.document;
    // The tag is compared on its own as well, so a choice such as Map against SortedMap is pinned
    // without relying on what equality covers.
    EXPECT_EQ(read->tag(), c.expected.tag()) << c.document;
  }
}

TEST(WireStructural, TypeIsTheFirstTextKeyedEntryOfAMap) {
  // Two "type" entries (a map that was never built through the checked
  // constructors) and a non-text key before them.
  auto pairs = Arc<scalar::Pairs>::make(scalar::Pairs{
      {Scalar::i64(1), Scalar::string(Text::from_static("int64"))},
      {Scalar::string(Text::from_static("type")), Scalar::string(Text::from_static("int8"))},
      {Scalar::string(Text::from_static("type")), Scalar::string(Text::from_static("int16"))},
  });
  // The integer key comes first and holds the valid name "int64", so a reader that took the first
  // entry without looking at its key would return that type. Skipping it leaves two "type"
  // entries, and the first one, "int8", has to win over "int16".
  auto read = wire::datatype_from_document(Scalar::mapping_of(ScalarKind::Map, std::move(pairs)));
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->tag(), Tag::Int8);
}

TEST(WireStructural, DataTypeRefusals) {
  // A valid field to splice into larger documents, so that the tested entry is the only thing
  // wrong with them. Using it twice in one struct gives the duplicate name "a".
  const std::string field_i8 = R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true})";
  // Paths are relative to the reader that finds the fault. A list without its field is refused by
  // the list's reader at $.field, but a field of 5 is handed to the field reader, which reports
  // plain $. In the same way a bad name in the second child of a struct is reported at $.name,
  // with no index or parent in the path.
  struct Case {
    std::string document;
    std::string message;
  };
  // Integers are narrowed in steps, and the message tells which step failed. For a precision,
  // 18446744073709551615 does not fit signed 64 bits, 3000000000 fits those but not 32, and 256
  // fits 32 bits but not a precision. Text that does not parse is quoted back, so an oversized
  // number in quotes reads "expected an integer, got" and the text. Byte bounds skip the 32-bit
  // step: 4294967296 is refused as a byte bound.
  const Case cases[] = {
      {"[1, 2]", "invalid record value at $: expected a datatype mapping, got serie"},
      {"\"int8\"", "invalid record value at $: expected a datatype mapping, got string"},
      {"{}", "invalid record value at $.type: expected a datatype name, got nothing"},
      {R"({"type": 5})", "invalid record value at $.type: expected a datatype name, got nothing"},
      {R"({"type": ""})", "invalid record value at $.type: expected a datatype this model holds, got \"\""},
      {R"({"type": "UINT8"})", "invalid record value at $.type: expected a datatype this model holds, got \"UINT8\""},
      {R"({"type": "utf8"})", "invalid record value at $.type: expected a datatype this model holds, got \"utf8\""},
      {R"({"type": "sorted_map"})", "invalid record value at $.type: expected a datatype this model holds, got \"sorted_map\""},
      {R"({"type": "a\"b"})", "invalid record value at $.type: expected a datatype this model holds, got \"a\\\"b\""},
      // Units.
      {R"({"type": "time32"})", "invalid record value at $.unit: expected a time unit, got nothing"},
      {R"({"type": "time32", "unit": 5})", "invalid record value at $.unit: expected a time unit, got nothing"},
      {R"({"type": "time32", "unit": "us"})", "invalid Time32 datatype: unit must be second or millisecond"},
      {R"({"type": "time64", "unit": "s"})", "invalid Time64 datatype: unit must be microsecond or nanosecond"},
      {R"({"type": "datetime64", "unit": "day"})", "invalid datetime64 datatype: unit must be a temporal resolution"},
      {R"({"type": "datetime64", "unit": "second", "timezone": 5})",
       "invalid record value at $.timezone: expected a time zone name, got a non-string value"},
      {R"({"type": "duration32", "unit": "year_month"})",
       "invalid Duration32 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {R"({"type": "duration64", "unit": "day_time"})",
       "invalid Duration64 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {R"({"type": "interval", "unit": "second"})", "invalid Interval datatype: unit must be an interval layout"},
      // Integer entries.
      {R"({"type": "decimal64"})", "invalid record value at $.precision: expected an integer, got nothing"},
      {R"({"type": "decimal64", "precision": 256, "scale": 0})",
       "invalid record value at $.precision: expected a decimal precision, got an out-of-range value"},
      {R"({"type": "decimal64", "precision": -1, "scale": 0})",
       "invalid record value at $.precision: expected a decimal precision, got an out-of-range value"},
      {R"({"type": "decimal64", "precision": 10})", "invalid record value at $.scale: expected an integer, got nothing"},
      {R"({"type": "decimal64", "precision": 10, "scale": 128})",
       "invalid record value at $.scale: expected a decimal scale, got an out-of-range value"},
      {R"({"type": "decimal64", "precision": 10, "scale": "-129"})",
       "invalid record value at $.scale: expected a decimal scale, got an out-of-range value"},
      {R"({"type": "decimal64", "precision": " 12", "scale": 0})",
       "invalid record value at $.precision: expected an integer, got \" 12\""},
      {R"({"type": "decimal64", "precision": "", "scale": 0})", "invalid record value at $.precision: expected an integer, got \"\""},
      {R"({"type": "decimal64", "precision": "1e2", "scale": 0})",
       "invalid record value at $.precision: expected an integer, got \"1e2\""},
      {R"({"type": "decimal64", "precision": "99999999999999999999", "scale": 0})",
       "invalid record value at $.precision: expected an integer, got \"99999999999999999999\""},
      {R"({"type": "decimal64", "precision": 1.5, "scale": 0})", "invalid record value at $.precision: expected an integer, got f64"},
      {R"({"type": "decimal64", "precision": true, "scale": 0})",
       "invalid record value at $.precision: expected an integer, got boolean"},
      {R"({"type": "decimal64", "precision": 3000000000, "scale": 0})",
       "invalid record value at $.precision: expected a 32-bit integer, got an out-of-range value"},
      {R"({"type": "decimal64", "precision": "-2147483649", "scale": 0})",
       "invalid record value at $.precision: expected a 32-bit integer, got an out-of-range value"},
      {R"({"type": "decimal64", "precision": 18446744073709551615, "scale": 0})",
       "invalid record value at $.precision: expected an integer, got an out-of-range value"},
      // Byte and string widths.
      {R"({"type": "binary", "max": 0})", "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {R"({"type": "binary", "max": -1})", "invalid record value at $.max: expected a byte bound, got an out-of-range value"},
      {R"({"type": "binary", "max": 4294967296})",
       "invalid record value at $.max: expected a byte bound, got an out-of-range value"},
      {R"({"type": "binary", "max": null})", "invalid record value at $.max: expected an integer, got null"},
      {R"({"type": "binary", "fixed": 8})", "invalid record value at $.fixed: expected a maximum on a variable layout, got 8"},
      {R"({"type": "binary", "layout": 5})", "invalid record value at $.layout: expected a name, got i64"},
      {R"({"type": "binary", "layout": "fixed_binary", "fixed": -3})",
       "invalid record value at $.fixed: expected a byte bound, got an out-of-range value"},
      {R"({"type": "string", "layout": "fixed_utf8"})", "invalid record value at $.fixed: expected a width on the fixed layout, got 0"},
      {R"({"type": "string", "layout": "sized_ascii"})", "invalid record value at $.max: expected a maximum on the sized layout, got 0"},
      {R"({"type": "string", "max": 0})", "invalid string datatype: expected a width of at least one byte, got 0"},
      {R"({"type": "string", "charset": null})", "invalid record value at $.charset: expected a name, got null"},
      {R"({"type": "string", "layout": ["utf8"]})", "invalid record value at $.layout: expected a name, got serie"},
      // Nested entries.
      {R"({"type": "list"})", "invalid record value at $.field: expected a field mapping, got nothing"},
      {R"({"type": "list", "field": 5})", "invalid record value at $: expected a field mapping, got i64"},
      {R"({"type": "fixed_size_list", "field": )" + field_i8 + "}",
       "invalid record value at $.length: expected an integer, got nothing"},
      {R"({"type": "struct"})", "invalid record value at $.fields: expected a sequence of fields, got nothing"},
      {R"({"type": "struct", "fields": {"a": 1}})", "invalid record value at $.fields: expected a sequence of fields, got nothing"},
      {R"({"type": "struct", "fields": [)" + field_i8 + R"(, {"name": 5, "dtype": {"type": "int8"}, "nullable": true}]})",
       "invalid record value at $.name: expected a field name, got nothing"},
      {R"({"type": "struct", "fields": [)" + field_i8 + ", " + field_i8 + "]}",
       "invalid StructType datatype: duplicate field name \"a\""},
      {R"({"type": "union", "fields": []})", "invalid record value at $.mode: expected \"sparse\" or \"dense\", got None"},
      {R"({"type": "union", "mode": 1, "fields": []})", "invalid record value at $.mode: expected \"sparse\" or \"dense\", got None"},
      {R"({"type": "union", "mode": "Dense", "fields": []})",
       "invalid record value at $.mode: expected \"sparse\" or \"dense\", got Some(\"Dense\")"},
      {R"({"type": "union", "mode": "dense"})", "invalid record value at $.fields: expected a sequence of union members, got nothing"},
      {R"({"type": "union", "mode": "dense", "fields": [{"type_id": 200, "field": )" + field_i8 + "}]}",
       "invalid record value at $.fields[].type_id: expected an 8-bit type id, got an out-of-range value"},
      {R"({"type": "union", "mode": "dense", "fields": [{"field": )" + field_i8 + "}]}",
       "invalid record value at $.fields[].type_id: expected an integer, got nothing"},
      {R"({"type": "union", "mode": "dense", "fields": [{"type_id": "x"}]})",
       "invalid record value at $.fields[].type_id: expected an integer, got \"x\""},
      {R"({"type": "union", "mode": "dense", "fields": [{"type_id": 1}]})",
       "invalid record value at $.fields[].field: expected a field mapping, got nothing"},
      {R"({"type": "dictionary", "value": {"type": "string"}})", "invalid record value at $.key: expected a datatype mapping, got nothing"},
      {R"({"type": "dictionary", "key": {"type": "int8"}})", "invalid record value at $.value: expected a datatype mapping, got nothing"},
      {R"({"type": "dictionary", "key": {"type": "bogus"}, "value": {"type": "string"}})",
       "invalid record value at $.type: expected a datatype this model holds, got \"bogus\""},
      {R"({"type": "map", "entries": )" + field_i8 + "}", "invalid record value at $.keys_sorted: expected a boolean, got nothing"},
      {R"({"type": "map", "keys_sorted": null, "entries": )" + field_i8 + "}",
       "invalid record value at $.keys_sorted: expected a boolean, got null"},
      {R"({"type": "map", "keys_sorted": "true", "entries": )" + field_i8 + "}",
       "invalid record value at $.keys_sorted: expected a boolean, got string"},
      {R"({"type": "map", "keys_sorted": true})", "invalid record value at $.entries: expected a field mapping, got nothing"},
      {R"({"type": "run_end_encoded", "run_ends": )" + field_i8 + "}",
       "invalid record value at $.values: expected a field mapping, got nothing"},
      {R"({"type": "run_end_encoded", "values": )" + field_i8 + "}",
       "invalid record value at $.run_ends: expected a field mapping, got nothing"},
      {R"({"type": "geography", "algorithm": 5})",
       "invalid record value at $.algorithm: expected an edge algorithm name, got a non-string value"},
  };
  for (const Case& c : cases) {
    // Whole messages are compared, and an unexpected acceptance shows up as "ok" in the failure
    // output. The check is not fatal, so one run lists each row that differs.
    EXPECT_EQ(outcome(wire::datatype_from_document(structural(c.document))), c.message) << c.document;
  }
}

TEST(WireStructural, RefusalsOfServicesPassThrough) {
  // The parsers' and constructors' own errors come back unchanged.
  struct Case {
    const char* document;
    // Owns its text because the expected messages are computed when the table is built, by calling
    // the parser or constructor directly. Rewording one of those errors therefore needs no change
    // in this table.
    std::string expected;
  };
  const Case cases[] = {
      {R"({"type": "time32", "unit": "fortnight"})", outcome(wire::parse_temporal_unit("fortnight"))},
      {R"({"type": "datetime64", "unit": "second", "timezone": "+99:00"})",
       outcome(parse_timezone_id("+99:00"))},
      {R"({"type": "geography", "algorithm": "bogus"})", outcome(parse_edge_algorithm("bogus"))},
      {R"({"type": "string", "charset": "klingon"})", outcome(charset::parse_charset("klingon"))},
      {R"({"type": "binary", "layout": "utf8"})", outcome(bytes::bytes_layout_datatype("utf8"))},
      {R"({"type": "string", "layout": "large_binary"})", outcome(string::string_layout_datatype("large_binary"))},
      {R"({"type": "decimal32", "precision": 12, "scale": 0})", outcome(decimal32_datatype(12, 0))},
      {R"({"type": "geometry", "crs": ""})", outcome(new_geometry_type(Text::from_static("")))},
      {R"({"type": "dictionary", "key": {"type": "float32"}, "value": {"type": "string"}})",
       outcome(dictionary_datatype(DataType::of(Tag::Float32), DataType::of(Tag::Utf8String)))},
  };
  for (const Case& c : cases) {
    // Guards the comparison below. If a service began to accept its input, both sides could be
    // "ok" and the row would pass without testing any refusal.
    EXPECT_NE(c.expected, "ok") << c.document;
    EXPECT_EQ(outcome(wire::datatype_from_document(structural(c.document))), c.expected) << c.document;
  }
}

TEST(WireStructural, IntegersBeyondSixtyFourBits) {
  // These scalars are built by hand to fix their exact width. 2^100, -2^70 and the largest
  // unsigned 64-bit value fail the 64-bit step, while -2^40 passes it and fails the 32-bit one,
  // hence the different wording. The last row shows that an 8-bit scalar is widened and accepted.
  const std::pair<Scalar, std::string> cases[] = {
      {Scalar::u128(static_cast<int256::uint128>(1) << 100),
       "invalid record value at $.length: expected an integer, got an out-of-range value"},
      {Scalar::i128(-(static_cast<int256::int128>(1) << 70)),
       "invalid record value at $.length: expected an integer, got an out-of-range value"},
      {Scalar::i128(-(static_cast<int256::int128>(1) << 40)),
       "invalid record value at $.length: expected a 32-bit integer, got an out-of-range value"},
      {Scalar::u64(UINT64_MAX), "invalid record value at $.length: expected an integer, got an out-of-range value"},
      {Scalar::i8(-7), "ok"},
  };
  for (const auto& [value, message] : cases) {
    // The entry is passed by pointer, and the name is used only for the path in a message.
    auto r = wire::read_i32_entry(&value, "length");
    EXPECT_EQ(outcome(r), message) << scalar::scalar_kind_name(value);
    // Just one row is accepted, so its value can be written here instead of in the table.
    if (r) { EXPECT_EQ(*r, -7); }
  }
  // A null pointer stands for an absent entry and is refused as "nothing". The given name is
  // placed after "$." as it is, so a caller can pass a longer path such as fields[].type_id.
  EXPECT_EQ(outcome(wire::read_i32_entry(nullptr, "fields[].type_id")),
            "invalid record value at $.fields[].type_id: expected an integer, got nothing");
}

// ---- Fields --------------------------------------------------------------------------

const std::string kDict = R"({"type": "dictionary", "key": {"type": "int32"}, "value": {"type": "string"}})";

// The extra text lands after the nullable member, so it has to be empty or start with a comma.
// Spacing is free here, because the result is only parsed and never compared as text.
std::string dict_field(const std::string& extra) {
  return R"({"name": "d", "dtype": )" + kDict + R"(, "nullable": true)" + extra + "}";
}

TEST(WireStructural, FieldRefusals) {
  struct Case {
    std::string document;
    std::string message;
  };
  // A missing type or nullability is reported at $.dtype() and $.is_nullable(), with the
  // parentheses, though the document members are dtype and nullable. A type that is present but
  // wrong is refused by the data type reader instead, at $ or $.type. The path of a metadata entry
  // holds its key, quoted and escaped. A dictionary id of 1.0 is refused although it is whole,
  // since floating-point values do not count as integers.
  const Case cases[] = {
      {"5", "invalid record value at $: expected a field mapping, got i64"},
      {R"({"dtype": {"type": "int8"}, "nullable": true})", "invalid record value at $.name: expected a field name, got nothing"},
      {R"({"name": 5, "dtype": {"type": "int8"}, "nullable": true})",
       "invalid record value at $.name: expected a field name, got nothing"},
      {R"({"name": "a", "nullable": true})", "invalid record value at $.dtype(): expected a datatype mapping, got nothing"},
      {R"({"name": "a", "dtype": {}, "nullable": true})", "invalid record value at $.type: expected a datatype name, got nothing"},
      {R"({"name": "a", "dtype": "int8", "nullable": true})",
       "invalid record value at $: expected a datatype mapping, got string"},
      {R"({"name": "a", "dtype": {"type": "int8"}})", "invalid record value at $.is_nullable(): expected a boolean, got nothing"},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": null})",
       "invalid record value at $.is_nullable(): expected a boolean, got null"},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": "true"})",
       "invalid record value at $.is_nullable(): expected a boolean, got string"},
      {dict_field(R"(, "dictionary_id": 9223372036854775808)"),
       "invalid record value at $.dictionary_id: expected an integer, got an out-of-range value"},
      {dict_field(R"(, "dictionary_id": "x")"), "invalid record value at $.dictionary_id: expected an integer, got \"x\""},
      {dict_field(R"(, "dictionary_id": 1.0)"), "invalid record value at $.dictionary_id: expected an integer, got f64"},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "dictionary_id": 5})",
       field::dictionary_options_error().message()},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "dictionary_is_ordered": true})",
       field::dictionary_options_error().message()},
      // An ordered flag that is not a boolean is refused as the JSON reader
      // refuses it, rather than read as unordered.
      {dict_field(R"(, "dictionary_is_ordered": "true")"),
       "invalid schema JSON: invalid type: string \"true\", expected a boolean"},
      {dict_field(R"(, "dictionary_is_ordered": 1)"), "invalid schema JSON: invalid type: integer `1`, expected a boolean"},
      {dict_field(R"(, "dictionary_is_ordered": [true])"), "invalid schema JSON: invalid type: sequence, expected a boolean"},
      {dict_field(R"(, "metadata": {"k": 5})"),
       "invalid record value at $.metadata[\"k\"]: expected a string metadata value, got i64"},
      {dict_field(R"(, "metadata": {"a": "1", "k\"": null})"),
       "invalid record value at $.metadata[\"k\\\"\"]: expected a string metadata value, got null"},
      {dict_field(R"(, "metadata": [["k", "v"]])"),
       "invalid record value at $.metadata: expected a mapping of string entries, got serie"},
      {dict_field(R"(, "metadata": "k=v")"), "invalid record value at $.metadata: expected a mapping of string entries, got string"},
  };
  for (const Case& c : cases) {
    // The documents are read as maps here; the record form is checked separately further down.
    EXPECT_EQ(outcome(wire::field_from_document(structural(c.document))), c.message) << c.document;
  }
  // The wording is the JSON reader's for the same document (which adds the place).
  for (const char* ordered : {R"(, "dictionary_is_ordered": "true")", R"(, "dictionary_is_ordered": 1)"}) {
    const std::string text = dict_field(ordered);
    const std::string mine = outcome(wire::field_from_document(structural(text)));
    EXPECT_EQ(outcome(wire::field_from_json(text)).rfind(mine + " at line 1", 0), 0u) << text;
  }

  // The same texts from records, whose members are met in name order.
  EXPECT_EQ(outcome(wire::field_from_document(structural(dict_field(R"(, "metadata": {"z": 1, "b": true})"), Objects::Records))),
            "invalid record value at $.metadata[\"b\"]: expected a string metadata value, got boolean");
  // Absence is worded the same for a record as for a map.
  EXPECT_EQ(outcome(wire::field_from_document(structural(R"({"name": "a", "dtype": {"type": "int8"}})", Objects::Records))),
            "invalid record value at $.is_nullable(): expected a boolean, got nothing");

  // A mapping key without text.
  auto metadata = must(scalar::mapping_scalar_from_pairs(std::vector<std::pair<Scalar, Scalar>>{
      {Scalar::i64(1), Scalar::string(Text::from_static("v"))}}));
  // JSON keys are always text, so the map with an integer key is made by hand and then set on a
  // document that has no metadata entry yet.
  auto document = must(scalar::mapping_set_key(structural(dict_field("")), "metadata", metadata));
  EXPECT_EQ(outcome(wire::field_from_document(document)),
            "invalid record value at $.metadata: expected string metadata keys, got i64");
  // The metadata map's own checks pass through.
  auto empty_key = must(scalar::mapping_set_key(structural(dict_field("")), "metadata",
                                                structural(R"({"": "v"})")));
  // The same empty-key entry is given straight to the metadata constructor, so the expected text
  // comes from the check itself and not from a copy of its wording.
  const std::pair<Text, Text> bad[] = {{Text::from_static(""), Text::from_static("v")}};
  EXPECT_EQ(outcome(wire::field_from_document(empty_key)), outcome(field::metadata_core_from_entries(bad)));
}

TEST(WireStructural, FieldDictionaryOptionsAndMetadata) {
  struct Case {
    std::string extra;
    // Zero covers an absent id, a null one and an explicit 0, which all lead to the same field.
    int64_t id;
    bool ordered;
  };
  // Null counts as absent for both options, whereas a null nullable member is refused. The two are
  // independent: an ordered flag with an id of 0 is kept, and a negative id is valid, as -3 shows.
  const Case cases[] = {
      {"", 0, false},
      {R"(, "dictionary_id": null, "dictionary_is_ordered": null)", 0, false},
      {R"(, "dictionary_id": 0)", 0, false},
      {R"(, "dictionary_id": 0, "dictionary_is_ordered": true)", 0, true},
      {R"(, "dictionary_id": "12")", 12, false},
      {R"(, "dictionary_id": -3, "dictionary_is_ordered": false)", -3, false},
      {R"(, "dictionary_id": 2147483647, "dictionary_is_ordered": true)", 2147483647, true},
  };
  for (const Case& c : cases) {
    const std::string text = dict_field(c.extra);
    auto f = wire::field_from_document(structural(text));
    ASSERT_TRUE(f) << text << ": " << f.error().message();
    // Both options are checked in each row, so a reader that sets one while handling the other is
    // caught.
    EXPECT_EQ(f->dictionary_id(), c.id) << text;
    EXPECT_EQ(f->dictionary_ordered(), c.ordered) << text;
  }

  // Metadata from a map, a record and null; extra entries ignored.
  const std::string with_metadata = dict_field(R"(, "metadata": {"b": "2", "a": "1"}, "type": "x")");
  // The reference document leaves out the extra "type" entry, because the JSON reader refuses
  // members it does not know. Equality with it shows that the structural reader ignored that entry
  // and left no trace of it in the field.
  const Field from_json = must(wire::field_from_json(dict_field(R"(, "metadata": {"b": "2", "a": "1"})")));
  for (Objects objects : {Objects::Maps, Objects::Records}) {
    auto f = wire::field_from_document(structural(with_metadata, objects));
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(*f, from_json);
  }
  // Null metadata is accepted and gives an empty set of entries, the same as leaving the member
  // out.
  auto no_metadata = wire::field_from_document(structural(dict_field(R"(, "metadata": null)")));
  ASSERT_TRUE(no_metadata) << no_metadata.error().message();
  EXPECT_TRUE(no_metadata->metadata().empty());
}

// ---- Member readers handed the structural readers ------------------------------------

TEST(WireStructural, MemberReadersUseTheStructuralReaders) {
  // One document holds a valid field, a valid data type and a bad data type, so the member readers
  // can be called on it directly without a surrounding type.
  const Scalar document =
      structural(R"({"entries": {"name": "e", "dtype": {"type": "int8"}, "nullable": false}, "key": {"type": "uint16"},
                    "bad": {"type": "nope"}})");
  EXPECT_EQ(must(wire::read_field_member(document, "entries")), child("e", DataType::of(Tag::Int8), false));
  EXPECT_EQ(must(wire::read_datatype_member(document, "key")), DataType::of(Tag::UInt16));
  // The member exists, so the fault is found by the data type reader, and the path starts again at
  // that value: $.type, not $.bad.type.
  EXPECT_EQ(outcome(wire::read_datatype_member(document, "bad")),
            "invalid record value at $.type: expected a datatype this model holds, got \"nope\"");
  // Here the member itself is absent, so the member reader refuses it and puts the requested name
  // in the path.
  EXPECT_EQ(outcome(wire::read_field_member(document, "missing")),
            "invalid record value at $.missing: expected a field mapping, got nothing");
}

}  // namespace
