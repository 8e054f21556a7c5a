// Metadata operations through the builder (adding snapshots, rebuilding for
// publication, the current schema) and the row-id bookkeeping of manifest
// lists.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/children.h"
#include "kestrum/field/field.h"
#include "kestrum/json/writer.h"
#include "kestrum/iceberg/manifest.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/json/parser.h"

namespace kestrum::iceberg {
namespace {

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TableMetadata table(int version, std::string_view extra = "") {
  std::string doc = R"({"format-version":)" + std::to_string(version) +
                    R"(,"location":"l","last-column-id":1,"last-updated-ms":1000,
      "schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"a","required":false,"type":"int"}]}],
      "default-sort-order-id":0)";
  if (version == 3) doc += R"(,"next-row-id":100)";
  doc += extra;
  doc += "}";
  auto parsed = json::parse_json_document(doc, json::DocumentLimits{});
  EXPECT_TRUE(parsed);
  auto m = read_table_metadata(*parsed);
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : TableMetadata{};
}

Snapshot snapshot(int64_t id, int64_t ts, std::optional<int64_t> seq, std::optional<int64_t> parent = std::nullopt) {
  Snapshot s;
  s.snapshot_id = id;
  s.timestamp_ms = ts;
  s.sequence_number = seq;
  s.parent_snapshot_id = parent;
  s.manifest_list = Text::from_static("s3://b/list.avro");
  s.summary = {{Text::from_static("added-files"), Text::from_static("1")},
               {Text::from_static("operation"), Text::from_static("append")}};
  return s;
}

TEST(IcebergOperations, AddSnapshotKeepsTheBooks) {
  TableMetadata m = table(2);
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
  Snapshot no_op = snapshot(9, 6000, 2, 7);
  no_op.summary.pop_back();
  Snapshot capital = snapshot(9, 6000, 2, 7);
  capital.summary.back().second = Text::from_static("Append");
  Row rows[] = {
      {snapshot(7, 6000, 2, 7), "DataInvalid => Snapshot already exists for: '7'"},
      {snapshot(9, 6000, 1, 7), "Cannot add snapshot with sequence number 1 older than last sequence number 1"},
      {snapshot(9, 5000 - 60001, 2, 7), "Invalid snapshot timestamp -55001: before last snapshot timestamp 5000"},
      {no_op, "expected an Iceberg snapshot summary operation"},
      {capital, R"(expected an Iceberg snapshot operation, got "Append")"},
      {snapshot(9, 6000, std::nullopt, 7), "expected a sequence-number on Iceberg v2 snapshot 9"},
  };
  for (Row& row : rows) {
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
  direct.manifest_list = Text();
  direct.manifests = std::vector<Text>{Text::from_static("m1.avro"), Text::from_static("m2.avro")};
  ASSERT_TRUE(add_snapshot(v1, direct));
  ASSERT_TRUE(v1.snapshots[0].manifests);
  EXPECT_EQ(v1.snapshots[0].manifests->size(), 2u);
  EXPECT_EQ(v1.last_sequence_number, 0);
  EXPECT_TRUE(v1.refs.empty() || v1.refs[0].first.view() == "main");

  TableMetadata v3 = table(3);
  Snapshot rows = snapshot(4, 2000, 1);
  rows.first_row_id = 100;
  rows.added_rows = 25;
  ASSERT_TRUE(add_snapshot(v3, rows));
  EXPECT_EQ(v3.next_row_id, 125);
  Snapshot behind = snapshot(5, 3000, 2, 4);
  behind.first_row_id = 99;
  behind.added_rows = 1;
  Status s = add_snapshot(v3, behind);
  ASSERT_FALSE(s);
  EXPECT_TRUE(contains(s.error().message(), "first-row-id is behind table next-row-id: 99 < 125")) << s.error().message();
  Status none = add_snapshot(v3, snapshot(5, 3000, 2, 4));
  ASSERT_FALSE(none);
  EXPECT_TRUE(contains(none.error().message(), "first-row-id is null")) << none.error().message();
}

TEST(IcebergOperations, RebuildRecordsAndTrimsTheMetadataLog) {
  TableMetadata m = table(2, R"(,"properties":{"write.metadata.previous-versions-max":"2"},
      "metadata-log":[{"timestamp-ms":1,"metadata-file":"v1"},{"timestamp-ms":2,"metadata-file":"v2"},
                      {"timestamp-ms":3,"metadata-file":"v3"}])");
  Field& root = m.schemas[0];
  ASSERT_TRUE(field::update_metadata(root, std::vector<std::pair<Text, Text>>{
                                               {Text::from_static("FIELD:description"), Text::from_static("kept")}}));
  ASSERT_TRUE(rebuild_metadata(m, Text::from_static("v4")));
  ASSERT_EQ(m.metadata_log.size(), 2u);
  EXPECT_EQ(m.metadata_log[0].metadata_file.view(), "v3");
  EXPECT_EQ(m.metadata_log[1].metadata_file.view(), "v4");
  EXPECT_EQ(m.metadata_log[1].timestamp_ms, 1000);  // the superseded version's time
  EXPECT_GT(m.last_updated_ms, 1000);
  bool kept = false;
  for (const auto& entry : m.schemas[0].metadata()) kept |= entry.second.view() == "kept";
  EXPECT_TRUE(kept);

  for (auto [value, expected] : {std::pair{"0", 1u}, std::pair{"abc", 4u}}) {
    TableMetadata t = table(2, std::string(R"(,"properties":{"write.metadata.previous-versions-max":")") + value +
                                   R"("},"metadata-log":[{"timestamp-ms":1,"metadata-file":"v1"},
                                   {"timestamp-ms":2,"metadata-file":"v2"},{"timestamp-ms":3,"metadata-file":"v3"}])");
    ASSERT_TRUE(rebuild_metadata(t, Text::from_static("v4")));
    EXPECT_EQ(t.metadata_log.size(), expected) << value;
  }

  Status unknown = set_current_schema(m, 5);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(contains(unknown.error().message(), "Cannot set current schema to unknown schema with id: '5'"));
  auto order = default_sort_order(m);
  ASSERT_TRUE(order);
  EXPECT_EQ((*order)->order_id, 0);
}

ManifestFile data_manifest(std::string_view path, std::optional<int64_t> existing, std::optional<int64_t> added) {
  ManifestFile m;
  m.path = Text::copy_unchecked(path);
  m.existing_rows_count = existing;
  m.added_rows_count = added;
  return m;
}

TEST(IcebergOperations, ManifestRowIds) {
  std::optional<int64_t> cursor = 100;
  ManifestFile a = data_manifest("a", 5, 7);
  ASSERT_TRUE(assign_manifest_first_row_id(a, cursor));
  EXPECT_EQ(a.first_row_id, 100);
  EXPECT_EQ(cursor, 112);
  ManifestFile deletes = data_manifest("d", 1, 1);
  deletes.content = 1;
  deletes.first_row_id = 3;
  ASSERT_TRUE(assign_manifest_first_row_id(deletes, cursor));
  EXPECT_FALSE(deletes.first_row_id);
  EXPECT_EQ(cursor, 112);
  ManifestFile kept = data_manifest("k", 1, 1);
  kept.first_row_id = 40;
  ASSERT_TRUE(assign_manifest_first_row_id(kept, cursor));
  EXPECT_EQ(kept.first_row_id, 40);
  EXPECT_EQ(cursor, 112);

  ManifestFile missing = data_manifest("s3://b/m.avro", std::nullopt, 1);
  Status s = assign_manifest_first_row_id(missing, cursor);
  ASSERT_FALSE(s);
  EXPECT_TRUE(contains(s.error().message(), "expected required existing_rows_count for manifest s3://b/m.avro, got null"));
  std::optional<int64_t> high = INT64_MAX - 5;
  ManifestFile big = data_manifest("big", 10, 0);
  Status overflow = assign_manifest_first_row_id(big, high);
  ASSERT_FALSE(overflow);
  EXPECT_TRUE(contains(overflow.error().message(), "row id overflow for manifest \"big\": 9223372036854775802 + 10 + 0"));
  std::optional<int64_t> none;
  ManifestFile assigned = data_manifest("x", 1, 1);
  assigned.first_row_id = 1;
  EXPECT_FALSE(assign_manifest_first_row_id(assigned, none));
}

TEST(IcebergOperations, ManifestEntrySchemaShapes) {
  auto field_with_id = [](std::string_view name, DataType dtype, int32_t id) {
    Field f = field::new_field(name, std::move(dtype), true);
    EXPECT_TRUE(field::set_field_parquet_field_id(f, id));
    return f;
  };
  auto decimal = datatype::decimal_datatype_by_width(38, 2);
  ASSERT_TRUE(decimal);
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
  EXPECT_TRUE(contains(text, R"("name":"k117_v118")"));
  EXPECT_FALSE(contains(text, "block_size_in_bytes"));

  std::vector<Field> variant = {field_with_id("v", DataType::of(datatype::DataTypeKindTag::Variant), 1000)};
  auto bad = manifest_entry_schema(FormatVersion::V3, field::new_field("p", *datatype::struct_type_from_fields(variant), false));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(contains(bad.error().message(), "expected an Avro-encodable partition type on v, got variant"));
}

}  // namespace
}  // namespace kestrum::iceberg
