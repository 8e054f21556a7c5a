/*
 * Pins the generic value tree that describes data types and fields, built from maps, runs, texts,
 * booleans and small integers. Each test builds a type or field, turns it into a tree, and renders
 * that tree with a recursive printer, so one string comparison covers key order, nesting and the
 * integer width of every number. The expected strings are put together from literals and a helper
 * that writes a field body in the same notation. The output looks like JSON but is not: integers
 * carry a kind suffix, as in 16:u32.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/registry.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/value/value_tree.h"

namespace kestrum::value {
namespace {

using datatype::Charset;
using datatype::DataTypeKindTag;
using datatype::Layout;
using scalar::ScalarKind;

Text txt(std::string_view s) { return Text::copy_unchecked(s); }
DataType of(DataTypeKindTag tag) { return DataType::of(tag); }
Field fld(std::string_view name, DataType type, bool nullable = true) { return Field(txt(name), std::move(type), nullable); }

// The tree written out with every leaf's kind, so that a test pins key
// order, value kinds and the absence of nulls at once: maps as {k: v},
// runs as [..], texts quoted, integers as value:kind.
std::string show(const Scalar& s) {
  // Containers recurse through this same function and keep the order in which the pairs or items
  // are stored. Nothing is sorted here, so a tree with the right keys in the wrong order fails the
  // comparison.
  switch (s.kind()) {
    case ScalarKind::Map: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : s.mapping_pairs()) {
        if (!first) out += ", ";
        first = false;
        out += show(k) + ": " + show(v);
      }
      return out + "}";
    }
    case ScalarKind::Serie: {
      std::string out = "[";
      bool first = true;
      for (const Scalar& item : s.serie_items()) {
        if (!first) out += ", ";
        first = false;
        out += show(item);
      }
      return out + "]";
    }
    case ScalarKind::Utf8String:
      // The text is quoted without escaping, so a quote inside a name or metadata value would blur
      // the output; the names and values used below contain none.
      return "\"" + std::string(s.text_payload().view()) + "\"";
    case ScalarKind::Boolean:
      return s.as_bool() ? "true" : "false";
    case ScalarKind::UInt8:
    case ScalarKind::Int8:
    case ScalarKind::UInt32:
    case ScalarKind::Int32:
      // The standard number formatter has no 128-bit overload, hence the cast. It loses nothing,
      // because the kinds listed above have at most 32 bits. The suffix tells 4:i32 from 4:u32,
      // which a bare number would hide.
      return std::to_string(static_cast<int64_t>(s.as_i128())) + ":" + std::string(scalar::scalar_kind_name(s));
    // Any other kind, nulls and the large or sorted container kinds included, prints a marker that
    // no expected string contains, so a stray kind fails the test and shows its name. A new kind
    // used in trees needs its own case above.
    default:
      return "<unexpected " + std::string(scalar::scalar_kind_name(s)) + ">";
  }
}

// A field body without options or metadata, as the trees below write it.
std::string plain_field(std::string_view name, std::string_view dtype, bool nullable = true) {
  // The dtype argument is inserted as it stands, so pass an already rendered tree and not a bare
  // type name. The parentheses around the conditional are needed, since the plus operator binds
  // tighter than the question mark.
  return "{\"name\": \"" + std::string(name) + "\", \"dtype\": " + std::string(dtype) +
         ", \"nullable\": " + (nullable ? "true" : "false") + ", \"metadata\": {}}";
}

TEST(ValueTree, DataTypes) {
  // A named zone is held in a type as a numeric handle, so the name is looked up first; the result
  // is unwrapped unchecked, and the test depends on this zone being known.
  const uint32_t chicago = *timezone::retain_zone_name("America/Chicago");
  const std::string i32_item = plain_field("item", R"({"type": "int32"})");
  // Both map rows share this entries field. The entries struct and its key are not nullable while
  // the value is, although the test passes only the key and value types: the names and nullability
  // come from the map constructor.
  const std::string entries =
      plain_field("entries",
                  "{\"type\": \"struct\", \"fields\": [" + plain_field("key", R"({"type": "string"})", false) + ", " +
                      plain_field("value", R"({"type": "int64"})") + "]}",
                  false);
  struct Case {
    std::string name;
    DataType dtype;
    std::string tree;
  };
  // Parameters appear only where they say something: plain string and binary omit the layout, and
  // a naive datetime omits the timezone. Fixed layouts write "fixed", sized ones "max". The offset
  // zone is the zero handle plus 330 minutes, 5 * 60 + 30, shown as "+05:30". Union members keep
  // their declared order, type id 5 before 0. Sorted and unsorted maps share the type "map" and
  // differ in keys_sorted. Geometry and geography write out the default crs, and geography its
  // default algorithm, when none was given.
  const Case cases[] = {
      {"int64", of(DataTypeKindTag::Int64), R"({"type": "int64"})"},
      {"null", of(DataTypeKindTag::Null), R"({"type": "null"})"},
      {"uint16", of(DataTypeKindTag::UInt16), R"({"type": "uint16"})"},
      {"float16", of(DataTypeKindTag::Float16), R"({"type": "float16"})"},
      {"date64", of(DataTypeKindTag::Date64), R"({"type": "date64"})"},
      {"plain utf8", of(DataTypeKindTag::Utf8String), R"({"type": "string"})"},
      {"plain binary", of(DataTypeKindTag::Binary), R"({"type": "binary"})"},
      {"large_binary", of(DataTypeKindTag::LargeBinary), R"({"type": "binary", "layout": "large_binary"})"},
      {"large_binary_view", of(DataTypeKindTag::LargeBinaryView),
       R"({"type": "binary", "layout": "large_binary_view"})"},
      {"fixed_binary", *datatype::binary_datatype(Layout::Fixed, 16),
       R"({"type": "binary", "layout": "fixed_binary", "fixed": 16:u32})"},
      {"sized_binary", *datatype::binary_datatype(Layout::Sized, 9),
       R"({"type": "binary", "layout": "sized_binary", "max": 9:u32})"},
      {"utf8_view", of(DataTypeKindTag::Utf8StringView), R"({"type": "string", "layout": "utf8_view"})"},
      {"ascii", of(DataTypeKindTag::AsciiString), R"({"type": "string", "layout": "ascii"})"},
      {"fixed_ascii", *datatype::string_datatype(Charset::UsAscii, Layout::Fixed, 3),
       R"({"type": "string", "layout": "fixed_ascii", "fixed": 3:u32})"},
      {"sized_cp1252", *datatype::string_datatype(Charset::Windows1252, Layout::Sized, 40),
       R"({"type": "string", "layout": "sized_cp1252", "max": 40:u32})"},
      {"large_cp1252_view", of(DataTypeKindTag::LargeCp1252StringView),
       R"({"type": "string", "layout": "large_cp1252_view"})"},
      {"ccy", of(DataTypeKindTag::Ccy), R"({"type": "ccy"})"},
      {"figi", of(DataTypeKindTag::FIGICode), R"({"type": "figi"})"},
      {"mediatype", of(DataTypeKindTag::MediaType), R"({"type": "mediatype"})"},
      {"variant", of(DataTypeKindTag::Variant), R"({"type": "variant"})"},
      {"naive datetime64", *datatype::datetime64_datatype(TimeUnit::Microsecond, timezone::NAIVE.id()),
       R"({"type": "datetime64", "unit": "microsecond"})"},
      {"UTC datetime64", *datatype::datetime64_datatype(TimeUnit::Second, timezone::UTC.id()),
       R"({"type": "datetime64", "unit": "second", "timezone": "UTC"})"},
      {"offset datetime64",
       *datatype::datetime64_datatype(TimeUnit::Nanosecond, timezone::kFixedOffsetZeroHandle + 330),
       R"({"type": "datetime64", "unit": "nanosecond", "timezone": "+05:30"})"},
      {"named zone datetime64", *datatype::datetime64_datatype(TimeUnit::Millisecond, chicago),
       R"({"type": "datetime64", "unit": "millisecond", "timezone": "America/Chicago"})"},
      {"time32", *datatype::time32_datatype(TimeUnit::Millisecond), R"({"type": "time32", "unit": "millisecond"})"},
      {"duration64", *datatype::duration64_datatype(TimeUnit::Day), R"({"type": "duration64", "unit": "day"})"},
      {"interval", *datatype::interval_datatype(TimeUnit::MonthDayNano),
       R"({"type": "interval", "unit": "month_day_nano"})"},
      {"decimal128", *datatype::decimal128_datatype(38, -2),
       R"({"type": "decimal128", "precision": 38:u8, "scale": -2:i8})"},
      {"decimal32", *datatype::decimal32_datatype(9, 4), R"({"type": "decimal32", "precision": 9:u8, "scale": 4:i8})"},
      {"serie", datatype::serie_datatype(DataTypeKindTag::Serie, fld("item", of(DataTypeKindTag::Int32))),
       "{\"type\": \"serie\", \"field\": " + i32_item + "}"},
      {"large_serie_view",
       datatype::serie_datatype(DataTypeKindTag::LargeSerieView, fld("item", of(DataTypeKindTag::Int32))),
       "{\"type\": \"large_serie_view\", \"field\": " + i32_item + "}"},
      {"fixed_size_serie", *datatype::fixed_size_serie_datatype(fld("item", of(DataTypeKindTag::Int32)), 4),
       "{\"type\": \"fixed_size_serie\", \"field\": " + i32_item + ", \"length\": 4:i32}"},
      {"empty struct", datatype::struct_datatype({}), R"({"type": "struct", "fields": []})"},
      {"struct", datatype::struct_datatype({fld("b", of(DataTypeKindTag::Boolean), false), fld("a", of(DataTypeKindTag::Int8))}),
       "{\"type\": \"struct\", \"fields\": [" + plain_field("b", R"({"type": "boolean"})", false) + ", " +
           plain_field("a", R"({"type": "int8"})") + "]}"},
      {"sparse union",
       *datatype::union_datatype({datatype::UnionMember{5, fld("s", of(DataTypeKindTag::Utf8String))},
                                  datatype::UnionMember{0, fld("n", of(DataTypeKindTag::Int64))}},
                                 UnionMode::Sparse),
       "{\"type\": \"union\", \"mode\": \"sparse\", \"fields\": [{\"type_id\": 5:i8, \"field\": " +
           plain_field("s", R"({"type": "string"})") + "}, {\"type_id\": 0:i8, \"field\": " +
           plain_field("n", R"({"type": "int64"})") + "}]}"},
      {"dense union", *datatype::union_datatype({datatype::UnionMember{3, fld("x", of(DataTypeKindTag::Null))}}, UnionMode::Dense),
       "{\"type\": \"union\", \"mode\": \"dense\", \"fields\": [{\"type_id\": 3:i8, \"field\": " +
           plain_field("x", R"({"type": "null"})") + "}]}"},
      {"dictionary", *datatype::dictionary_datatype(of(DataTypeKindTag::Int16), of(DataTypeKindTag::LargeUtf8String)),
       R"({"type": "dictionary", "key": {"type": "int16"}, "value": {"type": "string", "layout": "large_utf8"}})"},
      {"dictionary of a dictionary",
       *datatype::dictionary_datatype(
           of(DataTypeKindTag::Int8),
           *datatype::dictionary_datatype(of(DataTypeKindTag::UInt32), *datatype::decimal64_datatype(10, 0))),
       R"({"type": "dictionary", "key": {"type": "int8"}, "value": {"type": "dictionary", "key": {"type": "uint32"}, )"
       R"("value": {"type": "decimal64", "precision": 10:u8, "scale": 0:i8}}})"},
      {"map", *datatype::map_entries_field(of(DataTypeKindTag::Utf8String), of(DataTypeKindTag::Int64), false),
       "{\"type\": \"map\", \"entries\": " + entries + ", \"keys_sorted\": false}"},
      {"sorted_map", *datatype::map_entries_field(of(DataTypeKindTag::Utf8String), of(DataTypeKindTag::Int64), true),
       "{\"type\": \"map\", \"entries\": " + entries + ", \"keys_sorted\": true}"},
      {"run_end_encoded",
       *datatype::run_end_datatype(fld("run_ends", of(DataTypeKindTag::Int32), false), fld("values", of(DataTypeKindTag::Utf8String))),
       "{\"type\": \"run_end_encoded\", \"run_ends\": " + plain_field("run_ends", R"({"type": "int32"})", false) +
           ", \"values\": " + plain_field("values", R"({"type": "string"})") + "}"},
      {"geometry default crs", *datatype::new_geometry_type(std::nullopt), R"({"type": "geometry", "crs": "OGC:CRS84"})"},
      {"geography without algorithm", *datatype::new_geography_type(txt("EPSG:4326"), std::nullopt),
       R"({"type": "geography", "crs": "EPSG:4326", "algorithm": "spherical"})"},
      {"geography karney", *datatype::new_geography_type(std::nullopt, EdgeAlgorithm::Karney),
       R"({"type": "geography", "crs": "OGC:CRS84", "algorithm": "karney"})"},
  };
  // The row name is streamed into the failure message, because the two strings alone can be long
  // and alike, as with the two map rows.
  for (const Case& c : cases) {
    EXPECT_EQ(show(datatype_value_tree(c.dtype)), c.tree) << c.name;
  }
}

TEST(ValueTree, SerieOfStructsNestsToFullDepth) {
  DataType inner = datatype::struct_datatype({fld("p", datatype::serie_datatype(DataTypeKindTag::Serie, fld("item", of(DataTypeKindTag::Uuid))))});
  // The nesting is serie, struct, serie, uuid. Only the row field is not nullable, so a tree that
  // took the flag from the wrong level would differ in the expected string.
  DataType outer = datatype::serie_datatype(DataTypeKindTag::Serie, fld("row", inner, false));
  EXPECT_EQ(show(datatype_value_tree(outer)),
            "{\"type\": \"serie\", \"field\": " +
                plain_field("row",
                            "{\"type\": \"struct\", \"fields\": [" +
                                plain_field("p", "{\"type\": \"serie\", \"field\": " +
                                                     plain_field("item", R"({"type": "uuid"})") + "}") +
                                "]}",
                            false) +
                "}");
}

TEST(ValueTree, Fields) {
  DataType dict = *datatype::dictionary_datatype(of(DataTypeKindTag::Int32), of(DataTypeKindTag::Utf8String));
  const std::string dict_tree = R"({"type": "dictionary", "key": {"type": "int32"}, "value": {"type": "string"}})";
  // Each call works on a fresh copy of the dictionary field, so options from one row cannot leak
  // into another. The setter changes the field in place and reports success, which is checked here
  // so that a refused option is not mistaken for a wrong tree.
  auto with_options = [&](int64_t id, bool ordered) {
    Field f = fld("d", dict);
    EXPECT_TRUE(field::set_dictionary_options(f, id, ordered).has_value());
    return f;
  };
  metadata::MetadataEntries entries;
  // The keys go in out of order on purpose. In byte order "Beta" comes first, since an upper-case
  // B is 0x42 and a lower-case a is 0x61; an order that ignored case would put "alpha" first.
  entries.emplace(txt("zeta"), txt("last"));
  entries.emplace(txt("alpha"), txt("first"));
  entries.emplace(txt("Beta"), txt("upper"));
  // The entries are moved into the metadata here, so the local map must not be used after this
  // line.
  Field with_metadata =
      field::new_field_with_metadata("m", of(DataTypeKindTag::Int8), false, metadata::Metadata(std::move(entries)));
  struct Case {
    std::string name;
    Field field;
    std::string tree;
  };
  // The dictionary id is written as text, "7" or "-12", and not as a suffixed integer. An id of 0
  // counts as not set: the ordered row with id 0 has no dictionary_id key. The ordered flag
  // appears only when true. Both keys sit between "nullable" and "metadata", with the id first.
  // Metadata is written in each row, as {} when the field has none, so a reader of the tree can
  // expect the key.
  const Case cases[] = {
      {"plain", fld("x", of(DataTypeKindTag::Float64)), plain_field("x", R"({"type": "float64"})")},
      {"not nullable", fld("x", of(DataTypeKindTag::Boolean), false), plain_field("x", R"({"type": "boolean"})", false)},
      {"dictionary without options", fld("d", dict), plain_field("d", dict_tree)},
      {"dictionary with id", with_options(7, false),
       "{\"name\": \"d\", \"dtype\": " + dict_tree + ", \"nullable\": true, \"dictionary_id\": \"7\", \"metadata\": {}}"},
      {"dictionary with negative id", with_options(-12, false),
       "{\"name\": \"d\", \"dtype\": " + dict_tree + ", \"nullable\": true, \"dictionary_id\": \"-12\", \"metadata\": {}}"},
      {"ordered dictionary without id", with_options(0, true),
       "{\"name\": \"d\", \"dtype\": " + dict_tree + ", \"nullable\": true, \"dictionary_is_ordered\": true, \"metadata\": {}}"},
      {"ordered dictionary with id", with_options(3, true),
       "{\"name\": \"d\", \"dtype\": " + dict_tree +
           ", \"nullable\": true, \"dictionary_id\": \"3\", \"dictionary_is_ordered\": true, \"metadata\": {}}"},
      {"metadata in byte order of the keys", with_metadata,
       R"({"name": "m", "dtype": {"type": "int8"}, "nullable": false, )"
       R"("metadata": {"Beta": "upper", "alpha": "first", "zeta": "last"}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(show(field_value_tree(c.field)), c.tree) << c.name;
  }
}

}  // namespace
}  // namespace kestrum::value
