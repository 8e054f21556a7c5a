// Writes into partitioned folder trees under faults: listings and leaf
// writes retried with their pauses (the pause is injected, so nothing
// sleeps), appends tried once, an overwrite that fails part-way leaving the
// stored leaves of the partitions it had not reached, and the grouping and
// leaf rules the writer relies on.
#include "kestrum/media/partition.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/file.h>
#include <arrow/ipc/reader.h>
#include <arrow/util/key_value_metadata.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/error/try.h"
#include "kestrum/iobase/defaults.h"
#include "kestrum/iobase/listings.h"
#include "kestrum/local/local_folder.h"
#include "kestrum/local/names.h"
#include "kestrum/media/merge.h"
#include "kestrum/media/record_writes.h"
#include "kestrum/options/record_options.h"
#include "record_fixtures.h"
#include "scratch_folder.h"

namespace kestrum::media {
namespace {

using namespace kestrum::iobase;  // the types the operation table names
using testing_support::array_of;
using testing_support::ScratchFolder;

// Initialising this constant runs install_record_writes before main starts the tests. The comma
// expression only serves to give the call a value to store.
const bool kInstalled = (install_record_writes(), true);

// Global because the pause hook is a plain function with no object to keep its calls in. SetUp
// clears it for each test.
std::vector<long> pauses;
void record_pause(std::chrono::milliseconds pause) { pauses.push_back(static_cast<long>(pause.count())); }

// Shared by reference between the root handle and every handle joined from it. The failure counts
// run down as they are used, listings counts up, and failing_join keeps failing until it is
// changed. Assigning Faults{} resets them in place, so existing handles see the reset.
struct Faults {
  int listing_failures = 0;
  int listings = 0;
  int flush_failures = 0;  // flushes of leaves that fail, from the first
  std::string failing_join;  // a segment whose join fails
};

// Every operation passed to the wrapped handle.
class Forwarding : public IOBase {
 public:
  explicit Forwarding(IOBaseVariant inner) : inner_(std::move(inner)) {}
// Makes one override that calls the operation of the same name on the inner handle. The pasted
// KS_IOBASE_CV_ macro supplies the method's qualifiers from the table's cv entry.
#define KS_FORWARD(name, cv, result, params, args) \
  result name params KS_IOBASE_CV_##cv override { return inner_.name args; }
// The table in ops.def expands this once per operation, so a new row there is forwarded without a
// change here. The macros are undefined right after, to leave the names free.
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) KS_FORWARD(name, cv, result, params, args)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
#undef KS_FORWARD
  // This and replace_content are not generated by the table, so they are forwarded by hand. An
  // operation left out here would run the base class's version instead of the inner handle's.
  Status discard() override { return inner_.discard(); }
  Status replace_content(std::string_view bytes) override { return inner_.replace_content(bytes); }

 protected:
  IOBaseVariant inner_;
};

// Declared ahead because Faulty::joinpath calls it, while its body needs the complete Faulty
// class.
IOBaseVariant faulty(IOBaseVariant inner, Faults& faults);

// Listings and leaf flushes fail as the faults say; joins wrap what they
// answer, so the faults reach the leaves.
class Faulty final : public Forwarding {
 public:
  // Keeps a reference to the faults, so they must outlive this handle and all handles joined from
  // it.
  Faulty(IOBaseVariant inner, Faults& faults) : Forwarding(std::move(inner)), faults_(faults) {}
  // Answers with the wrapper itself, not the inner handle. Otherwise a caller that goes through
  // the base reference would get past the faults.
  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  // Counts every try, failed ones included, so listings shows how often the writer asked. ls has
  // no Result to return, so the failure travels inside the iterator.
  HandleIterPtr ls(bool recursive, bool include_private) const override {
    ++faults_.listings;
    if (faults_.listing_failures > 0) {
      --faults_.listing_failures;
      return failed_listing(Error::io(IoError::custom(IoKind::Other, Text::from_static("listing failed"))));
    }
    return inner_.ls(recursive, include_private);
  }
  Result<IOBaseVariant> joinpath(std::string_view name) const override {
    // Matches one whole segment and is never used up, so retrying such a join does not help.
    if (name == faults_.failing_join) {
      return Error::io(IoError::custom(IoKind::Other, Text::from_static("join failed")));
    }
    KS_ASSIGN_OR_RETURN(IOBaseVariant joined, inner_.joinpath(name));
    return faulty(std::move(joined), faults_);
  }
  // The record writes run over this handle, so they list and join through it.
  Status overwrite_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) override {
    return defaults::overwrite_arrow_reader(*this, std::move(reader), options);
  }
  Status append_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) override {
    return defaults::append_arrow_reader(*this, std::move(reader), options);
  }
  Status merge_arrow_reader(BatchReaderPtr reader, const RecordOptions& options) override {
    return defaults::merge_arrow_reader(*this, std::move(reader), options);
  }
  // The count is shared by all leaves: with flush_failures at 2, the next two flushes fail
  // whichever leaves they belong to.
  Status flush() override {
    if (faults_.flush_failures > 0) {
      --faults_.flush_failures;
      return Error::io(IoError::custom(IoKind::Other, Text::from_static("flush failed")));
    }
    return inner_.flush();
  }

 private:
  Faults& faults_;
};

IOBaseVariant faulty(IOBaseVariant inner, Faults& faults) {
  // The kind must be read before the next line moves inner away. The wrapper reports the same
  // kind, so code that branches on it treats the handle as it would the inner one.
  HandleKind kind = inner.handle_kind();
  return IOBaseVariant(kind, std::make_unique<Faulty>(std::move(inner), faults));
}

IOBaseVariant folder_of(const ScratchFolder& scratch, Faults& faults) {
  auto url = local::location_of_path(scratch.dir.string() + "/");
  EXPECT_TRUE(url.has_value());
  return faulty(IOBaseVariant(HandleKind::LocalFolder, std::make_unique<local::LocalFolder>(*url)), faults);
}

// year carries no partition mark here. Only the options from partitioned() mark it, and the tests
// use those to lay out the tree.
std::shared_ptr<arrow::Schema> kSchema =
    arrow::schema({arrow::field("id", arrow::int64()), arrow::field("year", arrow::int64())});

std::shared_ptr<arrow::RecordBatchReader> rows(const std::string& ids, const std::string& years) {
  auto batch = arrow::RecordBatch::Make(kSchema, array_of(arrow::int64(), ids)->length(),
                                        {array_of(arrow::int64(), ids), array_of(arrow::int64(), years)});
  return arrow::RecordBatchReader::Make({batch}, kSchema).ValueOrDie();
}

// Options marking year as the partition column.
RecordOptions partitioned() {
  RecordOptions options{options::IpcOptions{}};
  auto marked = arrow::schema(
      {arrow::field("id", arrow::int64()),
       arrow::field("year", arrow::int64(), true, arrow::key_value_metadata({"FIELD:partition"}, {"true"}))});
  auto root = arrow_bridge::field_from_arrow_schema("row", *marked);
  EXPECT_TRUE(root);
  options::set_record_options_field(options, std::move(*root));
  return options;
}

// The ids a leaf stores, in order.
std::vector<int64_t> leaf_ids(const ScratchFolder& scratch, const std::string& leaf) {
  auto file = arrow::io::ReadableFile::Open(scratch.path(leaf)).ValueOrDie();
  auto reader = arrow::ipc::RecordBatchStreamReader::Open(file).ValueOrDie();
  auto table = arrow::Table::FromRecordBatchReader(reader.get()).ValueOrDie();
  std::vector<int64_t> out;
  auto column = table->GetColumnByName("id");
  // The column has one chunk for each stored batch, so all chunks are walked. A leaf with no rows
  // gives an empty vector.
  for (const auto& chunk : column->chunks()) {
    auto ints = std::static_pointer_cast<arrow::Int64Array>(chunk);
    for (int64_t i = 0; i < ints->length(); ++i) out.push_back(ints->Value(i));
  }
  return out;
}

// Each test starts from a fresh tree with ids 1 and 3 under year=2023 and id 2 under year=2024.
// faults is declared before held, so it is destroyed after the handles that refer to it.
class PartitionWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    pauses.clear();
    // Set before the first write, so that no write in these tests really waits.
    set_partition_retry_pause(&record_pause);
    held.emplace(folder_of(scratch, faults));
    folder = &*held;
    Status seeded = folder->overwrite_arrow_reader(rows("[1, 2, 3]", "[2023, 2024, 2023]"), partitioned());
    ASSERT_TRUE(seeded) << seeded.error().message();
    // The seeding write lists too. Resetting here makes the counts a test sees its own.
    faults = Faults{};
  }
  // The hook is process-wide state, so it is taken out again for the tests that follow.
  void TearDown() override { set_partition_retry_pause(nullptr); }

  ScratchFolder scratch;
  Faults faults;
  std::optional<IOBaseVariant> held;
  IOBaseVariant* folder = nullptr;
};

TEST_F(PartitionWrites, LeafWritesAreRetriedWithTheirPauses) {
  EXPECT_EQ(leaf_ids(scratch, "year=2023/part-0.arrows"), (std::vector<int64_t>{1, 3}));
  // Two failed flushes: the third try succeeds after 20 and 80 ms.
  faults.flush_failures = 2;
  // These options mark no partition column, yet the row still goes to its year's leaf, because the
  // tree already has its year= levels.
  ASSERT_TRUE(folder->overwrite_arrow_reader(rows("[7]", "[2023]"), RecordOptions(options::IpcOptions{})));
  EXPECT_EQ(pauses, (std::vector<long>{20, 80}));
  EXPECT_EQ(leaf_ids(scratch, "year=2023/part-0.arrows"), (std::vector<int64_t>{7}));
  // The leaf the rows did not reach stays, emptied.
  EXPECT_EQ(leaf_ids(scratch, "year=2024/part-0.arrows"), (std::vector<int64_t>{}));
}

TEST_F(PartitionWrites, AThirdFailureEndsTheWriteAndNoStoredRowIsLost) {
  pauses.clear();
  // Three failures use up all three tries. Pauses fall only between tries, so the list below is
  // still 20 and 80, with nothing after the last.
  faults.flush_failures = 3;
  Status written = folder->overwrite_arrow_reader(rows("[7]", "[2023]"), RecordOptions(options::IpcOptions{}));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("flush failed"), std::string::npos);
  EXPECT_EQ(pauses, (std::vector<long>{20, 80}));
  // The stored leaves stand: nothing was emptied before the new rows.
  EXPECT_EQ(leaf_ids(scratch, "year=2024/part-0.arrows"), (std::vector<int64_t>{2}));
}

TEST_F(PartitionWrites, AppendsAreTriedOnce) {
  // One failure is enough to fail the append, where an overwrite would try again. A second try
  // could store rows twice if the first had got part of the way.
  faults.flush_failures = 1;
  ASSERT_FALSE(folder->append_arrow_reader(rows("[9]", "[2024]"), RecordOptions(options::IpcOptions{})));
  EXPECT_TRUE(pauses.empty());
  ASSERT_TRUE(folder->append_arrow_reader(rows("[9]", "[2024]"), RecordOptions(options::IpcOptions{})));
  // The 9 appears once: the failed append left nothing behind and only the second one stored its
  // row.
  EXPECT_EQ(leaf_ids(scratch, "year=2024/part-0.arrows"), (std::vector<int64_t>{2, 9}));
}

TEST_F(PartitionWrites, MergesAreRetried) {
  faults.flush_failures = 2;
  RecordOptions keyed{options::IpcOptions{}};
  options::set_record_merge_by(keyed, expression::Selector::columns({Text::from_static("id")}));
  // Id 3 matches a stored row and takes its place, and id 4 is new, so [1, 3] becomes [1, 3, 4].
  // Matching by key is what lets a merge be repeated without doubling rows.
  ASSERT_TRUE(folder->merge_arrow_reader(rows("[3, 4]", "[2023, 2023]"), keyed));
  EXPECT_EQ(pauses, (std::vector<long>{20, 80}));
  EXPECT_EQ(leaf_ids(scratch, "year=2023/part-0.arrows"), (std::vector<int64_t>{1, 3, 4}));
}

TEST_F(PartitionWrites, ListingsAreRetriedThreeTimes) {
  faults.listing_failures = 2;
  ASSERT_TRUE(folder->append_arrow_reader(rows("[9]", "[2024]"), RecordOptions(options::IpcOptions{})));
  // Two failed tries and the one that succeeds.
  EXPECT_EQ(faults.listings, 3);
  faults = Faults{};
  faults.listing_failures = 3;
  Status written = folder->append_arrow_reader(rows("[10]", "[2024]"), RecordOptions(options::IpcOptions{}));
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().message().find("listing failed"), std::string::npos);
  // Again three tries, now all failed. The write gives up before any leaf is touched, so id 10 is
  // missing from the leaf below.
  EXPECT_EQ(faults.listings, 3);
  EXPECT_EQ(leaf_ids(scratch, "year=2024/part-0.arrows"), (std::vector<int64_t>{2, 9}));
}

TEST_F(PartitionWrites, AnOverwriteFailingPartWayKeepsThePartitionsItHadNotReached) {
  // The leaf of 2024 cannot be located: the leaf of 2023 before it is
  // written, whether the two keys come in one batch or in two, and the
  // partition of 2024 keeps its stored rows.
  auto first = arrow::RecordBatch::Make(kSchema, 1, {array_of(arrow::int64(), "[5]"), array_of(arrow::int64(), "[2023]")});
  auto second = arrow::RecordBatch::Make(kSchema, 1, {array_of(arrow::int64(), "[6]"), array_of(arrow::int64(), "[2024]")});
  auto both = arrow::RecordBatch::Make(kSchema, 2, {array_of(arrow::int64(), "[5, 6]"), array_of(arrow::int64(), "[2023, 2024]")});
  for (const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches :
       {std::vector{first, second}, std::vector{both}}) {
    // Must come before the reseeding: the join fault left from the previous round would make the
    // write to year=2024 fail.
    faults = Faults{};
    // The previous round left 5 in the leaf of 2023, so each round lays the tree out anew.
    ASSERT_TRUE(folder->overwrite_arrow_reader(rows("[1, 2, 3]", "[2023, 2024, 2023]"), partitioned()));
    // Set only after the seeding, so the fault hits just the overwrite under test.
    faults.failing_join = "year=2024";
    auto stream = arrow::RecordBatchReader::Make(batches, kSchema).ValueOrDie();
    ASSERT_FALSE(folder->overwrite_arrow_reader(stream, RecordOptions(options::IpcOptions{})));
    EXPECT_EQ(leaf_ids(scratch, "year=2023/part-0.arrows"), (std::vector<int64_t>{5}));
    EXPECT_EQ(leaf_ids(scratch, "year=2024/part-0.arrows"), (std::vector<int64_t>{2}));
  }
}

TEST_F(PartitionWrites, CommitsAfterAFailureStayWritten) {
  // Commits of 1 row: the second commit's leaf fails three times.
  RecordOptions options{options::IpcOptions{}};
  // Each row is its own commit. Id 11 reaches 2024, id 12 fails at the join of year=2030, and id
  // 13 is never written although its partition is sound, which leaves [2, 11].
  options.common().commit_row_size = 1;
  faults.failing_join = "year=2030";
  ASSERT_FALSE(folder->append_arrow_reader(rows("[11, 12, 13]", "[2024, 2030, 2024]"), options));
  EXPECT_EQ(leaf_ids(scratch, "year=2024/part-0.arrows"), (std::vector<int64_t>{2, 11}));
}

TEST(PartitionLayout, GroupsLeavesAndOptions) {
  auto batch = arrow::RecordBatch::Make(
      kSchema, 3, {array_of(arrow::int64(), "[1, 2, 3]"), array_of(arrow::int64(), "[2024, null, 2024]")});
  // Spelled unlike the schema's year on purpose: columns match whatever their case, and the group
  // keys keep the spelling that was asked for.
  std::vector<std::string> columns{"YEAR"};
  auto resolved = resolve_partition_columns(*batch->schema(), columns);
  ASSERT_TRUE(resolved);
  auto groups = group_partition_rows(batch, columns, *resolved);
  ASSERT_TRUE(groups);
  // Groups come in the order their keys first appear. Rows 1 and 3 share 2024, and row 2 with its
  // null year forms a group of its own under the text "null".
  ASSERT_EQ(groups->size(), 2u);
  EXPECT_EQ((*groups)[0].key, (PartitionKey{{"YEAR", "2024"}}));
  EXPECT_EQ((*groups)[0].batch->num_rows(), 2);
  EXPECT_EQ((*groups)[0].batch->num_columns(), 1);  // the matched column goes, whatever its case
  EXPECT_EQ((*groups)[1].key, (PartitionKey{{"YEAR", "null"}}));
  auto missing = resolve_partition_columns(*batch->schema(), std::vector<std::string>{"month"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("$.month"), std::string::npos);

  RecordOptions parquet{options::ParquetOptions{}};
  // With no stored leaves to choose from, the path is built from the key's levels in order, plus a
  // default name whose extension follows the format in the options.
  EXPECT_EQ(leaf_path({}, {{"year", "2024"}, {"month", "1"}}, parquet), "year=2024/month=1/part-0.parquet");
  // The first argument pairs the keys of stored leaves with their paths. A key that is already
  // stored reuses its file, whatever its name, instead of adding a part-0 beside it.
  EXPECT_EQ(leaf_path({{{{"year", "2024"}}, "year=2024/data.parquet"}}, {{"year", "2024"}}, parquet),
            "year=2024/data.parquet");
  // An empty key has no levels, so the leaf sits directly in the root.
  EXPECT_EQ(leaf_path({}, {}, RecordOptions(options::IpcOptions{})), "part-0.arrows");
  // New levels are named by their stored names: a text holding "/" stays on
  // its level.
  EXPECT_EQ(leaf_path({}, {{"part", "x/../../y"}, {"a=b", "50%"}}, parquet),
            "part=x%2F..%2F..%2Fy/a%3Db=50%25/part-0.parquet");

  // Options for a whole write, with row limits and a merge key that names the partition column in
  // another case. The checks below show what is left of them for a single leaf.
  RecordOptions keyed = partitioned();
  keyed.common().max_row_size = 100;
  keyed.common().commit_row_size = 10;
  options::set_record_merge_by(keyed, expression::Selector::columns({Text::from_static("id"), Text::from_static("Year")}));
  auto leaf = derive_record_options(keyed, {{"year", "2024"}});
  ASSERT_TRUE(leaf);
  // The limits count rows of the whole write. Passed on, they would apply to each leaf afresh.
  EXPECT_FALSE(leaf->common().max_row_size || leaf->common().commit_row_size);
  // The leaf no longer stores year, so the key drops "Year" and keeps id. The declared field loses
  // the same column and has one child left.
  EXPECT_EQ(leaf->common().merge_by.names(), (std::vector<Text>{Text::from_static("id")}));
  EXPECT_EQ(leaf->common().field->dtype().struct_fields().size(), 1u);
  EXPECT_FALSE(leaf->common().encode_threads);  // Arrow IPC keeps its count

  // Parquet and Avro leaves of a bounded write encode on one thread; text
  // keeps the count, and so does an unbounded write.
  struct Case {
    RecordOptions options;
    bool bounded;
    std::optional<uint64_t> threads;
  };
  std::vector<Case> cases;
  cases.push_back({RecordOptions{options::ParquetOptions{}}, true, 1});
  cases.push_back({RecordOptions{options::AvroOptions{}}, true, 1});
  cases.push_back({RecordOptions{options::ParquetOptions{}}, false, std::nullopt});
  cases.push_back({RecordOptions{options::TextOptions{}}, true, std::nullopt});
  for (Case& c : cases) {
    // A row limit is what makes a write bounded here. The loop takes its cases by reference so
    // that it can be set.
    if (c.bounded) c.options.common().max_row_size = 100;
    auto derived = derive_record_options(c.options, {});
    ASSERT_TRUE(derived);
    EXPECT_EQ(derived->common().encode_threads, c.threads);
    // The row limit is gone from the leaf in every case, even where it decided the thread count.
    EXPECT_FALSE(derived->common().max_row_size);
  }
}

// The written rows come down to their last values: k is 14, b is 13, a is 12. Both stored k rows
// take 14, since stored duplicates are not collapsed, and x keeps 2. The new keys follow as b,
// then a, the order in which they first appear, although b's value comes from the later batch.
TEST(MergeByKeys, LastWrittenValuesInPlaceThenNewKeysInFirstAppearanceOrder) {
  auto schema = arrow::schema({arrow::field("k", arrow::utf8()), arrow::field("v", arrow::int64())});
  auto batch = [&](const std::string& keys, const std::string& values) {
    return arrow::RecordBatch::Make(schema, array_of(arrow::utf8(), keys)->length(),
                                    {array_of(arrow::utf8(), keys), array_of(arrow::int64(), values)});
  };
  auto stored = arrow::RecordBatchReader::Make({batch(R"(["k", "x", "k"])", "[1, 2, 3]")}, schema).ValueOrDie();
  auto written =
      arrow::RecordBatchReader::Make({batch(R"(["b", "k", "a"])", "[10, 11, 12]"), batch(R"(["b", "k"])", "[13, 14]")},
                                     schema)
          .ValueOrDie();
  auto root = arrow_bridge::field_from_arrow_schema("row", *schema);
  ASSERT_TRUE(root);
  auto merged = merge_records_by_keys(stored, written, *root, expression::Selector::columns({Text::from_static("k")}),
                                      false);
  ASSERT_TRUE(merged);
  auto table = arrow::Table::FromRecordBatchReader(merged->get()).ValueOrDie();
  auto expected = arrow::Table::FromRecordBatches(
                      schema, {batch(R"(["k", "x", "k", "b", "a"])", "[14, 2, 14, 13, 12]")})
                      .ValueOrDie();
  EXPECT_TRUE(table->CombineChunks().ValueOrDie()->Equals(*expected)) << table->ToString();

  // An empty selector is refused even though neither side has a row, so the check does not depend
  // on the data.
  auto empty_keys = merge_records_by_keys(arrow::RecordBatchReader::Make({}, schema).ValueOrDie(),
                                          arrow::RecordBatchReader::Make({}, schema).ValueOrDie(), *root,
                                          expression::Selector(), false);
  ASSERT_FALSE(empty_keys);
  EXPECT_NE(empty_keys.error().message().find("got an empty match key"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::media
