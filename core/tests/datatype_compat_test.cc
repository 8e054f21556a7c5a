/*
 * Checks how datatypes are rewritten or refused for the spark, polars, pandas and iceberg targets,
 * and that the arrow target hands a type back unchanged. The inner tests normalize a type directly
 * from an empty value path and flatten the result to one string, so an accepted type, a rewritten
 * type and a refusal all compare the same way. The last test goes through the public entry points
 * instead, which take the target as a word and also enforce a nesting limit. Refusal messages are
 * compared in full almost everywhere, so changing their wording, path syntax or type spelling
 * breaks these tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/compat.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;
DataType of(Tag t) { return DataType::of(t); }
// Fields are nullable unless the caller passes false, as the run-end fields and the nullability
// check at the end of the file do.
Field f(const char* name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}
// Builds a nullable field whose metadata marks it as Arrow extension storage. The key is what the
// rules react to; the value "x" is arbitrary and appears in no expected message.
Field with_ext(const char* name, DataType t, const char* key = "ARROW:extension:name") {
  field::MetadataEntries m{{Text::copy_unchecked(key), Text::from_static("x")}};
  return Field(Text::copy_unchecked(name), std::move(t), true, Arc<field::MetadataEntries>::make(std::move(m)));
}
// The child is always a nullable field called "item", so an input and its expected type built here
// differ only in the list tag and the item type.
DataType serie(Tag t, DataType item) { return serie_datatype(t, f("item", std::move(item))); }

// The order is tied to the want columns in LeafRules, which are indexed by the same position.
// Reordering or inserting a target here means reordering every row there.
constexpr const char* kTargets[] = {"spark", "polars", "pandas", "iceberg"};

// Runs the normalizer from an empty path, so errors about the type itself are reported at $. The
// word must be a known target: EXPECT_TRUE records a failure but does not stop the function before
// tg is dereferenced.
Result<Normalized<DataType>> normalize(const char* target, const DataType& t) {
  auto tg = compat_target_from_scheme(target);
  EXPECT_TRUE(tg);
  ValuePath path;
  return normalize_datatype_for_target(*tg, t, path);
}

// Folds a result into one comparable string: the error text after "error: ", or the type's
// spelling, with " (changed)" appended when the normalizer reports a rewrite. For example, int8
// gives "int8" for spark and "int32 (changed)" for iceberg, so a wrong changed flag fails the
// comparison even if the type is right.
std::string outcome(const char* target, const DataType& t) {
  auto r = normalize(target, t);
  if (!r) return "error: " + r.error().message();
  return r->value.to_string() + (r->changed ? " (changed)" : "");
}

TEST(DatatypeCompat, TargetsAreReadFromSchemeWords) {
  EXPECT_EQ(*compat_target_from_scheme("iceberg"), CompatibilityTarget::Iceberg);
  auto bad = compat_target_from_scheme("s3");
  ASSERT_FALSE(bad);
  // This message has no $ path, unlike datatype refusals, because the word is rejected before any
  // type is looked at. The list of accepted words includes arrow, which the tables below do not
  // exercise.
  EXPECT_EQ(bad.error().message(),
            "invalid Compatibility datatype: expected one of arrow, spark, polars, pandas, iceberg, got s3");
  // Matching is case-sensitive: "spark" is accepted and "Spark" is not.
  EXPECT_FALSE(compat_target_from_scheme("Spark"));
}

// Each row runs one non-nested type through all four targets and pins one of three results: kept,
// rewritten, or refused. Rewrites go to a type that can hold every input value. For spark, uint8
// (0 to 255) becomes int16 and uint32 becomes int64; uint64 becomes decimal128(20,0), since its
// maximum 18446744073709551615 has 20 digits. Where the stored values themselves would need
// converting, as with a timestamp resolution, the type is refused rather than rewritten.
TEST(DatatypeCompat, LeafRules) {
  // The three timestamps separate the targets by resolution. Seconds are refused by all four,
  // microseconds pass for all but pandas, and nanoseconds pass for all but spark. The nanosecond
  // one is also zoneless, so it prints as datetime64(ns) with no zone argument.
  DataType ts_s = must(datetime64_datatype(TimeUnit::Second, kUtcZoneId));
  DataType ts_us = must(datetime64_datatype(TimeUnit::Microsecond, kUtcZoneId));
  DataType ts_ns = must(datetime64_datatype(TimeUnit::Nanosecond, kNaiveZoneId));
  // Precision 40 is above the 38 digits the targets accept, so all four refuse it, while
  // decimal64(10,2) fits and is only widened to decimal128 with the same precision and scale. The
  // scale is checked too: decimal32(5,-1) has a small precision but is refused for its negative
  // scale.
  DataType d256 = must(decimal256_datatype(40, 2));
  struct Case {
    DataType t;
    // Compared with the exact output of outcome(), so a rewritten type needs the " (changed)"
    // suffix and a refusal needs the "error: " prefix.
    const char* want[4];  // spark, polars, pandas, iceberg
  } cases[] = {
      {of(Tag::Int32), {"int32", "int32", "int32", "int32"}},
      {of(Tag::Int8), {"int8", "int8", "int8", "int32 (changed)"}},
      {of(Tag::UInt8), {"int16 (changed)", "uint8", "uint8", "int32 (changed)"}},
      {of(Tag::UInt32), {"int64 (changed)", "uint32", "uint32", "int64 (changed)"}},
      {of(Tag::UInt64), {"decimal128(20,0) (changed)", "uint64", "uint64", "decimal128(20,0) (changed)"}},
      {of(Tag::Float16), {"float32 (changed)", "float32 (changed)", "float32 (changed)", "float32 (changed)"}},
      {must(decimal64_datatype(10, 2)),
       {"decimal128(10,2) (changed)", "decimal128(10,2) (changed)", "decimal128(10,2) (changed)",
        "decimal128(10,2) (changed)"}},
      {must(decimal128_datatype(38, 2)), {"decimal128(38,2)", "decimal128(38,2)", "decimal128(38,2)", "decimal128(38,2)"}},
      {must(decimal32_datatype(5, -1)),
       {"error: invalid SparkCompatibility datatype: $: expected a non-negative decimal scale, got -1; Spark does "
        "not exchange negative scales",
        "error: invalid PolarsCompatibility datatype: $: expected a non-negative decimal scale, got -1; Polars does "
        "not exchange negative scales",
        "error: invalid PandasCompatibility datatype: $: expected a non-negative decimal scale, got -1; pandas does "
        "not exchange negative scales",
        "error: invalid IcebergCompatibility datatype: $: expected a non-negative decimal scale, got -1; Iceberg "
        "does not exchange negative scales"}},
      {d256,
       {"error: invalid SparkCompatibility datatype: $: decimal256(40, 2) requires a coefficient value cast and "
        "Spark precision is limited to 38",
        "error: invalid PolarsCompatibility datatype: $: decimal256(40, 2) requires a coefficient value cast and "
        "Polars precision is limited to 38",
        "error: invalid PandasCompatibility datatype: $: decimal256(40, 2) exceeds the 38-digit decimal precision "
        "pandas exchanges through Arrow",
        "error: invalid IcebergCompatibility datatype: $: decimal256(40, 2) requires a coefficient value cast and "
        "Iceberg precision is limited to 38"}},
      {ts_s,
       {"error: invalid SparkCompatibility datatype: $: expected timestamp of us, got s; a resolution change is a "
        "value cast, not a schema normalization",
        "error: invalid PolarsCompatibility datatype: $: expected timestamp of ms, us, or ns, got s; a resolution "
        "change is a value cast, not a schema normalization",
        "error: invalid PandasCompatibility datatype: $: expected timestamp of ns, got s; a resolution change is a "
        "value cast, not a schema normalization",
        "error: invalid IcebergCompatibility datatype: $: expected timestamp of us or ns, got s; a resolution "
        "change is a value cast, not a schema normalization"}},
      {ts_us, {"datetime64(us,\"UTC\")", "datetime64(us,\"UTC\")",
               "error: invalid PandasCompatibility datatype: $: expected timestamp of ns, got us; a resolution "
               "change is a value cast, not a schema normalization",
               "datetime64(us,\"UTC\")"}},
      {ts_ns, {"error: invalid SparkCompatibility datatype: $: expected timestamp of us, got ns; a resolution "
               "change is a value cast, not a schema normalization",
               "datetime64(ns)", "datetime64(ns)", "datetime64(ns)"}},
      {of(Tag::Date64),
       {"error: invalid SparkCompatibility datatype: $: date64 milliseconds require a value cast to Spark date32 days",
        "error: invalid PolarsCompatibility datatype: $: date64 milliseconds require a value cast to Polars date32 "
        "days",
        "error: invalid PandasCompatibility datatype: $: date64 milliseconds require a value cast to a pandas date32 "
        "day representation",
        "error: invalid IcebergCompatibility datatype: $: date64 milliseconds require a value cast to Iceberg date32 "
        "days"}},
      {must(time32_datatype(TimeUnit::Millisecond)),
       {"error: invalid SparkCompatibility datatype: $: time-of-day compatibility is Spark-version-dependent and has "
        "no conservative common encoding, got time32 of ms",
        "error: invalid PolarsCompatibility datatype: $: expected time-of-day of time64 of ns, got ms; a resolution "
        "change is a value cast, not a schema normalization",
        "error: invalid PandasCompatibility datatype: $: pandas has no time-of-day dtype and materializes it as "
        "opaque objects, got time32 of ms",
        "error: invalid IcebergCompatibility datatype: $: expected time-of-day of us, got ms; a resolution change "
        "is a value cast, not a schema normalization"}},
      {must(time64_datatype(TimeUnit::Microsecond)),
       {"error: invalid SparkCompatibility datatype: $: time-of-day compatibility is Spark-version-dependent and has "
        "no conservative common encoding, got time64 of us",
        "error: invalid PolarsCompatibility datatype: $: expected time-of-day of time64 of ns, got us; a resolution "
        "change is a value cast, not a schema normalization",
        "error: invalid PandasCompatibility datatype: $: pandas has no time-of-day dtype and materializes it as "
        "opaque objects, got time64 of us",
        "time64(us)"}},
      {must(duration32_datatype(TimeUnit::Millisecond)),
       {"error: invalid SparkCompatibility datatype: $: expected duration32 of us, got ms; a resolution change is a "
        "value cast, not a schema normalization",
        "duration32(ms)",
        "error: invalid PandasCompatibility datatype: $: expected duration32 of ns, got ms; a resolution change is "
        "a value cast, not a schema normalization",
        "error: invalid IcebergCompatibility datatype: $: Iceberg has no elapsed-time type, got duration32(ms)"}},
      {must(interval_datatype(TimeUnit::DayTime)),
       {"error: invalid SparkCompatibility datatype: $: Spark day-time intervals use duration(microsecond), not "
        "interval(day_time)",
        "error: invalid PolarsCompatibility datatype: $: Polars has no calendar interval type, got "
        "interval(day_time)",
        "error: invalid PandasCompatibility datatype: $: a pandas IntervalDtype describes value bounds, not an Arrow "
        "calendar interval, got interval(day_time)",
        "error: invalid IcebergCompatibility datatype: $: Iceberg has no calendar interval type, got "
        "interval(day_time)"}},
      {must(interval_datatype(TimeUnit::MonthDayNano)),
       {"error: invalid SparkCompatibility datatype: $: interval(month_day_nano) is not in the conservative "
        "cross-version Spark interchange subset",
        "error: invalid PolarsCompatibility datatype: $: Polars has no calendar interval type, got "
        "interval(month_day_nano)",
        "error: invalid PandasCompatibility datatype: $: a pandas IntervalDtype describes value bounds, not an Arrow "
        "calendar interval, got interval(month_day_nano)",
        "error: invalid IcebergCompatibility datatype: $: Iceberg has no calendar interval type, got "
        "interval(month_day_nano)"}},
      {must(interval_datatype(TimeUnit::YearMonth)),
       {"interval(year_month)", "error: invalid PolarsCompatibility datatype: $: Polars has no calendar interval "
        "type, got interval(year_month)",
        "error: invalid PandasCompatibility datatype: $: a pandas IntervalDtype describes value bounds, not an Arrow "
        "calendar interval, got interval(year_month)",
        "error: invalid IcebergCompatibility datatype: $: Iceberg has no calendar interval type, got "
        "interval(year_month)"}},
      {must(binary_datatype(Layout::Fixed, 4)),
       {"binary (changed)", "binary (changed)", "binary (changed)", "fixed_binary(4)"}},
      {of(Tag::LargeBinaryView), {"binary (changed)", "binary (changed)", "binary (changed)", "binary (changed)"}},
      {must(string_datatype(Charset::Utf8, Layout::Fixed, 8)),
       {"utf8 (changed)", "utf8 (changed)", "utf8 (changed)", "utf8 (changed)"}},
      {of(Tag::Ccy), {"utf8 (changed)", "utf8 (changed)", "utf8 (changed)", "utf8 (changed)"}},
      {of(Tag::Url), {"utf8 (changed)", "utf8 (changed)", "utf8 (changed)", "utf8 (changed)"}},
      {of(Tag::Uuid), {"utf8 (changed)", "utf8 (changed)", "utf8 (changed)", "uuid"}},
      {of(Tag::Variant),
       {"error: invalid SparkCompatibility datatype: $: Spark's variant is Spark-4-only and has no conservative "
        "Arrow interchange encoding",
        "error: invalid PolarsCompatibility datatype: $: Polars has no nested type; got variant",
        "error: invalid PandasCompatibility datatype: $: pandas has no nested column type; got variant", "variant"}},
      {must(new_geography_type(std::nullopt, std::nullopt)),
       {"error: invalid SparkCompatibility datatype: $: Spark has no first-class geospatial type; got geography",
        "error: invalid PolarsCompatibility datatype: $: Polars has no geospatial type; got geography",
        "error: invalid PandasCompatibility datatype: $: pandas has no geospatial column type; got geography",
        "geography"}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 4; ++i) {
      // The trace names the type and target, because a failure in this shared loop would otherwise
      // point at the same line for every row.
      SCOPED_TRACE(c.t.to_string() + " for " + kTargets[i]);
      EXPECT_EQ(outcome(kTargets[i], c.t), c.want[i]);
    }
  }
}

// Int32 and utf8 are accepted as they stand by all four targets, so nothing in the struct needs
// rewriting. The result must then reuse the input's block; an equal but rebuilt struct would fail
// here.
TEST(DatatypeCompat, UnchangedStructSharesItsChildren) {
  DataType s = struct_datatype({f("a", of(Tag::Int32)), f("b", of(Tag::Utf8String))});
  for (const char* target : kTargets) {
    auto r = normalize(target, s);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->changed);
    EXPECT_TRUE(r->value.shares_block(s));
  }
}

// Covers types that contain other types, where a rewrite can come from the container, from a
// child, or from both. A LargeSerie of float16 for polars changes in both places, giving a Serie
// of float32, whereas a SerieView of int32 for spark changes only the container.
TEST(DatatypeCompat, NestedRewrites) {
  // A fixed-size list separates two targets: polars keeps it with its length of 3, while pandas
  // turns it into a plain Serie and loses the length.
  DataType fixed = must(fixed_size_serie_datatype(f("item", of(Tag::Int32)), 3));
  // For iceberg the key becomes utf8 and the value int32, and the true flag must survive the
  // rebuild. Polars refuses the whole map at $ instead of rewriting it.
  DataType sorted = must(map_entries_field(of(Tag::LargeUtf8String), of(Tag::Int8), true));
  // Dropping the run-end encoding leaves only the normalized value type, so large_utf8 values come
  // out as plain utf8. Dictionaries behave alike in the table: a dictionary of int32 becomes int32
  // and counts as changed, although int32 itself needed no rewrite.
  DataType ree = must(run_end_datatype(f("r", of(Tag::Int32), false), f("v", of(Tag::LargeUtf8String))));
  struct Case {
    const char* target;
    DataType t;
    // Mostly built from to_string() of the expected type, so these rows check the structure of the
    // result without fixing how nested types are spelled.
    std::string want;
  } cases[] = {
      {"spark", struct_datatype({f("a", of(Tag::Int64)), f("b", of(Tag::LargeUtf8String))}),
       struct_datatype({f("a", of(Tag::Int64)), f("b", of(Tag::Utf8String))}).to_string() + " (changed)"},
      {"polars", serie(Tag::LargeSerie, of(Tag::Float16)), serie(Tag::Serie, of(Tag::Float32)).to_string() + " (changed)"},
      {"spark", serie(Tag::SerieView, of(Tag::Int32)), serie(Tag::Serie, of(Tag::Int32)).to_string() + " (changed)"},
      {"spark", serie(Tag::Serie, of(Tag::Int32)), serie(Tag::Serie, of(Tag::Int32)).to_string()},
      {"polars", fixed, fixed.to_string()},
      {"pandas", fixed, serie(Tag::Serie, of(Tag::Int32)).to_string() + " (changed)"},
      {"polars", must(fixed_size_serie_datatype(f("item", of(Tag::Float16)), 2)),
       must(fixed_size_serie_datatype(f("item", of(Tag::Float32)), 2)).to_string() + " (changed)"},
      {"iceberg", must(dictionary_datatype(of(Tag::Int32), of(Tag::AsciiString))), "utf8 (changed)"},
      {"spark", must(dictionary_datatype(of(Tag::Int32), of(Tag::Int32))), "int32 (changed)"},
      {"iceberg", sorted, must(map_entries_field(of(Tag::Utf8String), of(Tag::Int32), true)).to_string() + " (changed)"},
      {"polars", sorted,
       "error: invalid PolarsCompatibility datatype: $: Polars has no first-class map type; use a serie of key/value "
       "structs"},
      {"pandas", ree, "utf8 (changed)"},
      {"polars", must(union_datatype({}, UnionMode::Dense)),
       "error: invalid PolarsCompatibility datatype: $: Polars has no conservative tagged-union schema equivalent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.t.to_string());
    EXPECT_EQ(outcome(c.target, c.t), c.want);
  }
}

// A refusal deep inside a type must say where it happened, using one path segment for each level
// descended.
TEST(DatatypeCompat, RefusalsNameTheValuePath) {
  // Exercises the path syntax. A name with a space is quoted in brackets, a list item adds [], and
  // a map adds .entries and then .value, which together give $["a b"][].entries.value. The "ok"
  // field is acceptable and leaves no trace in the path.
  DataType deep = struct_datatype(
      {f("ok", of(Tag::Int32)),
       f("a b", serie(Tag::Serie, must(map_entries_field(of(Tag::Utf8String), of(Tag::Date64), false))))});
  EXPECT_EQ(outcome("spark", deep),
            "error: invalid SparkCompatibility datatype: $[\"a b\"][].entries.value: date64 milliseconds require a "
            "value cast to Spark date32 days");
  // A plain name is joined with a dot, and the dictionary's value type gets its own segment, so
  // the variant is reported at $.d.dictionary_value rather than at the field.
  DataType dict = struct_datatype({f("d", must(dictionary_datatype(of(Tag::Int8), of(Tag::Variant))))});
  EXPECT_EQ(outcome("polars", dict),
            "error: invalid PolarsCompatibility datatype: $.d.dictionary_value: Polars has no nested type; got variant");
  // Int64 would pass for iceberg on its own; the refusal comes from the extension key on the
  // values field, which would be lost once the encoding is dropped.
  DataType ree_values = must(run_end_datatype(f("r", of(Tag::Int32), false), with_ext("v", of(Tag::Int64))));
  EXPECT_EQ(outcome("iceberg", ree_values),
            "error: invalid IcebergCompatibility datatype: $.run_end_values: dropping run-end encoding would "
            "discard logical-value extension storage metadata");
  // The same protection applies to the run-ends child, and here it is triggered by the
  // ARROW:extension:metadata key with no ARROW:extension:name present.
  DataType ree_ends = must(run_end_datatype(
      Field(Text::from_static("r"), of(Tag::Int32), false,
            Arc<field::MetadataEntries>::make(field::MetadataEntries{
                {Text::from_static("ARROW:extension:metadata"), Text::from_static("")}})),
      f("v", of(Tag::Int64))));
  EXPECT_EQ(outcome("iceberg", ree_ends),
            "error: invalid IcebergCompatibility datatype: $.run_ends: dropping run-end encoding would discard "
            "run-end extension storage metadata");
}

TEST(DatatypeCompat, ExtensionStorageIsNeverRelabelled) {
  // Fixed ASCII normally becomes utf8 for spark, as in the leaf table. The extension key on field
  // c turns that ordinary rewrite into a refusal.
  DataType relabel = struct_datatype({f("a", of(Tag::Int64)), with_ext("c", must(string_datatype(Charset::UsAscii, Layout::Fixed, 4)))});
  EXPECT_EQ(outcome("spark", relabel),
            "error: invalid SparkCompatibility datatype: $.c: normalizing fixed_ascii(4) to utf8 would relabel Arrow "
            "extension storage");
  // Extension metadata alone is not an error. This field is already utf8, so nothing is rewritten
  // and the struct comes back without the changed suffix.
  DataType kept = struct_datatype({with_ext("c", of(Tag::Utf8String))});
  EXPECT_EQ(outcome("spark", kept), kept.to_string());
  // The first refusal in child order wins.
  DataType two = struct_datatype({f("x", of(Tag::UInt8)), with_ext("y", of(Tag::UInt16)), f("z", of(Tag::Date64))});
  // Field x is only widened from uint8 to int16, so it raises no error. Both y and z would be
  // refused, y for its extension key and z for being date64, and the error must name y.
  EXPECT_EQ(outcome("spark", two),
            "error: invalid SparkCompatibility datatype: $.y: normalizing uint16 to int32 would relabel Arrow "
            "extension storage");
}

TEST(DatatypeCompat, EntryPointsCheckLimitsAndLeaveArrowAlone) {
  DataType uni = must(union_datatype({{0, f("a", of(Tag::Int8))}}, UnionMode::Sparse));
  // Arrow accepts the union that polars refuses just below, and the result must equal the input.
  EXPECT_EQ(*datatype_into_compat(uni, "arrow"), uni);
  auto r = datatype_into_compat(uni, "polars");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "invalid PolarsCompatibility datatype: $: Polars has no conservative tagged-union schema equivalent");
  EXPECT_EQ(datatype_into_compat(uni, "s3").error().message(),
            "invalid Compatibility datatype: expected one of arrow, spark, polars, pandas, iceberg, got s3");

  // The int32 leaf plus 64 lists makes 65 nested types, which is refused even for arrow, where no
  // rewriting takes place. Only the start of the message is compared, so the limit's own wording
  // can change without breaking this test.
  DataType deep = of(Tag::Int32);
  for (int i = 0; i < 64; ++i) deep = serie(Tag::Serie, deep);
  auto limited = datatype_into_compat(deep, "arrow");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().message().starts_with("invalid ArrowCompatibility datatype: $: ")) << limited.error().message();
  // One list fewer, 64 nested types counting the leaf, is accepted. Together the two cases sit on
  // either side of the limit.
  DataType shallow = of(Tag::Int32);
  for (int i = 0; i < 63; ++i) shallow = serie(Tag::Serie, shallow);
  EXPECT_TRUE(datatype_into_compat(shallow, "spark"));

  // The field's own metadata counts, not only that of nested children. The error is reported at $
  // rather than $.root, so the top field's name is not part of the path.
  Field field = with_ext("root", of(Tag::LargeUtf8String));
  EXPECT_EQ(field_into_compat(field, "pandas").error().message(),
            "invalid PandasCompatibility datatype: $: normalizing large_utf8 to utf8 would relabel Arrow extension "
            "storage");
  // Passing false makes the field non-nullable, which differs from the helper's default, so a
  // rebuild that lost nullability would show up in the comparison below.
  Field plain = f("root", of(Tag::LargeUtf8String), false);
  auto nf = field_into_compat(plain, "pandas");
  ASSERT_TRUE(nf);
  // Only the datatype may differ: large_utf8 becomes utf8 while the name and the non-nullable flag
  // carry over.
  EXPECT_EQ(*nf, f("root", of(Tag::Utf8String), false));
}

}  // namespace
