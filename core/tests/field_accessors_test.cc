/*
 * Exercises the free functions that read and edit a Field's nullability, data type, metadata
 * entries and dictionary options, and pins the exact text of several refusals. Besides the value
 * read or written, many tests watch two side effects: whether the edited field still shares its
 * block with an earlier copy, and whether its projection cell is still filled. The usual path
 * builds a field from raw pairs, fills the cell, keeps a copy, applies one edit and compares. The
 * cell has to be filled before the edit, since finding it empty afterwards would otherwise prove
 * nothing.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/datatype/kind_checks.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/field.h"
#include "kestrum/mem/arc.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using field::Projection;
using metadata::KnownScheme;
using metadata::UriScheme;
using Tag = DataTypeKindTag;

using kestrum::test_support::must;

// Entries stored as given, bypassing validation, as a map read from
// elsewhere may hold them.
Field make(std::string_view name, DataType type, bool nullable = true,
           std::vector<std::pair<const char*, const char*>> meta = {}) {
  // A key given twice ends up once in the map, with the later value, because insert_or_assign
  // overwrites.
  metadata::MetadataEntries entries;
  for (auto [k, v] : meta) entries.insert_or_assign(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return field::new_field_with_metadata(name, std::move(type), nullable, metadata::Metadata(std::move(entries)));
}

// The field is nullable and named "a". The cases that set nullability to "its current value"
// depend on that true, so changing it here would turn them into real edits.
Field int_field(std::vector<std::pair<const char*, const char*>> meta = {}) {
  return make("a", DataType::of(Tag::Int32), true, meta);
}

// A default Projection is enough because these tests ask only whether the cell is filled, never
// what it holds. The cell can be filled through a const reference, so filling does not count as an
// edit of the field.
void fill_projection(const Field& f) { f.projection().fill(Arc<const Projection>::make()); }

// Looks the key up in the map directly, without the typed accessors, so a value those refuse to
// parse can still be seen. The text is copied into a string, and an absent key gives nullopt,
// which stays distinct from an empty value.
std::optional<std::string> value_of(const Field& f, std::string_view key) {
  auto v = metadata::metadata_get(f.metadata_map(), key);
  if (!v) return std::nullopt;
  return std::string(v->view());
}

// Whether an edit kept the field as it was: the same block, the cache kept.
TEST(FieldAccessors, EditsThatChangeNothingKeepTheCache) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, const char*>> meta;
    // The edit also checks its own return value, so a case covers both what the call reports and
    // what it leaves behind.
    std::function<void(Field&)> edit;
  };
  // Init counts as true and partition as false when their keys are absent, so setting those values
  // finds nothing to remove. The protocol case carries an HTTP entry to show that a non-empty map
  // still counts as unchanged when no FIX key is in it.
  const Case cases[] = {
      {"nullability to its current value", {}, [](Field& f) { field::set_field_nullable(f, true); }},
      {"remove an absent comment", {}, [](Field& f) { EXPECT_FALSE(field::remove_field_metadata(f, "comment")); }},
      {"init true without the key", {}, [](Field& f) { EXPECT_TRUE(field::set_field_init(f, true)); }},
      {"partition false without the key", {}, [](Field& f) { EXPECT_TRUE(field::set_field_partition(f, false)); }},
      {"clear an empty map", {}, [](Field& f) { field::clear_field_metadata(f); }},
      {"clear a protocol without properties", {{"HTTP:etag", "x"}},
       [](Field& f) { EXPECT_FALSE(field::clear_field_properties(f, KnownScheme::Fix)); }},
      {"remove an absent property", {},
       [](Field& f) { EXPECT_FALSE(field::remove_field_property(f, KnownScheme::Fix, "tag")); }},
      {"remove an absent location", {},
       [](Field& f) { EXPECT_FALSE(field::remove_field_location(f)->has_value()); }},
  };
  for (const Case& c : cases) {
    Field f = int_field(c.meta);
    fill_projection(f);
    // The copy shares the block of f. An edit that rebuilt an equal field in a new block would
    // pass a plain equality check but fails shares_rep.
    const Field before = f;
    c.edit(f);
    EXPECT_TRUE(f.shares_rep(before)) << c.what;
    EXPECT_TRUE(f.projection().is_filled()) << c.what;
  }
}

TEST(FieldAccessors, EditsThatChangeEmptyTheCache) {
  struct Case {
    const char* what;
    std::function<void(Field&)> edit;
    // Names one key that must be gone after the edit. It is empty for the nullability case, which
    // touches no entry, and for the two clearing cases it is a sample of the several keys removed.
    std::optional<std::string> removed_key;
  };
  const Case cases[] = {
      {"nullability to the other value", [](Field& f) { field::set_field_nullable(f, false); }, std::nullopt},
      {"remove alias", [](Field& f) { EXPECT_EQ(field::remove_field_metadata(f, "alias")->view(), "al"); }, "alias"},
      {"remove comment", [](Field& f) { EXPECT_EQ(field::remove_field_metadata(f, "comment")->view(), "co"); }, "comment"},
      {"remove display", [](Field& f) { EXPECT_EQ(field::remove_field_metadata(f, "display")->view(), "di"); }, "display"},
      {"remove description", [](Field& f) { EXPECT_EQ(field::remove_field_metadata(f, "description")->view(), "de"); },
       "description"},
      {"remove a FIX property",
       [](Field& f) { EXPECT_EQ(field::remove_field_property(f, KnownScheme::Fix, "tag")->view(), "55"); },
       "FIX:tag"},
      {"clear the FIX properties", [](Field& f) { EXPECT_TRUE(field::clear_field_properties(f, KnownScheme::Fix)); },
       "FIX:alias"},
      {"clear the map", [](Field& f) { field::clear_field_metadata(f); }, "comment"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one removal cannot hide the effect of the next.
    Field f = int_field({{"alias", "al"},
                         {"comment", "co"},
                         {"display", "di"},
                         {"description", "de"},
                         {"FIX:tag", "55"},
                         {"FIX:alias", "Sym"}});
    fill_projection(f);
    // Taken after the fill, so both fields start with a filled cell and the checks below can tell
    // whether the edit reached only f.
    const Field before = f;
    c.edit(f);
    EXPECT_FALSE(f.projection().is_filled()) << c.what;
    EXPECT_TRUE(before.projection().is_filled()) << c.what << ": a sharing copy keeps its own cache";
    if (c.removed_key) {
      EXPECT_FALSE(value_of(f, *c.removed_key)) << c.what;
      EXPECT_TRUE(value_of(before, *c.removed_key)) << c.what << ": the edit shows through a copy";
    }
  }
}

// Both flags are stored only when they differ from their default: init false is written as "false"
// and partition true as "true", while setting the default back removes the key.
TEST(FieldAccessors, InitAndPartition) {
  Field f = int_field();
  const Field fresh = f;
  EXPECT_TRUE(*field::field_is_init(f));
  ASSERT_TRUE(field::set_field_init(f, false));
  EXPECT_EQ(value_of(f, "FIELD:init"), "false");
  EXPECT_FALSE(*field::field_is_init(f));
  ASSERT_TRUE(field::set_field_init(f, true));
  EXPECT_FALSE(value_of(f, "FIELD:init"));
  // Equality with the untouched copy shows that going to false and back leaves no trace, such as a
  // stored "true".
  EXPECT_EQ(f, fresh);

  // "yes" gets into the map because int_field does not validate. The reader must report it as an
  // invalid value and not fall back to the default of true.
  auto bad = field::field_is_init(int_field({{"FIELD:init", "yes"}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidMetadataValue);

  Field p = int_field();
  ASSERT_TRUE(field::set_field_partition(p, true));
  EXPECT_EQ(value_of(p, "FIELD:partition"), "true");
  ASSERT_TRUE(field::set_field_partition(p, false));
  EXPECT_FALSE(value_of(p, "FIELD:partition"));
}

TEST(FieldAccessors, ParquetFieldId) {
  struct Case {
    const char* stored;
    std::optional<int32_t> id;  // none with `fails` false: absent
    bool fails;
  };
  // 2147483647 is the largest int32_t and is accepted, while 2147483648 is one past it and is
  // refused. "12a" shows that leading digits are not enough and the whole text must be a number.
  // The null row stands for a field without the key.
  const Case cases[] = {
      {nullptr, std::nullopt, false},
      {"-7", -7, false},
      {"2147483647", 2147483647, false},
      {"12a", std::nullopt, true},
      {"2147483648", std::nullopt, true},
  };
  for (const Case& c : cases) {
    Field f = c.stored ? int_field({{"PARQUET:field_id", c.stored}}) : int_field();
    fill_projection(f);
    const Field before = f;
    // The read comes before the removal, because a successful removal takes the entry away. Both
    // results are kept so that the two refusals can be compared word for word.
    auto read = field::field_parquet_field_id(f);
    auto removed = field::remove_field_parquet_field_id(f);
    const char* what = c.stored ? c.stored : "absent";
    if (c.fails) {
      ASSERT_FALSE(read) << what;
      EXPECT_EQ(read.error().message(),
                "invalid metadata value for \"PARQUET:field_id\": must be a signed 32-bit decimal integer");
      ASSERT_FALSE(removed) << what;
      EXPECT_EQ(removed.error().message(), read.error().message());
      // A refused removal changes nothing: the value is still there.
      EXPECT_TRUE(f.shares_rep(before)) << what;
      EXPECT_EQ(value_of(f, "PARQUET:field_id"), c.stored) << what;
      EXPECT_TRUE(f.projection().is_filled()) << what;
      continue;
    }
    // The result has two layers: the outer one says whether the call succeeded, the inner optional
    // whether there was an id. An absent key is therefore a success with an empty optional, and
    // the absent row passes through here too.
    ASSERT_TRUE(read) << what;
    EXPECT_EQ(*read, c.id) << what;
    ASSERT_TRUE(removed) << what;
    EXPECT_EQ(*removed, c.id) << what;
    EXPECT_FALSE(value_of(f, "PARQUET:field_id")) << what;
  }

  // Writing is checked on its own, with a negative id to show that the sign is kept in the stored
  // text.
  Field f = int_field();
  ASSERT_TRUE(field::set_field_parquet_field_id(f, -5));
  EXPECT_EQ(value_of(f, "PARQUET:field_id"), "-5");
}

TEST(FieldAccessors, LocationUrls) {
  struct Case {
    const char* text;
    const char* url;     // the stored text, or null on a refusal
    const char* error;   // the refusal's message
  };
  const Case cases[] = {
      {"https://example.com/data/x.parquet", "https://example.com/data/x.parquet", nullptr},
      {"S3://bucket", "s3://bucket", nullptr},
      {"file:///tmp/x", "file:///tmp/x", nullptr},
      {"urn:ab:c", nullptr, "invalid url expression at byte 0: URN values are not URLs"},
      {"ARN:aws:s3:::b", nullptr, "invalid url expression at byte 0: ARN values are not URLs"},
      {"http:x", nullptr,
       "invalid url expression at byte 5: URL requires hierarchical authority syntax and non-file URLs require a host"},
      {"http://", nullptr,
       "invalid url expression at byte 5: URL requires hierarchical authority syntax and non-file URLs require a host"},
      {":x", nullptr, "invalid uri expression at byte 0: scheme must start with an ASCII letter"},
      {"a b:c", nullptr,
       "invalid uri expression at byte 1: scheme may contain only ASCII letters, digits, plus, hyphen, or dot"},
  };
  for (const Case& c : cases) {
    // The text goes in unparsed, so a refusal below comes from reading the location and not from
    // storing it.
    Field f = int_field({{"location", c.text}});
    fill_projection(f);
    auto read = field::field_location(f);
    if (c.url == nullptr) {
      ASSERT_FALSE(read) << c.text;
      EXPECT_EQ(read.error().message(), c.error);
      const Field before = f;
      // Removal parses the value before it drops the entry. A text that cannot be returned as a
      // URL therefore stays in the map, and the caller loses nothing.
      auto removed = field::remove_field_location(f);
      ASSERT_FALSE(removed) << c.text;
      EXPECT_EQ(removed.error().message(), c.error);
      EXPECT_TRUE(f.shares_rep(before)) << c.text << ": a refused removal keeps the value";
      EXPECT_EQ(value_of(f, "location"), c.text);
      continue;
    }
    ASSERT_TRUE(read && read->has_value()) << c.text;
    EXPECT_EQ((*read)->to_string(), c.url);

    Field g = int_field();
    ASSERT_TRUE(field::store_field_location(g, **read));
    EXPECT_EQ(value_of(g, "location"), c.url);
    auto removed = field::remove_field_location(g);
    ASSERT_TRUE(removed && removed->has_value()) << c.text;
    EXPECT_EQ((*removed)->to_string(), c.url);
    EXPECT_FALSE(value_of(g, "location"));
  }
  // No location is a normal answer, so the call succeeds with an empty optional.
  EXPECT_FALSE(field::field_location(int_field())->has_value());
}

// A view reads keys under its scheme's prefix. Comment and display fall back to the plain key when
// the prefixed one is missing, as display does here for FIX, which has no "FIX:display" entry.
TEST(FieldAccessors, ProtocolViews) {
  Field f = int_field({{"comment", "plain comment"},
                       {"display", "Plain"},
                       {"FIX:comment", "fix comment"},
                       {"FIX:tag", "55"},
                       {"FIX:alias", "Symbol"},
                       {"FIXED:x", "not a FIX key"},
                       {"HTTP:etag", "e"}});
  field::ProtocolField fix = field::protocol_view(f, KnownScheme::Fix);
  field::ProtocolField http = field::protocol_view(f, KnownScheme::Http);
  EXPECT_EQ(field::protocol_comment(fix)->view(), "fix comment");
  EXPECT_EQ(field::protocol_comment(http)->view(), "plain comment") << "the plain key only when the protocol's is absent";
  EXPECT_EQ(field::protocol_display(fix)->view(), "Plain");
  EXPECT_EQ(field::get_protocol_key(fix, "tag")->view(), "55");
  // The tag exists only as "FIX:tag", so the HTTP view must not find it.
  EXPECT_FALSE(field::get_protocol_key(http, "tag"));
  EXPECT_FALSE(field::protocol_comment(field::protocol_view(int_field(), KnownScheme::Fix)));

  Field g = f;
  EXPECT_TRUE(field::clear_field_properties(g, KnownScheme::Fix));
  // "comment" is the telling name here: the plain "comment" entry is still in g, yet
  // get_protocol_key finds nothing, so unlike protocol_comment it does not fall back to the plain
  // key.
  for (const char* name : {"alias", "comment", "tag"}) {
    EXPECT_FALSE(field::get_protocol_key(field::protocol_view(g, KnownScheme::Fix), name)) << name;
  }
  // The prefix match includes the colon. Matching on "FIX" alone would have removed this entry as
  // well.
  EXPECT_EQ(value_of(g, "FIXED:x"), "not a FIX key");
  EXPECT_EQ(value_of(g, "comment"), "plain comment");
}

TEST(FieldAccessors, DictionaryOptions) {
  DataType dict = must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Utf8String)));
  Field d = make("d", dict);
  // The options are set once before the fill, so the second, identical call has nothing to change
  // and can be told apart from an edit.
  ASSERT_TRUE(field::set_dictionary_options(d, 3, false));
  fill_projection(d);
  ASSERT_TRUE(field::set_dictionary_options(d, 3, false));
  EXPECT_TRUE(d.projection().is_filled()) << "the same options keep the cache";
  ASSERT_TRUE(field::set_dictionary_options(d, 3, true));
  EXPECT_FALSE(d.projection().is_filled()) << "a new ordering drops it";
  EXPECT_TRUE(d.dictionary_ordered());

  Field i = int_field();
  const Field before = i;
  // An Int32 field has no place for these options, so the call must fail before it touches the
  // field, which the shared block below confirms.
  auto refused = field::set_dictionary_options(i, 1, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid Field datatype: dictionary options require a dictionary datatype");
  EXPECT_TRUE(i.shares_rep(before));
}

TEST(FieldAccessors, ReplacingTheDataType) {
  DataType dict_a = must(dictionary_datatype(DataType::of(Tag::Int32), DataType::of(Tag::Utf8String)));
  DataType dict_b = must(dictionary_datatype(DataType::of(Tag::Int8), DataType::of(Tag::Int64)));
  Field d = make("d", dict_a, false, {{"comment", "c"}});
  ASSERT_TRUE(field::set_dictionary_options(d, 5, true));
  // Going from one dictionary type to another keeps the id and the ordering, even though index and
  // value types both change.
  ASSERT_TRUE(field::set_field_dtype(d, dict_b));
  EXPECT_EQ(d.dictionary_id(), 5);
  EXPECT_TRUE(d.dictionary_ordered());

  Field u = make("u", DataType::of(Tag::Utf8String), false, {{"comment", "c"}});
  // Coming from a non-dictionary type there are no options to carry over, so the id starts at 0
  // and the ordering at false. Name, nullability and metadata are not part of the data type and
  // must survive.
  ASSERT_TRUE(field::set_field_dtype(u, dict_a));
  EXPECT_EQ(u.dictionary_id(), 0);
  EXPECT_FALSE(u.dictionary_ordered());
  EXPECT_EQ(u.name().view(), "u");
  EXPECT_FALSE(u.nullable());
  EXPECT_EQ(value_of(u, "comment"), "c");

  // A data type that fails its check leaves the field as it was.
  DataType zero = DataType::from_raw(DataType::Raw(Tag::FixedUtf8String, 0, 0, 0));
  const Field before = u;
  // The type has width 0, which a checked constructor would refuse, so from_raw is used to get it
  // this far. The check has to run before the new type is stored.
  EXPECT_FALSE(field::set_field_dtype(u, zero));
  EXPECT_TRUE(u.shares_rep(before));
}

// The schema limits of the field's data type, then the per-kind checks.
Status checked_within_limits(const Field& f) {
  // "Field" is the subject put into the message, which the nesting case below expects as "invalid
  // Field datatype: $: ".
  KS_TRY(datatype::check_datatype_schema_limits(f.dtype(), "Field"));
  return field::validate_field(f);
}

TEST(FieldAccessors, Validation) {
  struct Case {
    const char* what;
    DataType type;
    const char* error;  // null: valid
  };
  auto zero = [](Tag tag) { return DataType::from_raw(DataType::Raw(tag, 0, 0, 0)); };
  // The zero-width types come from from_raw. The struct row shows that the check descends into
  // children, and that the child's message is passed up without naming the child.
  const Case cases[] = {
      {"utf8", DataType::of(Tag::Utf8String), nullptr},
      {"fixed_utf8 of width 0", zero(Tag::FixedUtf8String),
       "invalid string datatype: expected a width of at least one byte, got 0"},
      {"sized_cp1252 of width 0", zero(Tag::SizedCp1252String),
       "invalid string datatype: expected a width of at least one byte, got 0"},
      {"fixed_binary of width 0", zero(Tag::FixedBinary),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
      {"a struct child of width 0", struct_datatype({make("c", zero(Tag::SizedBinary))}),
       "invalid bytes datatype: expected a width of at least one byte, got 0"},
  };
  for (const Case& c : cases) {
    Field f = make("f", c.type);
    // Both forms have the same signature and must agree on these shallow types, since none of them
    // comes near a schema limit.
    for (auto check : {&field::validate_field, &checked_within_limits}) {
      Status st = check(f);
      if (c.error == nullptr) {
        EXPECT_TRUE(st) << c.what;
      } else {
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().message(), c.error) << c.what;
      }
    }
  }

  // Nesting past the schema limit is refused only by the bounded form.
  DataType deep = DataType::of(Tag::Int8);
  // Each turn wraps the previous type as the item of a new serie, so the result is 70 lists around
  // one Int8.
  for (int i = 0; i < 70; ++i) deep = serie_datatype(Tag::Serie, make("item", deep));
  Field f = make("f", deep);
  EXPECT_TRUE(field::validate_field(f));
  auto limited = checked_within_limits(f);
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind(), ErrorKind::InvalidDataType);
  EXPECT_TRUE(limited.error().message().starts_with("invalid Field datatype: $: ")) << limited.error().message();
}

TEST(FieldAccessors, ReadsAndNullability) {
  Field f = int_field({{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(field::field_name(f), "a");
  std::vector<std::string> keys;
  // The entries were given as b, then a. Iteration must follow key order, whatever the order of
  // insertion.
  for (const auto& [k, v] : f.metadata()) keys.emplace_back(k.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));

  fill_projection(f);
  // Two copies of one filled field take the two possible edits. The one that changes nothing keeps
  // the shared block, the other gets its own, and f itself must still be nullable at the end.
  Field same = f;
  field::set_field_nullable(same, true);
  EXPECT_TRUE(same.shares_rep(f));
  Field other = f;
  field::set_field_nullable(other, false);
  EXPECT_FALSE(other.nullable());
  EXPECT_FALSE(other.projection().is_filled());
  EXPECT_TRUE(f.nullable());
}

}  // namespace
