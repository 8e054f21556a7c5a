/*
 * Checks how strictly two fields or data types can be called equal: field_equals with or without
 * metadata, layout equality with or without child names, and operator== against the total order of
 * compare_datatypes. Tables hold two sides and the expected answer for each strength, and bare
 * types are wrapped in identical fields so that field_equals can judge them. Later tests deal with
 * what a type keeps from earlier comparisons: settled_equality reads it, so a pair must be
 * compared before an answer can be demanded. The last test makes first comparisons from several
 * threads at once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/field/equality.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using field::datatype_layout_eq;
using field::field_equals;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

Field make(std::string_view name, DataType type, bool nullable = true,
           std::initializer_list<std::pair<const char*, const char*>> meta = {}) {
  // Each call collects its own entries, so two fields given the same pairs hold separate maps and
  // equality has to come from the contents.
  metadata::MetadataEntries entries;
  for (auto [k, v] : meta) entries.insert_or_assign(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return field::new_field_with_metadata(name, std::move(type), nullable, metadata::Metadata(std::move(entries)));
}

// Data types compare through fields of the same name and nullability.
bool datatype_equals(const DataType& a, const DataType& b, bool with_metadata) {
  // The wrappers carry no metadata, so the flag can act just on the fields nested inside the two
  // types.
  return field_equals(make("t", a), make("t", b), with_metadata);
}

DataType i32() { return DataType::of(Tag::Int32); }
DataType utf8() { return DataType::of(Tag::Utf8String); }
DataType dict(DataType key, DataType value) { return must(dictionary_datatype(std::move(key), std::move(value))); }
DataType st(std::vector<Field> children) { return struct_datatype(std::move(children)); }

// The type is fixed at int32 keys and utf8 values, so two results differ in name, id or ordering
// alone.
Field dict_field(std::string_view name, int64_t id, bool ordered) {
  Field f = make(name, dict(i32(), utf8()));
  EXPECT_TRUE(field::set_dictionary_options(f, id, ordered));
  return f;
}

// Fields compared with and without metadata.
TEST(FieldEquality, StrengthsOfFieldEquality) {
  // The two flags are expected answers, one for each way of calling field_equals, not settings
  // passed on to it.
  struct Case {
    const char* what;
    Field a;
    Field b;
    bool with_metadata;
    bool without_metadata;
  };
  // A grandchild metadata entry: struct > serie > item.
  auto nested = [](const char* value) {
    // The entry sits two levels below s, so a comparison that lost the metadata flag on the way
    // down would give a wrong answer here.
    Field item = make("item", i32(), true, {{"comment", value}});
    return make("s", st({make("l", serie_datatype(Tag::Serie, item))}));
  };
  // The two columns part just where metadata is the sole difference: the comparison is false with
  // it and true without. Names, nullability, types and the dictionary id and ordering count at
  // both strengths, so those rows are false twice.
  const Case cases[] = {
      {"equal fields", make("a", i32()), make("a", i32()), true, true},
      {"names differ", make("a", i32()), make("b", i32()), false, false},
      {"nullability differs", make("a", i32(), true), make("a", i32(), false), false, false},
      {"own metadata differs", make("a", i32(), true, {{"comment", "x"}}), make("a", i32()), false, true},
      {"grandchild metadata differs", nested("x"), nested("y"), false, true},
      {"dictionary against utf8", make("a", dict(i32(), utf8())), make("a", utf8()), false, false},
      {"dictionary ordering differs", dict_field("a", 1, true), dict_field("a", 1, false), false, false},
      {"dictionary id differs", dict_field("a", 1, false), dict_field("a", 2, false), false, false},
      {"dictionary values differ", make("a", dict(i32(), utf8())), make("a", dict(i32(), i32())), false, false},
      {"dictionary keys differ", make("a", dict(DataType::of(Tag::Int8), utf8())), make("a", dict(i32(), utf8())),
       false, false},
      {"struct child metadata differs", make("s", st({make("x", i32(), true, {{"comment", "1"}})})),
       make("s", st({make("x", i32())})), false, true},
      {"struct child names differ", make("s", st({make("x", i32())})), make("s", st({make("y", i32())})), false,
       false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(field_equals(c.a, c.b, true), c.with_metadata) << c.what;
    // Equality has to be symmetric, so each answer is checked again with the sides exchanged. This
    // catches a comparison that looks at one side's entries or parameters alone.
    EXPECT_EQ(field_equals(c.b, c.a, true), c.with_metadata) << c.what << " (swapped)";
    EXPECT_EQ(field_equals(c.a, c.b, false), c.without_metadata) << c.what;
    EXPECT_EQ(field_equals(c.b, c.a, false), c.without_metadata) << c.what << " (swapped)";
  }
}

TEST(FieldEquality, DataTypeStrengths) {
  // Differs from entries_meta in one place, the comment on the value child, which lets a map row
  // vary metadata and nothing else.
  Field entries = make("entries", st({make("key", utf8(), false), make("value", i32())}), false);
  Field entries_meta = make("entries", st({make("key", utf8(), false), make("value", i32(), true, {{"comment", "v"}})}),
                            false);
  Field item = make("item", i32());
  // The same as item except for its name, so a pair of the two isolates the effect of a child's
  // name.
  Field element = make("element", i32());
  Field run_ends = make("run_ends", i32(), false);
  struct Case {
    const char* what;
    DataType a;
    DataType b;
    bool with_metadata;
    bool without_metadata;
  };
  // The rows that are false and then true carry the metadata flag through map entries, run-end
  // values, union members and dictionary values. Names still count without metadata: series of
  // item and of element are unequal in both columns, whereas the layout comparison below can treat
  // them as equal.
  const Case cases[] = {
      {"map against sorted_map", must(map_datatype(entries, false)), must(map_datatype(entries, true)), false, false},
      {"map entries differ in metadata only", must(map_datatype(entries, false)),
       must(map_datatype(entries_meta, false)), false, true},
      {"fixed_size_serie sizes differ", must(fixed_size_serie_datatype(item, 3)),
       must(fixed_size_serie_datatype(item, 4)), false, false},
      {"serie item names differ", serie_datatype(Tag::Serie, item), serie_datatype(Tag::Serie, element), false,
       false},
      {"serie against serie_view", serie_datatype(Tag::Serie, item), serie_datatype(Tag::SerieView, item), false,
       false},
      {"run-end values metadata differs", must(run_end_datatype(run_ends, item)),
       must(run_end_datatype(run_ends, make("item", i32(), true, {{"comment", "c"}}))), false, true},
      {"union type ids differ",
       must(union_datatype({{0, item}, {1, element}}, UnionMode::Dense)),
       must(union_datatype({{0, item}, {2, element}}, UnionMode::Dense)), false, false},
      {"union modes differ", must(union_datatype({{0, item}}, UnionMode::Dense)),
       must(union_datatype({{0, item}}, UnionMode::Sparse)), false, false},
      {"union member metadata differs", must(union_datatype({{0, item}}, UnionMode::Dense)),
       must(union_datatype({{0, make("item", i32(), true, {{"comment", "c"}})}}, UnionMode::Dense)), false, true},
      {"dictionary value metadata differs", dict(i32(), serie_datatype(Tag::Serie, item)),
       dict(i32(), serie_datatype(Tag::Serie, make("item", i32(), true, {{"comment", "c"}}))), false, true},
      {"leaf widths differ", must(string_datatype(Charset::Utf8, Layout::Fixed, 3)),
       must(string_datatype(Charset::Utf8, Layout::Fixed, 4)), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datatype_equals(c.a, c.b, true), c.with_metadata) << c.what;
    EXPECT_EQ(datatype_equals(c.a, c.b, false), c.without_metadata) << c.what;
    // The exchanged order is tried for the comparison that ignores metadata.
    EXPECT_EQ(datatype_equals(c.b, c.a, false), c.without_metadata) << c.what << " (swapped)";
  }
}

TEST(FieldEquality, LayoutEquality) {
  Field item = make("item", i32());
  Field element = make("element", i32());
  Field run_ends = make("run_ends", i32(), false);
  struct Case {
    const char* what;
    DataType a;
    DataType b;
    bool with_names;     // compare_names true
    bool without_names;  // compare_names false
  };
  // With compare_names false, the name of a serie item, a fixed_size_serie item or a map's entries
  // field stops counting. Struct children and run-end values keep theirs, so those rows stay false
  // in both columns. Nullability, sizes, leaf parameters and dictionary key types count either
  // way, and metadata counts in neither. The map row renames just the outer field, from entries to
  // kv, and leaves key and value alone.
  const Case cases[] = {
      {"serie children named item and element", serie_datatype(Tag::Serie, item),
       serie_datatype(Tag::Serie, element), false, true},
      {"struct children differ only in names", st({item}), st({element}), false, false},
      {"run-end values named differently", must(run_end_datatype(run_ends, item)),
       must(run_end_datatype(run_ends, element)), false, false},
      {"fixed_size_serie sizes differ", must(fixed_size_serie_datatype(item, 3)),
       must(fixed_size_serie_datatype(item, 4)), false, false},
      {"fixed_size_serie children named differently", must(fixed_size_serie_datatype(item, 3)),
       must(fixed_size_serie_datatype(element, 3)), false, true},
      {"metadata never counts", st({make("x", i32(), true, {{"comment", "a"}})}), st({make("x", i32())}), true,
       true},
      {"child nullability counts", serie_datatype(Tag::Serie, item),
       serie_datatype(Tag::Serie, make("item", i32(), false)), false, false},
      {"leaf parameters count", must(datetime64_datatype(TimeUnit::Second, 2)),
       must(datetime64_datatype(TimeUnit::Millisecond, 2)), false, false},
      {"map entry names",
       must(map_datatype(make("entries", st({make("key", utf8(), false), make("value", i32())}), false), false)),
       must(map_datatype(make("kv", st({make("key", utf8(), false), make("value", i32())}), false), false)), false,
       true},
      {"dictionary ids do not count", dict(i32(), utf8()), dict(i32(), utf8()), true, true},
      {"dictionary keys differ", dict(i32(), utf8()), dict(DataType::of(Tag::Int64), utf8()), false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datatype_layout_eq(c.a, c.b, true), c.with_names) << c.what;
    EXPECT_EQ(datatype_layout_eq(c.a, c.b, false), c.without_names) << c.what;
  }

  // Both the id and the ordering differ between a and b, which would make field_equals false; the
  // layout comparison has to pass over both.
  Field a = dict_field("a", 1, true);
  Field b = dict_field("a", 9, false);
  EXPECT_TRUE(field::child_layout_eq(a, b, true, true)) << "dictionary options are no layout";
  // The third argument decides whether the field's own name counts. The same renamed field fails
  // with true here and passes with false on the next line.
  EXPECT_FALSE(field::child_layout_eq(a, b.with_name(Text::from_static("b")), true, true));
  EXPECT_TRUE(field::child_layout_eq(a, b.with_name(Text::from_static("b")), false, true));
}

TEST(FieldEquality, ADataTypeEqualsItselfInEveryStrength) {
  Field item = make("item", i32(), true, {{"comment", "c"}});
  // Covers a leaf, types with one child or several, a union, a dictionary, a run-end type and a
  // leaf with parameters, so each shape meets a copy of itself.
  const DataType types[] = {
      i32(),
      serie_datatype(Tag::LargeSerie, item),
      must(fixed_size_serie_datatype(item, 2)),
      st({item, make("y", utf8())}),
      must(union_datatype({{3, item}}, UnionMode::Sparse)),
      dict(i32(), st({item})),
      must(run_end_datatype(make("r", DataType::of(Tag::Int16), false), item)),
      must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney)),
  };
  for (const DataType& t : types) {
    // A copy and not a second build, so a comparison may answer from object identity without
    // looking inside.
    const DataType copy = t;
    // A type with a parameter block must be recognised as the same object as its copy. The second
    // half lets through types that hold no block, whatever same_datatype_object says about them.
    EXPECT_TRUE(field::same_datatype_object(t, copy) || t.block() == nullptr) << t.to_string();
    EXPECT_TRUE(datatype_equals(t, copy, true)) << t.to_string();
    EXPECT_TRUE(datatype_equals(t, copy, false)) << t.to_string();
    EXPECT_TRUE(datatype_layout_eq(t, copy, true)) << t.to_string();
    EXPECT_TRUE(datatype_layout_eq(t, copy, false)) << t.to_string();
  }
}

TEST(FieldEquality, FieldText) {
  Field plain = make("a", i32(), false, {{"comment", "c"}});
  EXPECT_EQ(field::field_to_text(plain), "field(\"a\",int32,nullable=false,metadata={\"comment\":\"c\"})");
  // The options are written between nullability and metadata, and metadata is printed even when it
  // is empty.
  EXPECT_EQ(field::field_to_text(dict_field("d", 7, true)),
            "field(\"d\",dictionary(int32,utf8),nullable=true,dictionary_id=7,dictionary_is_ordered=true,"
            "metadata={})");
  // An id of 0 and an unordered dictionary are both left out of this text, so it reads like that
  // of a field whose options were never set.
  EXPECT_EQ(field::field_to_text(dict_field("d", 0, false)),
            "field(\"d\",dictionary(int32,utf8),nullable=true,metadata={})");
}

// Types built twice, apart, from the same texts: every pair across the two
// lists is equal exactly when the total order puts it level, on the first
// comparison and on later ones, which meet the fingerprints the first kept.
TEST(FieldEquality, DataTypeEqualityAgreesWithTheOrder) {
  // No two texts may describe the same type, because the loops below expect equality exactly when
  // i == j. Neighbours differ in a single detail, such as a child's name, its nullability, a scale
  // of 3 against 4, or a time zone.
  const char* texts[] = {
      "int8",
      "struct<a: int8, b: utf8>",
      "struct<a: int8, b: large_utf8>",
      "struct<a: int8, c: utf8>",
      "struct<a: int8, b: utf8 not null>",
      "struct<a: int8, b: utf8, c: int8>",
      "struct<>",
      "list<struct<x: datetime64(ms, UTC), y: decimal128(20, 3)>>",
      "list<struct<x: datetime64(ms, Europe/Paris), y: decimal128(20, 3)>>",
      "list<struct<x: datetime64(ms, UTC), y: decimal128(20, 4)>>",
      "large_list<struct<x: datetime64(ms, UTC), y: decimal128(20, 3)>>",
      "fixed_size_list<int8, 3>",
      "fixed_size_list<int8, 4>",
      "map<utf8, list<int8>>",
      "map<utf8, list<int16>>",
      "dictionary<int32, utf8>",
      "dictionary<int16, utf8>",
      "dense_union<a: int8, b: utf8>",
      "sparse_union<a: int8, b: utf8>",
  };
  // Called twice to fill the two lists, so it has to add the types in the same order each time:
  // index i on the left must describe the same type as index i on the right.
  auto build = [&] {
    std::vector<DataType> out;
    for (const char* text : texts) out.push_back(must(parse_datatype(text)));
    // Child metadata and dictionary options, which the text forms above leave out.
    out.push_back(st({make("a", i32(), true, {{"k", "1"}})}));
    out.push_back(st({make("a", i32(), true, {{"k", "2"}})}));
    // These three share name and type and differ in dictionary id or ordering, so both options
    // must take part in equality and in the order.
    out.push_back(st({dict_field("d", 1, false)}));
    out.push_back(st({dict_field("d", 1, true)}));
    out.push_back(st({dict_field("d", 2, false)}));
    // Boundaries moved between neighbouring names, keys and values.
    out.push_back(st({make("ab", i32()), make("c", i32())}));
    // Run together, the names ab, c and a, bc both read abc, so a fingerprint or key that did not
    // mark where a name ends would take the two structs for one.
    out.push_back(st({make("a", i32()), make("bc", i32())}));
    out.push_back(st({make("a", i32(), true, {{"ka", "v"}})}));
    // The same trap between a key and its value: ka with v and k with av both join to kav.
    out.push_back(st({make("a", i32(), true, {{"k", "av"}})}));
    return out;
  };
  const std::vector<DataType> left = build();
  const std::vector<DataType> right = build();
  // The first round starts with types that have not been compared; the second repeats every pair
  // once each left type has met each right one, so answers drawn from kept state are checked
  // against the same expectation.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < left.size(); ++i) {
      for (std::size_t j = 0; j < right.size(); ++j) {
        SCOPED_TRACE(left[i].to_string() + " / " + right[j].to_string());
        EXPECT_EQ(left[i] == right[j], i == j);
        // A pair that == calls equal must compare as 0, and an unequal pair must not, or sorting
        // and equality would disagree about duplicates.
        EXPECT_EQ(left[i] == right[j], compare_datatypes(left[i], right[j]) == 0);
        // What the kept fingerprints and keys settle is what == answers; once
        // both sides were compared, a held block has them.
        std::optional<bool> settled = settled_equality(left[i], right[j]);
        // An empty result means that the kept state cannot decide, which is allowed here; a result
        // that is present must be right.
        if (settled) {
          EXPECT_EQ(*settled, i == j);
        }
        // In the second round a pair that both hold blocks has no excuse for staying undecided.
        // Types without a block are exempt, and so is the whole first round.
        if (round == 1 && left[i].block() != nullptr && right[j].block() != nullptr) {
          EXPECT_TRUE(settled.has_value());
        }
      }
    }
  }
}

// A struct over an empty child list held in a block is the struct without
// one, alone and as a child.
TEST(FieldEquality, AnEmptyChildListEqualsNoChildList) {
  // Made through the raw form because the point is a block that holds an empty list.
  DataType held = DataType::from_raw({Tag::Struct, 0, 0, 0, Arc<ParamBlock>::make(ParamBlock{std::vector<Field>{}})});
  DataType bare = st({});
  EXPECT_EQ(held, bare);
  // Nesting the two forms makes the outer comparison descend into the child, and the second child
  // b means that it must carry on correctly after the empty one.
  DataType outer_held = st({make("a", held), make("b", i32())});
  DataType outer_bare = st({make("a", bare), make("b", i32())});
  EXPECT_EQ(compare_datatypes(outer_held, outer_bare), 0);
  // Anything a type keeps about itself for == must leave out whether an empty child list was held,
  // or the outer structs would look different even though the order puts them level.
  EXPECT_EQ(outer_held, outer_bare);
}

// Threads comparing the same new types at once all reach the same answers.
TEST(FieldEquality, ThreadsComparingNewTypesAgree) {
  // New types are parsed on each attempt because the interesting moment is the first comparison;
  // reusing one set would leave later attempts with types already compared.
  for (int attempt = 0; attempt < 20; ++attempt) {
    DataType a = must(parse_datatype("struct<a: list<int8>, b: map<utf8, struct<c: int8>>>"));
    DataType b = must(parse_datatype("struct<a: list<int8>, b: map<utf8, struct<c: int8>>>"));
    // Differs from a and b just in the innermost leaf, int16 against int8, so the mismatch lies at
    // the bottom of the nesting.
    DataType c = must(parse_datatype("struct<a: list<int8>, b: map<utf8, struct<c: int16>>>"));
    // Atomic because four threads may add to it at once; the threads count wrong rounds here and
    // the main thread makes the assertion.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int k = 0; k < 50; ++k) {
          // One wrong answer of the three marks the round as wrong. When all are right, each round
          // makes three comparisons, which gives 4 × 50 × 3 = 600 per attempt.
          if (!(a == b) || a == c || b == c) ++wrong;
        }
      });
    }
    // The lambdas hold a, b, c and wrong by reference, so all threads must finish before the count
    // is read and before those variables go out of scope.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
  }
}

}  // namespace
