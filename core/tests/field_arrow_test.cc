/*
 * Checks how a Field turns into its Arrow form and back. A projection is built on first request
 * and kept in a cell that copies of the field share; an edit that changes something gives the
 * edited field an empty cell. From there the tests follow the export to an ArrowSchema and its
 * import, and the reading of an arrow::Field, which may itself become the stored projection. Many
 * checks compare pointers instead of contents, because the question is whether a stored object was
 * reused or built again. An exported schema owns resources, so it must either be imported, which
 * consumes it, or be released.
 */
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/field/arrow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arrow/c/bridge.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <algorithm>
#include <barrier>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/rep.h"
#include "kestrum/field/field.h"

#include "support/datatype_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::datatype;
using kestrum::field::Projection;
using Tag = DataTypeKindTag;
using ::testing::HasSubstr;

// Typed as int64_t like ArrowSchema::flags, so that masking and comparing stay within one type.
constexpr int64_t kFlagOrdered = ARROW_FLAG_DICTIONARY_ORDERED;
constexpr int64_t kFlagNullable = ARROW_FLAG_NULLABLE;

using kestrum::test_support::must;

// The name is taken with its full length and without validation, so the tests further down can
// pass one that contains a NUL byte.
Field fld(std::string_view name, DataType t, bool nullable = true) {
  return Field(Text::copy_unchecked(name), std::move(t), nullable);
}

// Pairs are appended in the order given, with no sorting, respelling or duplicate check here. That
// lets a case set entries such as "ARROW:extension:name" directly.
Field fld_meta(std::string_view name, DataType t, std::vector<std::pair<std::string, std::string>> entries,
               bool nullable = true) {
  field::MetadataEntries m;
  for (auto& [k, v] : entries) m.emplace_back(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return Field(Text::copy_unchecked(name), std::move(t), nullable, Arc<field::MetadataEntries>::make(std::move(m)));
}

DataType of(Tag tag) { return DataType::of(tag); }
// String kinds occupy consecutive tag values from 27 on, and the leaf number is the distance from
// there: tag 31 gives leaf 4. Width stays 0 for the kinds that take none.
DataType str(Tag tag, uint32_t width = 0) {
  return must(string_datatype_by_leaf(static_cast<uint8_t>(static_cast<uint8_t>(tag) - 27), width));
}

// A failed build is recorded as a non-fatal failure and gives null, so callers that go on to use
// the pointer assert first that it is set.
const Projection* projection(const Field& f) {
  auto r = field::arrow_projection(f);
  if (!r) ADD_FAILURE() << r.error().message();
  return r ? *r : nullptr;
}

// Releases a schema that no import has consumed. The struct starts zeroed, so a guard that never
// received a schema does nothing when it is destroyed.
struct SchemaGuard {
  ArrowSchema schema{};
  ~SchemaGuard() {
    // In the Arrow C data interface a null release marks a schema as already released, so the test
    // avoids a second release.
    if (schema.release) schema.release(&schema);
  }
};

// ---- Every kind crosses the C data interface and comes back ------------------------

struct KindCase {
  std::string label;
  DataType dtype;
  std::optional<DataType> back;  // when the Arrow form reads back as another kind
};

// Supplies at least one row per kind. The round-trip test counts the distinct tags, so a new kind
// needs a row here or that count comes up short.
std::vector<KindCase> kind_cases() {
  std::vector<KindCase> rows;
  // Leaving out back means that the type must return as exactly the same type.
  auto add = [&](std::string label, DataType t, std::optional<DataType> back = std::nullopt) {
    rows.push_back({std::move(label), std::move(t), std::move(back)});
  };
  // These kinds are built from the tag alone. Kinds that need a unit, width, precision or child
  // follow below with their own constructors.
  for (Tag t : {Tag::Null, Tag::Boolean, Tag::Int8, Tag::Int16, Tag::Int32, Tag::Int64, Tag::UInt8,
                Tag::UInt16, Tag::UInt32, Tag::UInt64, Tag::Float16, Tag::Float32, Tag::Float64,
                Tag::Date32, Tag::Date64, Tag::Binary, Tag::LargeBinary, Tag::BinaryView,
                Tag::LargeBinaryView, Tag::Uuid, Tag::Version, Tag::Url, Tag::Urn, Tag::Timezone,
                Tag::MimeType, Tag::MediaType, Tag::Variant, Tag::Country, Tag::Ccy, Tag::MicCode,
                Tag::CfiCode, Tag::IsinCode, Tag::Side, Tag::State, Tag::TimeInForce, Tag::CusipCode,
                Tag::SedolCode, Tag::BloombergCode, Tag::FIGICode, Tag::Unit}) {
    add(std::string(kind_name(t)), of(t));
  }
  add("datetime64 zoned", must(datetime64_datatype(TimeUnit::Millisecond, kUtcZoneId)));
  add("time32", must(time32_datatype(TimeUnit::Second)));
  add("time64", must(time64_datatype(TimeUnit::Nanosecond)));
  // Arrow has a single, 64-bit duration type, so the narrower kind cannot be told apart on the way
  // back and is expected as duration64 with the same unit.
  add("duration32", must(duration32_datatype(TimeUnit::Millisecond)),
      must(duration64_datatype(TimeUnit::Millisecond)));
  add("duration64", must(duration64_datatype(TimeUnit::Microsecond)));
  add("interval", must(interval_datatype(TimeUnit::MonthDayNano)));
  add("fixed_binary", must(binary_datatype(Layout::Fixed, 16)));
  add("sized_binary", must(binary_datatype(Layout::Sized, 12)));
  // The 18 string kinds form three groups of six, and only the last two in a group take a width.
  // Leaf 10, for example, is tag 37, and 10 % 6 is 4, so it gets width 3; leaf 11 gets 40.
  for (int leaf = 0; leaf < 18; ++leaf) {
    auto tag = static_cast<Tag>(27 + leaf);
    uint32_t width = leaf % 6 == 4 ? 3 : (leaf % 6 == 5 ? 40 : 0);
    add(std::string(kind_name(tag)), str(tag, width));
  }
  // Each decimal uses the largest precision its bit width can hold: 9, 18, 38 and 76. The negative
  // scale checks that the sign survives the format string.
  add("decimal32", must(decimal32_datatype(9, 2)));
  add("decimal64", must(decimal64_datatype(18, -3)));
  add("decimal128", must(decimal128_datatype(38, 10)));
  add("decimal256", must(decimal256_datatype(76, 4)));
  add("serie", serie_datatype(Tag::Serie, fld("item", of(Tag::Int32))));
  // The item is required, has a comment and is itself an extension kind, so this row fails if a
  // child loses its metadata or nullability on the way.
  add("serie_view", serie_datatype(Tag::SerieView, fld_meta("item", of(Tag::Ccy), {{"comment", "iso"}}, false)));
  // The item is named "x" to show that a child's own name is kept and not replaced by the usual
  // "item".
  add("large_serie", serie_datatype(Tag::LargeSerie, fld("x", str(Tag::FixedAsciiString, 3))));
  add("large_serie_view", serie_datatype(Tag::LargeSerieView, fld("item", of(Tag::Float64), false)));
  add("fixed_size_serie", must(fixed_size_serie_datatype(fld("item", of(Tag::Int8)), 4)));
  // The empty struct as a child covers a type with no fields of its own.
  add("struct", struct_datatype({fld("a", of(Tag::Int8)), fld("b", str(Tag::SizedCp1252String, 40), false),
                                 fld("c", struct_datatype({})), fld("d", of(Tag::Uuid))}));
  // Ids 0 and 5 leave a gap, and the dense union below starts at 3, so an import that took a
  // member's position for its id would fail.
  add("union sparse",
      must(union_datatype({{0, fld("a", of(Tag::Int8))}, {5, fld("b", of(Tag::Ccy))}}, UnionMode::Sparse)));
  add("union dense", must(union_datatype({{3, fld("x", of(Tag::Utf8String))}}, UnionMode::Dense)));
  add("dictionary", must(dictionary_datatype(of(Tag::UInt8), of(Tag::Ccy))));
  add("map", must(map_entries_field(of(Tag::Utf8String), of(Tag::Int64), false)));
  add("sorted_map", must(map_entries_field(of(Tag::Ccy), of(Tag::Float64), true)));
  // Arrow does not allow nulls among run ends, hence the required first field.
  add("run_end_encoded",
      must(run_end_datatype(fld("run_ends", of(Tag::Int32), false), fld("values", of(Tag::Float64)))));
  add("geometry", must(new_geometry_type(Text::from_static("EPSG:4326"))));
  add("geography", must(new_geography_type(std::nullopt, EdgeAlgorithm::Karney)));
  return rows;
}

TEST(FieldArrow, EveryKindRoundTripsThroughACSchema) {
  std::set<uint8_t> kinds;
  for (const KindCase& row : kind_cases()) {
    // Collects the tag of the source type and not of back, so duration32 counts as covered
    // although it returns as duration64.
    kinds.insert(static_cast<uint8_t>(row.dtype.tag()));
    // A stored projection and an empty cell are two starting points for the export, and both must
    // give the same result. With nullability this makes four runs per row.
    for (bool filled : {false, true}) {
      for (bool nullable : {false, true}) {
        SCOPED_TRACE(row.label + (filled ? " stored" : " empty") + (nullable ? " nullable" : " required"));
        Field original = fld_meta("col", row.dtype, {{"comment", "kept"}}, nullable);
        if (filled) { ASSERT_NE(projection(original), nullptr); }
        auto schema = field::into_arrow_c_schema(original);
        ASSERT_TRUE(schema) << schema.error().message();
        EXPECT_EQ((schema->flags & kFlagNullable) != 0, nullable);
        // No guard is needed, because the import takes over the schema and leaves its release
        // null, as checked below.
        auto back = datatype::field_from_c_schema(&*schema);
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(schema->release, nullptr) << "the import consumes the schema";
        const DataType& want = row.back ? *row.back : row.dtype;
        EXPECT_EQ(back->dtype(), want) << datatype_id_name(back->dtype().id());
        EXPECT_EQ(back->name().view(), "col");
        EXPECT_EQ(back->nullable(), nullable);
        // An extension kind adds its own entries to the Arrow metadata. The import must take those
        // back out, so that for Ccy, too, only the comment remains.
        ASSERT_EQ(back->metadata().size(), 1u);
        EXPECT_EQ(back->metadata().begin()->second.view(), "kept");
      }
    }
  }
  EXPECT_EQ(kinds.size(), static_cast<std::size_t>(kKindCount));
}

// ---- The cell: shared by copies, emptied by edits, one stored value ---------------

TEST(FieldArrow, CopiesShareTheCellAndASecondCallDoesNotRebuild) {
  Field original = fld_meta("price", of(Tag::Ccy), {{"comment", "x"}});
  Field early_copy = original;  // made before the fill
  const Projection* first = projection(original);
  ASSERT_NE(first, nullptr);
  // The same address as before means that the second call returned the stored projection. An equal
  // but newly built one would have another address.
  EXPECT_EQ(projection(original), first);
  EXPECT_EQ(projection(early_copy), first);
  Field late_copy = original;
  EXPECT_EQ(projection(late_copy), first);
  // The owning form must hand out the same block as the borrowing one once the cell is filled.
  auto cached = field::cached_arrow_field(late_copy);
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->get(), first);
}

TEST(FieldArrow, AnEditEmptiesOnlyTheEditedFieldsCell) {
  const DataType dict = must(dictionary_datatype(of(Tag::Int32), of(Tag::Utf8String)));
  struct Case {
    const char* label;
    std::function<void(Field&)> edit;
    bool changes;
    // Null for the cases that change nothing. That is fine because the loop moves on before it
    // would call it.
    std::function<void(const arrow::Field&, const Projection&)> check;
  };
  // The cases marked as unchanged repeat what the loop's field already has: the name "d", nullable
  // true and the comment "old". A change to that field has to be matched here.
  const std::vector<Case> cases = {
      {"rename", [](Field& f) { f.set_name("other"); }, true,
       [](const arrow::Field& a, const Projection&) { EXPECT_EQ(a.name(), "other"); }},
      {"same name", [](Field& f) { f.set_name("d"); }, false, nullptr},
      {"nullability", [](Field& f) { f.set_nullable(false); }, true,
       [](const arrow::Field& a, const Projection&) { EXPECT_FALSE(a.nullable()); }},
      {"same nullability", [](Field& f) { f.set_nullable(true); }, false, nullptr},
      {"metadata entry", [](Field& f) { ASSERT_TRUE(field::set_metadata_entry(f, "comment", "new")); }, true,
       [](const arrow::Field& a, const Projection&) {
         ASSERT_NE(a.metadata(), nullptr);
         EXPECT_EQ(a.metadata()->Get("comment").ValueOr(""), "new");
       }},
      {"same metadata entry", [](Field& f) { ASSERT_TRUE(field::set_metadata_entry(f, "comment", "old")); },
       false, nullptr},
      {"dictionary options", [](Field& f) { ASSERT_TRUE(field::set_dictionary_options(f, 7, true)); }, true,
       [](const arrow::Field& a, const Projection& p) {
         EXPECT_EQ(p.dictionary_id, 7);
         EXPECT_TRUE(p.dictionary_ordered);
         // The ordering is stored twice, in the projection and in the Arrow dictionary type, and
         // the two must agree. The cast holds because this case runs on a dictionary field.
         EXPECT_TRUE(static_cast<const arrow::DictionaryType&>(*a.type()).ordered());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Field original = fld_meta("d", dict, {{"comment", "old"}});
    const Projection* before = projection(original);
    ASSERT_NE(before, nullptr);
    // Copied after the fill, so the edited field starts with a filled cell and an empty one below
    // can only come from the edit.
    Field edited = original;
    c.edit(edited);
    if (!c.changes) {
      EXPECT_EQ(projection(edited), before);
      continue;
    }
    // Has to be asked before the next projection call on edited, which fills the cell again.
    EXPECT_FALSE(edited.projection().is_filled());
    EXPECT_EQ(projection(original), before);
    const Projection* after = projection(edited);
    ASSERT_NE(after, nullptr);
    // The address comparison is reliable because original still holds the old projection, so its
    // memory cannot have been reused for the new one.
    EXPECT_NE(after, before);
    c.check(*after->field, *after);
  }
}

// Several threads may find the cell empty and start to build. One result is stored, and all
// callers must receive that one, including those whose own build came too late.
TEST(FieldArrow, ThreadsRacingTheFillAllGetTheStoredProjection) {
  // A race shows up only now and then, so it is tried 20 times, each time on a new field with an
  // empty cell.
  for (int round = 0; round < 20; ++round) {
    Field shared = fld_meta("s", struct_datatype({fld("a", of(Tag::Int64)), fld("b", of(Tag::Uuid))}),
                            {{"comment", "race"}});
    constexpr int kThreads = 8;
    std::vector<const Projection*> seen(kThreads, nullptr);
    // Holds the threads until all eight have arrived, which makes their calls likely to overlap.
    // Without it the first could finish before the last is started.
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        auto r = field::arrow_projection(shared);
        // Each thread writes only its own slot, and the vector already has its full size, so no
        // lock is needed. A failed build leaves the slot null.
        if (r) seen[i] = *r;
      });
    }
    for (auto& t : threads) t.join();
    // Checked first, because eight null slots would also be equal to one another.
    ASSERT_NE(seen[0], nullptr);
    for (const Projection* p : seen) EXPECT_EQ(p, seen[0]);
    EXPECT_EQ(shared.projection().get()->get(), seen[0]);
  }
}

// ---- The consuming forms ---------------------------------------------------------

TEST(FieldArrow, CachedArrowFieldHandsOnTheStoredBlockOrBuildsWithoutStoring) {
  Field f = fld("a", of(Tag::Int64));
  // With an empty cell this form builds a projection for the caller and leaves the cell as it is.
  auto fresh = field::cached_arrow_field(f);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(f.projection().is_filled()) << "a consumed field's build is stored nowhere";
  // The projection call fills the cell, which is what lets the next cached_arrow_field return the
  // stored block instead of another fresh build.
  EXPECT_TRUE((*fresh)->field->Equals(*projection(f)->field));
  auto again = field::cached_arrow_field(f);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), projection(f));
}

// ---- Projection contents ---------------------------------------------------------

TEST(FieldArrow, DictionaryOptionsGoToTheProjectionAndTheSchemaFlags) {
  Field dict = fld("d", must(dictionary_datatype(of(Tag::Int16), of(Tag::Ccy))), false);
  ASSERT_TRUE(field::set_dictionary_options(dict, 7, true));
  const Projection* p = projection(dict);
  EXPECT_EQ(p->dictionary_id, 7);
  EXPECT_TRUE(p->dictionary_ordered);
  ASSERT_NE(p->field->metadata(), nullptr);
  // The extension belongs to the dictionary's value type, Ccy, yet its name is found on the
  // dictionary field itself, since a dictionary type has no child field that could carry it.
  EXPECT_EQ(p->field->metadata()->Get("ARROW:extension:name").ValueOr(""), "kestrum.ccy");
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "stored" : "empty");
    Field f = fld("d", dict.dtype(), false);
    ASSERT_TRUE(field::set_dictionary_options(f, 7, true));
    if (filled) (void)projection(f);
    auto schema = field::into_arrow_c_schema(f);
    ASSERT_TRUE(schema);
    // The field is required, so of the two masked bits only the ordering one may be set. The mask
    // leaves other flags out of the comparison.
    EXPECT_EQ(schema->flags & (kFlagOrdered | kFlagNullable), kFlagOrdered);
    auto back = datatype::field_from_c_schema(&*schema);
    ASSERT_TRUE(back) << back.error().message();
    // The C schema has no place for a dictionary id, so only the ordering and the type can be
    // expected back.
    EXPECT_TRUE(back->dictionary_ordered());
    EXPECT_EQ(back->dtype(), f.dtype());
  }
  const Projection* plain = projection(fld("i", of(Tag::Int64)));
  EXPECT_EQ(plain->dictionary_id, 0);
  EXPECT_FALSE(plain->dictionary_ordered);
}

TEST(FieldArrow, ExtensionEntriesAndCallerSetConflicts) {
  struct Case {
    const char* label;
    Field field;
    std::optional<std::string> refused_key;  // else projected
  };
  // Kinds that project an extension refuse a caller's entry under either key, while Int64 projects
  // none and keeps it as ordinary metadata. With both keys set the name key is the one reported,
  // although the metadata key comes first in the list.
  const std::vector<Case> cases = {
      {"cusip with name entry", fld_meta("c", of(Tag::CusipCode), {{"ARROW:extension:name", "x"}}),
       "ARROW:extension:name"},
      {"ccy with metadata entry", fld_meta("c", of(Tag::Ccy), {{"ARROW:extension:metadata", "m"}}),
       "ARROW:extension:metadata"},
      {"both keys name the name key",
       fld_meta("c", of(Tag::Uuid), {{"ARROW:extension:metadata", ""}, {"ARROW:extension:name", "y"}}),
       "ARROW:extension:name"},
      {"int64 keeps the entry", fld_meta("c", of(Tag::Int64), {{"ARROW:extension:name", "x"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Status> outcomes;
    // When this succeeds it fills the cell, so the two calls below start from a stored projection.
    // When it is refused the cell stays empty, and each of them has to find the conflict by
    // itself.
    auto lent = field::arrow_projection(c.field);
    // The error is cloned and not moved out, so that the results themselves stay intact for the
    // later checks.
    outcomes.push_back(lent ? ok() : Status(lent.error().clone()));
    auto cached = field::cached_arrow_field(c.field);
    outcomes.push_back(cached ? ok() : Status(cached.error().clone()));
    auto schema = field::into_arrow_c_schema(c.field);
    outcomes.push_back(schema ? ok() : Status(schema.error().clone()));
    if (schema) {
      // The guard works on a bitwise copy and releases it at the end of this block. The original
      // still has its release pointer set, so it must not be used or released after this point.
      SchemaGuard guard{*schema};
    }
    for (const Status& s : outcomes) {
      if (!c.refused_key) {
        EXPECT_TRUE(s);
        continue;
      }
      ASSERT_FALSE(s);
      const auto* e = error_as<errors::InvalidMetadataValue>(s.error());
      ASSERT_NE(e, nullptr) << s.error().message();
      EXPECT_EQ(e->key.view(), *c.refused_key);
    }
    if (c.refused_key) {
      // A refused build must store nothing, or a later call could return a projection that was
      // never valid.
      EXPECT_FALSE(c.field.projection().is_filled());
    } else {
      EXPECT_EQ((*lent)->field->metadata()->Get("ARROW:extension:name").ValueOr(""), "x");
    }
  }
  // The loop checks only the key. The full reason is pinned here for one kind, including the
  // caller's value and the extension name that the type projects itself.
  auto r = field::arrow_projection(fld_meta("c", of(Tag::CusipCode), {{"ARROW:extension:name", "x"}}));
  ASSERT_FALSE(r);
  const auto* e = error_as<errors::InvalidMetadataValue>(r.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->reason.view(),
            "expected no caller-set Arrow extension entry on a cusip field, got x; the "
            "datatype itself projects kestrum.cusip");
}

TEST(FieldArrow, SchemaMetadataIsAbsentWhenThereIsNothingToCarry) {
  struct Case {
    const char* label;
    Field field;
    bool has_metadata;
  };
  // The uuid row has no entries of its own, so its metadata can only come from the extension.
  const std::vector<Case> cases = {
      {"plain", fld("a", of(Tag::Int64)), false},
      {"uuid projects its extension", fld("a", of(Tag::Uuid)), true},
      {"own entry", fld_meta("a", of(Tag::Int64), {{"comment", "c"}}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SchemaGuard guard;
    auto schema = field::into_arrow_c_schema(c.field);
    ASSERT_TRUE(schema);
    // Handed to the guard before the check, so the schema is released at the end of the iteration
    // whatever the outcome.
    guard.schema = *schema;
    // With nothing to carry the pointer must be null, not a block that encodes zero entries.
    EXPECT_EQ(guard.schema.metadata != nullptr, c.has_metadata);
  }
}

// ---- The C schema's own checks -------------------------------------------------

TEST(FieldArrow, ANameWithANulByteIsRefused) {
  // The length is given because the constructor from a plain literal would stop at the NUL and
  // leave just "ab". The NUL is the third byte, which the message reports as position 2, counted
  // from zero.
  const std::string name("ab\0c", 4);
  for (bool filled : {false, true}) {
    SCOPED_TRACE(filled ? "stored" : "empty");
    Field f = fld(name, of(Tag::Int32));
    // The projection accepts such a name. Only the C schema refuses it, since names there are
    // NUL-terminated strings, and it must do so even when a stored projection is at hand.
    if (filled) { ASSERT_NE(projection(f), nullptr); }
    auto schema = field::into_arrow_c_schema(f);
    ASSERT_FALSE(schema);
    ASSERT_NE(error_as<errors::Arrow>(schema.error()), nullptr);
    EXPECT_THAT(schema.error().message(), HasSubstr("Null byte at position 2 not allowed in name"));
  }
}

TEST(FieldArrow, TheCSchemaChecksTheNameBeforeTheMetadata) {
  // The extension conflict is what the projection reports; the schema path
  // looks at the name first.
  Field f = fld_meta(std::string("x\0", 2), of(Tag::CusipCode), {{"ARROW:extension:name", "x"}});
  auto schema = field::into_arrow_c_schema(f);
  ASSERT_FALSE(schema);
  EXPECT_NE(error_as<errors::Arrow>(schema.error()), nullptr) << schema.error().message();
  // The same field has both faults, so the type of the error tells which check came first: Arrow
  // for the schema, InvalidMetadataValue here.
  auto lent = field::arrow_projection(f);
  ASSERT_FALSE(lent);
  EXPECT_NE(error_as<errors::InvalidMetadataValue>(lent.error()), nullptr);
}

// ---- Reading Arrow fields back -------------------------------------------------

TEST(FieldArrow, AnImportedArrowFieldStandsForTheProjectionWhenNothingWasRecognised) {
  auto kv = [](std::vector<std::string> k, std::vector<std::string> v) {
    return arrow::key_value_metadata(std::move(k), std::move(v));
  };
  struct Case {
    const char* label;
    std::shared_ptr<arrow::Field> arrow_field;
    // True when the projection must hold the very arrow::Field that was read, and false when the
    // field has to build its own.
    bool primed;
  };
  // A recognised extension turns utf8 into a kestrum kind, so the Arrow field no longer matches
  // what the field would project. The struct row shows that one such child is enough to rule out
  // the parent as well.
  const std::vector<Case> cases = {
      {"plain metadata", arrow::field("a", arrow::int64(), true, kv({"comment"}, {"c"})), true},
      {"no metadata", arrow::field("a", arrow::utf8()), true},
      {"recognised extension",
       arrow::field("a", arrow::utf8(), true, kv({"ARROW:extension:name"}, {"kestrum.ccy"})), false},
      {"struct over a recognised child",
       arrow::field("s", arrow::struct_({arrow::field("c", arrow::utf8(), true,
                                                      kv({"ARROW:extension:name"}, {"kestrum.ccy"}))})),
       false},
      {"struct over plain children",
       arrow::field("s", arrow::struct_({arrow::field("c", arrow::utf8()), arrow::field("d", arrow::int8())})),
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto f = field::field_from_arrow_field(c.arrow_field);
    ASSERT_TRUE(f) << f.error().message();
    const Projection* p = projection(*f);
    ASSERT_NE(p, nullptr);
    // Compares addresses: an equal field that was built again would not count as reuse.
    EXPECT_EQ(p->field.get() == c.arrow_field.get(), c.primed);
    EXPECT_TRUE(p->field->type()->Equals(*c.arrow_field->type()) || !c.primed);
  }
}

TEST(FieldArrow, NestedTypesHoldTheirChildrensStoredProjections) {
  Field child = fld_meta("c", of(Tag::Ccy), {{"comment", "x"}});
  const Projection* stored = projection(child);
  Field parent = fld("s", struct_datatype({child}));
  const Projection* p = projection(parent);
  ASSERT_NE(p, nullptr);
  // The struct's copy of the child shares the child's cell, so the parent's Arrow type must
  // contain the stored field itself and not a rebuilt equal one.
  EXPECT_EQ(p->field->type()->field(0).get(), stored->field.get());
}

// The Arrow field stands for the projection exactly when its entries come
// through as they are, whatever their number and order: a key or value the
// metadata gate respells, or a text mended for invalid UTF-8, leaves the
// field to build its own.
TEST(FieldArrow, AnArrowFieldStandsForTheProjectionOnlyWhenItsEntriesComeThroughUnchanged) {
  using Entries = std::vector<std::pair<std::string, std::string>>;
  // The numbers are not padded, so this order already differs from text order: "k10" sorts before
  // "k2".
  auto numbered = [](int count) {
    Entries out;
    for (int i = 0; i < count; ++i) out.emplace_back("k" + std::to_string(i), "v" + std::to_string(i));
    return out;
  };
  // Takes the list by value, so the shared big list is not changed from one case to the next.
  auto with = [](Entries e, std::string key, std::string value) {
    e.emplace_back(std::move(key), std::move(value));
    return e;
  };
  auto reversed = [](Entries e) {
    std::reverse(e.begin(), e.end());
    return e;
  };
  struct Case {
    const char* label;
    Entries arrow;
    bool primed;
  };
  const Entries big = numbered(5000);
  // The two content-type rows differ only in spelling: "HTTP:content-type" is already canonical
  // and passes, "http:Content-Type" is respelled and does not. In the value row "007" is a valid
  // length that the gate writes differently. The byte 0xff never occurs in valid UTF-8, so one
  // such byte in a key or value forces a mended text.
  const Case cases[] = {
      {"five thousand in another order than the key order", reversed(big), true},
      {"an HTTP key the gate spells anew", with(big, "http:Content-Type", "text/plain"), false},
      {"an HTTP key already in its canonical spelling", with(big, "HTTP:content-type", "text/plain"), true},
      {"a value the gate writes anew", with(numbered(3), "HTTP:content-length", "007"), false},
      {"a key mended for invalid UTF-8", with(numbered(3), "k\xff", "v"), false},
      {"a value mended for invalid UTF-8", with(numbered(3), "k", "v\xff"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> keys, values;
    for (const auto& [k, v] : c.arrow) {
      keys.push_back(k);
      values.push_back(v);
    }
    auto arrow_field =
        arrow::field("a", arrow::int8(), true, arrow::key_value_metadata(std::move(keys), std::move(values)));
    auto f = field::field_from_arrow_field(arrow_field);
    ASSERT_TRUE(f) << f.error().message();
    // Respelling or mending changes an entry but must not drop it or merge it with another, so the
    // count stays the same in the unprimed cases too.
    EXPECT_EQ(f->metadata().size(), c.arrow.size());
    const Projection* p = projection(*f);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->field.get() == arrow_field.get(), c.primed);
  }
}

}  // namespace
