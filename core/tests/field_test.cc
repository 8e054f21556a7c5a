/*
 * Tests the field value type and the free functions that edit it. Copies of a field share one rep,
 * and a setter detaches the edited field only when the value really changes. A field also carries
 * a projection cell that acts as a cache: a real change must empty it, while a call that changes
 * nothing or is refused must keep it. Most tests therefore fill the cell, take a copy, run an edit
 * and then compare the two through shares_rep and is_filled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/field/field.h"
#include "kestrum/mem/arc.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using field::FieldShape;
using field::Projection;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// Order and duplicates are kept, so a test can hand the setters a list that repeats a key.
std::vector<std::pair<Text, Text>> pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
  std::vector<std::pair<Text, Text>> out;
  for (auto [k, v] : list) out.emplace_back(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return out;
}

// Fills the field's projection cell, as the Arrow side does on first need.
void fill_projection(const Field& f) { f.projection().fill(Arc<const Projection>::make()); }

// Builds a non-nullable field from each kind of data type in the table and checks that the type
// passes through unchanged, that the shape fits, and that the dictionary options and projection
// start out empty.
TEST(Field, EveryKindTakesItsDataTypeAndShape) {
  struct Case {
    DataType type;
    FieldShape shape;
  };
  Field item = field::new_field("item", DataType::of(Tag::Int8), true);
  const Case cases[] = {
      {DataType::of(Tag::Null), FieldShape::None},
      {DataType::of(Tag::Uuid), FieldShape::None},
      {DataType::of(Tag::FIGICode), FieldShape::None},
      {must(datetime64_datatype(TimeUnit::Second, 2)), FieldShape::Scalar},
      {DataType::of(Tag::Date64), FieldShape::Scalar},
      {DataType::of(Tag::Binary), FieldShape::Scalar},
      {must(string_datatype(Charset::UsAscii, Layout::Fixed, 4)), FieldShape::Scalar},
      {DataType::of(Tag::Urn), FieldShape::Scalar},
      {must(decimal256_datatype(40, 2)), FieldShape::Scalar},
      {must(fixed_size_serie_datatype(item, 3)), FieldShape::Sequence},
      {serie_datatype(Tag::SerieView, item), FieldShape::Sequence},
      {struct_datatype({}), FieldShape::Struct},
      {must(union_datatype({}, UnionMode::Sparse)), FieldShape::Union},
      {must(dictionary_datatype(DataType::of(Tag::Int8), DataType::of(Tag::Utf8String))), FieldShape::Dictionary},
      {must(map_entries_field(DataType::of(Tag::Utf8String), DataType::of(Tag::Int8), true)), FieldShape::Map},
      {must(run_end_datatype(field::new_field("r", DataType::of(Tag::Int32), false), item)), FieldShape::RunEnd},
      {must(new_geography_type(std::nullopt, std::nullopt)), FieldShape::Geospatial},
  };
  for (const Case& c : cases) {
    Field f = field::new_field("x", c.type, false);
    EXPECT_EQ(f.tag(), c.type.tag()) << c.type.to_string();
    EXPECT_EQ(f.dtype(), c.type);
    EXPECT_EQ(f.shape(), c.shape) << c.type.to_string();
    EXPECT_TRUE(f.dtype().shares_block(c.type)) << "nested parts are shared, not copied";
    EXPECT_EQ(f.dictionary_id(), 0);
    EXPECT_FALSE(f.dictionary_ordered());
    EXPECT_FALSE(f.projection().is_filled());
  }
  // Every tag has a shape, and only the nested kinds have the nested shapes.
  for (int i = 0; i < kKindCount; ++i) {
    FieldShape s = field::field_shape(static_cast<Tag>(i));
    // This relies on the order of the FieldShape enumerators: None and Scalar must stay before
    // Sequence, and the shapes of nested kinds must stay from Sequence on.
    bool nested = s >= FieldShape::Sequence;
    // The numbers are raw tag values, with 72 left out of the nested ones. Adding or moving a tag
    // below 75 shifts them, and this line must then change too.
    EXPECT_EQ(nested, (i >= 57 && i <= 64) || i == 69 || i == 70 || i == 71 || i == 73 || i == 74) << i;
  }
}

TEST(Field, NewFieldsShareTheEmptyMetadataUntilOneChanges) {
  Field a = field::new_field("a", DataType::of(Tag::Int8), true);
  Field b = field::new_field(Text::from_static("b"), DataType::of(Tag::Int8), true);
  EXPECT_TRUE(a.metadata_map().same_map(b.metadata_map()));
  EXPECT_TRUE(a.metadata_map().is_shared_empty());

  // The write has to give a its own map first. Writing in place would put the entry into the map
  // that b and other new fields share.
  ASSERT_TRUE(field::set_display(a, "A"));
  EXPECT_EQ(a.metadata().size(), 1u);
  EXPECT_TRUE(b.metadata().empty());
  EXPECT_TRUE(b.metadata_map().is_shared_empty());
}

// The empty name, the name with a quote and a newline, the 100-byte name and the non-ASCII name
// must come back byte for byte, from the field and from its copy.
TEST(Field, NamesStayAsGiven) {
  const std::string long_name(100, 'n');
  for (std::string_view name : {std::string_view(""), std::string_view("a b\"c\n"), std::string_view(long_name),
                                std::string_view("é✓")}) {
    Field f = field::new_field(name, DataType::of(Tag::Int8), true);
    EXPECT_EQ(f.name().view(), name);
    Field copy = f;
    EXPECT_EQ(copy.name().view(), name);
  }
}

TEST(Field, ChangesThatChangeNothingKeepSharingAndTheProjection) {
  Field f = field::new_field("a", DataType::of(Tag::Utf8String), true);
  ASSERT_TRUE(field::set_display(f, "shown"));
  fill_projection(f);
  // While this copy lives, f shares its rep, so an edit that writes has to detach f and shares_rep
  // then turns false. The steps below run on the same f, so one that detaches it makes the later
  // checks fail as well.
  const Field before = f;
  auto same_everything = [&](const char* what) {
    EXPECT_TRUE(f.shares_rep(before)) << what;
    EXPECT_TRUE(f.metadata_map().same_map(before.metadata_map())) << what;
    EXPECT_TRUE(f.projection().is_filled()) << what;
  };

  ASSERT_TRUE(field::set_display(f, "shown"));
  same_everything("display set to its value");
  // The call still answers the previous value, here "shown", although it writes nothing.
  auto previous = field::set_metadata_entry(f, "display", "shown");
  ASSERT_TRUE(previous);
  EXPECT_EQ(previous->value().view(), "shown");
  same_everything("entry set to its value");
  f.set_nullable(true);
  same_everything("nullable set to its value");
  f.set_name("a");
  same_everything("renamed to its name");
  f.set_name(Text::from_static("a"));
  same_everything("renamed to its name (owned)");
  // pairs builds new texts here, so the old map can only survive if the entries are compared by
  // content and not by address.
  ASSERT_TRUE(field::set_metadata(f, pairs({{"display", "shown"}})));
  same_everything("metadata replaced by equal entries");
  ASSERT_TRUE(field::set_metadata(f, before.metadata_map()));
  same_everything("metadata replaced by its own map");
  // An empty merge is a no-op, unlike set_metadata with an empty list, which clears the map.
  ASSERT_TRUE(field::update_metadata(f, pairs({})));
  same_everything("merge of nothing");
  ASSERT_TRUE(field::update_metadata(f, pairs({{"display", "shown"}})));
  same_everything("merge of entries already held");
  // The options given equal the ones the field already reports, 0 and false, and the call is still
  // refused. The data type decides before the values are compared.
  EXPECT_FALSE(field::set_dictionary_options(f, 0, false)) << "not a dictionary field";
  same_everything("refused dictionary options");
}

TEST(Field, RealChangesCopyOnWriteAndEmptyTheProjection) {
  struct Case {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing. An ASSERT inside one
    // leaves that lambda and not the test, so the checks in the loop still run after it.
    void (*change)(Field&);
  };
  // The rows start from name "a", nullable, with display set to "shown". Clearing therefore counts
  // as a real change, because there is an entry to lose.
  const Case cases[] = {
      {"display", [](Field& f) { ASSERT_TRUE(field::set_display(f, "other")); }},
      {"description", [](Field& f) { ASSERT_TRUE(field::set_description(f, "words")); }},
      {"nullable", [](Field& f) { f.set_nullable(false); }},
      {"name", [](Field& f) { f.set_name("b"); }},
      {"replace", [](Field& f) { ASSERT_TRUE(field::set_metadata(f, pairs({{"k", "v"}}))); }},
      {"clear", [](Field& f) { ASSERT_TRUE(field::set_metadata(f, std::nullopt)); }},
      {"merge", [](Field& f) { ASSERT_TRUE(field::update_metadata(f, pairs({{"display", "new"}}))); }},
  };
  for (const Case& c : cases) {
    Field f = field::new_field("a", DataType::of(Tag::Int8), true);
    ASSERT_TRUE(field::set_display(f, "shown"));
    fill_projection(f);
    // Taken after the projection is filled, so both fields start with the same filled cell and the
    // change has to separate them.
    const Field copy = f;
    c.change(f);
    EXPECT_FALSE(f.shares_rep(copy)) << c.what;
    EXPECT_FALSE(f.projection().is_filled()) << c.what;
    EXPECT_TRUE(copy.projection().is_filled()) << c.what << ": the copy keeps its projection";
    EXPECT_NE(f, copy) << c.what;
    // The copy never sees the change.
    EXPECT_EQ(copy.name().view(), "a");
    EXPECT_TRUE(copy.nullable());
    // One entry with the old value shows that neither a replaced, a cleared nor an added entry
    // reached the copy.
    ASSERT_EQ(copy.metadata().size(), 1u);
    EXPECT_EQ(copy.metadata().begin()->second.view(), "shown");
  }
}

// The setter returns a result around an optional. The outer layer says whether the key was
// accepted, and the inner one is empty when the key had no value before.
TEST(Field, MetadataSettersAnswerThePreviousValue) {
  Field f = field::new_field("a", DataType::of(Tag::Int8), true);
  auto first = field::set_metadata_entry(f, "FIX:alias", "Alias1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());
  auto second = field::set_metadata_entry(f, "FIX:alias", "Alias2");
  ASSERT_TRUE(second);
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ(second->value().view(), "Alias1");
  EXPECT_EQ(metadata::metadata_get(f.metadata_map(), "FIX:alias")->view(), "Alias2");
}

TEST(Field, MetadataReplaceAndMerge) {
  Field f = field::new_field("a", DataType::of(Tag::Int8), true);
  ASSERT_TRUE(field::set_metadata(f, pairs({{"a", "1"}, {"b", "2"}})));

  // The merge keeps a, overwrites b from 2 to 3 and adds c, giving three entries. The comparison
  // below also fixes the order in which the map is walked.
  ASSERT_TRUE(field::update_metadata(f, pairs({{"a", "1"}, {"b", "3"}, {"c", "4"}})));
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& [k, v] : f.metadata()) got.emplace_back(k.to_string(), v.to_string());
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "3"}, {"c", "4"}}));

  // Here an empty list means replace by nothing, so the three entries go away.
  ASSERT_TRUE(field::set_metadata(f, pairs({})));
  EXPECT_TRUE(f.metadata().empty());

  // A fresh field cleared keeps the process-wide empty map.
  Field fresh = field::new_field("b", DataType::of(Tag::Int8), true);
  ASSERT_TRUE(field::set_metadata(fresh, pairs({})));
  EXPECT_TRUE(fresh.metadata_map().is_shared_empty());
}

TEST(Field, MetadataRefusalsLeaveTheFieldAsItWas) {
  Field f = field::new_field("a", DataType::of(Tag::Int8), true);
  ASSERT_TRUE(field::set_display(f, "shown"));
  fill_projection(f);
  const Field before = f;
  struct Case {
    const char* what;
    // Status is the common return type of the rows, because the setters tested here return
    // different result types.
    Status (*change)(Field&);
    ErrorKind kind;
  };
  // The merge row repeats the key with the same value. A duplicate within the input is refused
  // even when its values agree.
  const Case cases[] = {
      {"empty key", [](Field& f) -> Status {
         auto r = field::set_metadata_entry(f, "", "v");
         // The entry setter returns a result holding the previous value, so its error is moved out
         // to fit the Status of the table.
         if (!r) return std::move(r).error();
         return ok();
       }, ErrorKind::EmptyMetadataKey},
      {"duplicate key", [](Field& f) { return field::set_metadata(f, pairs({{"k", "1"}, {"k", "2"}})); },
       ErrorKind::DuplicateMetadataKey},
      {"merge duplicate", [](Field& f) { return field::update_metadata(f, pairs({{"k", "1"}, {"k", "1"}})); },
       ErrorKind::DuplicateMetadataKey},
  };
  for (const Case& c : cases) {
    auto r = c.change(f);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), c.kind) << c.what;
    // Sharing the rep proves that nothing was half applied: in the duplicate rows the first k must
    // not have been stored before the second was found.
    EXPECT_TRUE(f.shares_rep(before)) << c.what;
    EXPECT_TRUE(f.projection().is_filled()) << c.what;
  }
}

TEST(Field, BorrowedMapCanLeaveOutTheFixTag) {
  Field source = field::new_field("s", DataType::of(Tag::Int8), true);
  ASSERT_TRUE(field::set_metadata(source, pairs({{"FIX:tag", "44"}, {"FIX:alias", "Px"}, {"display", "Price"}})));

  Field without = field::new_field("a", DataType::of(Tag::Int8), true);
  // The flag drops the key "FIX:tag" and nothing else with that prefix, so FIX:alias and display
  // remain and the size goes from 3 to 2.
  ASSERT_TRUE(field::set_metadata(without, source.metadata(), /*without_fix_tag=*/true));
  EXPECT_FALSE(metadata::metadata_get(without.metadata_map(), "FIX:tag"));
  EXPECT_TRUE(metadata::metadata_get(without.metadata_map(), "FIX:alias"));
  EXPECT_EQ(without.metadata().size(), 2u);

  Field with = field::new_field("a", DataType::of(Tag::Int8), true);
  ASSERT_TRUE(field::set_metadata(with, source.metadata()));
  EXPECT_EQ(with.metadata().size(), 3u);
}

TEST(Field, DictionaryOptions) {
  DataType dict = must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Utf8String)));
  Field d = field::new_field("d", dict, true);
  fill_projection(d);
  // A new dictionary field already has id 0 and is unordered, so this call changes nothing.
  ASSERT_TRUE(field::set_dictionary_options(d, 0, false));
  EXPECT_TRUE(d.projection().is_filled()) << "unchanged options keep the projection";
  ASSERT_TRUE(field::set_dictionary_options(d, 7, true));
  EXPECT_EQ(d.dictionary_id(), 7);
  EXPECT_TRUE(d.dictionary_ordered());
  EXPECT_FALSE(d.projection().is_filled());

  Field other = field::new_field("d", dict, true);
  EXPECT_NE(d, other) << "dictionary options take part in equality";

  Field plain = field::new_field("i", DataType::of(Tag::Int32), true);
  auto refused = field::set_dictionary_options(plain, 3, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid Field datatype: dictionary options require a dictionary datatype");
  // The refused id 3 must not show up on the field.
  EXPECT_EQ(plain.dictionary_id(), 0);

  // A new data type keeps the options only when it is a dictionary too.
  EXPECT_EQ(d.with_dtype(must(dictionary_datatype(DataType::of(Tag::Int8), DataType::of(Tag::Int8)))).dictionary_id(), 7);
  EXPECT_EQ(d.with_dtype(DataType::of(Tag::Utf8String)).dictionary_id(), 0);
}

TEST(Field, TryNewFieldValidatesEntriesAndParameters) {
  // try_new_field returns a result that can hold an error, while new_field gives the field
  // directly. The dereference here relies on the input being valid.
  Field ok_field = *field::try_new_field("a", DataType::of(Tag::Binary), true, pairs({{"display", "x"}}));
  EXPECT_EQ(ok_field.metadata().size(), 1u);
  // One byte is the smallest width that passes, just above the zero widths refused below.
  EXPECT_TRUE(field::try_new_field("a", must(string_datatype(Charset::Utf8, Layout::Fixed, 1)), true, pairs({})));

  // Zero widths can only come from a raw data type; the check still catches them.
  struct Case {
    DataType type;
    const char* message;
  };
  // The Serie row has a valid outer type with a zero-width item, so the check must walk into
  // nested fields. The Decimal32 row asks for precision 12 where 9 is the limit.
  const Case cases[] = {
      {DataType::from_raw({Tag::FixedUtf8String}), "invalid string datatype: expected a width of at least one byte, got 0"},
      {DataType::from_raw({Tag::SizedAsciiString}), "invalid string datatype: expected a width of at least one byte, got 0"},
      {DataType::from_raw({Tag::FixedBinary}), "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {DataType::from_raw({Tag::SizedBinary}), "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {serie_datatype(Tag::Serie, field::new_field("item", DataType::from_raw({Tag::FixedBinary}), true)),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {DataType::from_raw({Tag::Decimal32, 12, 0}), "invalid Decimal32 datatype: precision must be between 1 and 9: 12"},
  };
  for (const Case& c : cases) {
    auto r = field::try_new_field("a", c.type, true, pairs({}));
    ASSERT_FALSE(r) << c.type.to_string();
    EXPECT_EQ(r.error().message(), c.message);
  }

  // The two keys differ only in letter case and still count as duplicates, so neither value
  // silently wins.
  auto dup = field::try_new_field("a", DataType::of(Tag::Int8), true, pairs({{"HTTP:Etag", "1"}, {"http:etag", "2"}}));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::DuplicateMetadataKey);
}

TEST(Field, LegacyMetadataListStillBuildsAField) {
  auto list = Arc<field::MetadataEntries>::make();
  {
    // The block ends the reference into the list before the list is handed to the field.
    auto& l = list.make_mut();
    l.emplace_back(Text::from_static("b"), Text::from_static("2"));
    l.emplace_back(Text::from_static("a"), Text::from_static("1"));
  }
  // The entries were added as b, a and the first one read back is a, so the constructor puts the
  // list in key order.
  Field f(Text::from_static("f"), DataType::of(Tag::Int8), true, list);
  ASSERT_EQ(f.metadata().size(), 2u);
  EXPECT_EQ(f.metadata().begin()->first.view(), "a");
}

TEST(FieldEdits, KeyEditsKeepTheCacheWhenNothingChanges) {
  struct Case {
    const char* what;
    void (*edit)(Field&);
  };
  // Partition false and init true are stored as the absence of their keys. Setting either on a
  // field without the key leaves nothing to remove and must not detach the rep.
  const Case cases[] = {
      {"remove an absent key", [](Field& f) { EXPECT_FALSE(field::remove_field_metadata(f, "comment")); }},
      {"partition false without the key", [](Field& f) { ASSERT_TRUE(field::set_field_partition(f, false)); }},
      {"init true without the key", [](Field& f) { ASSERT_TRUE(field::set_field_init(f, true)); }},
      {"clear an empty map", [](Field& f) { field::clear_field_metadata(f); }},
  };
  for (const Case& c : cases) {
    Field f = field::new_field("a", DataType::of(Tag::Int8), true);
    fill_projection(f);
    const Field before = f;
    c.edit(f);
    EXPECT_TRUE(f.shares_rep(before)) << c.what;
    EXPECT_TRUE(f.projection().is_filled()) << c.what;
  }
}

TEST(FieldEdits, InitPartitionAndParquetFieldId) {
  Field f = field::new_field("a", DataType::of(Tag::Int8), true);
  const Field plain = f;
  EXPECT_TRUE(*field::field_is_init(f));
  ASSERT_TRUE(field::set_field_init(f, false));
  EXPECT_FALSE(*field::field_is_init(f));
  ASSERT_TRUE(field::set_field_init(f, true));
  // Equality takes metadata into account, so a leftover init entry with the value true would make
  // this fail.
  EXPECT_EQ(f, plain) << "init true removes the key again";

  ASSERT_TRUE(field::set_field_partition(f, true));
  // The flag is stored as the text "true". Turning it off removes the key and does not write
  // "false".
  EXPECT_EQ(metadata::metadata_get(f.metadata_map(), "FIELD:partition")->view(), "true");
  ASSERT_TRUE(field::set_field_partition(f, false));
  EXPECT_TRUE(f.metadata().empty());

  EXPECT_FALSE(field::field_parquet_field_id(f)->has_value());
  // A negative id is accepted and survives the trip through the metadata text.
  ASSERT_TRUE(field::set_field_parquet_field_id(f, -7));
  EXPECT_EQ(field::field_parquet_field_id(f)->value(), -7);
  EXPECT_EQ(field::remove_field_parquet_field_id(f)->value(), -7);
  // A second removal succeeds with an empty optional, since the key is already gone.
  EXPECT_FALSE(field::remove_field_parquet_field_id(f)->has_value());
}

TEST(FieldEdits, ClearAndReplaceTheDataType) {
  DataType dict = must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Utf8String)));
  Field d = field::new_field("d", dict, false);
  ASSERT_TRUE(field::set_display(d, "D"));
  ASSERT_TRUE(field::set_dictionary_options(d, 5, true));

  // Going from one dictionary type to another keeps id 5 and the ordering, along with the name,
  // nullability and metadata.
  ASSERT_TRUE(field::set_field_dtype(d, must(dictionary_datatype(DataType::of(Tag::Int8), DataType::of(Tag::Int64)))));
  EXPECT_EQ(d.dictionary_id(), 5);
  EXPECT_TRUE(d.dictionary_ordered());
  EXPECT_EQ(d.name().view(), "d");
  EXPECT_FALSE(d.nullable());
  EXPECT_EQ(d.metadata().size(), 1u);

  // Leaving the dictionary kind drops the options for good. Going back to a dictionary below gives
  // id 0 and not the earlier 5.
  ASSERT_TRUE(field::set_field_dtype(d, DataType::of(Tag::Utf8String)));
  EXPECT_EQ(d.dictionary_id(), 0);
  ASSERT_TRUE(field::set_field_dtype(d, dict));
  EXPECT_EQ(d.dictionary_id(), 0) << "a field that becomes a dictionary starts without options";

  const Field before = d;
  // A raw zero-width type is refused before anything is written, so d still shares its rep with
  // the copy.
  auto refused = field::set_field_dtype(d, DataType::from_raw({Tag::FixedBinary}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(d.shares_rep(before));

  fill_projection(d);
  // d still holds its display entry, so this clear is a real change: it empties the projection and
  // puts the field back on the shared empty map.
  field::clear_field_metadata(d);
  EXPECT_TRUE(d.metadata_map().is_shared_empty());
  EXPECT_FALSE(d.projection().is_filled());

  // The clear above left the cell empty, so it can be filled again. The projection carries id 9
  // while the field itself has 0, which proves that the given object is stored as it is and not
  // computed from the field.
  field::prime_field_cache(d, Arc<const Projection>::make(Projection{nullptr, 9, false}));
  ASSERT_TRUE(d.projection().is_filled());
  EXPECT_EQ((*d.projection().get())->dictionary_id, 9);
}

}  // namespace
