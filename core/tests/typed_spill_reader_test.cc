/*
 * Tests a reader that returns prepared batches and then rows picked out of a spill file, one batch
 * for each run of neighbouring references to the same spilled batch. The spill is a small Arrow
 * IPC file in memory, wrapped so that tests can see which offsets are read and make reads fail.
 * Row values encode their batch and row, so a wrong pick is visible in the result. The tests cover
 * order, repeated reads, errors, and when the reader lets go of the file.
 */
#include "kestrum/typed/spill_reader.h"

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/future.h>
#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace spill_reader_test {

using kestrum::typed::SpillBatchReader;
using kestrum::typed::SpillRowRef;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;
using Values = std::vector<int64_t>;

std::shared_ptr<arrow::Schema> value_schema() { return arrow::schema({arrow::field("v", arrow::int64())}); }

BatchPtr batch_of(const Values& values) {
  arrow::Int64Builder builder;
  // EXPECT is used because ASSERT returns without a value, which only a void function allows.
  EXPECT_TRUE(builder.AppendValues(values).ok());
  std::shared_ptr<arrow::Array> array;
  EXPECT_TRUE(builder.Finish(&array).ok());
  return arrow::RecordBatch::Make(value_schema(), static_cast<int64_t>(values.size()), {array});
}

Values values_of(const arrow::RecordBatch& batch) {
  // The cast is unchecked: column 0 has to be int64, as in value_schema(). Nulls would not be
  // noticed, since the raw values are copied.
  const auto& column = static_cast<const arrow::Int64Array&>(*batch.column(0));
  return Values(column.raw_values(), column.raw_values() + column.length());
}

// A spill file held in memory that notes the offset of every positioned
// read and can be told to fail them.
class WatchedFile final : public arrow::io::RandomAccessFile {
 public:
  explicit WatchedFile(std::shared_ptr<arrow::Buffer> bytes) : inner_(std::make_shared<arrow::io::BufferReader>(bytes)) {}

  arrow::Status Close() override { return inner_->Close(); }
  bool closed() const override { return inner_->closed(); }
  arrow::Result<int64_t> Tell() const override { return inner_->Tell(); }
  arrow::Status Seek(int64_t position) override { return inner_->Seek(position); }
  arrow::Result<int64_t> GetSize() override { return inner_->GetSize(); }
  arrow::Result<int64_t> Read(int64_t nbytes, void* out) override { return inner_->Read(nbytes, out); }
  arrow::Result<std::shared_ptr<arrow::Buffer>> Read(int64_t nbytes) override { return inner_->Read(nbytes); }

  using arrow::io::RandomAccessFile::ReadAt;
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, bool allow_short_read, void* out) override {
    // Noting comes first, so a read told to fail ends here and does not reach the inner file.
    ARROW_RETURN_NOT_OK(note(position));
    return inner_->ReadAt(position, nbytes, allow_short_read, out);
  }
  arrow::Result<int64_t> ReadAt(int64_t position, int64_t nbytes, void* out) override {
    // Both short forms pass through the full ones, so that an offset is noted once whichever
    // overload the IPC reader calls.
    return ReadAt(position, nbytes, true, out);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes,
                                                       bool allow_short_read) override {
    ARROW_RETURN_NOT_OK(note(position));
    return inner_->ReadAt(position, nbytes, allow_short_read);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> ReadAt(int64_t position, int64_t nbytes) override {
    return ReadAt(position, nbytes, true);
  }
  // On the calling thread, as the merge's own spill file reads.
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext&, int64_t position,
                                                          int64_t nbytes, bool allow_short_read) override {
    // The read has already run when the future is made, so its offset is noted, and its error set,
    // before the caller gets the future back.
    return arrow::Future<std::shared_ptr<arrow::Buffer>>::MakeFinished(ReadAt(position, nbytes, allow_short_read));
  }
  arrow::Future<std::shared_ptr<arrow::Buffer>> ReadAsync(const arrow::io::IOContext& context, int64_t position,
                                                          int64_t nbytes) override {
    return ReadAsync(context, position, nbytes, true);
  }

  // The offsets read since the last call.
  std::set<int64_t> take_reads() { return std::exchange(reads_, {}); }
  // Stays in force until called again with false. Only positioned reads are affected; Read passes
  // straight through.
  void fail_reads(bool fail) { fail_ = fail; }

 private:
  arrow::Status note(int64_t position) {
    if (fail_) return arrow::Status::IOError("disk gone");
    reads_.insert(position);
    return arrow::Status::OK();
  }

  std::shared_ptr<arrow::io::BufferReader> inner_;
  // A set, so reading one offset twice before take_reads() shows as one entry.
  std::set<int64_t> reads_;
  bool fail_ = false;
};

// Three spilled batches of ten rows; row r of batch b holds 100 * b + r.
struct Spill {
  // The same file object that the IPC reader reads from, kept here so that a test can watch it or
  // make it fail.
  std::shared_ptr<WatchedFile> file;
  std::shared_ptr<arrow::ipc::RecordBatchFileReader> reader;
};

Spill three_batches() {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeFileWriter(sink, value_schema()).ValueOrDie();
  for (int64_t b = 0; b < 3; ++b) {
    Values rows;
    for (int64_t r = 0; r < 10; ++r) rows.push_back(100 * b + r);
    EXPECT_TRUE(writer->WriteRecordBatch(*batch_of(rows)).ok());
  }
  // Closing writes the footer, which the file reader needs to find the batches, so it must come
  // before the sink is finished.
  EXPECT_TRUE(writer->Close().ok());
  auto file = std::make_shared<WatchedFile>(sink->Finish().ValueOrDie());
  auto reader = arrow::ipc::RecordBatchFileReader::Open(file).ValueOrDie();
  // Opening the file has already read its footer. Those offsets are dropped, so tests see only
  // what later reads touch.
  file->take_reads();
  return {file, reader};
}

std::vector<SpillRowRef> refs_of(std::initializer_list<std::pair<uint64_t, uint32_t>> at) {
  std::vector<SpillRowRef> refs;
  // The ordinal is the number of references before this one: 0, 1, 2 and so on.
  for (auto [batch, row] : at) refs.push_back({.ordinal = refs.size(), .batch = batch, .row = row});
  return refs;
}

SpillBatchReader reader_over(const Spill& spill, std::vector<SpillRowRef> refs, std::deque<BatchPtr> prepared = {}) {
  return SpillBatchReader(value_schema(), std::move(prepared), std::move(refs), spill.reader);
}

// Every batch up to the end (failing the test on an error).
std::vector<Values> drain(SpillBatchReader& reader) {
  std::vector<Values> out;
  for (;;) {
    BatchPtr batch;
    arrow::Status status = reader.ReadNext(&batch);
    EXPECT_TRUE(status.ok()) << status.ToString();
    // An error ends the loop as well as the null batch that marks the end; otherwise a reader that
    // kept failing would keep the test running.
    if (!status.ok() || batch == nullptr) return out;
    EXPECT_TRUE(batch->schema()->Equals(*value_schema()));
    out.push_back(values_of(*batch));
  }
}

struct WalkCase {
  std::string name;
  std::vector<std::optional<Values>> prepared;  // nullopt: an empty entry
  std::vector<std::pair<uint64_t, uint32_t>> refs;
  std::vector<Values> expected;
};

class SpillWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(SpillWalk, AnswersRunsOfOneBatchInReferenceOrder) {
  const WalkCase& c = GetParam();
  Spill spill = three_batches();
  std::deque<BatchPtr> prepared;
  // An entry without values becomes a null batch in the queue, not an empty one.
  for (const auto& entry : c.prepared) prepared.push_back(entry ? batch_of(*entry) : nullptr);
  std::vector<SpillRowRef> refs;
  // Ordinals run downwards from 1000 while the references keep their order, so a reader that
  // sorted by ordinal would give other rows than expected.
  for (auto [batch, row] : c.refs) refs.push_back({.ordinal = 1000 - refs.size(), .batch = batch, .row = row});
  SpillBatchReader reader = reader_over(spill, std::move(refs), std::move(prepared));
  EXPECT_EQ(drain(reader), c.expected);
  // The end stays the end.
  BatchPtr again;
  ASSERT_TRUE(reader.ReadNext(&again).ok());
  EXPECT_EQ(again, nullptr);
}

// A run ends where the batch number changes, so batches 0, 1, 0 give three results, and a repeated
// row appears again. In the empty entry case the queue gives -1, the null entry takes the first
// run (batch 0, row 1, value 1), then comes -3, and the remaining run gives 204. With no
// references left, a null entry adds nothing.
INSTANTIATE_TEST_SUITE_P(
    Walks, SpillWalk,
    testing::Values(
        WalkCase{"one_batch_with_a_repeated_row", {}, {{0, 5}, {0, 2}, {0, 5}}, {{5, 2, 5}}},
        WalkCase{"a_batch_met_again_is_a_new_run", {}, {{0, 0}, {1, 1}, {0, 2}}, {{0}, {101}, {2}}},
        WalkCase{"nothing_at_all", {}, {}, {}},
        WalkCase{"prepared_batches_come_first", {Values{-1, -2}}, {{2, 3}, {2, 9}, {1, 0}}, {{-1, -2}, {203, 209}, {100}}},
        WalkCase{"an_empty_entry_walks_one_run", {Values{-1}, std::nullopt, Values{-3}}, {{0, 1}, {2, 4}},
                 {{-1}, {1}, {-3}, {204}}},
        WalkCase{"prepared_entries_without_references", {Values{-1}, std::nullopt}, {}, {{-1}}}),
    [](const testing::TestParamInfo<WalkCase>& info) { return info.param.name; });

TEST(SpillBatchReader, HoldsOneBatchSoABatchMetAgainIsReadAgain) {
  Spill spill = three_batches();
  // Three runs: rows 1 and 3 of batch 0, row 4 of batch 1, and row 7 of batch 0. The loop below
  // collects the offsets read for each one.
  SpillBatchReader reader = reader_over(spill, refs_of({{0, 1}, {0, 3}, {1, 4}, {0, 7}}));
  std::vector<std::set<int64_t>> reads;
  for (int step = 0; step < 3; ++step) {
    BatchPtr batch;
    ASSERT_TRUE(reader.ReadNext(&batch).ok());
    ASSERT_NE(batch, nullptr);
    reads.push_back(spill.file->take_reads());
  }
  ASSERT_FALSE(reads[0].empty());
  EXPECT_FALSE(reads[1].empty());
  // The second run reads none of the first run's offsets, so what it reads belongs to batch 1
  // alone.
  for (int64_t offset : reads[1]) EXPECT_EQ(reads[0].count(offset), 0u) << offset;
  // Batch 0 once more: the same blocks, read again.
  for (int64_t offset : reads[0]) EXPECT_EQ(reads[2].count(offset), 1u) << offset;
}

TEST(SpillBatchReader, AFailedRunIsUsedUpAndTheWalkGoesOn) {
  Spill spill = three_batches();
  // Both references to batch 3 form one run and fail together, since the file has only batches 0
  // to 2.
  SpillBatchReader reader = reader_over(spill, refs_of({{3, 0}, {3, 1}, {1, 2}, {2, 0}, {0, 6}}));
  BatchPtr batch;
  arrow::Status past = reader.ReadNext(&batch);
  EXPECT_TRUE(past.IsInvalid());
  EXPECT_EQ(past.message(), "Cannot set batch to index 3 from 3 total batches");
  // The index is refused before the file is touched.
  EXPECT_TRUE(spill.file->take_reads().empty());

  ASSERT_TRUE(reader.ReadNext(&batch).ok());
  EXPECT_EQ(values_of(*batch), (Values{102}));

  // A read that fails answers the file's own error.
  spill.file->fail_reads(true);
  arrow::Status failed = reader.ReadNext(&batch);
  EXPECT_TRUE(failed.IsIOError());
  EXPECT_EQ(failed.message(), "disk gone");
  spill.file->fail_reads(false);

  // The run for batch 2 was used up by the failed read, so the walk goes on with batch 0, row 6. A
  // retry would have given 200 first.
  EXPECT_EQ(drain(reader), (std::vector<Values>{{6}}));
}

TEST(SpillBatchReader, WithoutASpillFileEveryReferenceIsPastTheEnd) {
  SpillBatchReader reader(value_schema(), {}, refs_of({{0, 0}}), nullptr);
  BatchPtr batch;
  arrow::Status status = reader.ReadNext(&batch);
  EXPECT_EQ(status.message(), "Cannot set batch to index 0 from 0 total batches");
  // The failed reference is used up here too, so the next call reports the end with success.
  ASSERT_TRUE(reader.ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
}

TEST(SpillBatchReader, LetsTheFileGoAfterItsLastRunAndOnClose) {
  Spill spill = three_batches();
  // A weak pointer sees whether the file reader is still alive without keeping it so.
  std::weak_ptr<arrow::ipc::RecordBatchFileReader> watched = spill.reader;
  {
    SpillBatchReader reader = reader_over(spill, refs_of({{1, 1}}));
    // Drops the test's own share, which leaves the spill reader as the only owner.
    spill.reader.reset();
    BatchPtr batch;
    ASSERT_TRUE(reader.ReadNext(&batch).ok());
    EXPECT_EQ(values_of(*batch), (Values{101}));
    // Checked while the reader is still in scope and before it has been asked for the end, so the
    // release comes with the last run and not from the destructor.
    EXPECT_TRUE(watched.expired());
  }
  Spill other = three_batches();
  watched = other.reader;
  // One prepared batch and one reference are still waiting when Close is called. Close drops both
  // along with the file, so the next read reports the end and not the 7.
  SpillBatchReader reader = reader_over(other, refs_of({{1, 1}}), {batch_of({7})});
  other.reader.reset();
  ASSERT_TRUE(reader.Close().ok());
  EXPECT_TRUE(watched.expired());
  BatchPtr batch;
  ASSERT_TRUE(reader.ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
}

}  // namespace spill_reader_test
