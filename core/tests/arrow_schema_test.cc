/*
 * Checks the way from a tabular root field to an Arrow schema and back, and the way of errors
 * through Arrow statuses. The schema tests build a root from a type text, export it plainly or
 * with its dictionary ids gathered into one metadata entry, and read it back; the ids have to
 * survive the trip while the entry itself disappears. The error tests box an error into a status,
 * take it out again and compare kind and text.
 */
#include "kestrum/arrow/schema.h"

#include <gtest/gtest.h>

#include <arrow/status.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/arrow.h"

namespace {

using namespace kestrum;
using arrow_bridge::arrow_schema_with_dictionary_ids;
using arrow_bridge::expect_tabular_field;
using arrow_bridge::field_from_arrow_schema;

// A text that does not parse fails the test without stopping it; a default type takes its place so
// the caller still gets a value.
DataType parsed(std::string_view text) {
  Result<DataType> t = datatype::parse_datatype(text);
  if (!t) ADD_FAILURE() << text << ": " << t.error().message();
  return t ? std::move(*t) : DataType();
}

// Builds a root by hand, nullable ones and non-structs included, so that the refusals can be
// tested as well.
Field root_of(std::string_view name, std::string_view type, bool nullable,
              std::vector<std::pair<std::string, std::string>> entries = {}) {
  field::MetadataEntries m;
  for (auto& [k, v] : entries) m.emplace_back(Text::copy_unchecked(k), Text::copy_unchecked(v));
  return Field(Text::copy_unchecked(name), parsed(type), nullable, Arc<field::MetadataEntries>::make(std::move(m)));
}

// A schema without metadata and a missing key give the same marker; FindKey answers -1 for a key
// that is not there.
std::string metadata_value(const arrow::Schema& schema, const std::string& key) {
  if (!schema.metadata()) return "<none>";
  int at = schema.metadata()->FindKey(key);
  return at < 0 ? "<none>" : schema.metadata()->value(at);
}

// The expected messages below spell this key out, so a changed key needs them changed too.
const std::string kIdsKey(field::kDictionaryIdsKey);

// ---- Tabular roots ---------------------------------------------------------------------

TEST(TabularRoot, RefusesWhatIsNotANonNullableStruct) {
  struct Case {
    Field root;
    std::string message;
  };
  // The first root is a struct but nullable, the other two are non-nullable but no structs. The
  // last name holds a quote, which the message must show escaped.
  std::vector<Case> cases;
  cases.push_back({root_of("row", "struct<a: int8>", true),
                   "incompatible Arrow record schema: tabular root Struct Field must be non-nullable"});
  cases.push_back({root_of("x", "int32", false),
                   "incompatible Arrow record schema: tabular field \"x\" must have a Struct datatype"});
  cases.push_back({root_of("a\"b", "utf8", false),
                   "incompatible Arrow record schema: tabular field \"a\\\"b\" must have a Struct datatype"});
  for (const Case& c : cases) {
    // Both exporters have one signature, so a loop over function pointers holds them to the same
    // refusals and the same texts.
    for (auto* export_schema : {&expect_tabular_field, &arrow_schema_with_dictionary_ids}) {
      auto schema = export_schema(c.root);
      ASSERT_FALSE(schema) << c.message;
      EXPECT_EQ(schema.error().kind(), RecordErrorKind::IncompatibleSchema);
      EXPECT_EQ(schema.error().message(), c.message);
    }
  }
}

TEST(TabularRoot, SchemaHoldsTheChildrenAndTheMetadata) {
  auto empty = expect_tabular_field(root_of("r", "struct<>", false, {{"k", "v"}}));
  ASSERT_TRUE(empty) << empty.error().message();
  // The second argument makes Equals compare metadata too; without it a lost k entry would go
  // unnoticed.
  EXPECT_TRUE((*empty)->Equals(arrow::Schema({}, arrow::key_value_metadata({"k"}, {"v"})), true));

  Field root = root_of("row", "struct<a: int8, b: utf8>", false, {{"k", "v"}});
  auto schema = expect_tabular_field(root);
  ASSERT_TRUE(schema) << schema.error().message();
  ASSERT_EQ((*schema)->num_fields(), 2);
  EXPECT_EQ((*schema)->field(0)->name(), "a");
  EXPECT_TRUE((*schema)->field(1)->type()->Equals(arrow::utf8()));
  // The children's own Arrow fields are shared, not rebuilt.
  auto cached = field::arrow_projection(root.dtype().struct_fields()[0]);
  ASSERT_TRUE(cached);
  EXPECT_EQ((*schema)->field(0).get(), (*cached)->field.get());
}

TEST(TabularRoot, TransportKeyInTheRootsOwnMetadata) {
  // The plain export passes this key on like any other entry. The export with ids writes the key
  // itself, so a value already set on the root is refused instead of overwritten.
  Field root = root_of("row", "struct<a: int8>", false, {{kIdsKey, "v1;0=1"}});
  auto kept = expect_tabular_field(root);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(metadata_value(**kept, kIdsKey), "v1;0=1");
  auto refused = arrow_schema_with_dictionary_ids(root);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RecordErrorKind::Core);
  EXPECT_EQ(refused.error().message(),
            "invalid metadata value for \"KESTRUM:ipc:dictionary-ids\": this key is transport-owned; remove the "
            "caller-set root metadata entry");
}

// ---- Dictionary ids across the schema ---------------------------------------------------

TEST(TabularRoot, DictionaryIdsLeaveAndComeBack) {
  Field root = root_of("row", "struct<a: int8>", false, {{"k", "v"}});
  // One id sits on a top-level field, the other on a field inside a struct, and that one is
  // negative. The last argument is the ordered flag, set for d alone.
  Field d(Text::from_static("d"), parsed("dictionary<int32, utf8>"), true);
  ASSERT_TRUE(field::set_dictionary_options(d, 42, true));
  Field e(Text::from_static("e"), parsed("dictionary<int16, utf8>"), true);
  ASSERT_TRUE(field::set_dictionary_options(e, -7, false));
  Field s(Text::from_static("s"),
          datatype::struct_type_from_fields({Field(Text::from_static("x"), parsed("int8"), true), e}).value(), true);
  // The root is built again around its new children; its metadata map is handed on so that k is
  // still there to be checked.
  root = Field(root.name(), datatype::struct_type_from_fields({root.dtype().struct_fields()[0], d, s}).value(), false,
               root.metadata_map());

  auto plain = expect_tabular_field(root);
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(metadata_value(**plain, kIdsKey), "<none>");

  auto schema = arrow_schema_with_dictionary_ids(root);
  ASSERT_TRUE(schema) << schema.error().message();
  // Each entry pairs a path of child positions with an id: d is child 1 of the root, and e is
  // child 1 of s, which is child 2, so its path is 2.1. Child a has no dictionary and gets no
  // entry.
  EXPECT_EQ(metadata_value(**schema, kIdsKey), "v1;1=42;2.1=-7");
  EXPECT_EQ(metadata_value(**schema, "k"), "v");

  // The second round reads the same schema again and must get the same root, so the first
  // conversion may not have changed it.
  for (int round = 0; round < 2; ++round) {
    auto back = field_from_arrow_schema("row", **schema);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, root);
    // Only k is left: the transport entry is taken out of the metadata once its ids are back on
    // the fields.
    EXPECT_EQ(back->metadata().size(), 1u);
    EXPECT_EQ(back->dtype().struct_fields()[1].dictionary_id(), 42);
    EXPECT_TRUE(back->dtype().struct_fields()[1].dictionary_ordered());
  }
}

TEST(TabularRoot, RootFromSchemaEdges) {
  auto dict = arrow::field("d", arrow::dictionary(arrow::int32(), arrow::utf8()));
  struct Case {
    std::vector<std::shared_ptr<arrow::Field>> fields;
    std::vector<std::string> keys, values;
    std::string message;  // empty: converts
  };
  // Paths are held against the fields: an empty schema has no path 0, and three fields have
  // positions 0 to 2, so 3=6 fails although 0=5 rightly names d. The last case shows that the
  // doubled name a fails without a transport entry too.
  std::vector<Case> cases = {
      {{}, {}, {}, ""},
      {{}, {kIdsKey}, {"v1;0=1"}, "invalid metadata value for \"KESTRUM:ipc:dictionary-ids\": positional path 0 "
                                   "does not name an existing dictionary field"},
      {{dict, arrow::field("a", arrow::int8()), arrow::field("b", arrow::int8())}, {kIdsKey}, {"v1;0=5;3=6"},
       "invalid metadata value for \"KESTRUM:ipc:dictionary-ids\": positional path 3 does not name an existing "
       "dictionary field"},
      // A bad transport entry is reported before a bad field.
      {{arrow::field("a", arrow::int8()), arrow::field("a", arrow::int8())}, {kIdsKey}, {"v1;"},
       "invalid metadata value for \"KESTRUM:ipc:dictionary-ids\": expected at least one non-zero dictionary-ID "
       "entry after v1;"},
      {{arrow::field("a", arrow::int8()), arrow::field("a", arrow::int8())}, {}, {}, "?"},
  };
  for (const Case& c : cases) {
    arrow::Schema schema(c.fields, arrow::key_value_metadata(c.keys, c.values));
    auto root = field_from_arrow_schema("row", schema);
    if (c.message.empty()) {
      ASSERT_TRUE(root) << root.error().message();
      // An Arrow schema has no nullable flag for its root, so the conversion supplies
      // non-nullable, the form that the exporters accept.
      EXPECT_FALSE(root->nullable());
      EXPECT_TRUE(root->metadata().empty());
      continue;
    }
    ASSERT_FALSE(root) << c.message;
    if (c.message != "?") {
      EXPECT_EQ(root.error().message(), c.message);
    }
  }
}

// ---- Errors through Arrow ---------------------------------------------------------------

TEST(ArrowErrors, BoxedErrorsComeBackAsThemselves) {
  struct Case {
    arrow::Status status;
    RecordErrorKind kind;
    std::string message;
  };
  // A boxed record error keeps its kind, and a boxed core error comes back as Core with its own
  // text. A status that never held a box becomes kind Arrow, and its text then starts with the
  // status code, as in Invalid: compute went wrong.
  std::vector<Case> cases;
  cases.push_back({arrow_bridge::external_arrow_status(ArrowRecordError::invalid_value(
                       Text::from_static("a.b"), Text::from_static("int8"), Text::from_static("300"))),
                   RecordErrorKind::InvalidValue, "invalid Arrow record value at a.b: expected int8, got 300"});
  cases.push_back({arrow_bridge::external_arrow_status(Error::division_by_zero(Word::from_static("div"))),
                   RecordErrorKind::Core, Error::division_by_zero(Word::from_static("div")).message()});
  cases.push_back({arrow::Status::Invalid("compute went wrong"), RecordErrorKind::Arrow, "Invalid: compute went wrong"});
  // A status copied around keeps its box.
  arrow::Status copied = arrow_bridge::external_arrow_status(ArrowRecordError::internal(Word::from_static("here")));
  arrow::Status again = copied;
  cases.push_back({again, RecordErrorKind::Internal,
                   "internal Arrow materialization invariant violated at here; this is a bug in kestrum"});
  for (Case& c : cases) {
    EXPECT_FALSE(c.status.ok());
    ArrowRecordError back = arrow_bridge::recover_wrapped_error(c.status);
    EXPECT_EQ(back.kind(), c.kind) << c.message;
    EXPECT_EQ(back.message(), c.message);
  }
  // The Arrow consumer sees the error's own text.
  EXPECT_EQ(arrow_bridge::external_arrow_status(ArrowRecordError::internal(Word::from_static("x"))).message(),
            "internal Arrow materialization invariant violated at x; this is a bug in kestrum");
}

TEST(ArrowErrors, RecordErrorsAsTheSystemsError) {
  // A record error that wraps a core error is unwrapped: the kind is DivisionByZero again, not
  // Arrow.
  Error core = arrow_bridge::error_from_record_error(
      ArrowRecordError::core(Error::division_by_zero(Word::from_static("div"))));
  EXPECT_EQ(core.kind(), ErrorKind::DivisionByZero);

  Error arrow_error = arrow_bridge::error_from_record_error(ArrowRecordError::arrow(arrow::Status::Invalid("bad")));
  EXPECT_EQ(arrow_error.kind(), ErrorKind::Arrow);
  EXPECT_EQ(arrow_error.source_message(), "Invalid: bad");

  // A record error that wraps neither a core error nor a status comes out as kind Arrow. Its text
  // is searched for as a part, so other words may stand around it.
  Error boxed = arrow_bridge::error_from_record_error(
      ArrowRecordError::incompatible_schema(Text::from_static("no")));
  EXPECT_EQ(boxed.kind(), ErrorKind::Arrow);
  EXPECT_NE(boxed.message().find("incompatible Arrow record schema: no"), std::string::npos) << boxed.message();

  // Through an Arrow status and back, the system's error is the one raised.
  Error recovered = arrow_bridge::error_from_arrow_status(
      arrow_bridge::external_arrow_status(Error::division_by_zero(Word::from_static("div"))));
  EXPECT_EQ(recovered.kind(), ErrorKind::DivisionByZero);
}

}  // namespace
