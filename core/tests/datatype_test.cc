/*
 * Exercises the data type model: how kinds map to ids, names and families, which parameters the
 * constructors accept, and how values compare, share storage and print. Two helpers feed the
 * tests: field_of builds child fields, and sample turns a kind tag into one valid type. The sweeps
 * over the kinds count ordinals up to kKindCount and pass each through sample, and the first sweep
 * also reads the row of the same index in kKinds. Thus sample, the table and the tag ordinals have
 * to change together. The tests share no mutable state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/visit.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// Fields are nullable unless the caller says otherwise, so places that need a non-null field, such
// as run ends, map keys and map entries, pass false explicitly. The type is taken by value and
// moved on, so a caller may hand over a temporary or keep its own copy.
Field field_of(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

// One valid value of every kind, built through the kind's constructor.
DataType sample(Tag tag) {
  // kind_shape groups kinds by the parameters they take. A new kind without parameters needs no
  // line here, while kinds that share a shape but not a constructor must be told apart by tag
  // inside the case.
  switch (kind_shape(tag)) {
    case ParamShape::None:
      return DataType::of(tag);
    case ParamShape::UnitZone:
      return must(datetime64_datatype(TimeUnit::Microsecond, 2));
    case ParamShape::Unit:
      // The accepted units differ by kind: Time32 takes seconds or milliseconds, Time64
      // microseconds or nanoseconds. No single unit would satisfy both, so each kind names its
      // own.
      if (tag == Tag::Time32) return must(time32_datatype(TimeUnit::Millisecond));
      if (tag == Tag::Time64) return must(time64_datatype(TimeUnit::Nanosecond));
      if (tag == Tag::Duration32) return must(duration32_datatype(TimeUnit::Second));
      return must(duration64_datatype(TimeUnit::Day));
    case ParamShape::Layout:
      return must(interval_datatype(TimeUnit::DayTime));
    case ParamShape::Width:
    case ParamShape::Bound: {
      // The ordinal encodes the layout. Ordinals 21 to 26 are the bytes kinds, so fixed_binary at
      // 25 gives layout 25 - 21 = 4. The string kinds start at 27 with six layouts per charset, so
      // fixed_ascii at 37 gives leaf 10, which is charset 1 and layout 4. The width must not be
      // zero, which the refusal table shows being turned down for fixed binary and sized ascii.
      uint8_t ord = static_cast<uint8_t>(tag);
      if (ord < 27) return must(binary_datatype(static_cast<Layout>(ord - 21), 10));
      return must(string_datatype_by_leaf(static_cast<uint8_t>(ord - 27), 10));
    }
    case ParamShape::Decimal:
      // Each precision is the largest its width allows, and the scales cover positive, negative
      // and zero.
      if (tag == Tag::Decimal32) return must(decimal32_datatype(9, 2));
      if (tag == Tag::Decimal64) return must(decimal64_datatype(18, 2));
      if (tag == Tag::Decimal128) return must(decimal128_datatype(38, -5));
      return must(decimal256_datatype(76, 0));
    case ParamShape::Item:
      return serie_datatype(tag, field_of("item", DataType::of(Tag::Int8)));
    case ParamShape::ItemCount:
      return must(fixed_size_serie_datatype(field_of("item", DataType::of(Tag::Int8)), 3));
    case ParamShape::Children:
      return struct_datatype({field_of("a", DataType::of(Tag::Int8))});
    case ParamShape::Members:
      return must(union_datatype({{0, field_of("a", DataType::of(Tag::Int8))}}, UnionMode::Dense));
    case ParamShape::Dictionary:
      return must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Utf8String)));
    case ParamShape::Map:
      // map and sorted_map share this shape and differ just in the last argument, which the
      // property test reads back through keys_sorted.
      return must(map_entries_field(DataType::of(Tag::Utf8String), DataType::of(Tag::Int64),
                                    tag == Tag::SortedMap));
    case ParamShape::RunEnd:
      // The constructor insists on a non-null run ends field of int16, int32 or int64, hence the
      // explicit false. The values field may stay nullable.
      return must(run_end_datatype(field_of("run_ends", DataType::of(Tag::Int32), false),
                                   field_of("values", DataType::of(Tag::Utf8String))));
    case ParamShape::Geo:
      return tag == Tag::Geometry ? must(new_geometry_type(std::nullopt))
                                  : must(new_geography_type(std::nullopt, std::nullopt));
  }
  // Each case above returns, so control gets here just for a shape value that no case names.
  return DataType();
}

// The kind table as the model lists it: ordinal order, id, canonical name,
// family name, order position.
struct KindCase {
  // A numbering of its own, separate from the row index. It has gaps and does not rise with the
  // rows: isin is 120 while side, one row later, is 117.
  int id;
  const char* name;
  const char* family;
  // Rank of the kind when types are ordered. Kinds may share a rank, as the six bytes layouts do
  // at 21, and the comparison then has to look further. The rank need not follow the rows either:
  // sorted_map comes right after map in the table but has 67 against 48.
  int position;
};
// The row index is the tag ordinal, so a kind inserted out of place shifts each row after it and
// fails the sweep from there on. Adding a kind means adding its row and raising the bound, because
// the sweep indexes this array up to kKindCount. A row left out would be zero-filled, with null
// name pointers.
const KindCase kKinds[83] = {
    {0, "null", "null", 0},          {9, "boolean", "boolean", 1},      {17, "int8", "integer", 2},
    {18, "int16", "integer", 3},     {19, "int32", "integer", 4},       {20, "int64", "integer", 5},
    {25, "uint8", "integer", 6},     {26, "uint16", "integer", 7},      {27, "uint32", "integer", 8},
    {28, "uint64", "integer", 9},    {33, "float16", "floating", 10},   {34, "float32", "floating", 11},
    {35, "float64", "floating", 12}, {49, "datetime64", "temporal", 13}, {50, "date32", "temporal", 14},
    {51, "date64", "temporal", 15},  {52, "time32", "temporal", 16},    {53, "time64", "temporal", 17},
    {54, "duration32", "temporal", 18}, {55, "duration64", "temporal", 19},
    {56, "interval", "temporal", 20}, {65, "binary", "bytes", 21},      {66, "large_binary", "bytes", 21},
    {67, "binary_view", "bytes", 21}, {68, "large_binary_view", "bytes", 21},
    {69, "fixed_binary", "bytes", 21}, {70, "sized_binary", "bytes", 21},
    {81, "utf8", "text", 25},        {82, "large_utf8", "text", 25},    {83, "utf8_view", "text", 25},
    {84, "large_utf8_view", "text", 25}, {85, "fixed_utf8", "text", 25}, {86, "sized_utf8", "text", 25},
    {87, "ascii", "text", 25},       {88, "large_ascii", "text", 25},   {89, "ascii_view", "text", 25},
    {90, "large_ascii_view", "text", 25}, {91, "fixed_ascii", "text", 25}, {92, "sized_ascii", "text", 25},
    {93, "cp1252", "text", 25},      {94, "large_cp1252", "text", 25},  {95, "cp1252_view", "text", 25},
    {96, "large_cp1252_view", "text", 25}, {97, "fixed_cp1252", "text", 25},
    {98, "sized_cp1252", "text", 25}, {113, "country", "code", 30},     {114, "ccy", "code", 31},
    {115, "mic", "code", 32},        {116, "cfi", "code", 33},          {120, "isin", "code", 58},
    {117, "side", "code", 53},       {118, "state", "code", 55},        {119, "timeinforce", "code", 56},
    {129, "uuid", "uuid", 34},       {99, "version", "text", 35},       {100, "url", "text", 57},
    {101, "urn", "text", 65},        {145, "serie", "nested", 36},      {147, "serie_view", "nested", 37},
    {149, "fixed_size_serie", "nested", 38}, {146, "large_serie", "nested", 39},
    {148, "large_serie_view", "nested", 40}, {150, "struct", "nested", 41},
    {153, "union", "nested", 42},    {154, "dictionary", "nested", 43}, {41, "decimal32", "decimal", 44},
    {42, "decimal64", "decimal", 45}, {43, "decimal128", "decimal", 46}, {44, "decimal256", "decimal", 47},
    {151, "map", "nested", 48},      {152, "sorted_map", "nested", 67}, {155, "run_end_encoded", "nested", 49},
    {156, "variant", "nested", 50},  {177, "geometry", "geospatial", 51},
    {178, "geography", "geospatial", 52}, {102, "timezone", "text", 59},
    {103, "mimetype", "text", 60},   {104, "mediatype", "text", 61},    {121, "cusip", "code", 62},
    {122, "sedol", "code", 63},      {123, "bloomberg", "code", 64},    {124, "figi", "code", 66},
    {125, "unit", "code", 68},
};

// Walks out from the ordinal to id, name, family and rank, then back to the tag from the id and to
// the id from the name. Both directions matter: a one-way check would miss two kinds that share an
// id or a name that parses to another kind.
TEST(DataTypeKinds, EveryKindRoundTripsThroughIdNameAndFamily) {
  for (int ord = 0; ord < kKindCount; ++ord) {
    SCOPED_TRACE(kKinds[ord].name);
    Tag tag = static_cast<Tag>(ord);
    DataType t = sample(tag);
    EXPECT_EQ(t.tag(), tag);
    EXPECT_EQ(static_cast<int>(t.id()), kKinds[ord].id);
    EXPECT_EQ(t.name(), kKinds[ord].name);
    EXPECT_EQ(t.kind(), kKinds[ord].family);
    EXPECT_EQ(datatype_id_name(t.id()), kKinds[ord].name);
    EXPECT_EQ(kind_of_id(t.id()), tag);
    EXPECT_EQ(datatype_order_position(tag), kKinds[ord].position);
    auto parsed = parse_datatype_id(kKinds[ord].name);
    // Has to be an ASSERT, since the next line dereferences the result.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, t.id());
    // The visitor hands every kind to its own case.
    Tag seen = visit(t, [](auto k, const DataType&) { return decltype(k)::value; });
    EXPECT_EQ(seen, tag);
  }
}

// An id can exist without a kind. Int128 has a name, a family and a parse result, yet kind_of_id
// gives nullopt, so code that goes from id to tag must handle the empty case. An id with no name,
// such as 22, is a harder failure: asking for its name throws Panic, so is_named_id is the
// question to ask first.
TEST(DataTypeKinds, IdsWithoutKindsAndUnnamedIds) {
  EXPECT_EQ(datatype_id_name(DataTypeId::Int128), "int128");
  EXPECT_EQ(datatype_id_name(DataTypeId::UInt128), "uint128");
  EXPECT_EQ(kind_of_id(DataTypeId::Int128), std::nullopt);
  EXPECT_EQ(*parse_datatype_id("int128"), DataTypeId::Int128);
  EXPECT_FALSE(is_named_id(static_cast<DataTypeId>(22)));
  EXPECT_THROW((void)datatype_id_name(static_cast<DataTypeId>(22)), Panic);
  EXPECT_EQ(datatype_id_family(DataTypeId::Int128), DataTypeKind::Integer);
}

TEST(DataTypeKinds, IdAndFamilyParsing) {
  struct Case {
    const char* text;
    int id;  // -1: unknown
  };
  // Letter case is ignored, and the list spellings are aliases: "List" gives 145, the id of serie,
  // and "large_list_view" gives 148, that of large_serie_view. Nothing else is forgiven: a leading
  // space, an extra underscore or a trailing letter makes the name unknown.
  const Case cases[] = {{"INT32", 19},          {"Int32", 19},           {"int32", 19},
                        {"List", 145},          {"FIXED_SIZE_LIST", 149}, {"large_list_view", 148},
                        {"list_view", 147},     {" int8", -1},           {"int_8", -1},
                        {"intt", -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_datatype_id(c.text);
    if (c.id < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ErrorKind::UnknownDataType);
      // The message quotes the input as it was given, so the leading space of " int8" has to
      // survive in it.
      EXPECT_EQ(r.error().message(), std::string("unknown datatype \"") + c.text + "\"");
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(static_cast<int>(*r), c.id);
    }
  }
  EXPECT_EQ(*parse_datatype_kind("nested"), DataTypeKind::Nested);
  EXPECT_EQ(*parse_datatype_kind("NESTED"), DataTypeKind::Nested);
  // A prefix of a family name is not enough. The message lists the accepted families, so adding
  // one changes this expected text.
  auto bad = parse_datatype_kind("nest");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid datatype kind expression at byte 0: expected one of null, boolean, integer, "
            "floating, decimal, temporal, text, code, bytes, nested, geospatial, uuid, got \"nest\"");
}

// Pins the arithmetic that ties charset and layout to tag, id and leaf. With charset 2 and layout
// 4 the tag is 27 + 12 + 4 = 43, the id 81 + 16 = 97 and the leaf 16, which is fixed_cp1252 in the
// table. Reordering either enum, or putting a kind between these, breaks the formula.
TEST(DataTypeKinds, StringGridAndByteLayouts) {
  const char* charsets[] = {"utf-8", "us-ascii", "windows-1252"};
  for (int c = 0; c < 3; ++c) {
    for (int l = 0; l < 6; ++l) {
      DataType t = must(string_datatype(static_cast<Charset>(c), static_cast<Layout>(l), 7));
      EXPECT_EQ(static_cast<int>(t.tag()), 27 + 6 * c + l);
      EXPECT_EQ(static_cast<int>(t.id()), 81 + 6 * c + l);
      EXPECT_TRUE(t.is_string());
      EXPECT_EQ(t.charset(), charsets[c]);
      auto leaf = t.string_leaf();
      ASSERT_TRUE(leaf);
      EXPECT_EQ(leaf->first, 6 * c + l);
      // Width 7 is passed for each layout but kept just by layouts 4 and 5; the others accept it
      // and report 0. Of those two, layout 4 alone has a fixed byte width, because the width of a
      // sized string does not fix the size of each value.
      EXPECT_EQ(leaf->second, l >= 4 ? 7u : 0u);
      EXPECT_EQ(t.fixed_byte_width(), l == 4 ? std::optional<uint32_t>(7) : std::nullopt);
    }
  }
  // The bytes kinds use the same six layouts, counted from ordinal 21, but have no charset to
  // report.
  for (int l = 0; l < 6; ++l) {
    DataType t = must(binary_datatype(static_cast<Layout>(l), 5));
    EXPECT_EQ(static_cast<int>(t.tag()), 21 + l);
    EXPECT_TRUE(t.is_binary());
    EXPECT_FALSE(t.charset());
  }
}

TEST(DataTypeKinds, CodeWidths) {
  struct Case {
    Tag tag;
    uint32_t width;
  };
  const Case cases[] = {{Tag::Country, 2},   {Tag::Ccy, 3},         {Tag::MicCode, 4},
                        {Tag::CfiCode, 6},   {Tag::Side, 8},        {Tag::State, 10},
                        {Tag::TimeInForce, 8}, {Tag::IsinCode, 12}, {Tag::CusipCode, 9},
                        {Tag::SedolCode, 7}, {Tag::BloombergCode, 32}, {Tag::FIGICode, 12},
                        {Tag::Unit, 32}};
  // Counting the code kinds over the whole sweep guards the table above: it has 13 rows, so a new
  // code kind fails here until its width is listed.
  int codes = 0;
  for (int ord = 0; ord < kKindCount; ++ord) codes += sample(static_cast<Tag>(ord)).is_code();
  EXPECT_EQ(codes, 13);
  for (const Case& c : cases) {
    DataType t = DataType::of(c.tag);
    EXPECT_EQ(t.code_width(), c.width);
    EXPECT_EQ(t.code_name(), t.name());
    // A code's width is reported through code_width alone; fixed_byte_width stays empty for it, so
    // the two cannot stand in for each other.
    EXPECT_FALSE(t.fixed_byte_width());
  }
  EXPECT_FALSE(DataType::of(Tag::Utf8String).code_width());
}

TEST(DataTypeProperties, EdgeCases) {
  // For wrappers, is_nested depends on what they hold. A dictionary of strings is not nested,
  // while a dictionary of structs and run-end encoding over a list are. Being a wrapper does not
  // depend on the content in these cases.
  DataType dict_str = must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Utf8String)));
  DataType dict_struct = must(dictionary_datatype(
      DataType::of(Tag::Int32), struct_datatype({field_of("a", DataType::of(Tag::Int8))})));
  DataType ree_serie = must(run_end_datatype(
      field_of("run_ends", DataType::of(Tag::Int16), false),
      field_of("values", serie_datatype(Tag::Serie, field_of("item", DataType::of(Tag::Int8))))));
  EXPECT_TRUE(dict_str.is_wrapper());
  EXPECT_FALSE(dict_str.is_nested());
  EXPECT_TRUE(dict_struct.is_nested());
  EXPECT_TRUE(ree_serie.is_nested());
  EXPECT_TRUE(ree_serie.is_wrapper());
  EXPECT_FALSE(DataType::of(Tag::Variant).is_parameterized());
  EXPECT_TRUE(DataType::of(Tag::Variant).is_nested());
  EXPECT_FALSE(DataType::of(Tag::Date32).is_parameterized());
  EXPECT_TRUE(DataType::of(Tag::Date64).is_temporal());
  EXPECT_TRUE(sample(Tag::Geometry).is_parameterized());
  // is_string is narrower than the text family: version and url belong to that family in the kind
  // table, yet answer false here. They do count as bytes, as do the codes tried.
  for (Tag t : {Tag::Version, Tag::Url, Tag::Urn, Tag::Timezone, Tag::MimeType, Tag::MediaType,
                Tag::Ccy, Tag::FIGICode}) {
    EXPECT_FALSE(DataType::of(t).is_string());
    EXPECT_TRUE(DataType::of(t).is_bytes());
  }
  int wrappers = 0;
  for (int ord = 0; ord < kKindCount; ++ord) wrappers += sample(static_cast<Tag>(ord)).is_wrapper();
  // The dictionary and run-end kinds asserted above account for both, so a further wrapper kind
  // changes this count.
  EXPECT_EQ(wrappers, 2);

  // The byte width is a property to look up, not to infer from a name: Duration32 reports 4 while
  // Time32 reports none. For decimals it follows the storage width and not the precision, so
  // decimal256 with precision 40 still takes 32 bytes.
  EXPECT_EQ(DataType::of(Tag::Date32).fixed_byte_width(), 4u);
  EXPECT_EQ(must(duration32_datatype(TimeUnit::Second)).fixed_byte_width(), 4u);
  EXPECT_FALSE(must(time32_datatype(TimeUnit::Second)).fixed_byte_width());
  EXPECT_EQ(DataType::of(Tag::Uuid).fixed_byte_width(), 16u);
  EXPECT_EQ(must(string_datatype(Charset::Utf8, Layout::Fixed, 10)).fixed_byte_width(), 10u);
  EXPECT_FALSE(must(string_datatype(Charset::Utf8, Layout::Sized, 10)).fixed_byte_width());
  EXPECT_EQ(must(decimal256_datatype(40, 0)).fixed_byte_width(), 32u);

  EXPECT_EQ(sample(Tag::Map).keys_sorted(), false);
  EXPECT_EQ(sample(Tag::SortedMap).keys_sorted(), true);
  EXPECT_EQ(sample(Tag::Union).union_mode_text(), "dense");
  EXPECT_EQ(*sample(Tag::Union).union_type_ids(), std::vector<int8_t>{0});
  EXPECT_EQ(dict_str.dictionary_key(), DataType::of(Tag::Int32));
  EXPECT_EQ(dict_str.dictionary_value(), DataType::of(Tag::Utf8String));
}

TEST(DataTypeConstructors, RefusalsCarryTheKindAndReason) {
  struct Case {
    const char* what;
    // Filled while the table is built, so the constructors have all run before the loop checks the
    // first row.
    Result<DataType> result;
    const char* message;
  };
  // These three entries fields each break one map rule and keep the others, so the expected
  // message can come from that rule alone: the first is nullable, the second has no value child,
  // and the third has a nullable key.
  Field nullable_entries = field_of(
      "entries", struct_datatype({field_of("key", DataType::of(Tag::Int8), false),
                                  field_of("value", DataType::of(Tag::Int8))}));
  Field one_child = field_of("entries", struct_datatype({field_of("key", DataType::of(Tag::Int8), false)}), false);
  Field nullable_key = field_of(
      "entries", struct_datatype({field_of("key", DataType::of(Tag::Int8)),
                                  field_of("value", DataType::of(Tag::Int8))}), false);
  // Messages are compared in full, including the kind word, whose capitals vary ("map" and "Map").
  // Some rows also fix which check speaks first: the nullable run ends field is a float32 too, but
  // nullability is reported. By width, precision 10 is past the 9 digits of Decimal32, so
  // Decimal64 is chosen and named when scale 11 exceeds 10.
  Case cases[] = {
      {"decimal128 precision 39", decimal128_datatype(39, 0),
       "invalid Decimal128 datatype: precision must be between 1 and 38: 39"},
      {"decimal32 precision 0", decimal32_datatype(0, 0),
       "invalid Decimal32 datatype: precision must be between 1 and 9: 0"},
      {"by width 10, scale 11", decimal_datatype_by_width(10, 11),
       "invalid Decimal64 datatype: positive scale cannot exceed precision: 11 > 10"},
      {"datetime64 day", datetime64_datatype(TimeUnit::Day, 1),
       "invalid datetime64 datatype: unit must be a temporal resolution"},
      {"time32 us", time32_datatype(TimeUnit::Microsecond),
       "invalid Time32 datatype: unit must be second or millisecond"},
      {"time64 s", time64_datatype(TimeUnit::Second),
       "invalid Time64 datatype: unit must be microsecond or nanosecond"},
      {"duration32 layout", duration32_datatype(TimeUnit::YearMonth),
       "invalid Duration32 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {"interval second", interval_datatype(TimeUnit::Second),
       "invalid Interval datatype: unit must be an interval layout"},
      {"fixed size -1", fixed_size_serie_datatype(field_of("item", DataType()), -1),
       "invalid FixedSizeSerie datatype: length must be non-negative: -1"},
      {"fixed size min", fixed_size_serie_datatype(field_of("item", DataType()), INT32_MIN),
       "invalid FixedSizeSerie datatype: length must be non-negative: -2147483648"},
      {"map nullable entries", map_datatype(nullable_entries, false),
       "invalid map datatype: entries field must be non-null"},
      {"map one child", map_datatype(one_child, false),
       "invalid map datatype: entries field must hold a key and a value"},
      {"map nullable key", map_datatype(nullable_key, true),
       "invalid Map datatype: key field must be non-null"},
      {"union id 0 twice",
       union_datatype({{0, field_of("a", DataType())}, {0, field_of("b", DataType())}}, UnionMode::Sparse),
       "invalid Union datatype: duplicate type id: 0"},
      {"union id -1", union_datatype({{-1, field_of("a", DataType())}}, UnionMode::Sparse),
       "invalid Union datatype: type id must be non-negative: -1"},
      {"union names",
       union_datatype({{0, field_of("a\"", DataType())}, {1, field_of("a\"", DataType())}}, UnionMode::Dense),
       "invalid Union datatype: duplicate field name \"a\\\"\""},
      {"dictionary float key", dictionary_datatype(DataType::of(Tag::Float32), DataType::of(Tag::Int8)),
       "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, "
       "uint8, uint16, uint32, or uint64), got float32"},
      {"run ends nullable", run_end_datatype(field_of("re", DataType::of(Tag::Float32)), field_of("v", DataType())),
       "invalid RunEndEncoded datatype: expected a non-null run_ends field, got nullable field \"re\""},
      {"run ends uint32", run_end_datatype(field_of("re", DataType::of(Tag::UInt32), false), field_of("v", DataType())),
       "invalid RunEndEncoded datatype: expected a run_ends datatype of int16, int32, or int64, got uint32"},
      {"geometry empty crs", new_geometry_type(Text()),
       "invalid geospatial datatype: expected a coordinate reference system name, got an empty "
       "string; omit it to fill the OGC:CRS84 default"},
      {"fixed binary 0", binary_datatype(Layout::Fixed, 0),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"sized ascii 0", string_datatype(Charset::UsAscii, Layout::Sized, 0),
       "invalid string datatype: expected a width of at least one byte, got 0"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_FALSE(c.result);
    EXPECT_EQ(c.result.error().kind(), ErrorKind::InvalidDataType);
    EXPECT_EQ(c.result.error().message(), c.message);
  }
  // Boundaries that pass.
  EXPECT_TRUE(decimal128_datatype(38, -5));
  // Just a positive scale is bounded by the precision, so the int8 minimum passes. The lines below
  // take other limits from the accepted side: scale equal to precision, list length 0, type id
  // 127, and width 0 for a layout that needs none.
  EXPECT_TRUE(decimal128_datatype(38, -128));
  EXPECT_TRUE(decimal32_datatype(5, 5));
  EXPECT_TRUE(duration64_datatype(TimeUnit::Day));
  EXPECT_TRUE(fixed_size_serie_datatype(field_of("item", DataType()), 0));
  EXPECT_TRUE(union_datatype({{127, field_of("a", DataType())}}, UnionMode::Sparse));
  EXPECT_TRUE(binary_datatype(Layout::Plain, 0));
}

TEST(DataTypeOrder, KindPositionThenParameters) {
  // Each row orders strictly before the next.
  std::vector<DataType> ascending = {
      DataType::of(Tag::Null),
      DataType::of(Tag::Int64),
      must(datetime64_datatype(TimeUnit::Second, 2)),
      must(datetime64_datatype(TimeUnit::Millisecond, 1)),
      must(datetime64_datatype(TimeUnit::Millisecond, 2)),
      must(binary_datatype(Layout::Sized, 1)),
      DataType::of(Tag::Utf8String),
      must(string_datatype(Charset::Utf8, Layout::Fixed, 4)),
      must(string_datatype(Charset::Utf8, Layout::Fixed, 5)),
      DataType::of(Tag::LargeCp1252StringView),
      DataType::of(Tag::Country),
      DataType::of(Tag::Uuid),
      sample(Tag::Dictionary),
      must(decimal32_datatype(5, 2)),
      must(decimal32_datatype(6, -1)),
      must(decimal32_datatype(6, 0)),
      must(decimal256_datatype(1, 0)),
      sample(Tag::Map),
      DataType::of(Tag::Side),
      DataType::of(Tag::FIGICode),
      sample(Tag::SortedMap),
      DataType::of(Tag::Unit),
  };
  // Checks neighbours in both directions. The rows show what is compared first: seconds with zone
  // 2 precede milliseconds with zone 1, so unit outranks zone, and decimal32(5,2) precedes
  // decimal32(6,-1), so precision outranks scale. sorted_map stands between figi and unit because
  // its rank 67 lies between 66 and 68.
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    SCOPED_TRACE(ascending[i].to_string() + " < " + ascending[i + 1].to_string());
    EXPECT_LT(ascending[i], ascending[i + 1]);
    EXPECT_GT(ascending[i + 1], ascending[i]);
    EXPECT_NE(ascending[i], ascending[i + 1]);
  }
  // Equal parameters built separately compare equal; different children do not.
  EXPECT_EQ(sample(Tag::Struct), sample(Tag::Struct));
  // Same kind and child type, so the child's name alone decides both inequality and order, "a"
  // before "b".
  EXPECT_NE(sample(Tag::Struct), struct_datatype({field_of("b", DataType::of(Tag::Int8))}));
  EXPECT_LT(sample(Tag::Struct), struct_datatype({field_of("b", DataType::of(Tag::Int8))}));
  EXPECT_NE(sample(Tag::Geography), must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney)));
}

TEST(DataTypeSharing, CopiesShareBlocksAndEditsDoNotShowThrough) {
  // Copying a type or a field shares its storage, so the checks need both halves: that sharing
  // happens, and that a change to one holder stays invisible to the other.
  DataType s = struct_datatype({field_of("a", DataType::of(Tag::Int8)), field_of("b", DataType::of(Tag::Utf8String))});
  DataType copy = s;
  EXPECT_TRUE(copy.shares_block(s));
  EXPECT_TRUE(copy.struct_fields()[0].shares_rep(s.struct_fields()[0]));

  // An edit builds a new value that shares the untouched child.
  std::vector<Field> children(s.struct_fields().begin(), s.struct_fields().end());
  // The vector holds copies of the field handles. Child 0 is replaced and then altered, while
  // child 1 is left alone and so still shares its representation with the child of s after the new
  // struct is built.
  children[0] = children[0].with_name(Text::from_static("z"));
  children[0].set_nullable(false);
  DataType edited = struct_datatype(std::move(children));
  EXPECT_EQ(s.struct_fields()[0].name(), "a");
  EXPECT_TRUE(s.struct_fields()[0].nullable());
  EXPECT_EQ(edited.struct_fields()[0].name(), "z");
  EXPECT_TRUE(edited.struct_fields()[1].shares_rep(s.struct_fields()[1]));
  EXPECT_NE(edited, s);

  // A field copy changed through its setter leaves the original alone.
  Field f = field_of("x", DataType::of(Tag::Int8));
  Field g = f;
  EXPECT_TRUE(g.shares_rep(f));
  // The setter detaches g from the shared representation before the change shows, which is why f
  // stays nullable.
  g.set_nullable(false);
  EXPECT_FALSE(g.shares_rep(f));
  EXPECT_TRUE(f.nullable());
  // Pins the size of the handle; a data member added to DataType may fail here.
  EXPECT_EQ(sizeof(DataType), 16u);
}

TEST(DataTypeText, CompactTextOfParameterisedKinds) {
  struct Case {
    DataType type;
    const char* text;
  };
  // Defaults are left out of the text. Zone 1 prints nothing while zone 2 prints "UTC", and
  // geography with the spherical algorithm is bare. A non-default algorithm brings the reference
  // system with it, since it is the second argument. A reference system given in lower case is
  // kept as written and printed, and quotes and backslashes inside it are escaped.
  const Case cases[] = {
      {must(decimal128_datatype(38, 10)), "decimal128(38,10)"},
      {must(decimal64_datatype(10, -3)), "decimal64(10,-3)"},
      {must(string_datatype(Charset::Utf8, Layout::Fixed, 16)), "fixed_utf8(16)"},
      {must(time64_datatype(TimeUnit::Nanosecond)), "time64(ns)"},
      {must(interval_datatype(TimeUnit::MonthDayNano)), "interval(month_day_nano)"},
      {must(datetime64_datatype(TimeUnit::Millisecond, 1)), "datetime64(ms)"},
      {must(datetime64_datatype(TimeUnit::Microsecond, 2)), "datetime64(us,\"UTC\")"},
      {must(datetime64_datatype(TimeUnit::Second, 1772)), "datetime64(s,\"+05:30\")"},
      {must(new_geometry_type(std::nullopt)), "geometry"},
      {must(new_geometry_type(Text::from_static("ogc:crs84"))), "geometry(\"ogc:crs84\")"},
      {must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney)), "geography(\"OGC:CRS84\",\"karney\")"},
      {must(new_geography_type(std::nullopt, EdgeAlgorithm::Spherical)), "geography"},
      {must(new_geometry_type(Text::from_static("a\"b\\"))), "geometry(\"a\\\"b\\\\\")"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.type.to_string(), c.text);
}

}  // namespace
