// Planned record counts, staging folders, partition layouts joined to
// schemas, the snapshot member readers and the Iceberg refusal family.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/partition.h"
#include "kestrum/field/field.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/members.h"
#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/partition_schema.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/table_records.h"
#include "kestrum/iceberg/table_sort.h"
#include "kestrum/iceberg/table_staging.h"
#include "kestrum/json/parser.h"
#include "kestrum/uri/uri.h"

namespace kestrum::iceberg {
namespace {

namespace fs = std::filesystem;

json::DocumentNode document(std::string_view text) {
  auto doc = json::parse_json_document(text, json::DocumentLimits{});
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : json::DocumentNode();
}

// Wraps a JSON array of fields into a struct schema with schema-id 0 and reads it as the field
// "row". If that fails, the failure is recorded and a null-typed field is returned, so the test
// goes on without reading an empty result.
Field schema_of(std::string_view fields) {
  std::string text = R"({"type":"struct","schema-id":0,"fields":)" + std::string(fields) + "}";
  auto root = schema_from_json("row", document(text));
  EXPECT_TRUE(root) << root.error().message();
  return root ? std::move(*root) : field::new_field("row", DataType::of(datatype::DataTypeKindTag::Null), true);
}

// Builds one entry per count with everything else left at its default, so record_count is the only
// value a test sets. The position in the list becomes the index in the $.tasks[...] path of an
// error.
std::vector<LiveEntry> planned(std::initializer_list<int64_t> counts) {
  std::vector<LiveEntry> out;
  for (int64_t c : counts) {
    LiveEntry e;
    e.entry.data_file.record_count = c;
    out.push_back(std::move(e));
  }
  return out;
}

TEST(IcebergPlannedRecordCount, SumsAndRefusesNamingTheTask) {
  EXPECT_EQ(*live_record_count(planned({10, 0, 5})), 15);
  EXPECT_EQ(*live_record_count(planned({})), 0);
  // The counts 1 and -1 add up to 0, which looks valid as a total. The refusal therefore has to
  // come from checking each entry, and the path names entry 1 as the faulty one.
  auto negative = live_record_count(planned({1, -1}));
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().message(),
            Error::invalid_record(Text::from_static("$.tasks[1].data_file.record_count"),
                                  Text::from_static("expected an Iceberg manifest record count to be non-negative"))
                .message());
  // The first entry fills the 64-bit range exactly and the second pushes the sum one past it, so
  // the addition must be checked before it is carried out. The path names the entry at which the
  // sum stopped fitting.
  auto overflow = live_record_count(planned({std::numeric_limits<int64_t>::max(), 1}));
  ASSERT_FALSE(overflow);
  EXPECT_NE(overflow.error().message().find("planned Iceberg record count does not fit in i64"), std::string::npos);
  EXPECT_NE(overflow.error().message().find("$.tasks[1].data_file.record_count"), std::string::npos);
}

TEST(IcebergStaging, OffLocalAndConfigured) {
  // Staging that is off is a successful result whose on() is false, not an error, so callers have
  // to ask on() before they use the folder.
  auto off = StagingRecord::open(WriteStaging{}, true, 42);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->on());
  auto local = StagingRecord::open(std::nullopt, false, 42);
  ASSERT_TRUE(local);
  EXPECT_FALSE(local->on());

  // The process id in the name keeps test runs that happen at the same time out of each other's
  // folders.
  fs::path base = fs::temp_directory_path() / ("kestrum-staging-test-" + std::to_string(::getpid()));
  fs::create_directories(base);
  auto url = uri::Url::from_str("file://" + base.string());
  ASSERT_TRUE(url);
  std::string folder;
  {
    // The record lives only inside this block. Its end is what removes the staging folder, which
    // the checks after the block rely on.
    auto record = StagingRecord::open(WriteStaging{*url}, false, 42);
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_TRUE(record->on());
    // The path is copied into a string declared outside the block, because it is still needed
    // after the record is gone.
    folder = record->folder();
    EXPECT_EQ(fs::path(folder).parent_path(), base);
    EXPECT_EQ(fs::path(folder).filename().string().rfind("kestrum-iceberg-42-", 0), 0u);  // the snapshot id
    struct stat st {};
    // lstat reports on the path itself and doesn't follow a link, so the mode checked next belongs
    // to the entry just created. The mode must be exactly 0700, which gives access to the owner
    // alone.
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // The target path has a partition folder with an escaped slash, %2F, in its value. Only the
    // last component, f.parquet, is used on disk.
    auto handle = record->staged_handle("data/p=a%2Fb/f.parquet");
    ASSERT_TRUE(handle) << handle.error().message();
    ASSERT_TRUE(handle->write_bytes("bytes"));
    // Staged under the file's own name: no partition folder reaches the disk.
    EXPECT_TRUE(fs::exists(fs::path(folder) / "f.parquet"));
    EXPECT_FALSE(fs::exists(fs::path(folder) / "data"));
    // A path that steps up through ".." and an absolute path are both refused, although only the
    // last component would be used for the staged file.
    EXPECT_FALSE(record->staged_handle("data/../x"));
    EXPECT_FALSE(record->staged_handle("/x"));
  }
  // The folder goes together with the staged file in it, while the configured base folder, which
  // the caller made, stays.
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(fs::exists(base));
  fs::remove_all(base);
}

TEST(IcebergStaging, RemovalNeverFollowsLinks) {
  fs::path base = fs::temp_directory_path() / ("kestrum-nofollow-test-" + std::to_string(::getpid()));
  // The tree holds a link to the outside folder at its top and another one level down, so both the
  // first level and the recursion are tested.
  fs::create_directories(base / "tree" / "inner");
  fs::create_directories(base / "outside");
  // The temporary stream is closed at the end of the statement, so the file is complete on disk
  // before the removal starts.
  std::ofstream(base / "outside" / "keep") << "x";
  std::ofstream(base / "tree" / "inner" / "f") << "y";
  fs::create_directory_symlink(base / "outside", base / "tree" / "link");
  fs::create_directory_symlink(base / "outside", base / "tree" / "inner" / "link2");
  // Each link has to be removed as an entry of its own. A removal that descended through either
  // one would delete outside/keep.
  ASSERT_TRUE(remove_tree_nofollow((base / "tree").string()));
  EXPECT_FALSE(fs::exists(base / "tree"));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep"));
  // A link at the path itself is removed, not its target.
  fs::create_directory_symlink(base / "outside", base / "top");
  ASSERT_TRUE(remove_tree_nofollow((base / "top").string()));
  // is_symlink looks at the link itself. fs::exists would follow it, and would also answer false
  // for a link left behind with its target deleted.
  EXPECT_FALSE(fs::is_symlink(base / "top"));
  EXPECT_TRUE(fs::exists(base / "outside" / "keep"));
  // A path that doesn't exist counts as removed, so calling this again after a removal is not an
  // error.
  EXPECT_TRUE(remove_tree_nofollow((base / "absent").string()));
  fs::remove_all(base);
}

TEST(IcebergPartitionSchema, IdentityLayoutsMarksAndSources) {
  // Ids 1 and 2 are plain columns, id 4 lies inside the struct s, and id 6 is the element of the
  // list l. The lookups by source id below depend on these positions.
  Field root = schema_of(R"([{"id":1,"name":"b","required":false,"type":"long"},
      {"id":2,"name":"a","required":false,"type":"string"},
      {"id":3,"name":"s","required":false,"type":{"type":"struct","fields":[
          {"id":4,"name":"x","required":false,"type":"int"}]}},
      {"id":5,"name":"l","required":false,"type":{"type":"list","element-id":6,"element":"int","element-required":false}}])");
  const std::vector<Text> names{Text::from_static("b"), Text::from_static("a")};
  auto spec = identity_partition_spec(3, root, names);
  ASSERT_TRUE(spec) << spec.error().message();
  ASSERT_EQ(spec->fields.size(), 2u);
  EXPECT_EQ(spec->spec_id, 3);
  // Partition field ids count up from 1000 in the order of the names, while source_id is taken
  // from the schema: "b" gets 1000 with source 1, and "a" gets 1001.
  EXPECT_EQ(spec->fields[0].field_id, 1000);
  EXPECT_EQ(spec->fields[0].source_id, 1);
  EXPECT_EQ(spec->fields[1].field_id, 1001);
  EXPECT_EQ(spec->fields[1].name, Text::from_static("a"));

  const std::vector<Text> missing{Text::from_static("z")};
  auto refused = identity_partition_spec(0, root, missing);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected a schema column to partition on, got \"z\""), std::string::npos);

  // The round trip: mark the columns in the schema, read the names back from the marks, then build
  // the layout from those names. The names are read from the children of the root struct, not from
  // the root itself.
  auto marked = datatype::with_partition_fields(root, names);
  ASSERT_TRUE(marked);
  std::vector<Text> columns = partition_column_names(marked->dtype().struct_fields());
  ASSERT_EQ(columns.size(), 2u);
  EXPECT_EQ(columns[0], Text::from_static("b"));
  auto derived = identity_partition_spec(0, *marked, columns);
  ASSERT_TRUE(derived);
  EXPECT_EQ(derived->fields.size(), 2u);

  // The path lists the names from the top-level column down to the field, so id 4 gives "s" and
  // then "x".
  auto nested = find_partition_source(root, 4);
  ASSERT_TRUE(nested) << nested.error().message();
  ASSERT_EQ(nested->path.size(), 2u);
  EXPECT_EQ(nested->path[0], Text::from_static("s"));
  EXPECT_EQ(nested->path[1], Text::from_static("x"));
  // Id 6 exists in the schema, but only as a list element. A row can hold several of those, so
  // there is no single value to partition on, and the search goes through structs alone.
  auto in_list = find_partition_source(root, 6);
  ASSERT_FALSE(in_list);
  EXPECT_NE(in_list.error().message().find("reachable through structs with field id 6"), std::string::npos);

  // "True" is no marker.
  Field odd = field::new_field("c", DataType::of(datatype::DataTypeKindTag::Int64), true);
  if (field::set_metadata(odd, std::pair<std::string_view, std::string_view>("FIELD:partition", "True"))) {
    EXPECT_TRUE(partition_column_names(std::span<const Field>(&odd, 1)).empty());
  }

  std::vector<PartitionSpec> specs{*spec};
  EXPECT_EQ((*partition_spec_with_id(specs, 3))->fields.size(), 2u);
  auto absent = partition_spec_with_id(specs, 9);
  ASSERT_FALSE(absent);
  EXPECT_NE(absent.error().message().find("expected partition spec id 9 among the table's partition specs, got none"),
            std::string::npos);
}

TEST(IcebergWriteSortKeys, IdentityPartitionsDropKeysUnlessFloating) {
  Field root = schema_of(R"([{"id":1,"name":"id","required":false,"type":"long"},
      {"id":2,"name":"ts","required":false,"type":"timestamp"},
      {"id":3,"name":"x","required":false,"type":"double"}])");
  SortOrder order;
  order.order_id = 4;
  // The sort fields name their columns by source id: ts (2), id (1) and x (3). The partition
  // layout below covers id and x.
  order.fields = {SortField{2, Transform{}, Text::from_static("desc"), Text::from_static("nulls-first")},
                  SortField{1, Transform{}, Text::from_static("asc"), Text::from_static("nulls-last")},
                  SortField{3, Transform{}, Text::from_static("DESC"), Text::from_static("NULLS-FIRST")}};
  std::vector<PartitionField> spec{PartitionField{1, 1000, Text::from_static("id"), Transform{}},
                                   PartitionField{3, 1001, Text::from_static("x"), Transform{}}};
  auto keys = write_sort_keys(order, spec, root);
  ASSERT_TRUE(keys) << keys.error().message();
  // Rows of one identity partition share the same id, so sorting by it would change nothing and
  // the key is dropped. The double x is also a partition column but keeps its key. That leaves two
  // keys, in the order ts, x.
  ASSERT_EQ(keys->keys.size(), 2u);
  EXPECT_EQ(keys->keys[0].path[0], Text::from_static("ts"));
  EXPECT_TRUE(keys->keys[0].descending);
  EXPECT_TRUE(keys->keys[0].nulls_first);
  EXPECT_EQ(keys->keys[1].path[0], Text::from_static("x"));
  // The direction and null order are matched by exact case. "DESC" and "NULLS-FIRST" are not
  // recognised, so x falls back to ascending with nulls last.
  EXPECT_FALSE(keys->keys[1].descending);
  EXPECT_FALSE(keys->keys[1].nulls_first);
  EXPECT_EQ(keys->order_id, 4);
  // An order without fields gives no keys and also no order_id, so the result doesn't claim a sort
  // order that was not applied.
  auto none = write_sort_keys(SortOrder{}, spec, root);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->keys.empty());
  EXPECT_FALSE(none->order_id);
  // No column has id 9. The whole call fails instead of skipping the key, which would leave the
  // data sorted differently from the declared order.
  order.fields = {SortField{9, Transform{}, Text::from_static("asc"), Text::from_static("nulls-last")}};
  EXPECT_FALSE(write_sort_keys(order, spec, root));
}

TEST(IcebergMembers, TypedReadersAndSummaries) {
  auto doc = document(R"({"a":34,"n":null,"f":34.0,"s":"34","big":9223372036854775808,
      "low":-9223372036854775808,"w":2147483648,"m":5,"t":"x"})");
  EXPECT_EQ(*read_int64_member(doc, "a", "snapshot"), 34);
  // The dereference opens the result, and what is tested is the optional inside it. A null member
  // and a missing one both read as no value, not as an error.
  EXPECT_FALSE(*read_int64_member(doc, "n", "snapshot"));
  EXPECT_FALSE(*read_int64_member(doc, "gone", "snapshot"));
  EXPECT_EQ(*read_int64_member(doc, "low", "snapshot"), std::numeric_limits<int64_t>::min());
  // 34.0 is refused although it is a whole number, the string "34" is not converted, and "big" is
  // one past the largest 64-bit integer. "low" above is the smallest one and still reads.
  for (const char* bad : {"f", "s", "big"}) {
    auto r = read_int64_member(doc, bad, "snapshot");
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find(std::string("expected a 64-bit integer ") + bad + " on snapshot"),
              std::string::npos);
  }
  // 2147483648 is one past the 32-bit maximum. The last argument is the owner named in the
  // message, so the same reader serves snapshots and references.
  auto wide = read_int32_member(doc, "w", "snapshot reference");
  ASSERT_FALSE(wide);
  EXPECT_NE(wide.error().message().find("expected a 32-bit integer w on snapshot reference, got 2147483648"),
            std::string::npos);
  auto text = read_text_member(doc, "m");
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("expected a string m on snapshot"), std::string::npos);
  EXPECT_EQ(**read_text_member(doc, "t"), Text::from_static("x"));

  struct Row {
    const char* snapshot;
    const char* refusal;  // nullptr: reads
  };
  // A missing summary and a null one both read as empty. The 5 passed below is the snapshot id
  // that the messages name, as these objects hold no id of their own.
  const Row rows[] = {
      {R"({})", nullptr},
      {R"({"summary":null})", nullptr},
      {R"({"summary":[]})", "expected a summary object on snapshot 5"},
      {R"({"summary":{"operation":"append","added-data-files":3}})",
       "expected a string summary value for added-data-files on snapshot 5"},
  };
  for (const Row& row : rows) {
    auto summary = read_snapshot_summary(document(row.snapshot), 5);
    if (row.refusal == nullptr) {
      ASSERT_TRUE(summary) << row.snapshot;
      EXPECT_TRUE(summary->empty());
    } else {
      ASSERT_FALSE(summary) << row.snapshot;
      EXPECT_NE(summary.error().message().find(row.refusal), std::string::npos) << summary.error().message();
    }
  }
  auto ordered = read_snapshot_summary(document(R"({"summary":{"b":"1","a":"2"}})"), 5);
  ASSERT_TRUE(ordered);
  ASSERT_EQ(ordered->size(), 2u);
  // "b" stays ahead of "a", so entries come in document order and are not sorted by key.
  EXPECT_EQ((*ordered)[0].first, Text::from_static("b"));
}

TEST(IcebergErrors, NoColumnIsAddedPastTheLastColumnId) {
  // last-column-id already stands at the 32-bit maximum although the schema has a single column.
  // The next id is counted from this member, not from the ids in use.
  auto m = read_table_metadata(document(R"({"format-version":2,"location":"l","last-column-id":2147483647,
      "last-updated-ms":1000,"last-sequence-number":0,"table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1",
      "current-schema-id":0,"schemas":[{"type":"struct","schema-id":0,"fields":[
          {"id":1,"name":"a","required":false,"type":"long"}]}],
      "default-spec-id":0,"partition-specs":[{"spec-id":0,"fields":[]}],"last-partition-id":999,
      "default-sort-order-id":0,"sort-orders":[{"order-id":0,"fields":[]}]})"));
  ASSERT_TRUE(m) << m.error().message();
  Field candidate = schema_of(R"([{"id":1,"name":"a","required":false,"type":"long"},
                                   {"id":2,"name":"b","required":false,"type":"string"}])");
  // Removes the ids given in the JSON, so "b" arrives without one and needs a new id. This has to
  // come before add_current_schema.
  ASSERT_TRUE(field::strip_parquet_field_ids(candidate));
  auto refused = add_current_schema(*m, candidate);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected a last-column-id below 2147483647, got 2147483647"),
            std::string::npos)
      << refused.error().message();
}

TEST(IcebergErrors, FamilyRendersAsIcebergCodecErrors) {
  const std::pair<Error, const char*> rows[] = {
      {error_iceberg_total_i32("file count", "s3://b/t"), "expected total file count fitting i32, overflowed at s3://b/t"},
      {error_iceberg_commit_file_count(2147483648u), "expected fewer than 2147483647 files in one commit, got 2147483648"},
      {error_iceberg_version_overflow(4294967295u),
       "cannot commit metadata after version 4294967295: the version overflows u32"},
      {error_iceberg_last_column_id(2147483647), "expected a last-column-id below 2147483647, got 2147483647"},
      {error_iceberg_last_sequence_number(std::numeric_limits<int64_t>::max()),
       "expected last-sequence-number below 9223372036854775807, got 9223372036854775807"},
      {error_iceberg_v1_manifest_entries("m.avro"), "expected fewer than 2147483647 entries in v1 direct manifest m.avro"},
      {error_iceberg_row_ids_advance(10, 5), "expected manifest-list row ids to advance from 10, got 5"},
      {error_iceberg_count_i32("added file count", 2147483648u), "expected added file count fitting i32, got 2147483648"},
  };
  for (const auto& [error, message] : rows) {
    // Compares the whole message, unlike the partial matches above: the rows leave out the prefix
    // that every error of this family shares.
    EXPECT_EQ(error.message(), std::string("invalid iceberg data at byte 0: ") + message);
  }
}

}  // namespace
}  // namespace kestrum::iceberg
