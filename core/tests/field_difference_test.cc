/*
 * Pins the exact text that a walk over two fields or two data types gives for their differences,
 * including the order of the lines. Small helpers build the inputs, and diff() runs a whole walk:
 * start_field_differences makes the DifferenceWalk, return_equal is set on it before any line is
 * taken, and join_differences consumes it into one string. Table tests pair a left and a right
 * side with the expected text, where paths start at $ and a field's type sits under .dtype. Later
 * tests step the walk by hand, drop its inputs early, and check the one-line labels and the
 * shallow comparisons.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/field/difference.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// A field is nullable and has no metadata unless the caller says otherwise, so a table row spells
// out just the property it varies.
Field make(std::string_view name, DataType type, bool nullable = true,
           std::initializer_list<std::pair<const char*, const char*>> meta = {}) {
  metadata::MetadataEntries entries;
  // A key listed twice would keep its last value, because insert_or_assign overwrites.
  for (auto [k, v] : meta) entries.insert_or_assign(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return field::new_field_with_metadata(name, std::move(type), nullable, metadata::Metadata(std::move(entries)));
}

DataType of(Tag tag) { return DataType::of(tag); }
DataType st(std::vector<Field> children) { return struct_datatype(std::move(children)); }
DataType dict(DataType key, DataType value) { return must(dictionary_datatype(std::move(key), std::move(value))); }
// For a Sized layout the width is what the bound line shows: width 10 reads Some(10), while a
// plain utf8 string reads None.
DataType str(Layout layout, uint32_t width = 0) { return must(string_datatype(Charset::Utf8, layout, width)); }

// A geography whose parameters state no edge algorithm, as a type read
// from elsewhere may carry.
DataType geography_without_algorithm() {
  // Built from the raw form so that the algorithm slot can stay empty. The reference system is the
  // same text that new_geography_type(std::nullopt, ...) reports in the cases below, which leaves
  // the algorithm as the sole difference between the two.
  return DataType::from_raw(DataType::Raw(
      Tag::Geography, 0, 0, 0,
      Arc<ParamBlock>::make(ParamBlock{GeospatialParameters{Text::from_static("OGC:CRS84"), std::nullopt}})));
}

// Options are set after the field is built. A refusal is recorded as a test failure but the field
// is still returned, since a fatal gtest assertion cannot be used in a function that returns a
// value.
Field dict_field(std::string_view name, DataType type, int64_t id, bool ordered) {
  Field f = make(name, std::move(type));
  EXPECT_TRUE(field::set_dictionary_options(f, id, ordered));
  return f;
}

std::string diff(const Field& a, const Field& b, bool with_metadata, bool return_equal = false) {
  field::DifferenceWalk walk = field::start_field_differences(a, b, with_metadata);
  // The marker choice belongs to the walk, not to the start call, so it has to be set before the
  // walk is moved into join_differences.
  walk.return_equal = return_equal;
  return field::join_differences(std::move(walk));
}

TEST(FieldDifference, FieldLines) {
  Field item = make("item", of(Tag::Int32));
  // One row per rule. The expected text is compared whole, so an extra line, a missing line or a
  // changed order fails the row.
  struct Case {
    const char* what;
    Field left;
    Field right;
    // Each row here asks for metadata but gives its fields no entries, so the expected lines come
    // from the other properties.
    bool with_metadata;
    // Lines are separated by a newline with none after the last one; an empty string means that
    // nothing was reported.
    const char* expected;
  };
  // Rows with several differences fix the order: name, nullability, dictionary options, then the
  // type. Differing kinds end the descent, so a struct against a serie gives one kind line and
  // nothing about the children. With equal kinds the type's own parameters come before its
  // children, as in length 3 → 4 ahead of the item's int32 → int64. A field that turns into a
  // dictionary prints both option lines even though the values match, 0 → 0 and false → false. An
  // algorithm absent on the left gives no line at all.
  const Case cases[] = {
      {"equal fields", make("a", of(Tag::Int32)), make("a", of(Tag::Int32)), true, ""},
      {"names", make("a", of(Tag::Int32)), make("b", of(Tag::Int32)), true, "≠ $.name: \"a\" → \"b\""},
      {"name, nullability, then kind", make("a", of(Tag::Utf8String), false), make("b", of(Tag::LargeUtf8String), true),
       true,
       "≠ $.name: \"a\" → \"b\"\n"
       "≠ $.nullable: false → true\n"
       "≠ $.dtype.kind: utf8 → large_utf8"},
      {"names are quoted and escaped", make("a\t\"b\\", of(Tag::Int32)), make("c\n", of(Tag::Int32)), true,
       "≠ $.name: \"a\\t\\\"b\\\\\" → \"c\\n\""},
      {"plain against sized string is a bound", make("s", of(Tag::Utf8String)), make("s", str(Layout::Sized, 10)), true,
       "≠ $.dtype.bound: None → Some(10)"},
      {"two sized bounds", make("s", str(Layout::Sized, 5)), make("s", str(Layout::Sized, 10)), true,
       "≠ $.dtype.bound: Some(5) → Some(10)"},
      {"fixed against sized string is a kind", make("s", str(Layout::Fixed, 10)), make("s", str(Layout::Sized, 10)),
       true, "≠ $.dtype.kind: fixed_utf8 → sized_utf8"},
      {"binary against sized binary", make("b", of(Tag::Binary)), make("b", must(binary_datatype(Layout::Sized, 4))),
       true, "≠ $.dtype.bound: None → Some(4)"},
      {"string against binary", make("b", of(Tag::Utf8String)), make("b", of(Tag::Binary)), true,
       "≠ $.dtype.kind: utf8 → binary"},
      {"turning into a dictionary field", make("d", of(Tag::Utf8String)),
       make("d", dict(of(Tag::Int32), of(Tag::Utf8String))), true,
       "≠ $.dictionary_id: 0 → 0\n"
       "≠ $.dictionary_is_ordered: false → false\n"
       "≠ $.dtype.kind: utf8 → dictionary"},
      {"dictionary options", dict_field("d", dict(of(Tag::Int32), of(Tag::Utf8String)), 1, false),
       dict_field("d", dict(of(Tag::Int32), of(Tag::Utf8String)), -2, true), true,
       "≠ $.dictionary_id: 1 → -2\n"
       "≠ $.dictionary_is_ordered: false → true"},
      {"dictionary key before value", make("d", dict(of(Tag::Int32), of(Tag::Utf8String))),
       make("d", dict(of(Tag::Int16), of(Tag::LargeUtf8String))), true,
       "≠ $.dtype.key.kind: int32 → int16\n"
       "≠ $.dtype.value.kind: utf8 → large_utf8"},
      {"datetime unit and zone", make("t", must(datetime64_datatype(TimeUnit::Second, 2))),
       make("t", must(datetime64_datatype(TimeUnit::Millisecond, 1))), true,
       "≠ $.dtype.unit: s → ms\n"
       "≠ $.dtype.timezone: Timezone(\"UTC\") → Timezone(\"NAIVE\")"},
      {"interval layout", make("i", must(interval_datatype(TimeUnit::YearMonth))),
       make("i", must(interval_datatype(TimeUnit::MonthDayNano))), true,
       "≠ $.dtype.unit: year_month → month_day_nano"},
      {"time32 against time64 is a kind", make("t", must(time32_datatype(TimeUnit::Second))),
       make("t", must(time64_datatype(TimeUnit::Nanosecond))), true, "≠ $.dtype.kind: time32 → time64"},
      {"decimal precision and scale", make("n", must(decimal128_datatype(20, 2))),
       make("n", must(decimal128_datatype(30, -3))), true,
       "≠ $.dtype.precision: 20 → 30\n"
       "≠ $.dtype.scale: 2 → -3"},
      {"decimals of two widths", make("n", must(decimal64_datatype(10, 2))), make("n", must(decimal128_datatype(10, 2))),
       true, "≠ $.dtype.kind: decimal64 → decimal128"},
      {"serie item", make("l", serie_datatype(Tag::Serie, item)),
       make("l", serie_datatype(Tag::Serie, make("element", of(Tag::Int32), false))), true,
       "≠ $.dtype.item.name: \"item\" → \"element\"\n"
       "≠ $.dtype.item.nullable: true → false"},
      {"serie against serie_view", make("l", serie_datatype(Tag::Serie, item)),
       make("l", serie_datatype(Tag::SerieView, item)), true, "≠ $.dtype.kind: serie → serie_view"},
      {"fixed_size_serie length and item", make("l", must(fixed_size_serie_datatype(item, 3))),
       make("l", must(fixed_size_serie_datatype(make("item", of(Tag::Int64)), 4))), true,
       "≠ $.dtype.length: 3 → 4\n"
       "≠ $.dtype.item.dtype.kind: int32 → int64"},
      {"map against sorted_map",
       make("m", must(map_entries_field(of(Tag::Utf8String), of(Tag::Int32), false))),
       make("m", must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), true))), true,
       "≠ $.dtype.keys_sorted: false → true\n"
       "≠ $.dtype.entries.dtype.fields[1].dtype.kind: int32 → int64"},
      {"run ends before values",
       make("r", must(run_end_datatype(make("run_ends", of(Tag::Int16), false), item))),
       make("r", must(run_end_datatype(make("run_ends", of(Tag::Int32), false), make("item", of(Tag::Int8))))), true,
       "≠ $.dtype.run_ends.dtype.kind: int16 → int32\n"
       "≠ $.dtype.values.dtype.kind: int32 → int8"},
      {"geography algorithms", make("g", must(new_geography_type(std::nullopt, EdgeAlgorithm::Vincenty))),
       make("g", must(new_geography_type(Text::from_static("EPSG:4326"), EdgeAlgorithm::Karney))), true,
       "≠ $.dtype.crs: \"OGC:CRS84\" → \"EPSG:4326\"\n"
       "≠ $.dtype.algorithm: vincenty → karney"},
      {"one geography without an algorithm", make("g", geography_without_algorithm()),
       make("g", must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney))), true, ""},
      {"struct against serie", make("x", st({item})), make("x", serie_datatype(Tag::Serie, item)), true,
       "≠ $.dtype.kind: struct → serie"},
  };
  // The row's description is added to the failure, since all rows share this one assertion.
  for (const Case& c : cases) EXPECT_EQ(diff(c.left, c.right, c.with_metadata), c.expected) << c.what;
}

TEST(FieldDifference, StructChildren) {
  // Children made here differ in name alone, so a line about a kind or nullability has to come
  // from a child that a row builds itself.
  auto child = [](const char* name) { return make(name, of(Tag::Int32)); };
  struct Case {
    const char* what;
    Field left;
    Field right;
    bool with_metadata;
    const char* expected;
  };
  // The count line comes first, then children without a partner, then the paired positions in
  // order. For a, b, c against a, c the count goes 3 → 2, position 2 (c) is removed, position 0
  // matches silently, and position 1 pairs b with c as a rename. The metadata flag also picks the
  // label form: true prints field("c",int32,...) with a metadata part, false prints the name=,
  // dtype= form.
  const Case cases[] = {
      {"a removed child, then the pair that no longer matches",
       make("s", st({child("a"), child("b"), child("c")})), make("s", st({child("a"), child("c")})), true,
       "≠ $.dtype.field_count: 3 → 2\n"
       "− $.dtype.fields[2]: field(\"c\",int32,nullable=true,metadata={})\n"
       "≠ $.dtype.fields[1].name: \"b\" → \"c\""},
      {"an added child with the short label", make("s", st({child("a")})),
       make("s", st({child("a"), make("b", of(Tag::Utf8String), false)})), false,
       "≠ $.dtype.field_count: 1 → 2\n"
       "+ $.dtype.fields[1]: field(name=\"b\",dtype=utf8,nullable=false)"},
      {"depth first: a pair's subtree before the next position",
       make("s", st({make("p", st({child("x")})), make("q", st({child("y")}))})),
       make("s", st({make("p", st({make("x", of(Tag::Int64))})), make("q", st({make("y", of(Tag::Int64))}))})), true,
       "≠ $.dtype.fields[0].dtype.fields[0].dtype.kind: int32 → int64\n"
       "≠ $.dtype.fields[1].dtype.fields[0].dtype.kind: int32 → int64"},
      {"children are matched by position, never by name", make("s", st({child("a"), child("b")})),
       make("s", st({child("b"), child("a")})), true,
       "≠ $.dtype.fields[0].name: \"a\" → \"b\"\n"
       "≠ $.dtype.fields[1].name: \"b\" → \"a\""},
  };
  for (const Case& c : cases) EXPECT_EQ(diff(c.left, c.right, c.with_metadata), c.expected) << c.what;
}

TEST(FieldDifference, UnionChildren) {
  // Both members are shared by the rows, so a row differs just in type ids, mode, member count or
  // the one member it replaces.
  Field a = make("a", of(Tag::Int32));
  Field b = make("b", of(Tag::Utf8String));
  struct Case {
    const char* what;
    DataType left;
    DataType right;
    const char* expected;
  };
  // Members pair up by position, not by type id. At position 1, ids 1 and 5 still form a pair: the
  // id line comes first and the member field's own differences follow under the same fields[1]
  // path. Mode is reported before the count, and an added or removed member shows its type id
  // ahead of its label.
  const Case cases[] = {
      {"type id line before the lines under the fields",
       must(union_datatype({{0, a}, {1, b}}, UnionMode::Dense)),
       must(union_datatype({{0, a}, {5, make("b", of(Tag::LargeUtf8String))}}, UnionMode::Dense)),
       "≠ $.dtype.fields[1].type_id: 1 → 5\n"
       "≠ $.dtype.fields[1].dtype.kind: utf8 → large_utf8"},
      {"mode, count and a removed member", must(union_datatype({{0, a}, {1, b}}, UnionMode::Dense)),
       must(union_datatype({{0, a}}, UnionMode::Sparse)),
       "≠ $.dtype.mode: dense → sparse\n"
       "≠ $.dtype.field_count: 2 → 1\n"
       "− $.dtype.fields[1]: type_id=1, field(name=\"b\",dtype=utf8,nullable=true)"},
      {"an added member", must(union_datatype({{0, a}}, UnionMode::Sparse)),
       must(union_datatype({{0, a}, {7, b}}, UnionMode::Sparse)),
       "≠ $.dtype.field_count: 1 → 2\n"
       "+ $.dtype.fields[1]: type_id=7, field(name=\"b\",dtype=utf8,nullable=true)"},
  };
  for (const Case& c : cases) {
    // Both sides are wrapped in a field named u, so the wrapper adds no lines of its own. Metadata
    // is off, which is why the expected labels use the short form.
    EXPECT_EQ(diff(make("u", c.left), make("u", c.right), false), c.expected) << c.what;
  }
}

TEST(FieldDifference, MetadataLinesComeLastInKeyOrder) {
  // The keys cover the four outcomes: x is on the left alone, y changes from 2 to 3, z is on the
  // right alone, and same is equal and therefore prints nothing.
  Field left = make("f", of(Tag::Int32), true, {{"x", "1"}, {"y", "2"}, {"same", "s"}});
  Field right = make("f", of(Tag::Int64), true, {{"y", "3"}, {"z", "4\t"}, {"same", "s"}});
  // Removed, changed and added entries are merged into one run sorted by key instead of being
  // grouped by sign. The tab in the value of z comes out escaped.
  EXPECT_EQ(diff(left, right, true),
            "≠ $.dtype.kind: int32 → int64\n"
            "− $.metadata[\"x\"]: \"1\"\n"
            "≠ $.metadata[\"y\"]: \"2\" → \"3\"\n"
            "+ $.metadata[\"z\"]: \"4\\t\"");
  // Turning metadata off drops the three entry lines and leaves the kind line untouched.
  EXPECT_EQ(diff(left, right, false), "≠ $.dtype.kind: int32 → int64");

  // A child's metadata is reported under the child's path.
  Field l = make("s", st({make("c", of(Tag::Int32), true, {{"comment", "a"}})}));
  Field r = make("s", st({make("c", of(Tag::Int32), true, {{"comment", "b"}})}));
  EXPECT_EQ(diff(l, r, true), "≠ $.dtype.fields[0].metadata[\"comment\"]: \"a\" → \"b\"");
  // The flag reaches nested children too: with it off, the differing comment goes unseen and the
  // two structs give no line.
  EXPECT_EQ(diff(l, r, false), "");
}

TEST(FieldDifference, EqualMarker) {
  Field a = make("a", of(Tag::Int32));
  Field b = make("a", of(Tag::Int32));
  // The marker stands in for an empty result. It appears when the walk found nothing and
  // return_equal is set, and a real difference keeps it out, as the third check shows.
  EXPECT_EQ(diff(a, b, true, true), "✓ equal");
  EXPECT_EQ(diff(a, b, true, false), "");
  EXPECT_EQ(diff(a, make("b", of(Tag::Int32)), true, true), "≠ $.name: \"a\" → \"b\"");

  struct Case {
    const char* what;
    Field right;
    bool return_equal;
    // Items expected one by one from the walk; an empty list means that the very first call
    // already reports the end.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"equal, marker asked", b, true, {"✓ equal"}},
      {"equal, no marker", b, false, {}},
      {"different, marker asked", make("b", of(Tag::Int32)), true, {"≠ $.name: \"a\" → \"b\""}},
  };
  for (const Case& c : cases) {
    // Stepping uses a walk up, so each row starts its own and sets return_equal before the first
    // step.
    field::DifferenceWalk walk = field::start_field_differences(a, c.right, true);
    walk.return_equal = c.return_equal;
    std::vector<std::string> got;
    while (auto line = field::next_difference_or_marker(walk)) got.push_back(*line);
    EXPECT_EQ(got, c.lines) << c.what;
    // One more call after the end checks that the marker is not handed out a second time.
    EXPECT_FALSE(field::next_difference_or_marker(walk)) << c.what << ": the iterator stays ended";
  }
}

TEST(FieldDifference, DataTypeWalk) {
  // Compares two bare types with metadata and the marker both switched on, so equal inputs give
  // the marker and not an empty string.
  auto join = [](const DataType& a, const DataType& b) {
    field::DifferenceWalk walk = field::start_datatype_differences(a, b, true);
    walk.return_equal = true;
    return field::join_differences(std::move(walk));
  };
  // Here $ stands for the type itself, so the path is $.kind, where a field walk would print
  // $.dtype.kind.
  EXPECT_EQ(join(of(Tag::Int32), of(Tag::Int64)), "≠ $.kind: int32 → int64");
  EXPECT_EQ(join(of(Tag::Int32), of(Tag::Int32)), "✓ equal");
  EXPECT_EQ(join(st({make("a", of(Tag::Int32))}), st({make("a", of(Tag::Int32), false)})),
            "≠ $.fields[0].nullable: true → false");
}

TEST(FieldDifference, TheWalkOutlivesItsFields) {
  // Declared outside the inner block so that it survives the fields; optional lets it stay empty
  // until they exist.
  std::optional<field::DifferenceWalk> walk;
  {
    Field a = make("a", st({make("x", of(Tag::Int32), true, {{"k", "v"}})}));
    Field b = make("a", st({make("x", of(Tag::Int64))}));
    // Both fields are destroyed at the closing brace with no line taken yet, so the walk must keep
    // alive whatever it still has to visit, nested children and metadata included.
    walk = field::start_field_differences(a, b, true);
  }
  // The difference lies inside a struct child, which makes the walk descend after its inputs are
  // gone.
  EXPECT_EQ(field::next_difference(*walk), "≠ $.dtype.fields[0].dtype.kind: int32 → int64");
  // A child's metadata follows the lines of that child's type. The key k is missing on the right,
  // hence a removal.
  EXPECT_EQ(field::next_difference(*walk), "− $.dtype.fields[0].metadata[\"k\"]: \"v\"");
  EXPECT_FALSE(field::next_difference(*walk));
}

TEST(FieldDifference, ShortLabels) {
  Field item = make("item", of(Tag::Int32));
  struct Case {
    Field field;
    const char* expected;
  };
  // The short form prints a nested type as its bare kind: struct, fixed_size_serie and
  // run_end_encoded show no children, and neither does a dictionary whose values are a struct. A
  // dictionary field prints its id even when it is 0, but dictionary_is_ordered appears just when
  // it is true.
  const Case cases[] = {
      {make("n", of(Tag::Int32), false), "field(name=\"n\",dtype=int32,nullable=false)"},
      {make("s", st({item})), "field(name=\"s\",dtype=struct,nullable=true)"},
      {make("l", must(fixed_size_serie_datatype(item, 2))), "field(name=\"l\",dtype=fixed_size_serie,nullable=true)"},
      {make("v", of(Tag::Variant)), "field(name=\"v\",dtype=variant,nullable=true)"},
      {dict_field("d", dict(of(Tag::Int8), st({item})), 7, true),
       "field(name=\"d\",dtype=dictionary,nullable=true,dictionary_id=7,dictionary_is_ordered=true)"},
      {dict_field("d", dict(of(Tag::Int8), st({item})), 0, false),
       "field(name=\"d\",dtype=dictionary,nullable=true,dictionary_id=0)"},
      {make("r", must(run_end_datatype(make("run_ends", of(Tag::Int32), false), make("v", st({item}))))),
       "field(name=\"r\",dtype=run_end_encoded,nullable=true)"},
  };
  // Passing false picks the short form, the one diff() prints for added and removed children when
  // metadata is off.
  for (const Case& c : cases) EXPECT_EQ(field::field_label(c.field, false), c.expected);

  // A dictionary of a leaf value is written whole in the type grammar.
  DataType leaf_dict = dict(of(Tag::Int8), of(Tag::Utf8String));
  // The type part is taken from to_string, so the label has to follow the type's own text form.
  // The id of 0 is printed here as well.
  EXPECT_EQ(field::field_label(make("d", leaf_dict), false),
            "field(name=\"d\",dtype=" + leaf_dict.to_string() + ",nullable=true,dictionary_id=0)");
}

TEST(FieldDifference, ShallowAgreement) {
  Field item = make("item", of(Tag::Int32));
  // Kept in a variable so that copies of this type can be set against a struct rebuilt from the
  // same item.
  DataType shared = st({item});
  // A copy agrees while a rebuilt struct with equal children does not: agreement depends on
  // holding the same child list, not on its contents. A false answer therefore does not prove that
  // two types differ.
  EXPECT_TRUE(field::datatype_shallow_eq(shared, DataType(shared)));
  EXPECT_FALSE(field::datatype_shallow_eq(shared, st({item}))) << "equal children in another list";
  // With no child list to share, two separately made int32 types agree. Parameters outside the
  // child list still count, so lengths 2 and 3 disagree below.
  EXPECT_TRUE(field::datatype_shallow_eq(of(Tag::Int32), of(Tag::Int32)));
  EXPECT_FALSE(field::datatype_shallow_eq(must(fixed_size_serie_datatype(item, 2)),
                                          must(fixed_size_serie_datatype(item, 3))));

  // Both fields hold the same shared type, but each call to make builds its own metadata map, so
  // the flag alone decides the two answers.
  Field a = make("a", shared, true, {{"k", "v"}});
  Field b = make("a", shared, true, {{"k", "v"}});
  EXPECT_TRUE(field::field_shallow_eq(a, b, false));
  EXPECT_FALSE(field::field_shallow_eq(a, b, true)) << "equal maps that are not one map";
  EXPECT_EQ(field::path_child("$.dtype", "item"), "$.dtype.item");
}

}  // namespace
