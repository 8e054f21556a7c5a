// The Avro media handle over memory: record writes read back equal, the
// summary cell answers counts while opened and is emptied by every change of
// the stored bytes, commits publish in steps, appends keep the stored rows,
// and options of another encoding or a merge without keys are refused
// before anything is read. A probe between the handle and its buffer counts
// the reads that reach the stored bytes.
#include <gtest/gtest.h>

#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <string>
#include <vector>

#include "kestrum/avro/handle_records.h"
#include "kestrum/avro/values.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/media/media.h"
#include "kestrum/options/record_options.h"
#include "record_fixtures.h"
#include "serie_fixtures.h"

namespace kestrum::media {
namespace {

using namespace kestrum::iobase;  // the types the operation table names
using options::AvroOptions;
using testing_support::IdBatches;
using serie::fixtures::field_of;

// Every operation passed to the wrapped buffer.
class Forwarding : public IOBase {
 public:
  explicit Forwarding(IOBaseVariant inner) : inner_(std::move(inner)) {}
#define KS_FORWARD(name, cv, result, params, args) \
  result name params KS_IOBASE_CV_##cv override { return inner_.name args; }
#define KS_IOBASE_OP(index, name, way, body, cv, result, params, args) KS_FORWARD(name, cv, result, params, args)
#include "kestrum/iobase/ops.def"
#undef KS_IOBASE_OP
#undef KS_FORWARD
  Status discard() override { return inner_.discard(); }
  Status replace_content(std::string_view bytes) override { return inner_.replace_content(bytes); }

 protected:
  IOBaseVariant inner_;
};

// Counts the reads that reach the stored bytes.
class Counting final : public Forwarding {
 public:
  Counting(IOBaseVariant inner, int& reads) : Forwarding(std::move(inner)), reads_(reads) {}
  const IOBase& as_io_base() const override { return *this; }
  IOBase& as_io_base_mut() override { return *this; }
  Result<uint64_t> pread(uint64_t offset, std::span<char> destination) const override {
    ++reads_;
    return inner_.pread(offset, destination);
  }
  Result<std::string> read_bytes() const override {
    ++reads_;
    return inner_.read_bytes();
  }
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override {
    ++reads_;
    return inner_.read_range(offset, length);
  }

 private:
  int& reads_;
};

std::shared_ptr<arrow::RecordBatchReader> ids(std::vector<int64_t> sizes, int32_t first = 0, int fail_at = -1) {
  return std::make_shared<IdBatches>(std::move(sizes), first, fail_at);
}

RecordOptions avro_options() { return RecordOptions(AvroOptions{}); }

IOBaseVariant buffer() { return IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>()); }

// The ids the stored container holds, decoded as values.
std::vector<int64_t> stored_ids(const IOBaseVariant& handle) {
  Result<std::string> bytes = handle.read_bytes();
  EXPECT_TRUE(bytes);
  if (!bytes) return {-1};
  if (bytes->empty()) return {};
  auto container = avro::decode_avro_container(*bytes, json::DocumentLimits{}, nullptr);
  EXPECT_TRUE(container) << container.error().message();
  if (!container) return {-1};
  std::vector<int64_t> out;
  for (const Scalar& row : container->rows) {
    int64_t id = -2;
    for (const auto& [name, value] : row.record_entries()) {
      if (name.view() == "id") id = static_cast<int64_t>(value.as_i128());
    }
    out.push_back(id);
  }
  return out;
}

std::vector<int64_t> range(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Reads of Avro records go through the services the Avro layer installs.
class AvroMediaHandle : public ::testing::Test {
 protected:
  void SetUp() override { avro::install_avro_records(); }
};

MediaHandle& media_of(IOBaseVariant& handle) { return dynamic_cast<MediaHandle&>(handle.held()); }

TEST_F(AvroMediaHandle, WriteThenReadEqual) {
  IOBaseVariant handle = make_avro(buffer());
  ASSERT_TRUE(handle.overwrite_arrow_reader(ids({3, 3, 4}), avro_options()));
  EXPECT_EQ(stored_ids(handle), range(0, 10));
  EXPECT_EQ(handle.row_size().value(), 10u);
  EXPECT_EQ(media_of(handle).column_size().value(), 1u);
  auto root = handle.read_arrow_field(nullptr);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->name(), "row");
  auto reader = handle.read_arrow_reader(nullptr);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(arrow::Table::FromRecordBatchReader(reader->get()).ValueOrDie()->num_rows(), 10);
  // A declared root answers without the bytes, whatever they hold.
  AvroOptions declared;
  declared.field = field_of("row", "struct<a: int8, b: int8, c: int8>", false);
  IOBaseVariant other = make_media(buffer(), RecordOptions(declared)).value();
  EXPECT_EQ(media_of(other).column_size().value(), 3u);
}

TEST_F(AvroMediaHandle, EmptyContentCountsNothingAndOtherOptionsAreRefused) {
  IOBaseVariant handle = make_avro(buffer());
  EXPECT_EQ(handle.row_size().value(), 0u);
  EXPECT_EQ(media_of(handle).column_size().value(), 0u);
  ASSERT_TRUE(handle.open());
  EXPECT_TRUE(handle.opened());
  EXPECT_EQ(handle.row_size().value(), 0u);
  EXPECT_EQ(media_of(handle).column_size().value(), 0u);
  const RecordOptions parquet{options::ParquetOptions{}};
  std::vector<Status> refusals;
  refusals.push_back(handle.overwrite_arrow_reader(ids({2}), parquet));
  refusals.push_back(handle.append_arrow_reader(ids({2}), parquet));
  refusals.push_back(handle.merge_arrow_reader(ids({2}), parquet));
  refusals.push_back(Status(std::unexpect, handle.read_arrow_field(&parquet).error()));
  for (const Status& refused : refusals) {
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "invalid record value at $.encoding: expected Avro record options, got application/vnd.apache.parquet");
  }
  EXPECT_EQ(handle.size(), 0u);
}

// While opened the counts come from the cell: one read of the framing per
// change of the stored bytes; closed, every count reads again.
TEST_F(AvroMediaHandle, TheSummaryCellFollowsTheStoredBytes) {
  int reads = 0;
  auto counting = std::make_unique<Counting>(buffer(), reads);
  IOBaseVariant inner(HandleKind::Buffer, std::move(counting));
  IOBaseVariant handle = make_avro(std::move(inner));
  ASSERT_TRUE(handle.overwrite_arrow_reader(ids({4, 4}), avro_options()));
  // Closed: each count reads the container.
  reads = 0;
  EXPECT_EQ(handle.row_size().value(), 8u);
  EXPECT_GT(reads, 0);
  const int per_count = reads;
  EXPECT_EQ(handle.row_size().value(), 8u);
  EXPECT_EQ(reads, 2 * per_count);

  ASSERT_TRUE(handle.open());
  reads = 0;
  ASSERT_TRUE(handle.open());  // a second open reads nothing
  EXPECT_EQ(handle.row_size().value(), 8u);
  EXPECT_EQ(media_of(handle).column_size().value(), 1u);
  EXPECT_EQ(handle.read_arrow_field(nullptr).value().name(), "row");
  EXPECT_EQ(reads, 0);
  // A write through the opened handle refills the cell from the new bytes.
  ASSERT_TRUE(handle.overwrite_arrow_reader(ids({5}), avro_options()));
  reads = 0;
  EXPECT_EQ(handle.row_size().value(), 5u);
  // flush and reserve leave the cell alone.
  ASSERT_TRUE(handle.flush());
  ASSERT_TRUE(handle.reserve(64));
  EXPECT_EQ(handle.row_size().value(), 5u);
  EXPECT_EQ(reads, 0);
  // A byte write empties it; the next count reads the container again, the
  // one after it nothing.
  const std::string stored = handle.read_bytes().value();
  ASSERT_TRUE(handle.truncate(0));
  ASSERT_TRUE(handle.pwrite_all(0, stored));
  reads = 0;
  EXPECT_EQ(handle.row_size().value(), 5u);
  EXPECT_GT(reads, 0);
  reads = 0;
  EXPECT_EQ(handle.row_size().value(), 5u);
  EXPECT_EQ(reads, 0);
  // A clear leaves no content cached.
  ASSERT_TRUE(handle.clear());
  EXPECT_EQ(handle.row_size().value(), 0u);
  EXPECT_EQ(reads, 0);
  ASSERT_TRUE(handle.close());
  EXPECT_FALSE(handle.opened());
  EXPECT_TRUE(handle.closed());
}

TEST_F(AvroMediaHandle, OpeningWhatIsNoContainerFailsAndStaysClosed) {
  auto garbage = std::make_unique<holder::Buffer>(std::string_view("not an avro container"));
  IOBaseVariant handle = make_avro(IOBaseVariant(HandleKind::Buffer, std::move(garbage)));
  Status opened = handle.open();
  ASSERT_FALSE(opened);
  EXPECT_NE(opened.error().message().find("invalid avro data at byte 0"), std::string::npos)
      << opened.error().message();
  EXPECT_FALSE(handle.opened());
  EXPECT_TRUE(handle.closed());
  EXPECT_FALSE(handle.row_size());
}

// 5 rows in commits of 2 publish 2, 4 and 5 rows; a source failing at the
// third batch leaves the container of the first two commits.
TEST_F(AvroMediaHandle, CommitsPublishInStepsAndAFailureKeepsThemBefore) {
  AvroOptions stepped;
  stepped.commit_row_size = 2;
  IOBaseVariant handle = make_avro(buffer());
  ASSERT_TRUE(handle.overwrite_arrow_reader(ids({1, 1, 1, 1, 1}), RecordOptions(stepped)));
  EXPECT_EQ(stored_ids(handle), range(0, 5));
  IOBaseVariant failing = make_avro(buffer());
  EXPECT_FALSE(failing.overwrite_arrow_reader(ids({1, 1, 1, 1, 1}, 0, 4), RecordOptions(stepped)));
  EXPECT_EQ(stored_ids(failing), range(0, 4));
  AvroOptions zero;
  zero.commit_row_size = 0;
  Status refused = failing.overwrite_arrow_reader(ids({1}), RecordOptions(zero));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("expected commit_row_size to be a non-zero row count, got 0"),
            std::string::npos);
}

TEST_F(AvroMediaHandle, AppendsKeepTheStoredRows) {
  IOBaseVariant handle = make_avro(buffer());
  ASSERT_TRUE(handle.append_arrow_reader(ids({3}), avro_options()));
  EXPECT_EQ(stored_ids(handle), range(0, 3));
  ASSERT_TRUE(handle.append_arrow_reader(ids({2, 2}, 3), avro_options()));
  EXPECT_EQ(stored_ids(handle), range(0, 7));
  const std::string before = handle.read_bytes().value();
  ASSERT_TRUE(handle.append_arrow_reader(ids({0, 0}), avro_options()));
  EXPECT_EQ(handle.read_bytes().value(), before);
  ASSERT_TRUE(handle.open());
  ASSERT_TRUE(handle.append_arrow_reader(ids({1}, 7), avro_options()));
  EXPECT_EQ(handle.row_size().value(), 8u);
}

TEST_F(AvroMediaHandle, MergesAreCheckedBeforeTheInputIsRead) {
  IOBaseVariant handle = make_avro(buffer());
  Status keyless = handle.merge_arrow_reader(ids({1}), avro_options());
  ASSERT_FALSE(keyless);
  EXPECT_NE(keyless.error().message().find("requires at least one merge_by column"), std::string::npos)
      << keyless.error().message();
  AvroOptions bounded;
  bounded.merge_by = options::Selector::columns({Text::from_static("id")});
  bounded.max_row_size = 3;
  Status limited = handle.merge_arrow_reader(ids({1}), RecordOptions(bounded));
  ASSERT_FALSE(limited);
  EXPECT_NE(limited.error().message().find("max_row_size = 3 with merge_by"), std::string::npos)
      << limited.error().message();
  AvroOptions keyed;
  keyed.merge_by = options::Selector::columns({Text::from_static("id")});
  Status overwrite = handle.overwrite_arrow_reader(ids({1}), RecordOptions(keyed));
  ASSERT_FALSE(overwrite);
  EXPECT_NE(overwrite.error().message().find("does not accept merge_by"), std::string::npos);
}

}  // namespace
}  // namespace kestrum::media
