/*
 * Writes record batches through ParquetRecordWriter, or through a handle, and checks the resulting
 * bytes with Parquet's and Arrow's own readers. The builders near the top make batches with
 * predictable values, write_all runs open, write for each batch and close against an in-memory
 * sink, and the readers below it recover row group sizes or the whole table. Other tests drive the
 * writer directly, because they look at its pending arrays and encoding threads, hand it a custom
 * memory pool, or leave it unfinished. The two pools wrap Arrow's default one, so that tests can
 * make encoding fail or measure its peak memory. Most expected numbers follow from 8-byte int64
 * values multiplied by rows and columns.
 */
#include "kestrum/parquet/writer.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/file_reader.h>
#include <parquet/metadata.h>

#include <atomic>
#include <string>
#include <vector>

#include "iobase_fake.h"
#include "kestrum/options/record_options.h"
#include "kestrum/parquet/summary.h"

namespace {

using namespace kestrum;
using parquet_bridge::ParquetRecordWriter;

// The id column is declared non-nullable and name is nullable, so the batches that rows_batch
// fills, with nulls in name only, fit this schema.
std::shared_ptr<arrow::Schema> two_columns() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
}

// Rows start, start+1, ...: ids, and names with every fifth one null.
std::shared_ptr<arrow::RecordBatch> rows_batch(const std::shared_ptr<arrow::Schema>& schema, int64_t start,
                                               int64_t n) {
  arrow::Int64Builder ids;
  arrow::StringBuilder names;
  // The loop variable is the absolute row number, not an offset into the batch. Batches made with
  // consecutive starts therefore read back as one continuous sequence: start 7 and n 5 gives ids 7
  // to 11, with the null name at id 10.
  for (int64_t i = start; i < start + n; ++i) {
    EXPECT_TRUE(ids.Append(i).ok());
    EXPECT_TRUE((i % 5 == 0 ? names.AppendNull() : names.Append("n" + std::to_string(i))).ok());
  }
  return arrow::RecordBatch::Make(schema, n, {ids.Finish().ValueOrDie(), names.Finish().ValueOrDie()});
}

// `columns` int64 columns of `n` rows each, named c0, c1, ...
std::shared_ptr<arrow::RecordBatch> wide_batch(int columns, int64_t n) {
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  for (int c = 0; c < columns; ++c) {
    fields.push_back(arrow::field("c" + std::to_string(c), arrow::int64()));
    arrow::Int64Builder b;
    // UnsafeAppend below does no capacity check, so the space for all n values has to be reserved
    // first.
    EXPECT_TRUE(b.Reserve(n).ok());
    // The factor makes the columns differ, so swapped columns would show up on reading back: row
    // 10 holds 10 in c0, 20 in c1 and 30 in c2. The values start at 0 again in each batch.
    for (int64_t i = 0; i < n; ++i) b.UnsafeAppend(i * (c + 1));
    arrays.push_back(b.Finish().ValueOrDie());
  }
  return arrow::RecordBatch::Make(arrow::schema(fields), n, arrays);
}

// The default limit of 1048576 rows is repeated here, so tests that pass no argument depend on
// this number and not on the one the options type starts with.
options::ParquetOptions parquet_options(uint64_t max_rows = 1048576) {
  options::ParquetOptions o;
  o.max_row_group_size = max_rows;
  return o;
}

// Outcome of write_all. An empty error means success; after a failure bytes is empty, so a partial
// file is never handed to a test.
struct Written {
  std::string bytes;
  std::string error;
};

// Stops at the first step that fails and returns its message. Results are plain strings, so
// callers can assert that error is empty before they parse bytes.
Written write_all(const std::shared_ptr<arrow::Schema>& schema,
                  const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches,
                  const options::ParquetOptions& options, uint64_t workers) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = ParquetRecordWriter::open(sink, schema, options, workers);
  if (!writer) return {"", writer.error().message()};
  // The position in the vector is passed as the batch index, which is how messages such as "batch
  // 1" in the schema tests come about.
  for (size_t i = 0; i < batches.size(); ++i)
    if (auto w = writer->write(*batches[i], i); !w) return {"", w.error().message()};
  // The close has to come before the sink is finished, since it encodes what is still pending and
  // writes the footer without which the readers reject the file.
  if (auto c = writer->close(); !c) return {"", c.error().message()};
  return {sink->Finish().ValueOrDie()->ToString(), ""};
}

// The buffer owns its own copy of the bytes, so the reader does not depend on the caller's string.
// Open throws on a file without a valid footer, which the test of unfinished writers relies on.
std::unique_ptr<parquet::ParquetFileReader> file_reader(const std::string& bytes) {
  return parquet::ParquetFileReader::Open(std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes)));
}

std::vector<int64_t> row_groups(const std::string& bytes) {
  std::vector<int64_t> out;
  // The reader is a temporary that ends with this statement; the metadata is held by a shared
  // pointer and stays usable in the loop.
  auto meta = file_reader(bytes)->metadata();
  for (int i = 0; i < meta->num_row_groups(); ++i) out.push_back(meta->RowGroup(i)->num_rows());
  return out;
}

// Read back through Arrow's own Parquet reader.
std::shared_ptr<arrow::Table> read_back(const std::string& bytes) {
  std::unique_ptr<parquet::arrow::FileReader> reader;
  auto opened = parquet::arrow::OpenFile(
      std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes)), arrow::default_memory_pool());
  EXPECT_TRUE(opened.ok()) << opened.status().ToString();
  auto table = (*opened)->ReadTable();
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  // A failed read has already been recorded above; the null result lets expect_reads_back stop
  // before it compares.
  return table.ok() ? *table : nullptr;
}

// Compares values and types of the whole file with the input. Table equality ignores how the rows
// are chunked, so row groups need not line up with the batches. Schema metadata is left out
// because reading can attach entries, such as Parquet field ids, that the input never had.
void expect_reads_back(const std::string& bytes, const std::shared_ptr<arrow::Schema>& schema,
                       const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches) {
  // The schema is passed explicitly so that a case with no batches still yields an empty table
  // with the right columns.
  auto expected = arrow::Table::FromRecordBatches(schema, batches).ValueOrDie();
  auto got = read_back(bytes);
  // An ASSERT in a helper returns from the helper only, so the calling test goes on after this
  // failure.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Equals(*expected, /*check_metadata=*/false))
      << got->ToString().substr(0, 400) << "\nexpected\n"
      << expected->ToString().substr(0, 400);
}

// One input and its expected cut: the rows of each batch in order, and the rows of each row group
// in the file. The two lists have the same sum.
struct CutCase {
  uint64_t max_rows;
  std::vector<int64_t> batches;
  std::vector<int64_t> groups;
};

TEST(ParquetWrite, BatchesAreCutIntoRowGroupsOfTheOptionsRowCount) {
  // In the first case, 9 rows with a limit of 3, the first batch leaves a group of 2, the second
  // completes it and leaves 1 row, and the third adds 2 to close the second group and 3 to fill
  // the third exactly.
  const std::vector<CutCase> cases = {
      {3, {2, 2, 5}, {3, 3, 3}},     // a group closes inside a batch; no empty group follows
      {0, {3}, {1, 1, 1}},           // 0 counts as 1
      {5, {12}, {5, 5, 2}},          // one batch over several groups
      {4, {0, 4, 0}, {4}},           // batches without rows write nothing
      {4, {}, {}},                   // no batch: the magic and a footer
      {10, {3, 3}, {6}},             // the last group stays partial
  };
  auto schema = two_columns();
  // The cut must not depend on the worker limit, so the same expectations hold for both.
  for (uint64_t workers : {1, 4}) {
    for (const CutCase& c : cases) {
      std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
      // Carries the row number across batches, so a row lost, repeated or moved at a group
      // boundary changes the table read back.
      int64_t start = 0;
      for (int64_t n : c.batches) {
        batches.push_back(rows_batch(schema, start, n));
        start += n;
      }
      SCOPED_TRACE("max " + std::to_string(c.max_rows) + " workers " + std::to_string(workers));
      Written w = write_all(schema, batches, parquet_options(c.max_rows), workers);
      ASSERT_EQ(w.error, "");
      EXPECT_EQ(w.bytes.substr(0, 4), "PAR1");
      EXPECT_EQ(row_groups(w.bytes), c.groups);
      expect_reads_back(w.bytes, schema, batches);
    }
  }
}

TEST(ParquetWrite, DefaultRowGroupSizeCutsTwoAndAHalfMillionRows) {
  auto batch = wide_batch(1, 2500000);
  Written w = write_all(batch->schema(), {batch}, parquet_options(), 4);
  ASSERT_EQ(w.error, "");
  // Two full groups take 2 * 1048576 = 2097152 rows, which leaves 402848 of the 2500000.
  EXPECT_EQ(row_groups(w.bytes), (std::vector<int64_t>{1048576, 1048576, 402848}));
  expect_reads_back(w.bytes, batch->schema(), {batch});
}

// The codec Parquet C++ reports for a column chunk, in the options' words.
std::string codec_name(arrow::Compression::type type) {
  switch (type) {
    case arrow::Compression::UNCOMPRESSED: return "uncompressed";
    case arrow::Compression::SNAPPY: return "snappy";
    case arrow::Compression::GZIP: return "gzip";
    case arrow::Compression::BROTLI: return "brotli";
    case arrow::Compression::LZ4_HADOOP: return "lz4";
    case arrow::Compression::ZSTD: return "zstd";
    case arrow::Compression::LZ4: return "lz4_raw";
    default: return "other";
  }
}

TEST(ParquetWrite, CompressionNamesReachEveryColumnChunk) {
  auto schema = two_columns();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {rows_batch(schema, 0, 500)};
  // Covers names with and without a level, and one in upper case to show that case is ignored when
  // the name is set.
  for (std::string text : {"uncompressed", "SNAPPY", "gzip(6)", "brotli(3)", "lz4", "zstd(3)", "lz4_raw"}) {
    SCOPED_TRACE(text);
    options::RecordOptions opts(parquet_options());
    ASSERT_TRUE(options::set_parquet_compression(opts, text).has_value());
    Written w = write_all(schema, batches, *opts.parquet(), 2);
    ASSERT_EQ(w.error, "");
    // The expected name is taken from the parsed option and not from the input text, because
    // "SNAPPY" has to be compared as "snappy".
    const std::string codec = options::parquet_compression_text(opts.parquet()->compression);
    // Drops the level, which the column chunk's metadata does not report: "gzip(6)" becomes
    // "gzip". Without a parenthesis, find returns npos and substr keeps the whole name.
    const std::string bare = codec.substr(0, codec.find('('));
    auto meta = file_reader(w.bytes)->metadata();
    // Looking at row group 0 is enough, since 500 rows fit in one group under the default limit.
    for (int c = 0; c < meta->num_columns(); ++c)
      EXPECT_EQ(codec_name(meta->RowGroup(0)->ColumnChunk(c)->compression()), bare);
    expect_reads_back(w.bytes, schema, batches);
  }
}

TEST(ParquetWrite, LzoIsRefusedBeforeAnythingIsWritten) {
  options::RecordOptions opts(parquet_options());
  // The options accept the name; the refusal comes only when a writer is opened with it.
  ASSERT_TRUE(options::set_parquet_compression(opts, "lzo").has_value());
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = ParquetRecordWriter::open(sink, two_columns(), *opts.parquet(), 1);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().kind(), RecordErrorKind::Unsupported);
  EXPECT_NE(writer.error().message().find("LZO"), std::string::npos) << writer.error().message();
  // Position 0 shows that not even the leading magic reached the sink.
  EXPECT_EQ(sink->Tell().ValueOrDie(), 0);

  // Through a handle: the handle is never written.
  iobase::fixtures::FakeHandle handle("mem://host/a.parquet", "old");
  auto reader = arrow::RecordBatchReader::Make({rows_batch(two_columns(), 0, 3)}, two_columns()).ValueOrDie();
  // The reader does hold rows, so the handle keeps its old content because of the refusal and not
  // for lack of data.
  auto stored = parquet_bridge::write_parquet_to_handle(handle, *reader, *opts.parquet(), 1);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(handle.bytes_text(), "old");
}

TEST(ParquetWrite, KeyValueMetadataIsWrittenInOrder) {
  auto schema = two_columns();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {rows_batch(schema, 0, 4)};
  options::ParquetOptions o = parquet_options();
  // The keys are deliberately unsorted, so sorting them would fail the test. An entry without a
  // value and one with an empty value both read back as an empty string.
  o.key_value_metadata = {{Text::from_static("b"), Text::from_static("2")},
                          {Text::from_static("a"), std::nullopt},
                          {Text::from_static("c"), Text::from_static("")}};
  Written w = write_all(schema, batches, o, 1);
  ASSERT_EQ(w.error, "");
  auto meta = file_reader(w.bytes)->metadata();
  parquet_bridge::ParquetFooterSummary summary = parquet_bridge::summarize_parquet_footer(*meta).value();
  // The options' entries in their order, then the Arrow schema the writer
  // stores for readers.
  ASSERT_EQ(summary.key_value_metadata.size(), 4u);
  EXPECT_EQ(std::vector(summary.key_value_metadata.begin(), summary.key_value_metadata.begin() + 3),
            (std::vector<std::pair<std::string, std::string>>{{"b", "2"}, {"a", ""}, {"c", ""}}));
  EXPECT_EQ(summary.key_value_metadata[3].first, "ARROW:schema");

  // Without entries in the options, the stored Arrow schema is the only key left.
  Written plain = write_all(schema, batches, parquet_options(), 1);
  auto plain_meta = file_reader(plain.bytes)->metadata();
  ASSERT_TRUE(plain_meta->key_value_metadata());
  EXPECT_EQ(plain_meta->key_value_metadata()->keys(), std::vector<std::string>{"ARROW:schema"});
}

TEST(ParquetWrite, PendingColumnsAreEncodedByTheRightThreads) {
  // 3 columns; 200 rows are a few KiB, 100,000 rows 2.4 MiB, 1,500,000 rows
  // 36 MiB (over the 32 MiB flush threshold). A second batch of `tail` rows
  // follows the first in the same row group.
  struct Case {
    int columns;
    int64_t rows;
    int64_t tail;
    uint64_t workers;
    uint64_t pending_after_write;  // arrays still pending after the writes
    uint64_t threads;              // threads of the last encoding
  };
  const std::vector<Case> cases = {
      {3, 200, 0, 4, 3, 1},           // a group below the parallel floor: column by column at close
      {3, 100000, 0, 4, 3, 3},        // above it: min(columns, limit) workers at close
      {3, 100000, 100000, 4, 6, 1},   // a group held as two arrays a column: column by column at close
      {3, 100000, 0, 1, 3, 1},        // one worker holds the group alike
      {1, 300000, 0, 4, 1, 1},        // one column
      {3, 1500000, 0, 4, 0, 3},       // the threshold flushes within write(), min(columns, limit) workers
      {3, 1500000, 0, 2, 0, 2},       // the worker limit caps the fan-out
      {3, 1500000, 100000, 4, 3, 3},  // a buffered group's tail above 1 MiB fans out at close
      {3, 1500000, 200, 4, 3, 1},     // below 1 MiB: the calling thread
      {3, 1500000, 100000, 1, 0, 1},  // one worker: each slice of a buffered group is encoded at once
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + " columns, " + std::to_string(c.rows) + "+" + std::to_string(c.tail) +
                 " rows, " + std::to_string(c.workers) + " workers");
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {wide_batch(c.columns, c.rows)};
    if (c.tail > 0) batches.push_back(wide_batch(c.columns, c.tail));
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    // The limit of 4000000 rows exceeds every case's total, so no group closes because it is full.
    // What is encoded during write() comes from the byte threshold or, with one worker, from the
    // buffered group's immediate encoding.
    auto writer = ParquetRecordWriter::open(sink, batches[0]->schema(), parquet_options(4000000), c.workers);
    ASSERT_TRUE(writer.has_value());
    for (size_t i = 0; i < batches.size(); ++i) ASSERT_TRUE(writer->write(*batches[i], i).has_value());
    // Counts one array for each column of each held batch: two held batches of 3 columns give 6.
    // After a flush only the tail counts, so 1500000 rows followed by 200 leave 3.
    EXPECT_EQ(writer->pending_arrays(), c.pending_after_write);
    ASSERT_TRUE(writer->close().has_value());
    EXPECT_EQ(writer->pending_arrays(), 0u);
    EXPECT_EQ(writer->pending_bytes(), 0u);
    EXPECT_EQ(writer->last_encode_threads(), c.threads);
    // Counts the columns shared out, not the threads: with 2 workers and 3 columns it is 3 while
    // the thread count is 2. It is 0 when the calling thread does the encoding alone.
    EXPECT_EQ(writer->last_fanned_columns(), c.threads > 1 ? uint64_t(c.columns) : 0u);
    std::string bytes = sink->Finish().ValueOrDie()->ToString();
    // A flush during write() must not end the row group, so both batches still land in one.
    EXPECT_EQ(row_groups(bytes), (std::vector<int64_t>{c.rows + c.tail}));
    expect_reads_back(bytes, batches[0]->schema(), batches);
  }
}

TEST(ParquetWrite, AHeldGroupEncodedOnWorkersHoldsTheBytesOfOneThread) {
  // 100,000 rows of 3 columns (2.4 MiB) are held until the close, which
  // encodes them on 3 workers or, with a limit of 1, on the calling thread.
  auto batch = wide_batch(3, 100000);
  std::vector<std::string> files;
  for (uint64_t workers : {uint64_t{4}, uint64_t{1}}) {
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto writer = ParquetRecordWriter::open(sink, batch->schema(), parquet_options(4000000), workers);
    ASSERT_TRUE(writer.has_value());
    ASSERT_TRUE(writer->write(*batch, 0).has_value());
    ASSERT_TRUE(writer->close().has_value());
    // Confirms that the two runs really took different paths; otherwise the comparison of the
    // files would prove nothing.
    EXPECT_EQ(writer->last_encode_threads(), workers == 1 ? 1u : 3u);
    files.push_back(sink->Finish().ValueOrDie()->ToString());
  }
  // Compares whole files, footer included, so the column chunks must also lie in the same order
  // and at the same offsets, whichever worker finishes first.
  EXPECT_EQ(files[0], files[1]);
}

TEST(ParquetWrite, SeveralPendingSlicesOfOneRowGroupAreEncodedTogether) {
  auto schema = two_columns();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int i = 0; i < 5; ++i) batches.push_back(rows_batch(schema, i * 50000, 50000));
  // The limit falls inside batches: the first group takes two batches and 20000 rows of the third,
  // the second takes the other 30000, the fourth batch and 40000 rows of the fifth, and the last
  // keeps 10000.
  Written w = write_all(schema, batches, parquet_options(120000), 4);
  ASSERT_EQ(w.error, "");
  EXPECT_EQ(row_groups(w.bytes), (std::vector<int64_t>{120000, 120000, 10000}));
  expect_reads_back(w.bytes, schema, batches);
}

TEST(ParquetWrite, BatchesOfAnotherShapeAreRefused) {
  auto schema = two_columns();
  // The three batches to be refused each break one thing: a column too many, a column too few, and
  // id as a string with the right names. The renamed batch differs only in the case of its names.
  auto extra = arrow::RecordBatch::Make(
      arrow::schema({schema->field(0), schema->field(1), arrow::field("more", arrow::int64())}), 1,
      {rows_batch(schema, 0, 1)->column(0), rows_batch(schema, 0, 1)->column(1),
       rows_batch(schema, 0, 1)->column(0)});
  auto fewer = arrow::RecordBatch::Make(arrow::schema({schema->field(0)}), 1, {rows_batch(schema, 0, 1)->column(0)});
  auto renamed = arrow::RecordBatch::Make(arrow::schema({arrow::field("ID", arrow::int64(), false),
                                                         arrow::field("NAME", arrow::utf8())}),
                                          2, rows_batch(schema, 0, 2)->columns());
  auto retyped = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::utf8()), arrow::field("name", arrow::utf8())}), 2,
      {rows_batch(schema, 0, 2)->column(1), rows_batch(schema, 0, 2)->column(1)});
  for (uint64_t workers : {1, 4}) {
    // A batch with more columns than the row group is refused, never cut.
    for (const auto& bad : {extra, fewer, retyped}) {
      // A valid batch goes first, so the bad one has index 1 and the message must name that index.
      Written w = write_all(schema, {rows_batch(schema, 0, 2), bad}, parquet_options(), workers);
      EXPECT_NE(w.error.find("batch 1"), std::string::npos) << w.error;
    }
    // The refusal is a schema mismatch at the root naming both schemas.
    Written more = write_all(schema, {rows_batch(schema, 0, 2), extra}, parquet_options(), workers);
    // The minus line shows the schema the writer was opened with and the plus line that of the
    // batch. The full text is compared, so any change of wording or type formatting has to be
    // repeated here.
    EXPECT_EQ(more.error,
              "incompatible Arrow record schema at index 1 ($):\n\u2260 batch 1 names different columns than the written root\n"
              "  \u2212 id: int64 not null, name: string\n"
              "  + id: int64 not null, name: string, more: int64");
    // Names equal but for ASCII case pass.
    Written w = write_all(schema, {renamed}, parquet_options(), workers);
    EXPECT_EQ(w.error, "");
  }
}

// Arrow's default pool, failing every allocation once `failing` is set.
class FailingPool final : public arrow::MemoryPool {
 public:
  // Atomic because the test thread sets it while encoding workers may read it through Allocate and
  // Reallocate.
  std::atomic<bool> failing{false};
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    if (failing) return arrow::Status::OutOfMemory("test pool refuses ", size, " bytes");
    return base_->Allocate(size, alignment, out);
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    // Only growth is refused. Shrinking and freeing still work, so buffers can be released on the
    // way out of a failed encoding.
    if (failing && new_size > old_size) return arrow::Status::OutOfMemory("test pool refuses ", new_size, " bytes");
    return base_->Reallocate(old_size, new_size, alignment, ptr);
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override { base_->Free(buffer, size, alignment); }
  // The counters are forwarded, so they describe the whole default pool and not just what went
  // through this object.
  int64_t bytes_allocated() const override { return base_->bytes_allocated(); }
  int64_t max_memory() const override { return base_->max_memory(); }
  int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return "failing"; }

 private:
  arrow::MemoryPool* base_ = arrow::default_memory_pool();
};

TEST(ParquetWrite, AFailedEncodingLeavesNothingPending) {
  // Encodings of a held group (closed column by column on the calling
  // thread), of a buffered group on the calling thread (one worker, each
  // slice at once) and on scoped workers (the 2.4 MiB tail of a buffered
  // group over three columns) fail alike.
  struct Case {
    int64_t rows;
    uint64_t workers;
    bool buffered;  // the first batch passes the threshold
  };
  for (const Case& c : std::vector<Case>{{200, 1, false}, {200, 4, false}, {100000, 1, false}, {100000, 4, false},
                                         {100000, 1, true}, {100000, 4, true}}) {
    const int64_t rows = c.rows;
    const uint64_t workers = c.workers;
    SCOPED_TRACE(std::to_string(rows) + " rows, " + std::to_string(workers) + " workers" +
                 (c.buffered ? ", buffered" : ""));
    auto batch = wide_batch(3, rows);
    // Declared before the writer so that it is destroyed after it. The input batches are built
    // from the default pool, so only the writer's own allocations can fail.
    FailingPool pool;
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto writer = ParquetRecordWriter::open(sink, batch->schema(), parquet_options(4000000), workers, &pool);
    ASSERT_TRUE(writer.has_value());
    // The first batch holds 1500000 * 3 * 8 = 36000000 bytes, over the 32 MiB threshold, so it is
    // flushed while the pool still works and leaves the group buffered.
    if (c.buffered) { ASSERT_TRUE(writer->write(*wide_batch(3, 1500000), 0).has_value()); }
    // The pool fails from the batch after the first on, which one worker
    // encodes at once in a buffered group, and else the close encodes.
    if (!c.buffered) { ASSERT_TRUE(writer->write(*batch, 0).has_value()); }
    pool.failing = true;
    auto written = writer->write(*batch, 1);
    // A buffered group with one worker encodes within this write and fails here; in the other
    // cases the batch is only held and the write succeeds.
    EXPECT_EQ(written.has_value(), !(c.buffered && workers == 1));
    // The close is tried only after a successful write. Otherwise a default status stands in for
    // it, and the error is taken from the write below.
    ArrowStatus closed = written ? writer->close() : ArrowStatus();
    ASSERT_FALSE(written.has_value() && closed.has_value());
    const ArrowRecordError& error = written ? closed.error() : written.error();
    EXPECT_EQ(error.kind(), RecordErrorKind::External) << error.message();
    EXPECT_NE(error.message().find("test pool refuses"), std::string::npos) << error.message();
    // Three threads need a buffered group and more than one worker. A held group has two arrays
    // for each column by now, so it is encoded column by column on the calling thread even with
    // 100000 rows and 4 workers.
    EXPECT_EQ(writer->last_encode_threads(), c.buffered && rows > 1000 && workers > 1 ? 3u : 1u);
    // Pending input is dropped on failure too, and its byte count is reset with it.
    EXPECT_EQ(writer->pending_arrays(), 0u);
    EXPECT_EQ(writer->pending_bytes(), 0u);
    pool.failing = false;
  }
}

// Arrow's default pool, recording the most it held at once.
class PeakPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t** out) override {
    ARROW_RETURN_NOT_OK(base_->Allocate(size, alignment, out));
    // Counted only after the base pool has succeeded, so a failed request does not raise the peak.
    grew(size);
    return arrow::Status::OK();
  }
  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment, uint8_t** ptr) override {
    ARROW_RETURN_NOT_OK(base_->Reallocate(old_size, new_size, alignment, ptr));
    grew(new_size - old_size);
    return arrow::Status::OK();
  }
  void Free(uint8_t* buffer, int64_t size, int64_t alignment) override {
    base_->Free(buffer, size, alignment);
    held_ -= size;
  }
  // Unlike the totals below, these two values cover only memory obtained through this object, so
  // other users of the default pool do not disturb the measurement.
  int64_t bytes_allocated() const override { return held_; }
  int64_t max_memory() const override { return peak_; }
  int64_t total_bytes_allocated() const override { return base_->total_bytes_allocated(); }
  int64_t num_allocations() const override { return base_->num_allocations(); }
  std::string backend_name() const override { return "peak"; }

 private:
  // Takes a negative change when a buffer shrinks; the held amount then falls and the peak stays.
  // The counters are plain integers, so allocations must come from one thread at a time.
  void grew(int64_t by) {
    held_ += by;
    peak_ = std::max(peak_, held_);
  }
  arrow::MemoryPool* base_ = arrow::default_memory_pool();
  int64_t held_ = 0;
  int64_t peak_ = 0;
};

TEST(ParquetWrite, AStreamedRowGroupCostsLittleBeyondItsInput) {
  // Ten batches of 100,000 rows fill one row group of 16 MiB. Its columns
  // are encoded one after the other straight into the sink: the writer
  // copies no input and holds no column's encoded pages while the next one
  // is encoded, whatever the worker count.
  arrow::FieldVector fields = {arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64())};
  auto schema = arrow::schema(fields);
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int64_t start = 0; start < 1000000; start += 100000) {
    arrow::Int64Builder a;
    arrow::Int64Builder b;
    ASSERT_TRUE(a.Reserve(100000).ok() && b.Reserve(100000).ok());
    // Both columns repeat 1000 distinct values, since 7 and 1000 share no factor, and therefore
    // encode compactly.
    for (int64_t i = start; i < start + 100000; ++i) {
      a.UnsafeAppend(i % 1000);
      b.UnsafeAppend((i * 7) % 1000);
    }
    batches.push_back(arrow::RecordBatch::Make(schema, 100000, {a.Finish().ValueOrDie(), b.Finish().ValueOrDie()}));
  }
  for (uint64_t workers : {1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    PeakPool pool;
    // The sink allocates from the default pool, so the growing output does not count towards the
    // writer's peak.
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto writer = ParquetRecordWriter::open(sink, schema, parquet_options(), workers, &pool);
    ASSERT_TRUE(writer.has_value());
    for (size_t i = 0; i < batches.size(); ++i) ASSERT_TRUE(writer->write(*batches[i], i).has_value());
    ASSERT_TRUE(writer->close().has_value());
    // The bound is 2 MiB against 16000000 bytes of input, so a copy of even one 8000000-byte
    // column would exceed it.
    EXPECT_LT(pool.max_memory(), 2 << 20);
    std::string bytes = sink->Finish().ValueOrDie()->ToString();
    EXPECT_EQ(row_groups(bytes), (std::vector<int64_t>{1000000}));
    expect_reads_back(bytes, schema, batches);
  }
}

TEST(ParquetWrite, AnUnfinishedWriterNeverEndsTheFile) {
  auto schema = two_columns();
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "after a failure" : "dropped");
    FailingPool pool;
    // The sink outlives the inner block, so its content is examined after the writer has been
    // destroyed.
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    {
      auto writer = ParquetRecordWriter::open(sink, schema, parquet_options(3), 1, &pool);
      ASSERT_TRUE(writer.has_value());
      // With a limit of 3, the 7 rows fill two groups and leave 1 row pending.
      ASSERT_TRUE(writer->write(*rows_batch(schema, 0, 7), 0).has_value());
      if (fail) {
        pool.failing = true;
        // The 2 new rows complete the third group, whose encoding then hits the failing pool.
        EXPECT_FALSE(writer->write(*rows_batch(schema, 7, 2), 1).has_value());
        // The pool works again from here, so the two refusals that follow come from the writer
        // itself: after a failure it accepts neither further batches nor a close.
        pool.failing = false;
        EXPECT_FALSE(writer->write(*rows_batch(schema, 9, 2), 2).has_value());
        EXPECT_FALSE(writer->close().has_value());
      }
    }
    std::string bytes = sink->Finish().ValueOrDie()->ToString();
    ASSERT_GE(bytes.size(), 4u);
    // The closing magic must be missing, so that readers cannot take the fragment for a complete
    // file. This needs more than 4 bytes in the sink, as the leading magic would match otherwise.
    EXPECT_NE(bytes.substr(bytes.size() - 4), "PAR1");
    EXPECT_ANY_THROW(file_reader(bytes));
  }
}

TEST(ParquetWrite, AHandleReceivesTheWholeFileInOneWrite) {
  auto schema = two_columns();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {rows_batch(schema, 0, 7), rows_batch(schema, 7, 5)};
  auto reader = arrow::RecordBatchReader::Make(batches, schema).ValueOrDie();
  iobase::fixtures::FakeHandle handle("mem://host/a.parquet", "old content");
  auto stored = parquet_bridge::write_parquet_to_handle(handle, *reader, parquet_options(5), 3);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The 7 and 5 rows make 12, cut at 5. Parsing the handle's bytes as one file also shows that
  // nothing of the old content remains around it.
  EXPECT_EQ(row_groups(handle.bytes_text()), (std::vector<int64_t>{5, 5, 2}));
  expect_reads_back(handle.bytes_text(), schema, batches);
}

TEST(ParquetWrite, WriterPropertiesFollowTheOptions) {
  options::ParquetOptions o = parquet_options(0);
  o.compression = {options::ParquetCodec::Gzip, 7};
  auto settings = parquet_bridge::parquet_writer_properties(o);
  ASSERT_TRUE(settings.has_value());
  // A limit of 0 is raised to 1, both in the writer's own setting and in the Parquet properties,
  // so the two stay in step.
  EXPECT_EQ(settings->rows_per_group, 1u);
  EXPECT_EQ(settings->properties->max_row_group_length(), 1);
  // No schema is involved, so the path "x" stands for any column and shows that codec and level
  // are set as defaults for all of them.
  EXPECT_EQ(settings->properties->compression(parquet::schema::ColumnPath::FromDotString("x")),
            arrow::Compression::GZIP);
  EXPECT_EQ(settings->properties->compression_level(parquet::schema::ColumnPath::FromDotString("x")), 7);
  EXPECT_EQ(settings->key_value_metadata, nullptr);
}

TEST(ParquetWrite, EveryLeafOfAColumnHasItsOwnWriter) {
  auto inner = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8()),
                               arrow::field("c", arrow::list(arrow::float64()))});
  // Nested types count by their primitive ends: a, b and the list's items make 3, a map counts its
  // key and its value, and a struct without fields has none.
  EXPECT_EQ(parquet_bridge::arrow_leaf_count(*inner), 3u);
  EXPECT_EQ(parquet_bridge::arrow_leaf_count(*arrow::int64()), 1u);
  EXPECT_EQ(parquet_bridge::arrow_leaf_count(*arrow::map(arrow::utf8(), arrow::int32())), 2u);
  EXPECT_EQ(parquet_bridge::arrow_leaf_count(*arrow::struct_({})), 0u);

  EXPECT_TRUE(parquet_bridge::check_column_leaves("s", 3, 3).has_value());
  // The second argument is the expected number of leaves and the third the actual one, as the
  // message checked below shows.
  auto refused = parquet_bridge::check_column_leaves("s", 2, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RecordErrorKind::External);
  EXPECT_NE(refused.error().message().find("expected 2 leaf columns under \"s\", got 3"), std::string::npos)
      << refused.error().message();
}

}  // namespace
