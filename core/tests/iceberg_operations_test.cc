// Metadata operations through the builder (adding snapshots, rebuilding for
// publication, the current schema) and the row-id bookkeeping of manifest
// lists.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/children.h"
#include "kestrum/field/field.h"
#include "kestrum/json/writer.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/json/parser.h"

namespace kestrum::iceberg {
namespace {

// Being in an unnamed namespace, this does not clash with a function of the same name in another
// test source.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Goes through read_table_metadata and does not fill the struct by hand, so tests start with the
// defaults a stored table would get, among them sort order 0 and current schema 0. The last update
// at 1000 and the single optional int column "a" with id 1 are relied on by number in the tests
// below.
TableMetadata table(int version, std::string_view extra = "") {
  std::string doc = R"({"format-version":)" + std::to_string(version) +
                    R"(,"location":"l","last-column-id":1,"last-updated-ms":1000,
      "schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"a","required":false,"type":"int"}]}],
      "default-sort-order-id":0)";
  // A version 3 document is refused without this key. The value 100 is where the row-id test below
  // starts counting.
  if (version == 3) doc += R"(,"next-row-id":100)";
  // As the text so far ends after a complete member, `extra` must start with a comma.
  doc += extra;
  doc += "}";
  auto parsed = json::parse_json_document(doc, json::DocumentLimits{});
  EXPECT_TRUE(parsed);
  auto m = read_table_metadata(*parsed);
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : TableMetadata{};
}

// The sequence number is a plain argument with no default, so each test has to say whether the
// snapshot has one; without a parent the snapshot counts as a root.
Snapshot snapshot(int64_t id, int64_t ts, std::optional<int64_t> seq, std::optional<int64_t> parent = std::nullopt) {
  Snapshot s;
  s.snapshot_id = id;
  s.timestamp_ms = ts;
  s.sequence_number = seq;
  s.parent_snapshot_id = parent;
  s.manifest_list = Text::from_static("s3://b/list.avro");
  // "operation" is the last entry here. Tests lean on that: pop_back removes the operation, back()
  // reaches it to change its value, and finding it at index 0 after adding proves that the summary
  // was reordered.
  s.summary = {{Text::from_static("added-files"), Text::from_static("1")},
               {Text::from_static("operation"), Text::from_static("append")}};
  return s;
}

TEST(IcebergOperations, AddSnapshotKeepsTheBooks) {
  TableMetadata m = table(2);
  // One call has to move several records together: the current snapshot, the last sequence number,
  // the update time, the snapshot log and the "main" ref, which did not exist before.
  ASSERT_TRUE(add_snapshot(m, snapshot(7, 5000, 1)));
  EXPECT_EQ(m.current_snapshot_id, 7);
  EXPECT_EQ(m.last_sequence_number, 1);
  EXPECT_EQ(m.last_updated_ms, 5000);
  ASSERT_EQ(m.snapshot_log.size(), 1u);
  EXPECT_EQ(m.snapshot_log.back().timestamp_ms, 5000);
  ASSERT_EQ(m.refs.size(), 1u);
  EXPECT_EQ(m.refs[0].first.view(), "main");
  EXPECT_EQ(m.snapshots[0].summary[0].first.view(), "operation");

  struct Row {
    Snapshot snapshot;
    const char* refusal;
  };
  // Dropping the last summary entry leaves "added-files" alone, a summary without an operation.
  Snapshot no_op = snapshot(9, 6000, 2, 7);
  no_op.summary.pop_back();
  Snapshot capital = snapshot(9, 6000, 2, 7);
  capital.summary.back().second = Text::from_static("Append");
  // Snapshot 7 with sequence number 1 at time 5000 is already in the table, and each row breaks
  // one rule against it. An equal sequence number is refused as well as a lower one, so 1 after 1
  // fails. The timestamp row gives 5000 - 60001 = -55001. The last row leaves out the number that
  // version 2 requires.
  Row rows[] = {
      {snapshot(7, 6000, 2, 7), "DataInvalid => Snapshot already exists for: '7'"},
      {snapshot(9, 6000, 1, 7), "Cannot add snapshot with sequence number 1 older than last sequence number 1"},
      {snapshot(9, 5000 - 60001, 2, 7), "Invalid snapshot timestamp -55001: before last snapshot timestamp 5000"},
      {no_op, "expected an Iceberg snapshot summary operation"},
      {capital, R"(expected an Iceberg snapshot operation, got "Append")"},
      {snapshot(9, 6000, std::nullopt, 7), "expected a sequence-number on Iceberg v2 snapshot 9"},
  };
  for (Row& row : rows) {
    // Copied afresh for each row, so every refusal is compared with the state just before it.
    TableMetadata before = m;
    Status s = add_snapshot(m, row.snapshot);
    ASSERT_FALSE(s) << row.refusal;
    EXPECT_TRUE(contains(s.error().message(), row.refusal)) << s.error().message();
    EXPECT_EQ(m.snapshots, before.snapshots);  // unchanged on failure
  }
  // Exactly 60000 ms before the last log entry is accepted.
  ASSERT_TRUE(add_snapshot(m, snapshot(9, 5000 - 60000 + 60000, 2, 7)));
  // A parentless snapshot may lower the sequence number; the retained higher
  // one then fails the build.
  Status lowered = add_snapshot(m, snapshot(11, 7000, 1));
  ASSERT_FALSE(lowered);
  EXPECT_TRUE(contains(lowered.error().message(), "Invalid snapshot with id 9 and sequence number 2 greater than last sequence number 1")) << lowered.error().message();
}

TEST(IcebergOperations, VersionOneAndThreeSnapshots) {
  TableMetadata v1 = table(1);
  Snapshot direct = snapshot(3, 2000, std::nullopt);
  // The snapshot helper fills in a manifest list; it is cleared so that the snapshot names its
  // manifests in one way only.
  direct.manifest_list = Text();
  direct.manifests = std::vector<Text>{Text::from_static("m1.avro"), Text::from_static("m2.avro")};
  ASSERT_TRUE(add_snapshot(v1, direct));
  ASSERT_TRUE(v1.snapshots[0].manifests);
  EXPECT_EQ(v1.snapshots[0].manifests->size(), 2u);
  // Version 1 has no sequence numbers, so adding a snapshot without one leaves the table's counter
  // at 0.
  EXPECT_EQ(v1.last_sequence_number, 0);
  EXPECT_TRUE(v1.refs.empty() || v1.refs[0].first.view() == "main");

  TableMetadata v3 = table(3);
  Snapshot rows = snapshot(4, 2000, 1);
  // The first row id equals the table's next-row-id of 100, and adding 25 rows moves the counter
  // to 100 + 25 = 125.
  rows.first_row_id = 100;
  rows.added_rows = 25;
  ASSERT_TRUE(add_snapshot(v3, rows));
  EXPECT_EQ(v3.next_row_id, 125);
  Snapshot behind = snapshot(5, 3000, 2, 4);
  // Starting at 99 would hand out again row ids that snapshot 4 already covers, since it took 100
  // to 124.
  behind.first_row_id = 99;
  behind.added_rows = 1;
  Status s = add_snapshot(v3, behind);
  ASSERT_FALSE(s);
  EXPECT_TRUE(contains(s.error().message(), "first-row-id is behind table next-row-id: 99 < 125")) << s.error().message();
  // Id 5, sequence number 2 and parent 4 can be used again because the refused snapshot was not
  // added. This time the row id is missing altogether, which version 3 does not allow either.
  Status none = add_snapshot(v3, snapshot(5, 3000, 2, 4));
  ASSERT_FALSE(none);
  EXPECT_TRUE(contains(none.error().message(), "first-row-id is null")) << none.error().message();
}

// A rebuild appends the superseded file to the metadata log and then trims from the old end to the
// bound in the table's properties.
TEST(IcebergOperations, RebuildRecordsAndTrimsTheMetadataLog) {
  TableMetadata m = table(2, R"(,"properties":{"write.metadata.previous-versions-max":"2"},
      "metadata-log":[{"timestamp-ms":1,"metadata-file":"v1"},{"timestamp-ms":2,"metadata-file":"v2"},
                      {"timestamp-ms":3,"metadata-file":"v3"}])");
  Field& root = m.schemas[0];
  // This entry exists in memory only and was not in the document, so it shows that a rebuild
  // carries field metadata over. The loop further down looks for its value, "kept".
  ASSERT_TRUE(field::update_metadata(root, std::vector<std::pair<Text, Text>>{
                                               {Text::from_static("FIELD:description"), Text::from_static("kept")}}));
  ASSERT_TRUE(rebuild_metadata(m, Text::from_static("v4")));
  // Three stored entries and "v4" make four; with a bound of 2 the oldest, v1 and v2, go.
  ASSERT_EQ(m.metadata_log.size(), 2u);
  EXPECT_EQ(m.metadata_log[0].metadata_file.view(), "v3");
  EXPECT_EQ(m.metadata_log[1].metadata_file.view(), "v4");
  EXPECT_EQ(m.metadata_log[1].timestamp_ms, 1000);  // the superseded version's time
  // The rebuilt table gets a new update time, while the log entry just checked keeps the old one,
  // 1000.
  EXPECT_GT(m.last_updated_ms, 1000);
  bool kept = false;
  for (const auto& entry : m.schemas[0].metadata()) kept |= entry.second.view() == "kept";
  EXPECT_TRUE(kept);

  // A bound of 0 still leaves one entry, the one just added. Text that is not a number is no
  // error: the default bound applies, and four entries are well below it.
  for (auto [value, expected] : {std::pair{"0", 1u}, std::pair{"abc", 4u}}) {
    TableMetadata t = table(2, std::string(R"(,"properties":{"write.metadata.previous-versions-max":")") + value +
                                   R"("},"metadata-log":[{"timestamp-ms":1,"metadata-file":"v1"},
                                   {"timestamp-ms":2,"metadata-file":"v2"},{"timestamp-ms":3,"metadata-file":"v3"}])");
    ASSERT_TRUE(rebuild_metadata(t, Text::from_static("v4")));
    EXPECT_EQ(t.metadata_log.size(), expected) << value;
  }

  // A bound past what 18 digits hold still keeps every entry; past the
  // unsigned 64-bit range it counts as 100.
  std::string log = R"(,"metadata-log":[)";
  // Builds v1 to v101, with a comma before each entry but the first; the doubled braces are how
  // fmt writes a literal brace. The rebuild adds v102, so 102 entries compete for the bound.
  for (int i = 1; i <= 101; ++i) log += fmt::format(R"({}{{"timestamp-ms":{},"metadata-file":"v{}"}})", i > 1 ? "," : "", i, i);
  log += "]";
  // The bound "+101" is read as 101 and drops one entry. 18446744073709551615 is the largest
  // unsigned 64-bit value and keeps all 102; one more does not fit, so the bound falls back to 100
  // and the two oldest go.
  for (auto [value, expected] : {std::pair{"1000000000000000000", 102u}, std::pair{"18446744073709551615", 102u},
                                 std::pair{"+101", 101u}, std::pair{"18446744073709551616", 100u}}) {
    TableMetadata t =
        table(2, std::string(R"(,"properties":{"write.metadata.previous-versions-max":")") + value + "\"}" + log);
    ASSERT_TRUE(rebuild_metadata(t, Text::from_static("v102")));
    EXPECT_EQ(t.metadata_log.size(), expected) << value;
  }

  Status unknown = set_current_schema(m, 5);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(contains(unknown.error().message(), "Cannot set current schema to unknown schema with id: '5'"));
  auto order = default_sort_order(m);
  // The result wraps a pointer to the order, hence the double dereference below; the check comes
  // first because a failed result has nothing to look through.
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)->order_id, 0);
}

// Both counts are optional so that a test can leave one out; the content kind and the first row id
// keep their defaults until a test sets them.
ManifestFile data_manifest(std::string_view path, std::optional<int64_t> existing, std::optional<int64_t> added) {
  ManifestFile m;
  m.path = Text::copy_unchecked(path);
  m.existing_rows_count = existing;
  m.added_rows_count = added;
  return m;
}

// One cursor is handed from call to call, as in writing a manifest list: each manifest may take a
// range of row ids from it and move it on.
TEST(IcebergOperations, ManifestRowIds) {
  std::optional<int64_t> cursor = 100;
  // Takes the cursor's 100 as its first row id and advances the cursor by existing plus added
  // rows: 100 + 5 + 7 = 112.
  ManifestFile a = data_manifest("a", 5, 7);
  ASSERT_TRUE(assign_manifest_first_row_id(a, cursor));
  EXPECT_EQ(a.first_row_id, 100);
  EXPECT_EQ(cursor, 112);
  ManifestFile deletes = data_manifest("d", 1, 1);
  // Content 1 makes this a delete manifest. Its rows get no ids, so the preset 3 is cleared and
  // the cursor stays at 112.
  deletes.content = 1;
  deletes.first_row_id = 3;
  ASSERT_TRUE(assign_manifest_first_row_id(deletes, cursor));
  EXPECT_FALSE(deletes.first_row_id);
  EXPECT_EQ(cursor, 112);
  ManifestFile kept = data_manifest("k", 1, 1);
  // A manifest that already has a first row id keeps it, and its rows were counted when it was
  // assigned; moving the cursor again would leave a gap.
  kept.first_row_id = 40;
  ASSERT_TRUE(assign_manifest_first_row_id(kept, cursor));
  EXPECT_EQ(kept.first_row_id, 40);
  EXPECT_EQ(cursor, 112);

  // An unknown count cannot be taken as 0, because the next manifest's range would then overlap
  // this one, so the assignment is refused and the manifest's path named.
  ManifestFile missing = data_manifest("s3://b/m.avro", std::nullopt, 1);
  Status s = assign_manifest_first_row_id(missing, cursor);
  ASSERT_FALSE(s);
  EXPECT_TRUE(contains(s.error().message(), "expected required existing_rows_count for manifest s3://b/m.avro, got null"));
  // INT64_MAX - 5 is 9223372036854775802; adding 10 rows would pass the limit by 5. The sum has to
  // be checked before it is formed, as signed overflow is undefined in C++.
  std::optional<int64_t> high = INT64_MAX - 5;
  ManifestFile big = data_manifest("big", 10, 0);
  Status overflow = assign_manifest_first_row_id(big, high);
  ASSERT_FALSE(overflow);
  EXPECT_TRUE(contains(overflow.error().message(), "row id overflow for manifest \"big\": 9223372036854775802 + 10 + 0"));
  // Without a cursor no row ids are being handed out, so a manifest that already carries one
  // contradicts the call and is refused.
  std::optional<int64_t> none;
  ManifestFile assigned = data_manifest("x", 1, 1);
  assigned.first_row_id = 1;
  EXPECT_FALSE(assign_manifest_first_row_id(assigned, none));
}

TEST(IcebergOperations, ManifestEntrySchemaShapes) {
  // The parquet field id has to be attached to each field, because the schema writer builds the
  // names of the Avro types from it, as in "partition_1000_uuid".
  auto field_with_id = [](std::string_view name, DataType dtype, int32_t id) {
    Field f = field::new_field(name, std::move(dtype), true);
    EXPECT_TRUE(field::set_field_parquet_field_id(f, id));
    return f;
  };
  // A precision of 38 digits needs 16 bytes, the size expected of the fixed type below.
  auto decimal = datatype::decimal_datatype_by_width(38, 2);
  ASSERT_TRUE(decimal);
  // The second id is negative: Avro names admit letters, digits and underscores but no minus sign,
  // so -3 appears as "n3".
  std::vector<Field> children = {field_with_id("u", DataType::of(datatype::DataTypeKindTag::Uuid), 1000),
                                 field_with_id("d", *decimal, -3)};
  auto type = datatype::struct_type_from_fields(children);
  ASSERT_TRUE(type);
  Field partition = field::new_field("partition", *type, false);
  auto schema = manifest_entry_schema(FormatVersion::V2, partition);
  ASSERT_TRUE(schema) << schema.error().message();
  std::string text;
  ASSERT_TRUE(json::write_document_json(text, *schema));
  EXPECT_TRUE(contains(text, R"({"type":"fixed","name":"partition_1000_uuid","size":16,"logicalType":"uuid"})")) << text;
  EXPECT_TRUE(contains(text, R"("name":"partition_n3_decimal","size":16,"logicalType":"decimal","precision":38,"scale":2)"));
  // The maps of per-column statistics have integer keys, which an Avro map cannot hold, so they
  // are written as arrays of key and value records named from the two field ids, here 117 and 118.
  EXPECT_TRUE(contains(text, R"("name":"k117_v118")"));
  // That field belongs to version 1 data files and must not appear in a version 2 schema.
  EXPECT_FALSE(contains(text, "block_size_in_bytes"));

  // Variant is a version 3 type, yet a partition value of it has no Avro form, so even V3 refuses
  // it. The message names the inner field "v", not the partition struct "p".
  std::vector<Field> variant = {field_with_id("v", DataType::of(datatype::DataTypeKindTag::Variant), 1000)};
  auto bad = manifest_entry_schema(FormatVersion::V3, field::new_field("p", *datatype::struct_type_from_fields(variant), false));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(contains(bad.error().message(), "expected an Avro-encodable partition type on v, got variant"));
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergOperations, FieldIdsStripAndColumnErrors) {
  auto parsed = json::parse_json_document(
      R"({"type":"struct","fields":[{"id":1,"name":"a","required":false,"type":{"type":"struct","fields":[
          {"id":2,"name":"x","required":false,"type":"int"}]}},
          {"id":3,"name":"l","required":false,"type":{"type":"list","element-id":4,"element":"long","element-required":false}}]})",
      json::DocumentLimits{});
  ASSERT_TRUE(parsed);
  auto root = schema_from_json("row", *parsed);
  ASSERT_TRUE(root) << root.error().message();
  // The highest id, 4, is that of the list's element, so the search has to go below the named
  // columns. The result wraps an optional: the first check asks whether the search worked, the
  // second what it found.
  auto before = field::max_parquet_field_id(*root);
  ASSERT_TRUE(before);
  EXPECT_EQ(*before, 4);
  ASSERT_TRUE(field::strip_parquet_field_ids(*root));
  auto after = field::max_parquet_field_id(*root);
  ASSERT_TRUE(after);
  // Success with an empty optional: no id is left at any depth, which is different from a failed
  // search.
  EXPECT_FALSE(*after);

  std::string_view found[] = {"id", "name"};
  // 70 characters are over the 64 that the message shows; the rest is replaced by a single
  // ellipsis character, U+2026.
  std::string long_name(70, 'n');
  std::string text = column_not_found_error(long_name, found, "$.where").message();
  EXPECT_TRUE(contains(text, "expected a column \"" + std::string(64, 'n') + "\u2026\" at \"$.where\", got [\"id\", \"name\"]"))
      << text;
  EXPECT_TRUE(contains(column_not_found_error("z", {}, "$").message(), "got []"));
}

TEST(IcebergOperations, IdlessSchemasShareOneIdAndAreRefused) {
  // Two schema documents without "schema-id" both have id 0; a type of one
  // must never be restored onto the other, so the document is refused.
  auto parsed = json::parse_json_document(R"({"format-version":3,"location":"l","last-column-id":2,"next-row-id":0,
      "schemas":[{"type":"struct","fields":[{"id":1,"name":"v","required":false,"type":"variant"}]},
                 {"type":"struct","fields":[{"id":2,"name":"u","required":false,"type":"unknown"}]}],
      "default-sort-order-id":0})",
                                          json::DocumentLimits{});
  ASSERT_TRUE(parsed);
  // The field ids 1 and 2 differ, last-column-id covers both and next-row-id is present, so the
  // shared schema id 0 is what remains to refuse.
  auto m = read_table_metadata(*parsed);
  ASSERT_FALSE(m);
  EXPECT_TRUE(contains(m.error().message(), "expected unique schema ids, got 0 more than once")) << m.error().message();
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

// Takes only the array of fields and adds the struct around it. No "schema-id" is given, so the
// tests see which id the table assigns.
Field schema_of(std::string_view fields) {
  auto parsed = json::parse_json_document(std::string(R"({"type":"struct","fields":)") + std::string(fields) + "}",
                                          json::DocumentLimits{});
  EXPECT_TRUE(parsed);
  auto root = schema_from_json("row", *parsed);
  EXPECT_TRUE(root) << root.error().message();
  // The failed EXPECT above has already marked the test; a field of null type lets the caller go
  // on to its own checks.
  return root ? std::move(*root) : field::new_field("row", DataType::of(datatype::DataTypeKindTag::Null), true);
}

TEST(IcebergOperations, SchemaEvolutionSortOrdersAndProperties) {
  TableMetadata m = table(2, R"(,"properties":{"owner":"desk"})");
  Field with_a = schema_of(R"([{"id":1,"name":"a","required":false,"type":"long"}])");
  // The table's schema 0 has "a" as int. Widening it to long under the same field id is allowed
  // and yields a second schema, numbered 0 + 1.
  auto grown = add_current_schema(m, schema_of(R"([{"id":1,"name":"a","required":false,"type":"long"}])"));
  ASSERT_TRUE(grown) << grown.error().message();  // int to long is a promotion
  EXPECT_EQ(*grown, 1);
  EXPECT_EQ(m.current_schema_id, 1);
  // The same schema again is found, not added.
  auto again = add_current_schema(m, with_a);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1);
  EXPECT_EQ(m.schemas.size(), 2u);
  // Columns without ids are numbered above last-column-id.
  Field fresh = schema_of(R"([{"id":1,"name":"a2","required":false,"type":"long"},
                               {"id":1,"name":"b","required":false,"type":"string"}])");
  // Both columns carry id 1 in the text, so the ids must go before the schema is added. The table
  // then numbers them above its last-column-id of 1: a2 gets 2 and b gets 3.
  ASSERT_TRUE(field::strip_parquet_field_ids(fresh));
  auto numbered = add_current_schema(m, fresh);
  ASSERT_TRUE(numbered) << numbered.error().message();
  EXPECT_EQ(*numbered, 2);
  EXPECT_EQ(m.last_column_id, 3);
  auto b = field::field_by_parquet_field_id(m.schemas.back(), 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->name().view(), "b");
  // The rows below are judged against the current schema. Schema 2 has no field id 1, so without
  // going back to schema 1 there would be no long column "a" to narrow or to make required.
  ASSERT_TRUE(set_current_schema(m, 1));

  struct Row {
    const char* fields;
    const char* refusal;
  };
  // Every refusal protects data already written: a long may not fit an int, an optional column may
  // hold nulls that a required one forbids, and old files have no value for a new required column
  // unless an initial default supplies it.
  const Row rows[] = {
      {R"([{"id":1,"name":"a","required":false,"type":"int"}])",
       "expected an Iceberg-legal promotion for field id 1, got long to int"},
      {R"([{"id":1,"name":"a","required":true,"type":"long"}])",
       R"(expected field id 1 to stay optional, got required field "a")"},
      {R"([{"id":1,"name":"a","required":false,"type":"long"},{"id":7,"name":"c","required":true,"type":"int"}])",
       R"(expected an initial-default on new required field id 7 ("c"))"},
  };
  for (const Row& row : rows) {
    TableMetadata before = m;
    auto added = add_current_schema(m, schema_of(row.fields));
    ASSERT_FALSE(added) << row.refusal;
    EXPECT_TRUE(contains(added.error().message(), row.refusal)) << added.error().message();
    // Compares the whole table, so a refused schema must leave no trace, neither in the schema
    // list nor in last-column-id.
    EXPECT_TRUE(metadata_equal(before, m));
  }

  // The id 5 is not kept: the order gets the next free one, 1. Adding it again therefore has to
  // match on the fields, which gives 1 once more and leaves two orders, the unsorted 0 and this
  // one.
  SortOrder order{5, {SortField{1, Transform{}, Text::from_static("asc"), Text::from_static("nulls-first")}}};
  auto order_id = add_sort_order(m, order);
  ASSERT_TRUE(order_id) << order_id.error().message();
  EXPECT_EQ(*order_id, 1);
  auto same = add_sort_order(m, order);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 1);
  EXPECT_EQ(m.sort_orders.size(), 2u);

  // The rebuilds above stamped the wall clock; a snapshot may not be older.
  ASSERT_TRUE(add_snapshot(m, snapshot(7, now_ms(), 1)));
  // The snapshot just added created "main", so the name is taken, while "audit" is still free.
  Status taken = expect_no_ref_named(m, "main");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(contains(taken.error().message(), R"(expected no ref named "main", got a "branch")"));
  EXPECT_TRUE(expect_no_ref_named(m, "audit"));
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergOperations, EntriesInheritTheirManifestNumbers) {
  ManifestFile row;
  row.added_snapshot_id = 7;
  row.sequence_number = 12;
  // With nothing set and the default status, the entry takes the snapshot id and both sequence
  // numbers from its manifest's row in the list.
  ManifestEntry added;
  ASSERT_TRUE(inherit_entry_numbers(added, row));
  EXPECT_EQ(added.snapshot_id, 7);
  EXPECT_EQ(added.sequence_number, 12);
  EXPECT_EQ(added.file_sequence_number, 12);
  ManifestEntry partial;
  // A number the entry already has is kept; only the missing one is filled, so 5 stays and the
  // file's sequence number becomes 12.
  partial.sequence_number = 5;
  ASSERT_TRUE(inherit_entry_numbers(partial, row));
  EXPECT_EQ(partial.sequence_number, 5);
  EXPECT_EQ(partial.file_sequence_number, 12);
  // An existing entry was added by an earlier commit, so the manifest's 12 would make its file
  // look newer than it is. Its file sequence number is missing, and the entry is refused and not
  // given a wrong age.
  ManifestEntry existing;
  existing.status = EntryStatus::Existing;
  existing.data_file.path = Text::from_static("data/f.parquet");
  existing.sequence_number = 3;
  Status refused = inherit_entry_numbers(existing, row);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(contains(refused.error().message(), "expected sequence numbers on Existing entry for data/f.parquet"));
  // With sequence number 0 on the manifest, as for one written under version 1, there is no other
  // age the file could have, so 0 may be inherited.
  row.sequence_number = 0;
  ASSERT_TRUE(inherit_entry_numbers(existing, row));
  EXPECT_EQ(existing.file_sequence_number, 0);
  ManifestEntry deleted;
  deleted.status = EntryStatus::Deleted;
  deleted.snapshot_id = 4;
  // The snapshot id 4 has to survive the change of status, and the entry passed in keeps its own
  // status.
  ManifestEntry kept = entry_as_existing(deleted);
  EXPECT_EQ(kept.status, EntryStatus::Existing);
  EXPECT_EQ(kept.snapshot_id, 4);
  EXPECT_EQ(deleted.status, EntryStatus::Deleted);
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergOperations, SchemaThroughReferenceDefaultOrderAndCodec) {
  TableMetadata m = table(2, R"(,"partition-specs":[{"spec-id":0,"fields":[
      {"name":"a_bucket","transform":"bucket[4]","source-id":1,"field-id":1000}]}])");
  // Adds a schema without making it current: the new id is 1 and last-column-id goes up to 2,
  // while current_schema_id stays at 0.
  auto id = add_schema_through_reference(m, std::nullopt,
                                         schema_of(R"([{"id":1,"name":"a","required":false,"type":"int"},
                                                       {"id":2,"name":"b","required":false,"type":"int"}])"));
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, 1);
  EXPECT_EQ(m.current_schema_id, 0);  // not made current
  EXPECT_EQ(m.last_column_id, 2);
  // These fields equal schema 0, so its id comes back and nothing is added.
  auto same = add_schema_through_reference(m, std::nullopt, schema_of(R"([{"id":1,"name":"a","required":false,"type":"int"}])"));
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, 0);
  // Field id 3 is free, but the name is already used by the bucket partition field; two different
  // things would then answer to "a_bucket".
  auto clash = add_schema_through_reference(m, std::nullopt,
                                            schema_of(R"([{"id":3,"name":"a_bucket","required":false,"type":"int"}])"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(contains(clash.error().message(), "Cannot add schema field 'a_bucket' because it conflicts"));

  // Here -1 means the sort order added last, and this table has had none added, so there is
  // nothing for it to point to.
  Status last = set_default_sort_order(m, -1);
  ASSERT_FALSE(last);
  EXPECT_TRUE(contains(last.error().message(), "no order has been added"));
  Status unknown = set_default_sort_order(m, 4);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(contains(unknown.error().message(), "Cannot set default sort order to unknown order with id: '4'"));

  // The expected text has two uses: "none" and "gzip" name a codec, any other value is part of a
  // refusal. Codec names are matched without regard to case, and "zstd" gets a different message
  // from "brotli".
  for (auto [value, expected] : {std::pair{"", "none"}, std::pair{"GZIP", "gzip"}, std::pair{"zstd", "for metadata files"},
                                 std::pair{"brotli", "are supported."}}) {
    TableMetadata t = table(2, std::string(R"(,"properties":{"write.metadata.compression-codec":")") + value + R"("})");
    auto codec = metadata_compression_codec(t);
    // The string_view is needed for a comparison of contents; two `const char*` values would be
    // compared by address.
    if (std::string_view(expected) == "none" || std::string_view(expected) == "gzip") {
      ASSERT_TRUE(codec) << value;
      EXPECT_EQ(*codec, std::string_view(expected) == "gzip" ? MetadataCodec::Gzip : MetadataCodec::None);
    } else {
      ASSERT_FALSE(codec) << value;
      EXPECT_TRUE(contains(codec.error().message(), expected)) << codec.error().message();
    }
  }
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergOperations, DataFilesCompareWhateverTheOrderOfTheirStatistics) {
  DataFile a;
  a.path = Text::from_static("data/f.parquet");
  a.value_counts = {{3, 30}, {1, 10}, {2, 20}};
  a.lower_bounds = {{2, "b"}, {1, "a"}};
  // The view gives the counts by ascending column id: stored as 3, 1, 2, they are seen as 1, 2, 3.
  DataFileStatisticsView view = data_file_statistics_view(a);
  ASSERT_EQ(view.value_counts.size(), 3u);
  EXPECT_EQ(view.value_counts[0]->first, 1);
  EXPECT_EQ(view.value_counts[2]->first, 3);
  DataFile b = a;
  std::reverse(b.value_counts.begin(), b.value_counts.end());
  std::reverse(b.lower_bounds.begin(), b.lower_bounds.end());
  EXPECT_TRUE(data_files_equal(a, b));
  // After the reversal index 0 is column 2, so its count goes from 20 to 31. Ignoring order must
  // not hide a changed value.
  b.value_counts[0].second = 31;
  EXPECT_FALSE(data_files_equal(a, b));
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergOperations, FieldsFoundByIdWithTheirPath) {
  Field root = schema_of(R"([{"id":1,"name":"a","required":false,"type":{"type":"struct","fields":[
      {"id":2,"name":"x","required":false,"type":"int"},{"id":3,"name":"y","required":false,"type":"int"}]}},
      {"id":4,"name":"b","required":false,"type":"int"}])");
  // The path comes back through this argument and runs from the top-level column down to the
  // field; the root "row" is not part of it. It is cleared between lookups so that each size
  // counts one lookup only.
  std::vector<Text> path;
  auto y = find_field_by_parquet_id(root, 3, path);
  ASSERT_TRUE(y);
  ASSERT_EQ(path.size(), 2u);
  EXPECT_EQ(path[0].view(), "a");
  EXPECT_EQ(path[1].view(), "y");
  path.clear();
  EXPECT_TRUE(find_field_by_parquet_id(root, 4, path));
  ASSERT_EQ(path.size(), 1u);
  EXPECT_EQ(path[0].view(), "b");
  path.clear();
  EXPECT_FALSE(find_field_by_parquet_id(root, 9, path));
  // Looking for id 9 passes through "a" and its children without success, so no step taken on the
  // way may be left in the path.
  EXPECT_TRUE(path.empty());
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergOperations, ManifestsThroughStorageHandles) {
  Field schema = schema_of(R"([{"id":1,"name":"a","required":false,"type":"int"}])");
  // A spec without fields: the entry needs no partition values.
  PartitionSpec spec{0, {}};
  ManifestEntry entry;
  entry.snapshot_id = 7;
  entry.data_file.path = Text::from_static("data/f.parquet");
  entry.data_file.file_format = Text::from_static("PARQUET");
  entry.data_file.record_count = 3;
  holder::Buffer target;
  // The writer takes a span, so a single entry can be passed without a vector around it.
  auto manifest = write_manifest(FormatVersion::V2, schema, spec, std::span(&entry, 1));
  ASSERT_TRUE(manifest) << manifest.error().message();
  ASSERT_TRUE(target.write_bytes(*manifest));
  auto read = read_manifest_from(target);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->entries.size(), 1u);
  EXPECT_EQ(read->entries[0].data_file.path.view(), "data/f.parquet");
  EXPECT_EQ(read->format_version, FormatVersion::V2);

  // The first row id is left unset so that the list writer has to assign it. The row counts are
  // needed for that, since an unknown count is refused.
  ManifestFile row;
  row.path = Text::from_static("m.avro");
  row.added_rows_count = 3;
  row.existing_rows_count = 0;
  row.added_files_count = row.existing_files_count = row.deleted_files_count = 0;
  row.deleted_rows_count = 0;
  holder::Buffer list;
  auto written = write_manifest_list(FormatVersion::V3, 7, std::nullopt, 1, 10, std::span(&row, 1));
  ASSERT_TRUE(written) << written.error().message();
  // The list starts at row id 10 and its one manifest has 0 existing and 3 added rows: 10 + 0 + 3
  // = 13.
  EXPECT_EQ(written->next_row_id, 13);
  ASSERT_TRUE(list.write_bytes(written->bytes));
  auto rows = read_manifest_list_from(list);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  EXPECT_EQ(rows->rows[0].first_row_id, 10);
  EXPECT_FALSE(row.first_row_id);  // the caller's row is not changed
}

}  // namespace
}  // namespace kestrum::iceberg
