// Table metadata documents: reading with defaults and canonical orders, the
// rules of each format version, and writing back in the fixed key order.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "kestrum/iceberg/metadata.h"
#include "kestrum/iceberg/partition.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/sort_order.h"
#include "kestrum/iceberg/transform.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"

namespace kestrum::iceberg {
namespace {

// EXPECT is used here because ASSERT returns without a value and so cannot stand in a function
// that returns a node. After a failed parse the caller gets a default node, and it is the caller's
// own check on the reader's result that ends the test.
json::DocumentNode parse(std::string_view text) {
  auto doc = json::parse_json_document(text, json::DocumentLimits{});
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : json::DocumentNode();
}

// The result goes back even when the write fails; the failure is recorded by the EXPECT, and the
// comparison in the caller then works on whatever text there is.
std::string text_of(const json::DocumentNode& node) {
  std::string out;
  EXPECT_TRUE(json::write_document_json(out, node));
  return out;
}

// Matching a part and not the whole lets a test pin the telling words of a message while the text
// around them may change. An empty part matches every text, so a row with an empty refusal would
// check nothing.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// A v2 document with two schemas, a partitioned spec, a sort order, two
// snapshots, a ref and the logs; `extra` is spliced in before the closing
// brace and `version` replaces the format version.
std::string v2_document(std::string_view extra = "", int version = 2) {
  // Schema 1 stands before schema 0, and the snapshot of 1555100955770 before that of
  // 1515100955770, so a reader that merely kept the document's order would fail the order checks.
  // The fault rows further down cut exact substrings out of this text, so a change of spacing, key
  // order or value here has to be carried over to their patterns.
  std::string doc = R"({"format-version":)" + std::to_string(version) + R"(,
    "table-uuid":"9c12d441-03fe-4693-9a96-a0705ddf69c1","location":"s3://bucket/t",
    "last-sequence-number":34,"last-updated-ms":1602638573590,"last-column-id":3,
    "schemas":[
      {"type":"struct","schema-id":1,"identifier-field-ids":[1,2],"fields":[
        {"id":1,"name":"x","required":true,"type":"long"},
        {"id":2,"name":"y","required":false,"type":"long","doc":"comment"},
        {"id":3,"name":"z","required":false,"type":"long"}]},
      {"type":"struct","schema-id":0,"fields":[{"id":1,"name":"x","required":true,"type":"long"}]}],
    "current-schema-id":1,
    "partition-specs":[{"spec-id":0,"fields":[{"name":"x","transform":"identity","source-id":1,"field-id":1000}]}],
    "default-spec-id":0,"last-partition-id":1000,
    "default-sort-order-id":3,
    "sort-orders":[{"order-id":3,"fields":[
      {"transform":"identity","source-id":2,"direction":"asc","null-order":"nulls-first"},
      {"transform":"bucket[4]","source-id":3,"direction":"desc","null-order":"nulls-last"}]}],
    "properties":{"read.split.target.size":"134217728","a":1},
    "current-snapshot-id":3055729675574597004,
    "snapshots":[
      {"snapshot-id":3055729675574597004,"parent-snapshot-id":3051729675574597004,"timestamp-ms":1555100955770,
       "sequence-number":1,"summary":{"operation":"append"},"manifest-list":"s3://a/b/2.avro","schema-id":1},
      {"snapshot-id":3051729675574597004,"timestamp-ms":1515100955770,"sequence-number":0,
       "summary":{"operation":"append"},"manifest-list":"s3://a/b/1.avro"}],
    "snapshot-log":[{"snapshot-id":3051729675574597004,"timestamp-ms":1515100955770},
                    {"snapshot-id":3055729675574597004,"timestamp-ms":1555100955770}],
    "metadata-log":[{"metadata-file":"s3://bucket/.../v1.json","timestamp-ms":1515100}],
    "refs":{"test":{"snapshot-id":3051729675574597004,"type":"tag","max-ref-age-ms":10000000}})";
  // `extra` follows the closing brace of "refs" directly, so it has to bring its own leading
  // comma, as in `,"next-row-id":7`.
  doc += extra;
  doc += "}";
  return doc;
}

TEST(IcebergMetadata, ReadsDefaultsOrdersAndWritesKeysInOrder) {
  auto metadata = read_table_metadata(parse(v2_document()));
  ASSERT_TRUE(metadata) << metadata.error().message();
  const TableMetadata& m = *metadata;
  EXPECT_EQ(m.format_version, FormatVersion::V2);
  ASSERT_EQ(m.schemas.size(), 2u);
  EXPECT_EQ(schema_id_of(m.schemas[0]), 0);  // sorted by schema id
  // The document gives "read.split.target.size" first and "a" second; index 0 holding "a" shows
  // that the properties come out sorted by key.
  EXPECT_EQ(m.properties[0].first.view(), "a");
  EXPECT_EQ(m.properties[0].second.view(), "1");  // a number becomes its JSON text
  EXPECT_EQ(m.snapshots[0].snapshot_id, 3051729675574597004);  // earlier timestamp first
  EXPECT_EQ(m.last_partition_id, 1000);

  auto written = metadata_into_document(m);
  ASSERT_TRUE(written) << written.error().message();
  std::vector<std::string> keys;
  // The keys are collected in the order the object holds them and compared as one vector, so a
  // moved key fails just as a missing or an extra one does. The source document has
  // "default-sort-order-id" before "sort-orders", while the expected list has it after, which
  // shows that the order belongs to the writer and is not copied from the input.
  for (const auto& member : written->as_object()) keys.emplace_back(member.key.view());
  const std::vector<std::string> expected = {
      "format-version", "table-uuid",        "location",        "last-sequence-number", "last-updated-ms",
      "last-column-id", "schemas",           "current-schema-id", "partition-specs",    "default-spec-id",
      "last-partition-id", "sort-orders",    "default-sort-order-id", "properties",     "current-snapshot-id",
      "snapshots",      "snapshot-log",      "metadata-log",    "refs"};
  EXPECT_EQ(keys, expected);

  // Writing what was read and reading it again gives the same bytes.
  auto again = read_table_metadata(*written);
  ASSERT_TRUE(again) << again.error().message();
  // Two routes to text meet here: the first went through metadata_into_document and the general
  // JSON writer, this one straight through metadata_into_text. Equal bytes therefore show both
  // that the round trip is stable and that the two writers agree.
  auto second = metadata_into_text(*again);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, text_of(*written));
}

// Version 1 with the single "schema" key and no specs, sort orders or snapshots: whatever is
// checked below was filled in by the reader or left out by the writer.
TEST(IcebergMetadata, DefaultsOfAMinimalDocument) {
  auto m = read_table_metadata(parse(R"({"format-version":1,"location":"l","last-column-id":1,
      "schema":{"type":"struct","fields":[{"id":1,"name":"a","required":false,"type":"int"}]},
      "default-sort-order-id":0,"current-snapshot-id":-1})"));
  ASSERT_TRUE(m) << m.error().message();
  // With no spec in the document the reader supplies one without fields, so code that looks up the
  // default spec finds an entry even for an unpartitioned table.
  EXPECT_EQ(m->partition_specs.size(), 1u);
  EXPECT_TRUE(m->partition_specs[0].fields.empty());
  // Partition field ids begin at 1000, so 999 means that none has been handed out yet and the next
  // one will be 1000.
  EXPECT_EQ(m->last_partition_id, 999);
  EXPECT_EQ(m->sort_orders.size(), 1u);
  // In the document -1 stands for "no current snapshot". It is turned into an empty optional on
  // reading, and the key is left out on writing, so the -1 does not come back.
  EXPECT_FALSE(m->current_snapshot_id);
  auto written = metadata_into_text(*m);
  ASSERT_TRUE(written);
  // Version 1 output carries the singular "schema" and "partition-spec" keys, the latter as a bare
  // array of fields and not as an object with a spec id.
  EXPECT_TRUE(contains(*written, R"("schema":{)"));
  EXPECT_TRUE(contains(*written, R"("partition-spec":[])"));
  EXPECT_FALSE(contains(*written, "current-snapshot-id"));
  // The key must be absent and not written as 0, because the reader refuses a version 1 document
  // that holds it at all, as VersionOneRules shows.
  EXPECT_FALSE(contains(*written, "last-sequence-number"));
  EXPECT_FALSE(contains(*written, "refs"));
}

TEST(IcebergMetadata, MarksIdentityPartitionColumns) {
  auto m = read_table_metadata(parse(v2_document()));
  ASSERT_TRUE(m);
  for (const Field& schema : m->schemas) {
    for (const Field& column : schema.dtype().struct_fields()) {
      // Reset for each column, so a column without the entry counts as unmarked and a mark found
      // on x cannot carry over to y.
      bool marked = false;
      for (const auto& entry : column.metadata()) {
        if (entry.first.view() == "FIELD:partition") marked = entry.second.view() == "true";
      }
      // The only partition field is identity on source id 1, which is x in both schemas, so both
      // copies of x must be marked. The sort order also has an identity transform, on source id 2,
      // yet y must stay unmarked: only the partition spec counts.
      EXPECT_EQ(marked, column.name().view() == "x") << column.name().view();
    }
  }
}

// Each row damages one point of a document that otherwise reads well, so the message can be traced
// to that point.
TEST(IcebergMetadata, FaultsAreRefusedWithTheirMessages) {
  // The refusal of a stored document; where the format's own reader refuses
  // first, `validated` is what the system's reader alone answers.
  struct Row {
    std::string document;
    const char* refusal;
    // Null means that the row is put through read_table_metadata only; the second reader is
    // skipped for it.
    const char* validated = nullptr;
  };
  // Only the first occurrence is replaced. The EXPECT_NE matters: if the base document changed and
  // a pattern no longer matched, the row would otherwise test an undamaged document without saying
  // why.
  auto replace = [](std::string doc, std::string_view from, std::string_view to) {
    std::size_t at = doc.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) doc.replace(at, from.size(), to);
    return doc;
  };
  const std::string base = v2_document();
  // The numbers sit just past a limit. 2147483648 is one more than the largest signed 32-bit
  // value; last-column-id 2 is below field id 3 of schema 1; sequence number 35 is above
  // last-sequence-number 34; last-partition-id 999 is below the field id 1000 of spec 0. For
  // version 3 a missing next-row-id and a negative one are refused alike, but the message tells
  // "none" from "-1", while version 2 refuses the key whatever it holds.
  const Row rows[] = {
      {replace(base, R"("format-version":2)", R"("format-version":4)"),
       "expected an Iceberg format version of 1, 2, or 3, got 4"},
      {replace(base, R"("format-version":2)", R"("format-version":"2")"), R"(expected a table metadata "format-version")"},
      {v2_document(R"(,"next-row-id":7)"), "expected no next-row-id in Iceberg v2 metadata"},
      {v2_document(R"(,"encryption-keys":[])"), "expected no encryption-keys in Iceberg v2 metadata"},
      {v2_document("", 3), "expected a non-negative next-row-id in Iceberg v3 metadata, got none"},
      {v2_document(R"(,"next-row-id":-1)", 3), "expected a non-negative next-row-id in Iceberg v3 metadata, got -1"},
      {replace(base, R"("last-column-id":3)", R"("last-column-id":4294967296)"),
       "expected a 32-bit integer last-column-id on table metadata, got 4294967296"},
      {replace(base, R"("last-column-id":3)", R"("last-column-id":2)"), "expected last-column-id of at least 3, got 2"},
      {replace(base, R"("current-schema-id":1)", R"("current-schema-id":2147483648)"),
       "expected a 32-bit integer current-schema-id on table metadata, got 2147483648"},
      {replace(base, R"("schema-id":0,)", R"("schema-id":1,)"),
       "expected unique schema-id values in schemas, got 1 more than once"},
      {replace(base, R"("sequence-number":1,)", R"("sequence-number":35,)"),
       "DataInvalid => Invalid snapshot with id 3055729675574597004 and sequence number 35 greater than last "
       "sequence number 34",
       "expected snapshot 3055729675574597004 sequence-number at most 34, got 35"},
      {replace(base, R"("sequence-number":1,)", ""), "expected a sequence-number on Iceberg v2 snapshot"},
      {replace(base, R"("default-sort-order-id":3)", R"("default-sort-order-id":4)"),
       "DataInvalid => No sort order exists with the default sort order id 4.", "expected a sort order with id 4, got 1 orders"},
      {replace(base, R"("current-snapshot-id":3055729675574597004)", R"("current-snapshot-id":5)"),
       "DataInvalid => Snapshot for current snapshot id 5 does not exist in the existing snapshots list",
       "expected a snapshot with id 5, got 2 snapshots"},
      {replace(base, R"("type":"tag","max-ref-age-ms":10000000)", R"("type":"tag","min-snapshots-to-keep":1)"),
       "expected a branch for min-snapshots-to-keep, got a tag"},
      {replace(base, R"("refs":{"test":{"snapshot-id":3051729675574597004)", R"("refs":{"test":{"snapshot-id":9)"),
       "DataInvalid => Snapshot for reference test does not exist in the existing snapshots list",
       R"(expected a retained snapshot for ref "test", got unknown snapshot id 9)"},
      {replace(base, R"("last-partition-id":1000)", R"("last-partition-id":999)"),
       "expected a last-partition-id of at least 1000 for partition spec 0, got 999"},
      {replace(base, R"("source-id":1,"field-id":1000)", R"("source-id":7,"field-id":1000)"),
       "expected partition spec 0 to bind to a retained schema, got"},
      {replace(base, R"("transform":"bucket[4]")", R"("transform":"bucket[0]")"),
       "expected a positive bucket count, got bucket[0]"},
      {replace(base, R"("direction":"asc")", R"("direction":"ASC")"),
       R"(expected a sort direction of asc or desc, got "ASC")"},
      {replace(base, R"("default-sort-order-id":3,)", ""),
       R"(expected a 64-bit integer table metadata "default-sort-order-id")"},
  };
  for (const Row& row : rows) {
    auto m = read_table_metadata(parse(row.document));
    // The refusal is streamed so that a document wrongly accepted can be told by its row. ASSERT
    // is needed because the next line reads error(), which only a failed result has.
    ASSERT_FALSE(m) << row.refusal;
    EXPECT_TRUE(contains(m.error().message(), row.refusal)) << m.error().message() << "\nwanted: " << row.refusal;
    if (row.validated == nullptr) continue;
    // The same document goes to metadata_from_document, which gives its own wording for faults
    // that read_table_metadata reports with the "DataInvalid =>" messages. Both have to refuse, so
    // neither may come to rely on the other's check.
    auto own = metadata_from_document(parse(row.document));
    ASSERT_FALSE(own) << row.validated;
    EXPECT_TRUE(contains(own.error().message(), row.validated)) << own.error().message();
  }
}

TEST(IcebergMetadata, VersionOneRules) {
  // The text stops short of its closing brace; the `read` lambda adds the extra keys and then the
  // brace. The snapshot names its manifests inline and has neither a manifest list nor a sequence
  // number, which version 1 permits.
  const std::string head = R"({"format-version":1,"location":"l","last-column-id":1,
      "schema":{"type":"struct","fields":[{"id":1,"name":"a","required":false,"type":"int"}]},
      "default-sort-order-id":0,"current-snapshot-id":7,
      "snapshots":[{"snapshot-id":7,"timestamp-ms":5,"manifests":["m1.avro","m2.avro"]}])";
  auto read = [&](std::string_view extra) { return read_table_metadata(parse(head + std::string(extra) + "}")); };
  auto main_only = read(R"(,"refs":{"main":{"snapshot-id":7,"type":"branch"}})");
  ASSERT_TRUE(main_only) << main_only.error().message();
  // `manifests` is optional, so it must be known to be set before the next line looks through it.
  ASSERT_TRUE(main_only->snapshots[0].manifests);
  EXPECT_EQ(main_only->snapshots[0].manifests->size(), 2u);
  // Kept for the check after the loop, which looks for the absence of "refs" in this same text.
  auto text = metadata_into_text(*main_only);
  ASSERT_TRUE(text);
  EXPECT_TRUE(contains(*text, R"("manifests":["m1.avro","m2.avro"])"));

  // Refs beyond the derived main branch, as other writers give v1 tables:
  // read as stored and written as they stand, so that a commit keeps them.
  const char* other_refs[] = {
      R"(,"refs":{"main":{"snapshot-id":7,"type":"branch","max-ref-age-ms":5}})",
      R"(,"refs":{"other":{"snapshot-id":7,"type":"branch"}})",
      R"(,"refs":{"main":{"snapshot-id":7,"type":"branch"},"v1":{"snapshot-id":7,"type":"tag"}})",
  };
  for (const char* extra : other_refs) {
    auto m = read(extra);
    ASSERT_TRUE(m) << extra << ": " << m.error().message();
    // Validation is run on the typed value too, because a table that reads but does not validate
    // could not be rebuilt by a later commit.
    EXPECT_TRUE(validate_table_metadata(*m)) << extra;
    auto written = metadata_into_text(*m);
    ASSERT_TRUE(written) << extra;
    // This trip goes through text and the parser, not only the node tree, so a ref that was
    // written badly would show up here as well.
    auto again = read_table_metadata(parse(*written));
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->refs, m->refs) << extra;
  }
  // Only the derived main branch: no refs written, as before.
  EXPECT_FALSE(contains(*text, "\"refs\""));
  EXPECT_TRUE(validate_table_metadata(*main_only));

  // An empty array is refused for "refs" because the kind of value is checked, not its content. In
  // the last row both keys are forbidden in version 1 and the sequence number is the one reported;
  // its value 0 does not excuse it, since presence alone is the fault.
  const std::pair<const char*, const char*> faults[] = {
      {R"(,"refs":[])", "expected refs to be an object in Iceberg v1 metadata"},
      {R"(,"refs":{"main":{"snapshot-id":7,"type":"leaf"}})", "expected a snapshot reference type of branch or tag"},
      {R"(,"last-sequence-number":0,"encryption-keys":[])", "expected no last-sequence-number in Iceberg v1 metadata"},
  };
  for (const auto& [extra, refusal] : faults) {
    auto m = read(extra);
    ASSERT_FALSE(m) << refusal;
    EXPECT_TRUE(contains(m.error().message(), refusal)) << m.error().message();
  }
}

TEST(IcebergMetadata, SnapshotOrderFollowsTheLog) {
  // A, A, B, A: the log keeps A, B, A and A sorts after B at equal timestamps.
  auto m = metadata_from_document(parse(R"({"format-version":2,"location":"l","last-column-id":0,
      "schemas":[{"type":"struct","fields":[]}],"default-sort-order-id":0,"last-sequence-number":3,
      "snapshots":[
        {"snapshot-id":1,"timestamp-ms":5,"sequence-number":1,"manifest-list":"a"},
        {"snapshot-id":2,"timestamp-ms":5,"sequence-number":2,"manifest-list":"b"},
        {"snapshot-id":3,"timestamp-ms":5,"sequence-number":3,"manifest-list":"c"},
        {"snapshot-id":0,"timestamp-ms":5,"sequence-number":3,"manifest-list":"d"}],
      "snapshot-log":[{"snapshot-id":1,"timestamp-ms":5},{"snapshot-id":1,"timestamp-ms":5},
                      {"snapshot-id":2,"timestamp-ms":5},{"snapshot-id":1,"timestamp-ms":5}]})"));
  // All four snapshots share timestamp 5, so time cannot order them. The repeated entry for 1
  // collapses, leaving the log 1, 2, 1.
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->snapshot_log.size(), 3u);
  std::vector<int64_t> order;
  for (const Snapshot& s : m->snapshots) order.push_back(s.snapshot_id);
  // Snapshot 1 is placed by its last log entry, hence after 2. Snapshots 0 and 3 are not in the
  // log and come after the logged ones; they have the same sequence number too, so the lower id
  // goes first although the document lists 3 before 0.
  EXPECT_EQ(order, (std::vector<int64_t>{2, 1, 0, 3}));
}

TEST(IcebergMetadata, SpecsOrdersAndTransforms) {
  struct Row {
    const char* text;
    const char* written;  // nullptr: refused
  };
  // Accepted spellings are brought to one form: spaces go, round brackets become square ones, and
  // a plus sign is dropped. Keywords are case-sensitive, so "Day" is refused. The parameter has to
  // fit in 32 unsigned bits: 4294967295 passes and 4294967296, one more, does not.
  const Row transforms[] = {
      {" bucket [ 16 ] ", "bucket[16]"}, {"truncate(+4)", "truncate[4]"}, {"day", "day"},
      {"Day", nullptr},                  {"bucket", nullptr},             {"bucket[-1]", nullptr},
      {"truncate[4294967295]", "truncate[4294967295]"},                   {"truncate[4294967296]", nullptr},
  };
  for (const Row& row : transforms) {
    auto t = parse_transform(row.text);
    if (row.written == nullptr) {
      EXPECT_FALSE(t) << row.text;
      continue;
    }
    ASSERT_TRUE(t) << row.text << ": " << t.error().message();
    EXPECT_EQ(transform_text(*t), row.written);
  }
  // The bracket refusal repeats the keyword and what followed it as given; the
  // others quote the text they could not read.
  const std::pair<const char*, const char*> refusals[] = {
      {"bucket", "expected bucket[n], got bucket"},
      {"bucket16", "expected bucket[n], got bucket16"},
      {"truncate [4", "expected truncate[n], got truncate [4"},
      {"bucket[x]", "expected an integer bucket parameter, got \"x\""},
      {"truncate( -1 )", "expected an integer truncate parameter, got \"-1\""},
      {" Day ", "expected an Iceberg transform (identity, bucket[n], truncate[w], year, month, day, hour, void, "
                "unknown), got \"Day\""},
  };
  for (const auto& [text, reason] : refusals) {
    auto refused = parse_transform(text);
    ASSERT_FALSE(refused) << text;
    // The whole message is compared here, prefix included. The offset stays at byte 0 even for "
    // Day ", whose outer spaces are gone from the quoted text.
    EXPECT_EQ(refused.error().message(), std::string("invalid iceberg transform expression at byte 0: ") + reason) << text;
  }

  // A version 1 spec may be a bare array whose fields have no ids. They are numbered from 1000 by
  // position, so the third field gets 1000 + 2 = 1002.
  auto v1 = partition_spec_from_document(parse(R"([{"name":"a","transform":"identity","source-id":1},
      {"name":"b","transform":"day","source-id":2},{"name":"d","transform":"day","source-id":3}])"));
  ASSERT_TRUE(v1) << v1.error().message();
  EXPECT_EQ(v1->fields[2].field_id, 1002);
  // Called with false, the reader does not fill in a missing field id but refuses the very field
  // that was numbered 1002 just above.
  auto strict = partition_field_from_document(parse(R"({"name":"d","transform":"day","source-id":3})"), false, 0);
  ASSERT_FALSE(strict);
  EXPECT_TRUE(contains(strict.error().message(), R"(expected a 32-bit integer "field-id" on partition field d)"));
  EXPECT_EQ(text_of(partition_field_into_document(v1->fields[0])),
            R"({"name":"a","transform":"identity","source-id":1,"field-id":1000})");

  // Order id 0 and an empty field list belong together, so either one without the other is
  // refused. In the last row both the transform and the null order are wrong; the missing null
  // order is what gets reported.
  const std::pair<const char*, const char*> orders[] = {
      {R"({"order-id":3,"fields":[]})", "expected only sort order 0 to be unsorted, got empty order 3"},
      {R"({"order-id":0,"fields":[{"source-id":1,"transform":"identity","direction":"asc","null-order":"nulls-first"}]})",
       "expected sort order 0 to be unsorted"},
      {R"({"order-id":1,"fields":[{"source-id":2147483648,"transform":"identity","direction":"asc","null-order":"nulls-first"}]})",
       "expected a 32-bit integer source-id on sort order 1 field 0"},
      {R"({"order-id":1,"fields":[{"source-id":1,"transform":"x[","direction":"asc"}]})",
       "expected a null-order string on sort order 1 field 0"},
  };
  for (const auto& [text, refusal] : orders) {
    auto order = sort_order_from_document(parse(text));
    ASSERT_FALSE(order) << text;
    EXPECT_TRUE(contains(order.error().message(), refusal)) << order.error().message();
  }
  // Three partition fields over two source columns: a and b both come from column 3, c from column
  // 5. The sort order takes each source once, giving two fields with column 5 at index 1.
  PartitionSpec spec{0, {{3, 1000, Text::from_static("a"), {}}, {3, 1001, Text::from_static("b"), {TransformKind::Day, 0}},
                         {5, 1002, Text::from_static("c"), {}}}};
  SortOrder first = sort_order_for_spec(spec);
  // The order gets id 1 because 0 is kept for the unsorted order, as the refusals above show.
  EXPECT_EQ(first.order_id, 1);
  ASSERT_EQ(first.fields.size(), 2u);
  EXPECT_EQ(first.fields[1].source_id, 5);
}

}  // namespace
}  // namespace kestrum::iceberg

namespace kestrum::iceberg {
namespace {

TEST(IcebergMetadata, EqualityIgnoresListOrderButNotLogOrder) {
  // The two "statistics" entries are there to give that list something to reorder.
  auto m = read_table_metadata(parse(v2_document(R"(,"statistics":[{"snapshot-id":1,"p":"a"},{"snapshot-id":2}])")));
  ASSERT_TRUE(m) << m.error().message();
  TableMetadata shuffled = *m;
  std::reverse(shuffled.properties.begin(), shuffled.properties.end());
  std::reverse(shuffled.snapshots.begin(), shuffled.snapshots.end());
  std::reverse(shuffled.statistics.begin(), shuffled.statistics.end());
  std::reverse(shuffled.snapshots[0].summary.begin(), shuffled.snapshots[0].summary.end());
  // Properties, snapshots and statistics are compared as collections without order, since
  // reversing them does not change the table they describe.
  EXPECT_TRUE(metadata_equal(*m, shuffled));
  EXPECT_TRUE(metadata_equal(*m, clone_table_metadata(*m)));
  // Starts again from `m`, not from `shuffled`, so the reversed log is the one difference under
  // test.
  TableMetadata relogged = *m;
  std::reverse(relogged.snapshot_log.begin(), relogged.snapshot_log.end());
  // The log is a history: the same two entries the other way round tell of a different course of
  // events, so order counts here.
  EXPECT_FALSE(metadata_equal(*m, relogged));
  TableMetadata sequenced = *m;
  // Index 0 is the older snapshot, whose stored sequence number is 0. Clearing it must make the
  // tables unequal: an absent number is not the same as 0.
  sequenced.snapshots[0].sequence_number.reset();
  EXPECT_FALSE(metadata_equal(*m, sequenced));
}

}  // namespace
}  // namespace kestrum::iceberg
