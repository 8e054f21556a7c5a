// Table maintenance over metadata: snapshot expiry by the retention rules,
// branches and tags, the ref and id look-ups, and the column operations of
// a schema update replayed against a nested schema.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/evolve.h"
#include "kestrum/iceberg/maintenance.h"
#include "kestrum/iceberg/official.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/json/parser.h"

namespace kestrum::iceberg {
namespace {

// Exercises metadata edits in memory, with no table files behind them. Small JSON documents are
// read into TableMetadata, a helper appends a chain of snapshots, and the tests then expire
// snapshots or move refs and inspect what remains. Expiry tests take the clock once and pass it
// on, so ages are exact to the millisecond. The schema tests apply column operations directly to a
// nested field, then queue changes in a request and replay them to see which identifiers new
// columns get. Refused calls are also checked for leaving their input as it was.
constexpr int64_t kDay = 86400000;

// Matches a fragment, so the expectations do not depend on the text an error puts around it.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A document that parses but is refused as metadata records a test failure and yields a default
// TableMetadata, so the caller still gets a value.
TableMetadata metadata_of(std::string_view doc) {
  auto parsed = json::parse_json_document(doc, json::DocumentLimits{});
  EXPECT_TRUE(parsed);
  auto m = read_table_metadata(*parsed);
  EXPECT_TRUE(m) << m.error().message();
  return m ? std::move(*m) : TableMetadata{};
}

// The properties argument is pasted in as raw JSON and must be a complete object. The table starts
// with one optional int column, no snapshots and no refs.
TableMetadata empty_table(int version = 2, std::string_view properties = "{}") {
  return metadata_of(std::string(R"({"format-version":)") + std::to_string(version) +
                     R"(,"location":"l","last-column-id":1,"last-updated-ms":1000,
      "schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"a","required":false,"type":"int"}]}],
      "default-sort-order-id":0,"properties":)" + std::string(properties) + "}");
}

Snapshot snapshot_at(int64_t id, int64_t ts, int64_t seq, std::optional<int64_t> parent) {
  Snapshot s;
  s.snapshot_id = id;
  s.timestamp_ms = ts;
  s.sequence_number = seq;
  s.parent_snapshot_id = parent;
  s.manifest_list = Text::copy_unchecked("s3://b/list-" + std::to_string(id) + ".avro");
  s.summary = {{Text::from_static("operation"), Text::from_static("append")}};
  return s;
}

// A "main" history of ids 1..n whose timestamps are given oldest first.
TableMetadata history(const std::vector<int64_t>& timestamps, std::string_view properties = "{}") {
  // Ids and sequence numbers are the position plus one, and each snapshot's parent is the one
  // before it. Timestamps {100, 200} give id 1 without a parent and id 2 with parent 1.
  TableMetadata m = empty_table(2, properties);
  std::optional<int64_t> parent;
  for (std::size_t i = 0; i < timestamps.size(); ++i) {
    int64_t id = static_cast<int64_t>(i) + 1;
    EXPECT_TRUE(add_snapshot(m, snapshot_at(id, timestamps[i], id, parent)));
    parent = id;
  }
  return m;
}

// Timestamps run forward one day at a time, starting 20 days before now. Ten of them are 20 down
// to 11 days old, which is past the default age limit the expiry tests rely on.
std::vector<int64_t> old_days(int n, int64_t now) {
  std::vector<int64_t> ts;
  for (int i = 0; i < n; ++i) ts.push_back(now - (20 - i) * kDay);
  return ts;
}

// Keeps the stored order, so comparisons also check that expiry does not reorder the survivors.
std::vector<int64_t> ids_of(const TableMetadata& m) {
  std::vector<int64_t> ids;
  for (const Snapshot& s : m.snapshots) ids.push_back(s.snapshot_id);
  return ids;
}

// The three empty values are the ref's own retention limits; a test that needs one sets it on the
// result.
SnapshotReference ref_at(int64_t id, const char* type) {
  return SnapshotReference{id, Text::copy_unchecked(type), std::nullopt, std::nullopt, std::nullopt};
}

// Ids 1 to 10 are 20 to 11 days old. With no cutoff and no count given, the defaults leave only
// the head of "main".
TEST(IcebergExpiry, AgeAndRetainCountOfMain) {
  const int64_t now = now_ms();
  TableMetadata m = history(old_days(10, now));
  auto removed = expire_snapshots(m, std::nullopt, std::nullopt, {}, now);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(ids_of(m), std::vector<int64_t>{10});
  // The log keeps only what follows the last expired entry.
  ASSERT_EQ(m.snapshot_log.size(), 1u);
  EXPECT_EQ(m.snapshot_log[0].snapshot_id, 10);

  // A count of 3 keeps the head and its two nearest ancestors, although all of them are past the
  // age limit.
  TableMetadata three = history(old_days(10, now));
  ASSERT_EQ(*expire_snapshots(three, std::nullopt, 3, {}, now), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(ids_of(three), (std::vector<int64_t>{8, 9, 10}));

  // The cutoff itself is kept, a millisecond older is not.
  TableMetadata edge = history(old_days(4, now));
  // This is the timestamp of id 2. As the cutoff it expires id 1 alone; one millisecond later it
  // takes id 2 as well. The count of 1 protects only the head, id 4, so age decides the rest.
  int64_t cutoff = edge.snapshots[1].timestamp_ms;
  ASSERT_EQ(*expire_snapshots(edge, cutoff, 1, {}, now), (std::vector<int64_t>{1}));
  TableMetadata past = history(old_days(4, now));
  ASSERT_EQ(*expire_snapshots(past, cutoff + 1, 1, {}, now), (std::vector<int64_t>{1, 2}));
}

// An explicit argument replaces its table property, and the replaced property is then not even
// parsed: a bad age passes when a cutoff is given, and a bad count passes when a count is given.
TEST(IcebergExpiry, PropertiesAreReadOnlyWhenNeeded) {
  const int64_t now = now_ms();
  struct Row {
    const char* properties;
    std::optional<int64_t> older_than;
    std::optional<uint64_t> retain;
    const char* refusal;  // null: succeeds
  };
  // Cutoff 0 leaves every snapshot young enough, so those rows test validation alone. The value of
  // gc.enabled is matched by exact case, which makes "False" invalid rather than false. The last
  // row breaks two rules at once and shows that gc.enabled is checked before the count.
  const Row rows[] = {
      {R"({"gc.enabled":"false"})", 0, 1, "Cannot expire snapshots: gc.enabled is false"},
      {R"({"gc.enabled":"False"})", 0, 1, "Invalid value for gc.enabled"},
      {R"({"gc.enabled":"yes"})", 0, 1, "Invalid value for gc.enabled"},
      {R"({"history.expire.max-snapshot-age-ms":"soon"})", 0, std::nullopt, nullptr},
      {R"({"history.expire.max-snapshot-age-ms":"soon"})", std::nullopt, 1,
       "Invalid value for history.expire.max-snapshot-age-ms"},
      {R"({"history.expire.min-snapshots-to-keep":"-1"})", std::nullopt, 1, nullptr},
      {R"({"history.expire.min-snapshots-to-keep":"-1"})", 0, std::nullopt,
       "Invalid value for history.expire.min-snapshots-to-keep"},
      {"{}", 0, 0, "expected retain_last to be at least 1, got 0"},
      {R"({"gc.enabled":"false"})", 0, 0, "gc.enabled is false"},
  };
  for (const Row& row : rows) {
    TableMetadata m = history(old_days(3, now), row.properties);
    // Taken before the call, to prove below that a refusal neither touches the timestamp nor drops
    // a snapshot.
    const int64_t updated = m.last_updated_ms;
    auto removed = expire_snapshots(m, row.older_than, row.retain, {}, now);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(removed) << row.properties << ": " << removed.error().message();
    } else {
      ASSERT_FALSE(removed) << row.properties;
      EXPECT_TRUE(has(removed.error().message(), row.refusal)) << removed.error().message();
      EXPECT_EQ(m.last_updated_ms, updated);
      EXPECT_EQ(m.snapshots.size(), 3u);
    }
  }
}

// Covers how refs other than "main" hold snapshots back, and how refs themselves expire by the age
// of the snapshot they name.
TEST(IcebergExpiry, RefsProtectAndAgeOut) {
  const int64_t now = now_ms();
  // A tag at 2 protects 2 only; a branch at 3 with its own age limit keeps
  // its young ancestors whatever the call's cutoff says.
  std::vector<int64_t> ts = old_days(6, now);
  // Ids 4, 5 and 6 become about one day old while 1 to 3 stay 18 to 20 days old. The added
  // milliseconds keep the timestamps rising along the chain.
  ts[3] = now - kDay;
  ts[4] = now - kDay + 1;
  ts[5] = now - kDay + 2;
  TableMetadata m = history(ts);
  ASSERT_TRUE(set_snapshot_ref(m, "keep", ref_at(2, "tag")));
  // The branch head is id 5. Its two-day limit keeps 5 and 4 and stops at 3, which is 18 days old.
  SnapshotReference dev = ref_at(5, "branch");
  dev.max_snapshot_age_ms = 2 * kDay;
  ASSERT_TRUE(set_snapshot_ref(m, "dev", dev));
  // A cutoff of now makes every snapshot too old for "main", which then keeps only its head, id 6.
  // Together with the tag on 2 and the branch on 4 and 5, that leaves 1 and 3 to expire.
  auto removed = expire_snapshots(m, now, 1, {}, now);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ids_of(m), (std::vector<int64_t>{2, 4, 5, 6}));

  // A tag older than its own limit goes, and so does its snapshot; "main"
  // never goes for age.
  TableMetadata aged = history(old_days(3, now), R"({"history.expire.max-ref-age-ms":"1"})");
  // The tag names id 1, 20 days old against a limit of one day, so the tag no longer protects it.
  // The count of 2 keeps ids 3 and 2. The table-wide ref limit of 1 ms would drop "main" too if
  // age applied to it.
  SnapshotReference old_tag = ref_at(1, "tag");
  old_tag.max_ref_age_ms = kDay;
  ASSERT_TRUE(set_snapshot_ref(aged, "old", old_tag));
  ASSERT_EQ(*expire_snapshots(aged, std::nullopt, 2, {}, now), (std::vector<int64_t>{1}));
  ASSERT_EQ(aged.refs.size(), 1u);
  EXPECT_EQ(aged.refs[0].first.view(), "main");

  // Only a ref dropped: an empty answer, yet the metadata changed.
  TableMetadata refs_only = history(old_days(2, now));
  // The tag's snapshot is 19 days old, over the tag's one-day limit, but a cutoff of 0 keeps both
  // snapshots. The returned ids therefore cannot tell a caller whether the metadata changed.
  SnapshotReference young = ref_at(2, "tag");
  young.max_ref_age_ms = kDay;
  ASSERT_TRUE(set_snapshot_ref(refs_only, "t", young));
  ASSERT_EQ(*expire_snapshots(refs_only, 0, 1, {}, now), std::vector<int64_t>{});
  EXPECT_EQ(refs_only.refs.size(), 1u);
}

// Expiry by explicit id. The three snapshots are milliseconds old, so anything that goes does so
// because it was named. An id listed twice is reported once.
TEST(IcebergExpiry, NamedSnapshots) {
  const int64_t now = now_ms();
  TableMetadata m = history({now - 3, now - 2, now - 1});
  ASSERT_TRUE(set_snapshot_ref(m, "b", ref_at(2, "branch")));
  ASSERT_TRUE(set_snapshot_ref(m, "t", ref_at(2, "tag")));
  const int64_t updated = m.last_updated_ms;
  // The unknown id 99 comes first and is passed over; the refusal is about 3, the head of "main".
  auto current = expire_snapshots(m, std::nullopt, std::nullopt, std::vector<int64_t>{99, 3}, now);
  ASSERT_FALSE(current);
  EXPECT_TRUE(has(current.error().message(), "cannot expire current snapshot 3"));
  // Two refs name the same snapshot, and the message must list both of them.
  auto named = expire_snapshots(m, std::nullopt, std::nullopt, std::vector<int64_t>{2}, now);
  ASSERT_FALSE(named);
  EXPECT_TRUE(has(named.error().message(), "cannot expire snapshot 2; retained refs [b, t] still name it"));
  // An unknown id alone changes nothing and rebuilds nothing.
  ASSERT_EQ(*expire_snapshots(m, std::nullopt, std::nullopt, std::vector<int64_t>{99}, now), std::vector<int64_t>{});
  EXPECT_EQ(m.last_updated_ms, updated);
  // A young snapshot named explicitly goes although age would keep it.
  ASSERT_EQ(*expire_snapshots(m, std::nullopt, std::nullopt, std::vector<int64_t>{1, 1}, now),
            std::vector<int64_t>{1});
}

// Walking up from the current snapshot 5 visits -6, -7 and then -6 again, so following parents
// needs a stop of its own. A count of 1 keeps only 5.
TEST(IcebergExpiry, StatisticsLoopsAndOrder) {
  const int64_t now = now_ms();
  // Thirty days puts all three snapshots past the default age limit, so only the count keeps one.
  const int64_t old = now - 30 * kDay;
  // A parent chain that loops back on itself, negative ids, and statistics
  // of an expired snapshot (the current snapshot's id is positive: a
  // negative current-snapshot-id stands for none).
  std::string doc = R"({"format-version":2,"table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1","location":"l",
    "last-sequence-number":3,"last-updated-ms":)" + std::to_string(now) + R"(,"last-column-id":1,
    "schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"a","required":false,"type":"int"}]}],
    "current-schema-id":0,"partition-specs":[{"spec-id":0,"fields":[]}],"default-spec-id":0,"last-partition-id":999,
    "sort-orders":[{"order-id":0,"fields":[]}],"default-sort-order-id":0,"current-snapshot-id":5,
    "refs":{"main":{"snapshot-id":5,"type":"branch"}},
    "snapshots":[
      {"snapshot-id":-7,"parent-snapshot-id":-6,"sequence-number":1,"timestamp-ms":)" + std::to_string(old) +
                    R"(,"manifest-list":"m1","summary":{"operation":"append"}},
      {"snapshot-id":-6,"parent-snapshot-id":-7,"sequence-number":2,"timestamp-ms":)" + std::to_string(old + 1) +
                    R"(,"manifest-list":"m2","summary":{"operation":"append"}},
      {"snapshot-id":5,"parent-snapshot-id":-6,"sequence-number":3,"timestamp-ms":)" + std::to_string(old + 2) +
                    R"(,"manifest-list":"m3","summary":{"operation":"append"}}],
    "statistics":[{"snapshot-id":-7,"statistics-path":"s","file-size-in-bytes":1,"file-footer-size-in-bytes":1,
      "blob-metadata":[]}],
    "partition-statistics":[{"snapshot-id":-6,"statistics-path":"p","file-size-in-bytes":1}]})";
  TableMetadata m = metadata_of(doc);
  // Confirms that the reader accepts negative ids and the looped parents; otherwise the expiry
  // below would prove nothing.
  ASSERT_EQ(m.snapshots.size(), 3u);
  auto removed = expire_snapshots(m, std::nullopt, 1, {}, now);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_EQ(*removed, (std::vector<int64_t>{-7, -6}));
  // One entry belongs to -7 and the other to -6. Statistics must leave with their snapshot, or the
  // metadata would refer to an id it no longer holds.
  EXPECT_TRUE(m.statistics.empty());
  EXPECT_TRUE(m.partition_statistics.empty());
}

// Works on one table throughout, so each step depends on the refs left by the earlier ones. The
// start is "main" at 3, with a branch and a tag both at 1.
TEST(IcebergRefs, FastForwardRemoveAndCreate) {
  const int64_t now = now_ms();
  TableMetadata m = history({now - 5, now - 4, now - 3});
  SnapshotReference dev = ref_at(1, "branch");
  // These two limits are set only to see whether they survive when the branch moves.
  dev.min_snapshots_to_keep = 4;
  dev.max_ref_age_ms = 77;
  ASSERT_TRUE(set_snapshot_ref(m, "dev", dev));
  // The final argument asks for a tag; false asks for a branch.
  ASSERT_TRUE(create_snapshot_ref(m, "t", 1, true));

  struct Row {
    const char* name;
    int64_t target;
    const char* refusal;
  };
  const std::string long_name(70, 'n');
  // The three refs counted in the messages are "main", "dev" and "t". A tag cannot be moved this
  // way, and the target must be a snapshot the table holds. The 70-character name is expected to
  // be cut with an ellipsis.
  const Row rows[] = {
      {"nope", 2, R"(expected a branch named "nope", got 3 refs)"},
      {"t", 2, R"(expected a branch named "t", got a "tag")"},
      {"dev", 42, R"(expected a retained snapshot for ref "dev", got unknown snapshot id 42)"},
      {long_name.c_str(), 2, "\u2026\", got 3 refs"},
  };
  for (const Row& row : rows) {
    auto moved = fast_forward_ref(m, row.name, row.target);
    ASSERT_FALSE(moved) << row.name;
    EXPECT_TRUE(has(moved.error().message(), row.refusal)) << moved.error().message();
  }
  // Moving to the current head is accepted. The next move, from 1 to 3, is allowed because 3
  // descends from 1 through 2.
  ASSERT_TRUE(fast_forward_ref(m, "dev", 1));
  ASSERT_TRUE(fast_forward_ref(m, "dev", 3));
  const SnapshotReference& after = m.refs[0].second;
  EXPECT_EQ(m.refs[0].first.view(), "dev");
  EXPECT_EQ(after.snapshot_id, 3);
  EXPECT_EQ(after.min_snapshots_to_keep, 4);
  EXPECT_EQ(after.max_ref_age_ms, 77);
  // Only the branch moved; the current snapshot follows "main", which was at 3 already.
  EXPECT_EQ(m.current_snapshot_id, 3);
  // Snapshot 2 is an ancestor of 3, not a descendant, so this would be a move backwards.
  auto back = fast_forward_ref(m, "dev", 2);
  ASSERT_FALSE(back);
  EXPECT_TRUE(has(back.error().message(), "expected 2 to descend from 3"));

  // Moving "main" moves the current snapshot and logs it; its own head logs
  // nothing.
  ASSERT_TRUE(set_snapshot_ref(m, "main", ref_at(1, "branch")));
  // Setting the ref directly may go backwards from 3 to 1, which a fast-forward refuses.
  EXPECT_EQ(m.current_snapshot_id, 1);
  // Read after the move back to 1, so the checks below count only what the two fast-forwards log.
  std::size_t logged = m.snapshot_log.size();
  ASSERT_TRUE(fast_forward_ref(m, "main", 1));
  EXPECT_EQ(m.snapshot_log.size(), logged);
  ASSERT_TRUE(fast_forward_ref(m, "main", 3));
  EXPECT_EQ(m.current_snapshot_id, 3);
  EXPECT_EQ(m.snapshot_log.size(), logged + 1);

  // The name is taken whatever kind of ref holds it: a branch is asked for and a tag stands in the
  // way.
  auto taken = create_snapshot_ref(m, "t", 2, false);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(has(taken.error().message(), R"(expected no ref named "t", got a "tag")"));
  auto unknown = create_snapshot_ref(m, "x", 42, false);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(has(unknown.error().message(), "DataInvalid => Cannot set 'x' to unknown snapshot: '42'"));

  // Removing a ref that does not exist succeeds with an empty answer and leaves the update time
  // alone, so callers must look at the inner value to learn whether something was removed.
  const int64_t updated = m.last_updated_ms;
  auto none = remove_snapshot_ref(m, "x");
  ASSERT_TRUE(none && !*none);
  EXPECT_EQ(m.last_updated_ms, updated);
  auto removed = remove_snapshot_ref(m, "dev");
  ASSERT_TRUE(removed && *removed);
  // The answer is the reference as it was at removal, here at 3 after the fast-forward.
  EXPECT_EQ((*removed)->snapshot_id, 3);
  EXPECT_EQ(m.current_snapshot_id, 3);
  ASSERT_TRUE(remove_snapshot_ref(m, "main"));
  // Without "main" there is no current snapshot, although the snapshots themselves were not
  // expired.
  EXPECT_FALSE(m.current_snapshot_id);

  // Only the tag is left, and the message lists it as the one name that would have worked.
  auto missing = snapshot_by_ref(m, "main");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(has(missing.error().message(), R"(expected a branch or tag this table has, got "main"; it has [t])"));
  auto by_id = snapshot_by_id(empty_table().snapshots, 42);
  ASSERT_FALSE(by_id);
  EXPECT_TRUE(has(by_id.error().message(), "expected a retained snapshot id, got 42; the table retains []"));

  // Format version 1 is refused before the snapshot id is looked at, since this table has no
  // snapshot 1 either.
  TableMetadata v1 = empty_table(1);
  auto refused = create_snapshot_ref(v1, "b", 1, false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has(refused.error().message(), "expected Iceberg v2 or v3 metadata for snapshot refs, got v1"));
  // The same call on a table without refs fails as an ordinary missing branch, with a count of 0.
  auto no_refs = fast_forward_ref(v1, "main", 1);
  ASSERT_FALSE(no_refs);
  EXPECT_TRUE(has(no_refs.error().message(), "got 0 refs"));
}

// id long (1), s struct<a int (3), b struct<c string (5)> (4)> (2),
// l list<struct<x int>> (6, 7, 8).
Field nested_schema() {
  // The mix is deliberate: required and optional fields, a struct inside a struct, and a struct
  // reachable only through a list. The operations below need each of these.
  auto doc = json::parse_json_document(R"({"type":"struct","schema-id":0,"fields":[
      {"id":1,"name":"id","required":true,"type":"long"},
      {"id":2,"name":"s","required":false,"type":{"type":"struct","fields":[
        {"id":3,"name":"a","required":true,"type":"int"},
        {"id":4,"name":"b","required":false,"type":{"type":"struct","fields":[
          {"id":5,"name":"c","required":false,"type":"string"}]}}]}},
      {"id":6,"name":"l","required":false,"type":{"type":"list","element-id":7,"element-required":false,
        "element":{"type":"struct","fields":[{"id":8,"name":"x","required":false,"type":"int"}]}}}]})",
                                       json::DocumentLimits{});
  EXPECT_TRUE(doc);
  auto root = schema_from_json("row", *doc);
  EXPECT_TRUE(root) << root.error().message();
  return *root;
}

// The type uses the datatype grammar, such as int32, not Iceberg's own type names. The column is
// nullable and gets no field id here.
Field column(std::string_view name, std::string_view type) {
  auto dtype = datatype::parse_datatype(type);
  EXPECT_TRUE(dtype) << type;
  return Field(Text::copy_unchecked(name), *dtype, true);
}

// Names are copied into strings, so the result stays valid after the field is changed or gone.
std::vector<std::string> names_under(const Field& field) {
  std::vector<std::string> names;
  for (const Field& child : field.dtype().struct_fields()) names.emplace_back(child.name().view());
  return names;
}

// The child must exist, because the look-up result is dereferenced without a check. The reference
// points into the parent's type, so fetch it again after changing the parent.
const Field& child(const Field& field, std::string_view name) {
  return *datatype::child_field_by_name(field.dtype(), name);
}

TEST(IcebergEvolve, ColumnOperationsOnNestedStructs) {
  using Names = std::vector<std::string_view>;
  // Each operation takes the names leading to the parent struct, then a dotted path, and the
  // column's own name where it acts on an existing one. The dotted path is what the refusals
  // quote.
  struct Row {
    const char* what;
    std::function<Status(Field&)> op;
    const char* refusal;  // null: succeeds
  };
  const std::string long_name(70, 'z');
  // Names are compared by exact case, so "A" can sit beside "a" and "s" can become "S". Asking for
  // what already holds succeeds: the same name, the same type, or a nullable column made nullable.
  // Renaming the absent "gone" to "s" reports the taken name, so that check comes before the
  // search for the column.
  const Row rows[] = {
      {"add at root", [](Field& r) { return add_column_at(r, Names{}, "", column("n", "int32")); }, nullptr},
      {"add nested", [](Field& r) { return add_column_at(r, Names{"s", "b"}, "s.b", column("d", "int32")); }, nullptr},
      {"add taken", [](Field& r) { return add_column_at(r, Names{"s"}, "s", column("a", "int32")); },
       R"(expected a column name not already under "s", got "a")"},
      {"add other case", [](Field& r) { return add_column_at(r, Names{"s"}, "s", column("A", "int32")); }, nullptr},
      {"through a list", [](Field& r) { return drop_column_at(r, Names{"l"}, "l.x", "x"); },
       R"(expected a struct column "l" at "l.x", got )"},
      {"missing nested", [](Field& r) { return drop_column_at(r, Names{"s"}, "s.q", "q"); },
       R"(expected a column "q" at "s.q", got ["a", "b"])"},
      {"empty piece", [](Field& r) { return drop_column_at(r, Names{"s", ""}, "s..a", "a"); },
       R"(expected a column "" at "s..a", got ["a", "b"])"},
      {"rename to itself", [](Field& r) { return rename_column_at(r, Names{}, "id", "id", "id"); }, nullptr},
      {"rename onto sibling", [](Field& r) { return rename_column_at(r, Names{}, "gone", "gone", "s"); },
       R"(expected an unused name for "gone", got "s" which a sibling already carries)"},
      {"rename other case", [](Field& r) { return rename_column_at(r, Names{}, "s", "s", "S"); }, nullptr},
      {"nullable twice", [](Field& r) { return make_nullable_at(r, Names{"s"}, "s.b", "b"); }, nullptr},
      {"own type", [](Field& r) { return update_type_at(r, Names{}, "id", "id", *datatype::parse_datatype("int64")); },
       nullptr},
      {"narrowing", [](Field& r) { return update_type_at(r, Names{}, "id", "id", *datatype::parse_datatype("int32")); },
       R"(expected an Iceberg-legal promotion, got int64 to int32 at "id")"},
      {"long names cut",
       [&](Field& r) { return drop_column_at(r, Names{long_name}, long_name + ".x", "x"); },
       "\u2026\" at \""},
  };
  for (const Row& row : rows) {
    // Each row starts from a fresh schema, so a successful change cannot leak into the next one.
    Field root = nested_schema();
    // A copy to compare with after a refusal, which must leave no half-applied change behind.
    const Field before = root;
    Status done = row.op(root);
    if (row.refusal == nullptr) {
      EXPECT_TRUE(done) << row.what << ": " << done.error().message();
    } else {
      ASSERT_FALSE(done) << row.what;
      EXPECT_TRUE(has(done.error().message(), row.refusal)) << row.what << ": " << done.error().message();
      EXPECT_EQ(root, before) << row.what;
    }
  }

  // From here the operations build on one another in a single schema, and their results are read
  // back.
  Field root = nested_schema();
  ASSERT_TRUE(add_column_at(root, Names{"s", "b"}, "s.b", column("d", "int32")));
  EXPECT_EQ(names_under(child(child(root, "s"), "b")), (std::vector<std::string>{"c", "d"}));
  ASSERT_TRUE(drop_column_at(root, Names{"s", "b"}, "s.b.c", "c"));
  ASSERT_TRUE(drop_column_at(root, Names{"s", "b"}, "s.b.d", "d"));
  // Dropping the last child is allowed and leaves a struct with no fields.
  EXPECT_TRUE(names_under(child(child(root, "s"), "b")).empty());
  // Column a was declared required, so this is a real change, unlike the nullable row in the table
  // above.
  ASSERT_TRUE(make_nullable_at(root, Names{"s"}, "s.a", "a"));
  EXPECT_TRUE(child(child(root, "s"), "a").nullable());
  ASSERT_TRUE(update_doc_at(root, Names{"s"}, "s.a", "a", "the a"));
  EXPECT_EQ(iceberg_field_property(child(child(root, "s"), "a"), "doc")->view(), "the a");
  ASSERT_TRUE(rename_column_at(root, Names{}, "id", "id", "key"));
  // The field id survives the rename, so the column keeps its identity under the new name.
  EXPECT_EQ(*field::field_parquet_field_id(child(root, "key")), 1);
}

// Changes are queued first and applied together, then the identifiers given to the added columns
// are read back.
TEST(IcebergEvolve, ReplayNumbersAddedColumns) {
  TableMetadata m = metadata_of(R"({"format-version":2,"location":"l","last-column-id":7,"last-updated-ms":1000,
      "schemas":[{"type":"struct","schema-id":0,"fields":[{"id":1,"name":"a","required":false,"type":"int"},
                                                        {"id":7,"name":"b","required":false,"type":"int"}]}],
      "default-sort-order-id":0})");
  auto request = start_schema_evolution(m);
  ASSERT_TRUE(request);
  // One past last-column-id 7. Numbers continue from here even though the column with id 7 is
  // dropped below.
  EXPECT_EQ(request->next_column_id, 8);
  Field carried = column("c", "int32");
  // Gives the column an id of its own, to show that an added column is renumbered and does not
  // bring its old id along.
  ASSERT_TRUE(field::set_field_parquet_field_id(carried, 3));
  Field pair = column("p", "struct<x: int32, y: utf8>");
  // Order matters: each change sees the result of those before it, so the doc update must use
  // p.x2, the name set by the rename just ahead of it.
  request->changes.push_back(DropColumnChange{"b"});
  request->changes.push_back(AddColumnChange{"", pair});
  request->changes.push_back(AddColumnChange{"", carried});
  request->changes.push_back(RenameColumnChange{"p.x", "x2"});
  request->changes.push_back(UpdateDocChange{"p.x2", "doc"});
  auto evolved = apply_schema_evolution(*request);
  ASSERT_TRUE(evolved) << evolved.error().message();
  EXPECT_EQ(names_under(*evolved), (std::vector<std::string>{"a", "p", "c"}));
  // The added struct takes 8, its children 9 and 10, and only then does the next added column take
  // 11 in place of the 3 it carried.
  EXPECT_EQ(*field::field_parquet_field_id(child(*evolved, "p")), 8);
  EXPECT_EQ(*field::field_parquet_field_id(child(child(*evolved, "p"), "x2")), 9);
  EXPECT_EQ(*field::field_parquet_field_id(child(child(*evolved, "p"), "y")), 10);
  EXPECT_EQ(*field::field_parquet_field_id(child(*evolved, "c")), 11);

  // A map's key and value take identifiers; its entries field does not.
  Field root = column("row", "struct<m: map<utf8, list<int32>>>");
  root.set_nullable(false);
  // The map takes 20, its key 21, its value 22 and the list element inside the value 23. The
  // returned 24 is the next free number.
  auto next = assign_column_ids(root, 20);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(*next, 24);
  const Field& map = child(root, "m");
  EXPECT_EQ(*field::field_parquet_field_id(map), 20);
  // An Arrow map stores its pairs in a single struct child, whose own children are the key and the
  // value.
  const Field& entries = *datatype::child_at(map.dtype(), 0);
  // The dereference unwraps the look-up result; what must be empty is the id inside it.
  EXPECT_FALSE(*field::field_parquet_field_id(entries));
  std::vector<int32_t> ids;
  for (const Field& part : entries.dtype().struct_fields()) ids.push_back(**field::field_parquet_field_id(part));
  EXPECT_EQ(ids, (std::vector<int32_t>{21, 22}));

  // Queuing an empty path is accepted; the refusal comes when the request is applied.
  auto empty = start_schema_evolution(m);
  empty->changes.push_back(MakeNullableChange{""});
  auto refused = apply_schema_evolution(*empty);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(has(refused.error().message(), R"(expected a dotted column path, got "")"));

  TableMetadata full = m;
  // This is the largest 32-bit signed value, so there is no next column id to hand out and the
  // request cannot even start.
  full.last_column_id = 2147483647;
  auto spent = start_schema_evolution(full);
  ASSERT_FALSE(spent);
  EXPECT_TRUE(has(spent.error().message(), "expected a last-column-id below 2147483647, got 2147483647"));
}

}  // namespace
}  // namespace kestrum::iceberg
