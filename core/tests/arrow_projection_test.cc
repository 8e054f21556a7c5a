/*
 * Tests the two-way mapping between the library's datatypes and fields and those of Arrow. Where
 * an Arrow type alone cannot name a kind, field_to_arrow writes an extension name and metadata
 * entry on the field, and field_from_arrow reads the pair back and removes it; a bare type loses
 * that identity. Tables of cases cover round trips, expected Arrow types and entries, refusal
 * messages in both directions and the nesting limit. The last tests call the GeoArrow metadata
 * reader and the variant storage check directly.
 */
#include "kestrum/datatype/arrow_projection.h"

#include <gtest/gtest.h>

#include <arrow/extension/uuid.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <set>
#include <string>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// Fields are nullable by default, as arrow::field makes them, so the cases spell out nullability
// where it matters.
Field fld(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

Field fld_meta(const char* name, DataType t, bool nullable,
               std::vector<std::pair<std::string, std::string>> entries) {
  field::MetadataEntries m;
  for (auto& [k, v] : entries) m.emplace_back(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return Field(Text::copy_unchecked(name), std::move(t), nullable, Arc<field::MetadataEntries>::make(std::move(m)));
}

DataType of(Tag tag) { return DataType::of(tag); }
// String kinds sit together in the tag numbering from 27 on, so subtracting 27 gives the leaf
// index that string_datatype_by_leaf expects; tag 31 gives leaf 4. A tag below 27 would wrap
// around in the cast to uint8_t. A width of 0 is passed for kinds that have none.
DataType str(Tag tag, uint32_t width = 0) {
  return must(string_datatype_by_leaf(static_cast<uint8_t>(static_cast<uint8_t>(tag) - 27), width));
}
uint32_t zone(const char* text) {
  // A zone that fails to parse records a test failure and falls back to the naive zone, so the
  // case table is still built and the other rows still run.
  auto r = parse_timezone_id(text);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : kNaiveZoneId;
}

// Keys and values pair up by position, so both lists need the same length.
std::shared_ptr<const arrow::KeyValueMetadata> kv(std::vector<std::string> keys, std::vector<std::string> values) {
  return arrow::key_value_metadata(std::move(keys), std::move(values));
}

// When `back` is empty, the type read from Arrow must equal `dtype`.
struct RoundTrip {
  const char* label;
  DataType dtype;
  std::optional<DataType> back;  // when the Arrow form names another kind
};

// Must hold at least one row for each kind, because the test counts distinct tags against
// kKindCount; a new kind needs a row here.
std::vector<RoundTrip> round_trip_cases() {
  std::vector<RoundTrip> rows;
  auto add = [&](const char* label, DataType t, std::optional<DataType> back = std::nullopt) {
    rows.push_back({label, std::move(t), std::move(back)});
  };
  // These kinds take no parameters, so the tag alone builds them.
  for (Tag t : {Tag::Null, Tag::Boolean, Tag::Int8, Tag::Int16, Tag::Int32, Tag::Int64, Tag::UInt8,
                Tag::UInt16, Tag::UInt32, Tag::UInt64, Tag::Float16, Tag::Float32, Tag::Float64,
                Tag::Date32, Tag::Date64, Tag::Binary, Tag::LargeBinary, Tag::BinaryView,
                Tag::LargeBinaryView, Tag::Uuid, Tag::Version, Tag::Url, Tag::Urn, Tag::Timezone,
                Tag::MimeType, Tag::MediaType, Tag::Variant, Tag::Country, Tag::Ccy, Tag::MicCode,
                Tag::CfiCode, Tag::IsinCode, Tag::Side, Tag::State, Tag::TimeInForce, Tag::CusipCode,
                Tag::SedolCode, Tag::BloombergCode, Tag::FIGICode, Tag::Unit}) {
    // The row keeps a bare pointer, so the text behind kind_name has to outlive the table and be
    // null-terminated.
    add(kind_name(t).data(), of(t));
  }
  add("datetime64 ns naive", must(datetime64_datatype(TimeUnit::Nanosecond, kNaiveZoneId)));
  add("datetime64 ms utc", must(datetime64_datatype(TimeUnit::Millisecond, kUtcZoneId)));
  // A fixed offset and a named zone go through the zone parser, while naive and UTC have constant
  // ids of their own.
  add("datetime64 s offset", must(datetime64_datatype(TimeUnit::Second, zone("+05:30"))));
  add("datetime64 us named", must(datetime64_datatype(TimeUnit::Microsecond, zone("Europe/Paris"))));
  add("time32 s", must(time32_datatype(TimeUnit::Second)));
  add("time32 ms", must(time32_datatype(TimeUnit::Millisecond)));
  add("time64 us", must(time64_datatype(TimeUnit::Microsecond)));
  add("time64 ns", must(time64_datatype(TimeUnit::Nanosecond)));
  // Arrow has one duration type; it reads back as the 64-bit kind.
  add("duration32 ms", must(duration32_datatype(TimeUnit::Millisecond)),
      must(duration64_datatype(TimeUnit::Millisecond)));
  add("duration64 ns", must(duration64_datatype(TimeUnit::Nanosecond)));
  add("interval year_month", must(interval_datatype(TimeUnit::YearMonth)));
  add("interval day_time", must(interval_datatype(TimeUnit::DayTime)));
  add("interval month_day_nano", must(interval_datatype(TimeUnit::MonthDayNano)));
  add("fixed_binary 16", must(binary_datatype(Layout::Fixed, 16)));
  // 3000000000 does not fit a signed 32-bit width, but a sized binary projects to plain binary
  // with the maximum written in its metadata text, so it survives. A fixed binary of that width is
  // refused in RefusalsToArrow.
  add("sized_binary 3e9", must(binary_datatype(Layout::Sized, 3000000000u)));
  // The 18 string kinds are walked as three groups of six, and within a group leaves 4 and 5 need
  // a width. Leaf 10 has remainder 4, so tag 37 gets width 3; leaf 11 has remainder 5 and gets 40;
  // leaf 9 gets 0.
  for (int leaf = 0; leaf < 18; ++leaf) {
    auto tag = static_cast<Tag>(27 + leaf);
    uint32_t width = leaf % 6 == 4 ? 3 : (leaf % 6 == 5 ? 40 : 0);
    add(kind_name(tag).data(), str(tag, width));
  }
  add("decimal32", must(decimal32_datatype(9, 2)));
  // A negative scale is valid, and a scale may equal the precision, as 76 of 76 does in the last
  // decimal row.
  add("decimal64 negative scale", must(decimal64_datatype(18, -3)));
  add("decimal128", must(decimal128_datatype(38, 10)));
  add("decimal256 full scale", must(decimal256_datatype(76, 76)));
  add("serie", serie_datatype(Tag::Serie, fld("item", of(Tag::Int32))));
  add("serie_view of codes with metadata",
      serie_datatype(Tag::SerieView, fld_meta("item", of(Tag::Ccy), false, {{"comment", "iso"}})));
  add("large_serie of fixed_ascii", serie_datatype(Tag::LargeSerie, fld("x", str(Tag::FixedAsciiString, 3))));
  add("large_serie_view", serie_datatype(Tag::LargeSerieView, fld("item", of(Tag::Float64), false)));
  // 2147483647 is the greatest length that Arrow's signed 32-bit list size can hold; one more is
  // refused in RefusalsToArrow.
  add("fixed_size_serie largest", must(fixed_size_serie_datatype(fld("item", of(Tag::Int8)), 2147483647)));
  add("struct", struct_datatype({fld("a", of(Tag::Int8)), fld("b", str(Tag::SizedCp1252String, 40), false),
                                 fld("c", struct_datatype({})), fld("d", of(Tag::Uuid))}));
  add("struct empty", struct_datatype({}));
  // The ids 0 and 5 leave a gap, so the round trip fails if ids are replaced by positions.
  add("union sparse", must(union_datatype({{0, fld("a", of(Tag::Int8))}, {5, fld("b", of(Tag::Ccy))}},
                                          UnionMode::Sparse)));
  add("union dense", must(union_datatype({{3, fld("x", of(Tag::Utf8String))}}, UnionMode::Dense)));
  add("dictionary utf8", must(dictionary_datatype(of(Tag::Int32), of(Tag::Utf8String))));
  // The identity of the value type has to reach the field that holds the dictionary, and in the
  // next row its maximum of 7 as well.
  add("dictionary ccy", must(dictionary_datatype(of(Tag::UInt8), of(Tag::Ccy))));
  add("dictionary sized_ascii", must(dictionary_datatype(of(Tag::Int16), str(Tag::SizedAsciiString, 7))));
  add("map", must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), false)));
  add("sorted_map of codes", must(map_entries_field(of(Tag::Ccy), of(Tag::Float64), true)));
  add("run_end_encoded", must(run_end_datatype(fld("run_ends", of(Tag::Int32), false), fld("values", of(Tag::Float64)))));
  add("geometry default", must(new_geometry_type(std::nullopt)));
  add("geometry epsg", must(new_geometry_type(Text::from_static("EPSG:4326"))));
  // Given neither a CRS nor edges, a geography must still come back as geography, although it
  // shares its binary storage and extension name with geometry.
  add("geography default", must(new_geography_type(std::nullopt, std::nullopt)));
  add("geography karney", must(new_geography_type(Text::from_static("EPSG:4326"), EdgeAlgorithm::Karney)));
  return rows;
}

TEST(ArrowProjection, EveryKindSurvivesAFieldRoundTrip) {
  std::set<uint8_t> kinds;
  for (const RoundTrip& row : round_trip_cases()) {
    SCOPED_TRACE(row.label);
    kinds.insert(static_cast<uint8_t>(row.dtype.tag()));
    for (bool nullable : {true, false}) {
      Field original = fld("f", row.dtype, nullable);
      auto arrow_field = field_to_arrow(original);
      ASSERT_TRUE(arrow_field) << arrow_field.error().message();
      EXPECT_EQ((*arrow_field)->nullable(), nullable);
      // The second argument is the nesting depth already used, so a top-level read starts at 0.
      auto back = field_from_arrow(**arrow_field, 0);
      ASSERT_TRUE(back) << back.error().message();
      // with_dtype swaps the type alone, so name and nullability are still compared for rows that
      // come back as another kind.
      Field expected = row.back ? original.with_dtype(*row.back) : original;
      // The texts are compared as well because a mismatch then prints both forms.
      EXPECT_EQ(back->dtype().to_string(), expected.dtype().to_string());
      EXPECT_TRUE(*back == expected) << back->dtype().to_string();
      // The extension entries that the export added must be gone after the import, since the
      // original field had no metadata of its own.
      EXPECT_TRUE(back->metadata().empty());
    }
  }
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kKindCount));
}

TEST(ArrowProjection, BareArrowTypesNameOnlyTheStorageKind) {
  struct Case {
    const char* label;
    DataType dtype;
    DataType back;
  };
  // Without a field there is nowhere to put the extension entries, so the import sees storage
  // alone. A uuid becomes 16 plain bytes, a ccy becomes utf8, and a cp1252 view becomes a binary
  // view because its bytes need not be valid UTF-8. Duration32 has no separate Arrow type, so it
  // would come back as duration64 even with a field.
  const Case cases[] = {
      {"ascii reads as utf8", of(Tag::AsciiString), of(Tag::Utf8String)},
      {"ccy reads as utf8", of(Tag::Ccy), of(Tag::Utf8String)},
      {"uuid reads as fixed_binary", of(Tag::Uuid), must(binary_datatype(Layout::Fixed, 16))},
      {"cp1252 view reads as binary_view", of(Tag::Cp1252StringView), of(Tag::BinaryView)},
      {"fixed_utf8 reads as fixed_binary", str(Tag::FixedUtf8String, 5), must(binary_datatype(Layout::Fixed, 5))},
      {"geography reads as binary", must(new_geography_type(std::nullopt, std::nullopt)), of(Tag::Binary)},
      {"duration32 reads as duration64", must(duration32_datatype(TimeUnit::Second)),
       must(duration64_datatype(TimeUnit::Second))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto arrow_type = datatype_to_arrow(c.dtype);
    ASSERT_TRUE(arrow_type) << arrow_type.error().message();
    auto back = datatype_from_arrow(**arrow_type, 0);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, c.back) << back->to_string();
  }
}

TEST(ArrowProjection, ArrowTypesAndExtensionIdentities) {
  struct Case {
    const char* label;
    DataType dtype;
    std::shared_ptr<arrow::DataType> arrow_type;
    const char* name;  // nullptr: no identity
    const char* metadata;
  };
  // An identity is needed where one Arrow type serves several kinds. Arrow's utf8_view stands for
  // both utf8_view and large_utf8_view, so the large form carries an entry with its layout; a
  // plain 16-byte binary carries none while uuid carries arrow.uuid. Parameters that Arrow cannot
  // hold, such as the maximum of 40 for sized_cp1252, go into the JSON text. A dictionary takes
  // the identity of its values, also through a second dictionary. Quotes in a CRS are escaped in
  // the JSON.
  const Case cases[] = {
      {"large_utf8_view", of(Tag::LargeUtf8StringView), arrow::utf8_view(), "kestrum.string",
       R"({"layout":"large_utf8_view","charset":"utf-8"})"},
      {"utf8_view", of(Tag::Utf8StringView), arrow::utf8_view(), nullptr, ""},
      {"large_binary_view", of(Tag::LargeBinaryView), arrow::binary_view(), "kestrum.bytes",
       R"({"layout":"large_binary_view"})"},
      {"binary_view", of(Tag::BinaryView), arrow::binary_view(), nullptr, ""},
      {"fixed_ascii 3", str(Tag::FixedAsciiString, 3), arrow::fixed_size_binary(3), "kestrum.string",
       R"({"layout":"fixed_ascii","charset":"us-ascii","fixed":3})"},
      {"sized_cp1252 40", str(Tag::SizedCp1252String, 40), arrow::binary(), "kestrum.string",
       R"({"layout":"sized_cp1252","charset":"windows-1252","max":40})"},
      {"cp1252", of(Tag::Cp1252String), arrow::binary(), "kestrum.string",
       R"({"layout":"cp1252","charset":"windows-1252"})"},
      {"large_ascii", of(Tag::LargeAsciiString), arrow::large_utf8(), "kestrum.string",
       R"({"layout":"large_ascii","charset":"us-ascii"})"},
      {"sized_binary", must(binary_datatype(Layout::Sized, 3000000000u)), arrow::binary(), "kestrum.bytes",
       R"({"layout":"sized_binary","max":3000000000})"},
      {"fixed_binary", must(binary_datatype(Layout::Fixed, 16)), arrow::fixed_size_binary(16), nullptr, ""},
      {"uuid", of(Tag::Uuid), arrow::fixed_size_binary(16), "arrow.uuid", ""},
      {"isin", of(Tag::IsinCode), arrow::utf8(), "kestrum.isin", ""},
      {"timeinforce", of(Tag::TimeInForce), arrow::utf8(), "kestrum.timeinforce", ""},
      {"mediatype", of(Tag::MediaType), arrow::utf8(), "kestrum.mediatype", ""},
      {"duration64 ns", must(duration64_datatype(TimeUnit::Nanosecond)), arrow::duration(arrow::TimeUnit::NANO),
       nullptr, ""},
      {"datetime64 ms naive", must(datetime64_datatype(TimeUnit::Millisecond, kNaiveZoneId)),
       arrow::timestamp(arrow::TimeUnit::MILLI), nullptr, ""},
      {"datetime64 ms utc", must(datetime64_datatype(TimeUnit::Millisecond, kUtcZoneId)),
       arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), nullptr, ""},
      {"dictionary of ccy", must(dictionary_datatype(of(Tag::Int32), of(Tag::Ccy))),
       arrow::dictionary(arrow::int32(), arrow::utf8()), "kestrum.ccy", ""},
      {"dictionary of dictionary of url",
       must(dictionary_datatype(of(Tag::Int8), must(dictionary_datatype(of(Tag::Int16), of(Tag::Url))))),
       arrow::dictionary(arrow::int8(), arrow::dictionary(arrow::int16(), arrow::utf8())), "kestrum.url", ""},
      {"variant", of(Tag::Variant),
       arrow::struct_({arrow::field("metadata", arrow::binary(), false), arrow::field("value", arrow::binary(), false)}),
       "arrow.parquet.variant", ""},
      {"geography default", must(new_geography_type(std::nullopt, EdgeAlgorithm::Spherical)), arrow::binary(),
       "geoarrow.wkb", R"({"crs":"OGC:CRS84","edges":"spherical"})"},
      {"geometry default", must(new_geometry_type(std::nullopt)), arrow::binary(), "geoarrow.wkb",
       R"({"crs":"OGC:CRS84"})"},
      {"geometry quoted crs", must(new_geometry_type(Text::from_static("a\"b"))), arrow::binary(), "geoarrow.wkb",
       R"({"crs":"a\"b"})"},
      {"struct empty", struct_datatype({}), arrow::struct_({}), nullptr, ""},
      {"sorted_map", must(map_entries_field(of(Tag::Utf8String), of(Tag::Int32), true)),
       std::make_shared<arrow::MapType>(arrow::field("entries",
                                                     arrow::struct_({arrow::field("key", arrow::utf8(), false),
                                                                     arrow::field("value", arrow::int32())}),
                                                     false),
                                        true),
       nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto arrow_type = datatype_to_arrow(c.dtype);
    ASSERT_TRUE(arrow_type) << arrow_type.error().message();
    // check_metadata makes the comparison include the metadata of child fields, where nested
    // identities are kept.
    EXPECT_TRUE((*arrow_type)->Equals(*c.arrow_type, /*check_metadata=*/true))
        << (*arrow_type)->ToString() << " vs " << c.arrow_type->ToString();
    auto extension = arrow_extension_of(c.dtype);
    if (!c.name) {
      // A kind without an identity ends here, so the field entries below are read for the named
      // kinds.
      EXPECT_FALSE(extension.has_value());
      continue;
    }
    ASSERT_TRUE(extension.has_value());
    EXPECT_EQ(extension->name, c.name);
    EXPECT_EQ(extension->metadata, c.metadata);
    // The field carries the identity as the two metadata entries, the
    // metadata entry also when empty.
    auto arrow_field = field_to_arrow(fld("f", c.dtype));
    ASSERT_TRUE(arrow_field);
    auto md = (*arrow_field)->metadata();
    ASSERT_TRUE(md);
    // The fallback \"?\" keeps a missing entry apart from one that is present and empty.
    EXPECT_EQ(md->Get("ARROW:extension:name").ValueOr("?"), c.name);
    EXPECT_EQ(md->Get("ARROW:extension:metadata").ValueOr("?"), c.metadata);
  }
}

TEST(ArrowProjection, NestedChildrenKeepTheirOwnArrowFields) {
  // The first child has both a comment of its own and a kind that needs an identity, and the
  // second has neither.
  DataType s = struct_datatype({fld_meta("code", of(Tag::Ccy), false, {{"comment", "c"}}), fld("n", of(Tag::Int8))});
  auto t = datatype_to_arrow(s);
  ASSERT_TRUE(t);
  const auto& code = (*t)->field(0);
  EXPECT_EQ(code->name(), "code");
  EXPECT_FALSE(code->nullable());
  ASSERT_TRUE(code->metadata());
  // Comparing the printed form also fixes the order: the field's own entry comes first, then the
  // extension name and metadata.
  EXPECT_EQ(code->metadata()->ToString(), kv({"comment", "ARROW:extension:name", "ARROW:extension:metadata"},
                                             {"c", "kestrum.ccy", ""})->ToString());
  // A child with nothing to record gets a null metadata pointer, not an empty map.
  EXPECT_EQ((*t)->field(1)->metadata(), nullptr);
}

// Builds a value the constructors refuse, to reach the projection's own
// guards against parameters it cannot express in Arrow.
DataType raw(Tag tag, uint8_t byte, int8_t scale, uint32_t word, Arc<ParamBlock> block = {}) {
  // The byte holds a time unit, a decimal precision or a union mode, and the word holds a zone id,
  // a width or a list length, depending on the tag.
  return DataType::from_raw({tag, byte, scale, word, std::move(block)});
}

TEST(ArrowProjection, RefusalsToArrow) {
  // The nested parts that some rows need are built first; `item` is well formed, and the other
  // four blocks break one rule each.
  auto item = Arc<ParamBlock>::make(ParamBlock{fld("item", of(Tag::Int8))});
  auto bad_key = Arc<ParamBlock>::make(ParamBlock{DictionaryType{of(Tag::Utf8String), of(Tag::Int8)}});
  auto nullable_entries = Arc<ParamBlock>::make(ParamBlock{MapType{fld(
      "entries", struct_datatype({fld("key", of(Tag::Int8), false), fld("value", of(Tag::Int8))}), true)}});
  auto nullable_run_ends = Arc<ParamBlock>::make(
      ParamBlock{RunEndEncodedType{fld("run_ends", of(Tag::Int32), true), fld("values", of(Tag::Int8))}});
  auto float_run_ends = Arc<ParamBlock>::make(
      ParamBlock{RunEndEncodedType{fld("r", of(Tag::Float32), false), fld("values", of(Tag::Int8))}});
  struct Case {
    const char* label;
    DataType dtype;
    const char* message;
  };
  // Some rows come from the ordinary constructors, since day durations and a fixed width of
  // 3000000000 are valid in the library but have no Arrow form. 2147483648 is one past the signed
  // 32-bit maximum: the binary and string messages print it as it is, while the serie message
  // shows it wrapped to -2147483648. The last two rows check that a child's error reaches the
  // caller unchanged.
  const Case cases[] = {
      {"duration64 in days", must(duration64_datatype(TimeUnit::Day)),
       "invalid TimeUnit datatype: day is a date unit and has no Arrow time unit"},
      {"duration32 in days", must(duration32_datatype(TimeUnit::Day)),
       "invalid TimeUnit datatype: day is a date unit and has no Arrow time unit"},
      {"datetime64 in days", raw(Tag::DateTime64, static_cast<uint8_t>(TimeUnit::Day), 0, kNaiveZoneId),
       "invalid TimeUnit datatype: day is a date unit and has no Arrow time unit"},
      {"datetime64 in an interval layout", raw(Tag::DateTime64, static_cast<uint8_t>(TimeUnit::DayTime), 0, 1),
       "invalid TimeUnit datatype: interval layout day_time has no Arrow time unit"},
      {"duration64 in an interval layout", raw(Tag::Duration64, static_cast<uint8_t>(TimeUnit::YearMonth), 0, 0),
       "invalid Duration64 datatype: unit must be day, second, millisecond, microsecond, or nanosecond"},
      {"interval in seconds", raw(Tag::Interval, static_cast<uint8_t>(TimeUnit::Second), 0, 0),
       "invalid TimeUnit datatype: resolution second has no Arrow interval unit"},
      {"time32 in microseconds", raw(Tag::Time32, static_cast<uint8_t>(TimeUnit::Microsecond), 0, 0),
       "invalid Time32 datatype: unit must be second or millisecond"},
      {"time64 in seconds", raw(Tag::Time64, static_cast<uint8_t>(TimeUnit::Second), 0, 0),
       "invalid Time64 datatype: unit must be microsecond or nanosecond"},
      {"fixed_binary 3e9", must(binary_datatype(Layout::Fixed, 3000000000u)),
       "invalid bytes datatype: fixed width 3000000000 is outside the i32 range Arrow counts in"},
      {"fixed_binary 2^31", must(binary_datatype(Layout::Fixed, 2147483648u)),
       "invalid bytes datatype: fixed width 2147483648 is outside the i32 range Arrow counts in"},
      {"fixed_cp1252 2^31", str(Tag::FixedCp1252String, 2147483648u),
       "invalid string datatype: fixed width 2147483648 is outside the i32 range Arrow counts in"},
      {"fixed_binary 0", raw(Tag::FixedBinary, 0, 0, 0),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"sized_binary 0", raw(Tag::SizedBinary, 0, 0, 0),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"sized_utf8 0", raw(Tag::SizedUtf8String, 0, 0, 0),
       "invalid string datatype: expected a width of at least one byte, got 0"},
      {"fixed_size_serie 2^31", raw(Tag::FixedSizeSerie, 0, 0, 2147483648u, item),
       "invalid FixedSizeSerie datatype: length must be non-negative: -2147483648"},
      {"decimal128 precision 39", raw(Tag::Decimal128, 39, 0, 0),
       "invalid Decimal128 datatype: precision must be between 1 and 38: 39"},
      {"decimal32 scale above precision", raw(Tag::Decimal32, 4, 5, 0),
       "invalid Decimal32 datatype: positive scale cannot exceed precision: 5 > 4"},
      {"dictionary keyed by text", raw(Tag::Dictionary, 0, 0, 0, bad_key),
       "invalid Dictionary datatype: expected an integer key datatype (int8, int16, int32, int64, uint8, "
       "uint16, uint32, or uint64), got utf8"},
      {"map with nullable entries", raw(Tag::Map, 0, 0, 0, nullable_entries),
       "invalid Map datatype: entries field must be non-null"},
      {"run-end with nullable run_ends", raw(Tag::RunEndEncoded, 0, 0, 0, nullable_run_ends),
       "invalid RunEndEncoded datatype: expected a non-null run_ends field, got nullable field \"run_ends\""},
      {"run-end with float run_ends", raw(Tag::RunEndEncoded, 0, 0, 0, float_run_ends),
       "invalid RunEndEncoded datatype: expected a run_ends datatype of int16, int32, or int64, got float32"},
      {"a child's failure passes up", serie_datatype(Tag::Serie, fld("item", must(duration64_datatype(TimeUnit::Day)))),
       "invalid TimeUnit datatype: day is a date unit and has no Arrow time unit"},
      {"a struct member's failure passes up",
       struct_datatype({fld("a", of(Tag::Int8)), fld("b", must(binary_datatype(Layout::Fixed, 3000000000u)))}),
       "invalid bytes datatype: fixed width 3000000000 is outside the i32 range Arrow counts in"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = datatype_to_arrow(c.dtype);
    ASSERT_FALSE(r) << (*r)->ToString();
    EXPECT_EQ(r.error().message(), c.message);
    // Wrapping the type in a field must not alter or add to the message.
    auto f = field_to_arrow(fld("f", c.dtype));
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().message(), c.message);
  }
}

TEST(ArrowProjection, UnionMembersArrowRefusesAreArrowErrors) {
  // Arrow type codes cannot be negative, so -3 is turned down by Arrow's own union check and the
  // error carries the Arrow kind, not the library's datatype kind.
  auto members = Arc<ParamBlock>::make(ParamBlock{std::vector<UnionMember>{{-3, fld("a", of(Tag::Int8))}}});
  auto r = datatype_to_arrow(raw(Tag::Union, static_cast<uint8_t>(UnionMode::Sparse), 0, 0, members));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Arrow);
}

TEST(ArrowProjection, CallerSetExtensionEntries) {
  struct Case {
    const char* label;
    Field field;
    const char* message;  // nullptr: projects
  };
  // A kind that writes its own identity refuses a field already holding either entry, because the
  // two would collide. With both present the error quotes the name entry, although the metadata
  // entry is listed first. An int64 writes no identity, so the caller's name passes through.
  const Case cases[] = {
      {"ccy with its own metadata entry",
       fld_meta("f", of(Tag::Ccy), true, {{"ARROW:extension:metadata", "x"}}),
       "invalid metadata value for \"ARROW:extension:metadata\": expected no caller-set Arrow extension entry on "
       "a ccy field, got x; the datatype itself projects kestrum.ccy"},
      {"large_utf8_view with both entries",
       fld_meta("f", of(Tag::LargeUtf8StringView), true,
                {{"ARROW:extension:metadata", "x"}, {"ARROW:extension:name", "y"}}),
       "invalid metadata value for \"ARROW:extension:name\": expected no caller-set Arrow extension entry on "
       "a large_utf8_view field, got y; the datatype itself projects kestrum.string"},
      {"int64 keeps a caller-set name", fld_meta("f", of(Tag::Int64), true, {{"ARROW:extension:name", "x"}}),
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = field_to_arrow(c.field);
    if (c.message) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ((*r)->metadata()->Get("ARROW:extension:name").ValueOr("?"), "x");
    }
  }
}

// Each pass wraps the type once more, so `levels` is also the depth at which `inner` is read when
// the import starts at 0.
std::shared_ptr<arrow::DataType> nested_lists(int levels, std::shared_ptr<arrow::DataType> inner) {
  for (int i = 0; i < levels; ++i) inner = arrow::list(std::move(inner));
  return inner;
}

TEST(ArrowImport, DepthLimit) {
  // 63 lists around an int32: the int32 is read at depth 63.
  auto r63 = datatype_from_arrow(*nested_lists(63, arrow::int32()), 0);
  ASSERT_TRUE(r63) << r63.error().message();
  // One more list puts the int32 at depth 64, which is the limit itself and already refused.
  auto r64 = datatype_from_arrow(*nested_lists(64, arrow::int32()), 0);
  ASSERT_FALSE(r64);
  EXPECT_EQ(r64.error().message(), "invalid ArrowImport datatype: datatype nesting exceeds the limit of 64");
  // Through a field the count is the same.
  auto f64 = field_from_arrow(*arrow::field("f", nested_lists(64, arrow::int32())), 0);
  ASSERT_FALSE(f64);
  EXPECT_EQ(f64.error().message(), "invalid ArrowImport datatype: datatype nesting exceeds the limit of 64");
  // A wide struct is one level: its children all sit at the next depth.
  arrow::FieldVector wide;
  // 200 children would exceed the limit if siblings were counted, so this separates depth from the
  // number of nodes.
  for (int i = 0; i < 200; ++i) wide.push_back(arrow::field("c" + std::to_string(i), arrow::int8()));
  // The struct sits at depth 62 and its children at 63; with the extra list in the later check the
  // children reach 64 and fail.
  auto r = datatype_from_arrow(*nested_lists(62, arrow::struct_(wide)), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(datatype_from_arrow(*nested_lists(63, arrow::struct_(wide)), 0));
  // Depths count from 0, so 63 is the last one accepted and 64 levels fit in total.
  EXPECT_TRUE(check_arrow_import_depth(63));
  EXPECT_FALSE(check_arrow_import_depth(64));
  EXPECT_FALSE(check_arrow_import_depth(65));
}

TEST(ArrowImport, ArrowTypesRead) {
  struct Case {
    const char* label;
    std::shared_ptr<arrow::DataType> arrow_type;
    DataType expected;
  };
  // Bare types are read without a field, so 16 fixed bytes stay plain binary. Even the registered
  // uuid extension type reads as its storage here, while the same type inside a field restores the
  // uuid kind. A timestamp without a zone maps to the naive zone, and a duration becomes the
  // 64-bit kind because Arrow has no narrower one.
  const Case cases[] = {
      {"duration ms", arrow::duration(arrow::TimeUnit::MILLI), must(duration64_datatype(TimeUnit::Millisecond))},
      {"fixed_size_binary 16 is not uuid", arrow::fixed_size_binary(16), must(binary_datatype(Layout::Fixed, 16))},
      {"timestamp us naive", arrow::timestamp(arrow::TimeUnit::MICRO),
       must(datetime64_datatype(TimeUnit::Microsecond, kNaiveZoneId))},
      {"timestamp s utc", arrow::timestamp(arrow::TimeUnit::SECOND, "UTC"),
       must(datetime64_datatype(TimeUnit::Second, kUtcZoneId))},
      {"interval month_day_nano", arrow::month_day_nano_interval(), must(interval_datatype(TimeUnit::MonthDayNano))},
      {"decimal128 negative scale", arrow::decimal128(10, -5), must(decimal128_datatype(10, -5))},
      {"empty struct", arrow::struct_({}), struct_datatype({})},
      {"registered uuid extension reads as its storage", arrow::extension::uuid(),
       must(binary_datatype(Layout::Fixed, 16))},
      {"dictionary", arrow::dictionary(arrow::uint16(), arrow::large_utf8()),
       must(dictionary_datatype(of(Tag::UInt16), of(Tag::LargeUtf8String)))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = datatype_from_arrow(*c.arrow_type, 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, c.expected) << r->to_string();
  }
}

TEST(ArrowImport, RefusalsFromArrow) {
  struct Case {
    const char* label;
    std::shared_ptr<arrow::DataType> arrow_type;
    const char* message;
  };
  // These types can exist in Arrow but break a rule of the library. Widths and lengths are signed
  // in Arrow, so -1 has to be caught before it becomes unsigned, and the messages print -1. Arrow
  // keeps a decimal scale in 32 bits, so -200 exists there, while the library's range for
  // precision 10 is -128 to 10. Arrow also permits repeated field names, which structs and unions
  // here refuse.
  const Case cases[] = {
      {"fixed_size_binary 0", arrow::fixed_size_binary(0),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"fixed_size_binary -1", std::make_shared<arrow::FixedSizeBinaryType>(-1),
       "invalid bytes datatype: width must be non-negative: -1"},
      {"decimal scale above precision", arrow::decimal128(10, 11),
       "invalid Decimal128 datatype: positive scale cannot exceed precision: 11 > 10"},
      {"decimal scale below 8 bits", arrow::decimal256(10, -200),
       "invalid Decimal256 datatype: scale must be between -128 and 10: -200"},
      {"fixed_size_list -1", std::make_shared<arrow::FixedSizeListType>(arrow::field("item", arrow::int8()), -1),
       "invalid FixedSizeSerie datatype: length must be non-negative: -1"},
      {"struct with a repeated name",
       arrow::struct_({arrow::field("a", arrow::int8()), arrow::field("b", arrow::int8()),
                       arrow::field("a", arrow::utf8())}),
       "invalid StructType datatype: duplicate field name \"a\""},
      {"union with a repeated name",
       arrow::sparse_union({arrow::field("a", arrow::int8()), arrow::field("a", arrow::utf8())}, {0, 1}),
       "invalid Union datatype: duplicate field name \"a\""},
      {"a child's failure passes up", arrow::list(arrow::fixed_size_binary(0)),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = datatype_from_arrow(*c.arrow_type, 0);
    ASSERT_FALSE(r) << r->to_string();
    EXPECT_EQ(r.error().message(), c.message);
  }
  // A well-formed zone name outside the built-in table is kept (registered
  // for the process); a malformed one is refused.
  auto zone = datatype_from_arrow(*arrow::timestamp(arrow::TimeUnit::SECOND, "Mars/Olympus"), 0);
  ASSERT_TRUE(zone) << zone.error().message();
  // The zone name is looked for in the text form, which shows that the name itself was kept and
  // can be printed again.
  EXPECT_NE(zone->to_string().find("Mars/Olympus"), std::string::npos) << zone->to_string();
  // The hex escape ends before the z, which is no hex digit, so the string holds one control
  // character between bad and zone.
  auto bad = datatype_from_arrow(*arrow::timestamp(arrow::TimeUnit::SECOND, std::string("bad\x01zone")), 0);
  ASSERT_FALSE(bad);
  // The zone text itself is at fault, so the error kind is Parse.
  EXPECT_EQ(bad.error().kind(), ErrorKind::Parse);
}

// A recognised identity uses up its own entries, so `kept_keys` lists just unrelated ones; an
// identity that does not match leaves the storage type and its entries in place.
struct FieldCase {
  const char* label;
  std::shared_ptr<arrow::DataType> arrow_type;
  std::shared_ptr<const arrow::KeyValueMetadata> metadata;
  DataType expected;
  std::vector<std::string> kept_keys;  // metadata keys the field keeps
};

TEST(ArrowImport, ExtensionEntriesRestoreKinds) {
  // The single-entry form leaves the metadata entry out, which is a different input from an empty
  // one.
  auto ext = [](std::string name) { return kv({"ARROW:extension:name"}, {std::move(name)}); };
  auto ext2 = [](std::string name, std::string meta) {
    return kv({"ARROW:extension:name", "ARROW:extension:metadata"}, {std::move(name), std::move(meta)});
  };
  // The name comes last here although ext2 gives it first, because the field hands these entries
  // back in key order.
  const std::vector<std::string> both = {"ARROW:extension:metadata", "ARROW:extension:name"};
  // The name, the storage type and the metadata text must agree before a kind is restored; in
  // these cases a mismatch keeps the plain type and its entries and raises no error. Fixed_cp1252
  // asks for 5 bytes on a 4-byte storage, so it stays a fixed binary of 4. A ccy accepts a missing
  // or empty metadata entry but not the text x. The capital in Vincenty does no harm, and the
  // presence of edges makes the result geography instead of geometry.
  const FieldCase cases[] = {
      {"ccy without metadata entry", arrow::utf8(), ext("kestrum.ccy"), of(Tag::Ccy), {}},
      {"ccy with an empty metadata entry", arrow::utf8(), ext2("kestrum.ccy", ""), of(Tag::Ccy), {}},
      {"ccy with metadata text stays utf8", arrow::utf8(), ext2("kestrum.ccy", "x"), of(Tag::Utf8String), both},
      {"url needs utf8 storage", arrow::large_utf8(), ext("kestrum.url"), of(Tag::LargeUtf8String),
       {"ARROW:extension:name"}},
      {"uuid needs 16 bytes", arrow::fixed_size_binary(15), ext("arrow.uuid"), must(binary_datatype(Layout::Fixed, 15)),
       {"ARROW:extension:name"}},
      {"bytes without a document stays plain", arrow::binary(), ext("kestrum.bytes"), of(Tag::Binary),
       {"ARROW:extension:name"}},
      {"large_binary_view on binary_view", arrow::binary_view(), ext2("kestrum.bytes", R"({"layout":"large_binary_view"})"),
       of(Tag::LargeBinaryView), {}},
      {"bytes layout on the wrong storage", arrow::large_binary(),
       ext2("kestrum.bytes", R"({"layout":"large_binary_view"})"), of(Tag::LargeBinary), both},
      {"sized_ascii", arrow::utf8(), ext2("kestrum.string", R"({"layout":"sized_ascii","charset":"us-ascii","max":9})"),
       str(Tag::SizedAsciiString, 9), {}},
      {"fixed_cp1252 needs its width", arrow::fixed_size_binary(4),
       ext2("kestrum.string", R"({"layout":"fixed_cp1252","charset":"windows-1252","fixed":5})"),
       must(binary_datatype(Layout::Fixed, 4)), both},
      {"dictionary of mic", arrow::dictionary(arrow::int32(), arrow::utf8()), ext("kestrum.mic"),
       must(dictionary_datatype(of(Tag::Int32), of(Tag::MicCode))), {}},
      {"geography with edges", arrow::binary(), ext2("geoarrow.wkb", R"({"crs":"EPSG:4326","edges":"Vincenty"})"),
       must(new_geography_type(Text::from_static("EPSG:4326"), EdgeAlgorithm::Vincenty)), {}},
      {"geometry without metadata", arrow::binary(), ext("geoarrow.wkb"), must(new_geometry_type(std::nullopt)), {}},
      {"geoarrow needs binary", arrow::large_binary(), ext("geoarrow.wkb"), of(Tag::LargeBinary),
       {"ARROW:extension:name"}},
      {"variant on wide storage", arrow::struct_({arrow::field("value", arrow::binary_view()),
                                                 arrow::field("metadata", arrow::large_binary(), false)}),
       ext("arrow.parquet.variant"), of(Tag::Variant), {}},
      // A variant holds its two binaries alone: a further child would be
      // dropped, so the storage stays the struct it is.
      {"variant storage with an extra child stays a struct",
       arrow::struct_({arrow::field("value", arrow::binary()), arrow::field("metadata", arrow::binary(), false),
                       arrow::field("extra", arrow::int8())}),
       ext("arrow.parquet.variant"),
       struct_datatype({fld("value", of(Tag::Binary)), fld("metadata", of(Tag::Binary), false),
                        fld("extra", of(Tag::Int8))}),
       {"ARROW:extension:name"}},
      {"variant with nullable metadata stays a struct",
       arrow::struct_({arrow::field("metadata", arrow::binary()), arrow::field("value", arrow::binary())}),
       ext("arrow.parquet.variant"),
       struct_datatype({fld("metadata", of(Tag::Binary)), fld("value", of(Tag::Binary))}), {"ARROW:extension:name"}},
      {"an unknown name is kept", arrow::int64(), ext("acme.thing"), of(Tag::Int64), {"ARROW:extension:name"}},
      {"other entries survive recognition", arrow::utf8(),
       kv({"comment", "ARROW:extension:name"}, {"money", "kestrum.ccy"}), of(Tag::Ccy), {"comment"}},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = field_from_arrow(*arrow::field("f", c.arrow_type, true, c.metadata), 0);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->dtype(), c.expected) << r->dtype().to_string();
    std::vector<std::string> keys;
    for (const auto& [k, v] : r->metadata()) keys.push_back(k.to_string());
    // Comparing the whole list catches a leftover entry as well as a lost one.
    EXPECT_EQ(keys, c.kept_keys);
  }
}

TEST(ArrowImport, RegisteredExtensionTypesStandForTheirEntries) {
  // The extension sits in the type itself here and the field has no metadata, so the identity has
  // to come from the type.
  auto r = field_from_arrow(*arrow::field("id", arrow::extension::uuid(), false), 0);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->dtype(), of(Tag::Uuid));
  EXPECT_FALSE(r->nullable());
  EXPECT_TRUE(r->metadata().empty());
  // The value type of a dictionary is looked at too, so the uuid is restored inside the
  // dictionary.
  auto d = field_from_arrow(*arrow::field("ids", arrow::dictionary(arrow::int8(), arrow::extension::uuid())), 0);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->dtype(), must(dictionary_datatype(of(Tag::Int8), of(Tag::Uuid))));
}

TEST(ArrowImport, ExtensionRefusals) {
  struct Case {
    const char* label;
    std::shared_ptr<arrow::DataType> arrow_type;
    std::shared_ptr<const arrow::KeyValueMetadata> metadata;
    ErrorKind kind;
    const char* message;  // exact, or nullptr to check the prefix below
    const char* prefix;
  };
  auto ext2 = [](std::string name, std::string meta) {
    return kv({"ARROW:extension:name", "ARROW:extension:metadata"}, {std::move(name), std::move(meta)});
  };
  // Here a known name comes with a document that cannot be used, such as a lone brace, an unknown
  // layout or a width of 0, and the import fails instead of falling back to storage. The retired
  // name fails on int32 and on a dictionary alike, so storage does not excuse it. An empty CRS is
  // refused, not replaced by the default. Where the full text is not pinned, the row gives a
  // prefix.
  const Case cases[] = {
      {"retired currency name", arrow::int32(), kv({"ARROW:extension:name"}, {"kestrum.currency"}),
       ErrorKind::InvalidMetadataValue,
       "invalid metadata value for \"ARROW:extension:name\": Arrow field price uses retired extension "
       "kestrum.currency; expected kestrum.ccy",
       nullptr},
      {"sized_binary of zero", arrow::binary(), ext2("kestrum.bytes", R"({"layout":"sized_binary","max":0})"),
       ErrorKind::InvalidDataType, "invalid bytes datatype: expected a width of at least one byte, got 0", nullptr},
      {"fixed_ascii of zero", arrow::fixed_size_binary(1),
       ext2("kestrum.string", R"({"layout":"fixed_ascii","charset":"us-ascii","fixed":0})"),
       ErrorKind::InvalidDataType, "invalid string datatype: expected a width of at least one byte, got 0", nullptr},
      {"malformed string document", arrow::utf8(), ext2("kestrum.string", "{"), ErrorKind::InvalidMetadataValue,
       nullptr, "invalid metadata value for \"ARROW:extension:metadata\": invalid string datatype: "},
      {"unknown byte layout", arrow::binary(), ext2("kestrum.bytes", R"({"layout":"nope"})"),
       ErrorKind::InvalidMetadataValue, nullptr,
       "invalid metadata value for \"ARROW:extension:metadata\": invalid bytes datatype: "},
      {"geoarrow empty crs", arrow::binary(), ext2("geoarrow.wkb", R"({"crs":""})"), ErrorKind::InvalidMetadataValue,
       "invalid metadata value for \"ARROW:extension:metadata\": invalid geospatial datatype: expected a coordinate "
       "reference system name, got an empty string; omit it to fill the OGC:CRS84 default",
       nullptr},
      {"retired name on a dictionary", arrow::dictionary(arrow::int32(), arrow::utf8()),
       kv({"ARROW:extension:name"}, {"kestrum.currency"}), ErrorKind::InvalidMetadataValue, nullptr,
       "invalid metadata value for \"ARROW:extension:name\": Arrow field price uses retired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The field is called price because the messages for the retired name quote the field's name.
    auto r = field_from_arrow(*arrow::field("price", c.arrow_type, true, c.metadata), 0);
    ASSERT_FALSE(r) << r->dtype().to_string();
    EXPECT_EQ(r.error().kind(), c.kind);
    if (c.message) {
      EXPECT_EQ(r.error().message(), c.message);
    }
    if (c.prefix) {
      // Searching backwards from position 0 can match there alone, so a result of 0 means the
      // message starts with the prefix.
      EXPECT_EQ(r.error().message().rfind(c.prefix, 0), 0u) << r.error().message();
    }
  }
}

TEST(GeoArrowMetadata, Reading) {
  struct Case {
    const char* label;
    std::optional<std::string_view> text;
    const char* crs;  // nullptr: refused with `message`
    std::optional<EdgeAlgorithm> edges;
    const char* message;
  };
  // Absent, blank and empty-object metadata and a null CRS fill in OGC:CRS84, but an empty CRS
  // string is refused. Unknown keys such as `other` are ignored. Spherical is accepted with a
  // capital, while planar is refused with the list of accepted names. With both entries wrong, the
  // CRS error is the one reported, though edges comes first in the text.
  const Case cases[] = {
      {"absent", std::nullopt, "OGC:CRS84", std::nullopt, ""},
      {"blank with unicode spaces", "  \u00a0\t", "OGC:CRS84", std::nullopt, ""},
      {"empty object", "{}", "OGC:CRS84", std::nullopt, ""},
      {"crs and edges", R"({"crs":"EPSG:4326","edges":"Spherical","other":[1]})", "EPSG:4326",
       EdgeAlgorithm::Spherical, ""},
      {"null crs", R"({"crs":null})", "OGC:CRS84", std::nullopt, ""},
      {"empty crs", R"({"crs":""})", nullptr, std::nullopt,
       "invalid geospatial datatype: expected a coordinate reference system name, got an empty string; omit it to "
       "fill the OGC:CRS84 default"},
      {"numeric crs", R"({"crs":4326})", nullptr, std::nullopt,
       "invalid geospatial datatype: expected a JSON string \"crs\", got 4326"},
      {"crs is checked before edges", R"({"edges":1,"crs":2})", nullptr, std::nullopt,
       "invalid geospatial datatype: expected a JSON string \"crs\", got 2"},
      {"array", "[1,2]", nullptr, std::nullopt,
       "invalid geospatial datatype: expected a GeoArrow JSON metadata object, got [1,2]"},
      {"unknown edges", R"({"edges":"planar"})", nullptr, std::nullopt,
       "invalid geospatial datatype: expected one of spherical, vincenty, thomas, andoyer, karney, got \"planar\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = parse_geoarrow_metadata(c.text);
    // Refused cases leave the loop here, since a failed result has no CRS to read.
    if (!c.crs) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), c.message);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->crs.view(), c.crs);
    // Missing edges stay empty and are not filled in as the CRS is, which leaves a caller able to
    // tell a geometry from a geography.
    EXPECT_EQ(r->edges, c.edges);
  }
  // Only the start is compared, because the rest describes what went wrong while parsing the JSON.
  auto bad = parse_geoarrow_metadata("not json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind(
                "invalid geospatial datatype: expected a GeoArrow JSON metadata object, got unparsable JSON: ", 0),
            0u);
}

TEST(VariantStorage, Shape) {
  // Children are nullable by default, so the metadata child, which must be non-null, is marked
  // false explicitly.
  auto f = [](const char* name, std::shared_ptr<arrow::DataType> t, bool nullable = true) {
    return arrow::field(name, std::move(t), nullable);
  };
  struct Case {
    const char* label;
    std::shared_ptr<arrow::DataType> type;
    bool accepted;
  };
  // The check wants one child named metadata, non-null, and one named value of either nullability,
  // each a plain, large or view binary; order does not matter, but the capitalised name is
  // refused. An extra child passes here, yet field_from_arrow keeps such a struct as a struct, so
  // this check alone does not decide whether a field becomes a variant. The shape must be the type
  // itself: a list around it is refused.
  const Case cases[] = {
      {"the built storage", variant_storage_type(), true},
      {"nullable metadata", arrow::struct_({f("metadata", arrow::binary()), f("value", arrow::binary())}), false},
      {"nullable value", arrow::struct_({f("metadata", arrow::binary(), false), f("value", arrow::binary())}), true},
      {"large and view binaries",
       arrow::struct_({f("metadata", arrow::large_binary(), false), f("value", arrow::binary_view())}), true},
      {"reordered with extra",
       arrow::struct_({f("value", arrow::binary()), f("metadata", arrow::binary(), false), f("x", arrow::int8())}),
       true},
      {"two values",
       arrow::struct_({f("metadata", arrow::binary(), false), f("value", arrow::binary()), f("value", arrow::binary())}),
       false},
      {"fixed-size metadata",
       arrow::struct_({f("metadata", arrow::fixed_size_binary(4), false), f("value", arrow::binary())}), false},
      {"string value", arrow::struct_({f("metadata", arrow::binary(), false), f("value", arrow::utf8())}), false},
      {"capitalised name", arrow::struct_({f("Metadata", arrow::binary(), false), f("value", arrow::binary())}), false},
      {"empty struct", arrow::struct_({}), false},
      {"list of storage", arrow::list(variant_storage_type()), false},
      {"binary", arrow::binary(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_variant_storage(*c.type), c.accepted);
  }
}

}  // namespace
