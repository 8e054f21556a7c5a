// Snapshot objects of Iceberg metadata documents, their format-version rules,
// the snapshot and metadata logs, the 32-bit counters of the document and the
// snapshot index.
#include <gtest/gtest.h>

#include <cstdint>

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/iceberg/snapshot.h"
#include "kestrum/json/parser.h"

namespace kestrum::iceberg {
namespace {

// Parses one test document with the default limits. A parse failure is recorded by EXPECT_TRUE,
// which doesn't stop the test, and an empty node is handed back so that the caller can still run.
// When a test reports both a parse failure and a later mismatch, look at the parse failure first.
json::DocumentNode document(std::string_view text) {
  auto doc = json::parse_json_document(text, json::DocumentLimits{});
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : json::DocumentNode();
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

TEST(IcebergSnapshot, ObjectsReadOrAreRefused) {
  struct Row {
    const char* object;
    const char* refusal;  // nullptr: reads
  };
  // Each refusal is matched as a part of the message, so some rows give only its beginning. The
  // row with a null sequence-number reads, because null counts as absent. The schema-id 4294967296
  // is 2^32: cut down to 32 bits it would pass as 0, so the range has to be checked before
  // narrowing.
  const Row rows[] = {
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"s3://b/l.avro"})", nullptr},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifests":["m.avro"]})", nullptr},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":null,"summary":{"operation":"append"}})",
       nullptr},
      {R"({"timestamp-ms":5,"manifest-list":"l"})", R"(expected a snapshot "snapshot-id")"},
      {R"({"snapshot-id":1,"manifest-list":"l"})", R"(expected a "timestamp-ms" on snapshot 1)"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":3})", "expected a string manifest-list on snapshot"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifests":"m"})", "expected a manifests array on snapshot 1"},
      {R"({"snapshot-id":1,"timestamp-ms":5})", "expected a manifest-list string or manifests array on snapshot 1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","manifests":["m"]})",
       "expected either manifest-list or manifests on snapshot 1, got both"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifests":["m",7]})", "expected a string at manifests[1] on snapshot 1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","summary":[]})", "expected a summary object on snapshot 1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","summary":{"n":1}})",
       "expected a string summary value for n on snapshot 1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","parent-snapshot-id":"0"})",
       "expected a 64-bit integer parent-snapshot-id on snapshot"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","schema-id":4294967296})",
       "expected a 32-bit integer schema-id on snapshot, got 4294967296"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":-1})",
       "expected a non-negative sequence-number on snapshot 1, got -1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","first-row-id":10})",
       "expected first-row-id and added-rows together"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","first-row-id":-1,"added-rows":3})",
       "expected a non-negative first-row-id, got -1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","first-row-id":0,"added-rows":-3})",
       "expected a non-negative added-rows, got -3"},
  };
  for (const Row& row : rows) {
    auto s = snapshot_from_document(document(row.object));
    if (row.refusal == nullptr) {
      // The streamed error() is evaluated only when the expectation fails, so it is not called on
      // a successful result.
      EXPECT_TRUE(s) << row.object << ": " << s.error().message();
    } else {
      // ASSERT rather than EXPECT, since the next line reads error(), which only a refused result
      // holds.
      ASSERT_FALSE(s) << row.object;
      EXPECT_TRUE(contains(s.error().message(), row.refusal)) << s.error().message();
    }
  }
}

TEST(IcebergSnapshot, MembersAsRead) {
  // The two raw strings join into one document that sets the optional members too, with a
  // different value for each number so that a mix-up of two members shows.
  auto s = snapshot_from_document(document(
      R"({"snapshot-id":9,"parent-snapshot-id":8,"sequence-number":4,"timestamp-ms":5,"manifest-list":"l",)"
      R"("summary":{"operation":"append","added-files":"2"},"schema-id":3,"key-id":"k","first-row-id":100,"added-rows":7})"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->snapshot_id, 9);
  EXPECT_EQ(s->parent_snapshot_id, 8);
  EXPECT_EQ(s->sequence_number, 4);
  EXPECT_EQ(s->manifest_list, "l");
  // A snapshot carries either a manifest-list or a manifests array, so reading the first must
  // leave the second unset, not set to an empty array.
  EXPECT_FALSE(s->manifests);
  ASSERT_EQ(s->summary.size(), 2u);
  // Summary entries keep the order of the document: "added-files" would come before "operation" if
  // they were sorted by key.
  EXPECT_EQ(s->summary[1].first, "added-files");
  EXPECT_EQ(s->summary[1].second, "2");
  EXPECT_EQ(s->schema_id, 3);
  // value_or turns a missing key into empty text, so the comparison fails cleanly instead of
  // reading an unset optional.
  EXPECT_EQ(s->encryption_key_id.value_or(Text()), "k");
  EXPECT_EQ(s->first_row_id, 100);
  EXPECT_EQ(s->added_rows, 7);

  // The other form, with the manifests array only. Here the missing manifest_list shows as empty
  // text, whereas a missing manifests array shows as an unset optional.
  auto direct = snapshot_from_document(document(R"({"snapshot-id":1,"timestamp-ms":5,"manifests":["m"]})"));
  ASSERT_TRUE(direct);
  EXPECT_TRUE(direct->manifest_list.empty());
  ASSERT_TRUE(direct->manifests);
  EXPECT_EQ(direct->manifests->size(), 1u);
}

TEST(IcebergSnapshot, FormatVersionRules) {
  struct Row {
    const char* object;
    int version;
    const char* refusal;
  };
  // The same object can appear under two versions with different outcomes: a manifests array
  // passes for 1 and is refused for 2. A null sequence-number under version 2 is refused as
  // missing, which shows that null is not taken as 0.
  const Row rows[] = {
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifests":["m"]})", 1, nullptr},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifests":["m"]})", 2, "expected no manifests array on an Iceberg v2 snapshot"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":1})", 1,
       "expected no sequence-number on an Iceberg v1 snapshot"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":null})", 2,
       "expected a sequence-number on Iceberg v2 snapshot 1"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":1})", 2, nullptr},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":1,"key-id":"k"})", 2,
       "expected no key-id on an Iceberg v2 snapshot"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":1,"first-row-id":0,"added-rows":1})", 2,
       "expected no first-row-id on an Iceberg v2 snapshot"},
      {R"({"snapshot-id":1,"timestamp-ms":5,"manifest-list":"l","sequence-number":1,"key-id":"k","first-row-id":0,"added-rows":1})",
       3, nullptr},
  };
  for (const Row& row : rows) {
    auto s = snapshot_from_document(document(row.object));
    // Reading knows nothing of the format version, so every object here must read. That leaves
    // check_snapshot_for_version as the only source of the refusals below.
    ASSERT_TRUE(s) << row.object;
    auto version = format_version_from_int(row.version);
    ASSERT_TRUE(version);
    auto checked = check_snapshot_for_version(*s, *version);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(checked) << row.object << ": " << checked.error().message();
    } else {
      ASSERT_FALSE(checked) << row.object;
      EXPECT_TRUE(contains(checked.error().message(), row.refusal)) << checked.error().message();
    }
  }
  // 0 and 4 are the neighbours of the accepted range 1 to 3, and -1 covers negative input. The
  // message must repeat the number that was given.
  for (int64_t bad : {0, 4, -1}) {
    auto v = format_version_from_int(bad);
    ASSERT_FALSE(v);
    EXPECT_TRUE(contains(v.error().message(), "expected an Iceberg format version of 1, 2, or 3, got " +
                                                  std::to_string(bad)));
  }
}

TEST(IcebergSnapshot, SnapshotLogKeepsEveryTimestamp) {
  // Snapshot 10 comes back at timestamp 4 after 20 was current, and that entry stays, so ids are
  // not made unique across the whole log. The last entry has no snapshot-id and is left out.
  auto log = snapshot_log_from_document(document(
      R"([{"timestamp-ms":1,"snapshot-id":10},{"timestamp-ms":2,"snapshot-id":10},)"
      R"({"timestamp-ms":3,"snapshot-id":20},{"timestamp-ms":4,"snapshot-id":10},{"timestamp-ms":5}])"));
  std::vector<SnapshotLogEntry> expected{{1, 10}, {3, 20}, {4, 10}};
  EXPECT_EQ(log, expected);
}

// A malformed history entry is left out, never a failure of the table read;
// the entries around it keep their order.
TEST(IcebergSnapshot, MalformedLogEntriesAreLeftOut) {
  struct Row {
    const char* faulty;
    std::vector<SnapshotLogEntry> expected;
  };
  // 9223372036854775808 is one past INT64_MAX, so its entry goes, while INT64_MAX itself stays. A
  // timestamp of -1 is kept: a log entry needs two 64-bit integers, and their sign is not checked.
  // An entry that is an array instead of an object goes too.
  const Row rows[] = {
      {R"({"snapshot-id":20})", {{1, 10}, {3, 30}}},
      {R"({"timestamp-ms":"2","snapshot-id":20})", {{1, 10}, {3, 30}}},
      {R"({"timestamp-ms":2,"snapshot-id":9223372036854775808})", {{1, 10}, {3, 30}}},
      {R"({"timestamp-ms":2,"snapshot-id":9223372036854775807})", {{1, 10}, {2, INT64_MAX}, {3, 30}}},
      {R"({"timestamp-ms":-1,"snapshot-id":20})", {{1, 10}, {-1, 20}, {3, 30}}},
      {R"([2, 20])", {{1, 10}, {3, 30}}},
  };
  for (const Row& row : rows) {
    // The entry under test sits between two good ones, so a reader that stopped at the first bad
    // entry would lose the one at timestamp 3 and fail the row.
    std::string text = std::string(R"([{"timestamp-ms":1,"snapshot-id":10},)") + row.faulty +
                       R"(,{"timestamp-ms":3,"snapshot-id":30}])";
    EXPECT_EQ(snapshot_log_from_document(document(text)), row.expected) << row.faulty;
  }
  // A log that is not an array reads as an empty log, even when the object looks like a single
  // entry.
  EXPECT_TRUE(snapshot_log_from_document(document(R"({"timestamp-ms":1})")).empty());

  // Of five entries the middle three fall out: a numeric file name, a missing file name and a
  // timestamp one past INT64_MAX. Only the first and the last remain, in that order.
  auto metadata_log = metadata_log_from_document(document(
      R"([{"timestamp-ms":1,"metadata-file":"v1.json"},{"timestamp-ms":2,"metadata-file":7},{"timestamp-ms":2},)"
      R"({"timestamp-ms":9223372036854775808,"metadata-file":"v2.json"},{"timestamp-ms":3,"metadata-file":"v3.json"}])"));
  ASSERT_EQ(metadata_log.size(), 2u);
  EXPECT_EQ(metadata_log[0].metadata_file, "v1.json");
  EXPECT_EQ(metadata_log[1].timestamp_ms, 3);
  EXPECT_EQ(metadata_log[1].metadata_file, "v3.json");
}

TEST(IcebergSnapshot, CountersOutside32BitsAreRefusedNotWrapped) {
  struct Row {
    const char* document;
    std::optional<int32_t> value;
    const char* refusal;
  };
  // An absent member and one of the wrong type, such as the string "7", both read as no value.
  // Only an integer that doesn't fit is refused. Wrapped to 32 bits, 4294967296 would become 0,
  // 2147483648 would become -2147483648, 18446744073709551615 would become -1 and -2147483649
  // would become 2147483647, all of them plausible-looking ids.
  const Row rows[] = {
      {R"({"last-column-id":7})", 7, nullptr},
      {R"({"last-column-id":-2147483648})", INT32_MIN, nullptr},
      {R"({})", std::nullopt, nullptr},
      {R"({"last-column-id":"7"})", std::nullopt, nullptr},
      {R"({"last-column-id":4294967296})", std::nullopt,
       "expected a 32-bit integer last-column-id on table metadata, got 4294967296"},
      {R"({"last-column-id":2147483648})", std::nullopt, "got 2147483648"},
      {R"({"last-column-id":18446744073709551615})", std::nullopt, "got 18446744073709551615"},
      {R"({"last-column-id":-2147483649})", std::nullopt, "got -2147483649"},
  };
  for (const Row& row : rows) {
    auto value = metadata_i32_member(document(row.document), "last-column-id");
    if (row.refusal == nullptr) {
      ASSERT_TRUE(value) << row.document;
      // The outer result tells success from refusal, and the value inside it is itself an
      // optional, so a row expecting nullopt compares equal when the member is absent.
      EXPECT_EQ(*value, row.value) << row.document;
    } else {
      ASSERT_FALSE(value) << row.document;
      EXPECT_TRUE(contains(value.error().message(), row.refusal)) << value.error().message();
    }
  }
}

TEST(IcebergSnapshot, IndexFindsSnapshotsById) {
  std::vector<Snapshot> snapshots(10'000);
  // The ids run -3, 4, 11 and so on up to 69990, so they include a negative one and leave gaps of
  // seven.
  for (std::size_t i = 0; i < snapshots.size(); ++i) snapshots[i].snapshot_id = static_cast<int64_t>(i) * 7 - 3;
  SnapshotIndex index(snapshots);
  for (std::size_t i = 0; i < snapshots.size(); ++i) {
    // Compares addresses, not contents: find returns a pointer to the element in the caller's
    // vector. The vector therefore has to stay alive and unmoved while the index is in use.
    ASSERT_EQ(index.find(snapshots[i].snapshot_id), &snapshots[i]);
  }
  // 1 lies in the gap between the ids -3 and 4, so the lookup must give null and not the nearest
  // snapshot.
  EXPECT_EQ(index.find(1), nullptr);
}

}  // namespace
}  // namespace kestrum::iceberg
