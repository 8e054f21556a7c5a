// The stream of a stream's partition columns: projected pull by pull, its
// schema known up front, a batch the plan cannot project yielding an error
// while the stream goes on, and the inner stream's own errors untouched.
#include "kestrum/media/partition_projection.h"

#include <gtest/gtest.h>

#include <arrow/api.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "record_fixtures.h"

namespace kestrum::media {
namespace {

using testing_support::array_of;
using Item = std::variant<std::shared_ptr<arrow::RecordBatch>, arrow::Status>;

// Yields its items in order, then the end; counts its pulls.
class Scripted final : public arrow::RecordBatchReader {
 public:
  Scripted(std::shared_ptr<arrow::Schema> schema, std::vector<Item> items)
      : schema_(std::move(schema)), items_(std::move(items)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  // Follows the Arrow reader contract: the end is an OK status with a null batch, and it is given
  // again on each later call. A scripted error leaves *out as it was.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // Counted before the end is checked, so pulls past the end show up as well.
    ++pulls;
    if (next_ >= items_.size()) {
      out->reset();
      return arrow::Status::OK();
    }
    // The position moves on before the item is looked at. An error is therefore used up when it is
    // returned, and the next pull gives the item after it.
    const Item& item = items_[next_++];
    if (const auto* status = std::get_if<arrow::Status>(&item)) return *status;
    *out = std::get<std::shared_ptr<arrow::RecordBatch>>(item);
    return arrow::Status::OK();
  }
  int pulls = 0;

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<Item> items_;
  size_t next_ = 0;
};

// The schema that the plan is resolved against. year is field 1 and an int32, and the tests below
// feed batches that break one or the other.
const std::shared_ptr<arrow::Schema> kRows =
    arrow::schema({arrow::field("id", arrow::int64()), arrow::field("year", arrow::int32())});

// The row count is taken from ids, and RecordBatch::Make does not check lengths, so both JSON
// lists must have the same number of entries.
std::shared_ptr<arrow::RecordBatch> rows(const std::string& ids, const std::string& years) {
  auto id = array_of(arrow::int64(), ids);
  return arrow::RecordBatch::Make(kRows, id->length(), {id, array_of(arrow::int32(), years)});
}

// Resolves year against kRows and returns only the projection part. The check is an EXPECT because
// the ASSERT macros need a function returning void.
PartitionProjectionPlan year_plan() {
  auto resolved = resolve_partition_columns(*kRows, std::vector<std::string>{"year"});
  EXPECT_TRUE(resolved);
  return resolved->projection;
}

// Members are initialised in the order they are declared, so inner must stay above stream, which
// is built from it. The test keeps its own pointer to the reader and can read its pull count while
// the stream uses it.
struct Fixture {
  std::shared_ptr<Scripted> inner;
  PartitionProjectionStream stream;
  explicit Fixture(std::vector<Item> items)
      : inner(std::make_shared<Scripted>(kRows, std::move(items))), stream(year_plan(), inner) {}
};

TEST(PartitionProjectionStream, SchemaIsKnownBeforeAnyPull) {
  Fixture f({rows("[1]", "[2024]")});
  ASSERT_EQ(f.stream.schema()->num_fields(), 1);
  EXPECT_TRUE(f.stream.schema()->field(0)->Equals(*kRows->field(1)));
  // The schema comes from the plan, so asking for it reads nothing.
  EXPECT_EQ(f.inner->pulls, 0);
}

TEST(PartitionProjectionStream, EmptyInnerEndsAtFirstPullAndIsAskedAgain) {
  Fixture f({});
  // Starts out holding a batch, so the null check after the pull proves that the end clears it.
  std::shared_ptr<arrow::RecordBatch> out = rows("[1]", "[1]");
  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  EXPECT_EQ(out, nullptr);
  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(f.inner->pulls, 2);  // nothing remembers the end
}

TEST(PartitionProjectionStream, UnprojectableBatchIsAnErrorAndTheStreamGoesOn) {
  // The second batch carries "year" as text: the plan refuses it.
  auto text_year = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("id", arrow::int64()), arrow::field("year", arrow::utf8())}), 1,
      {array_of(arrow::int64(), "[2]"), array_of(arrow::utf8(), R"(["2024"])")});
  Fixture f({rows("[1, 2]", "[2023, 2024]"), text_year, rows("[3]", "[2025]")});
  std::shared_ptr<arrow::RecordBatch> out;

  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->schema()->Equals(*f.stream.schema()));
  EXPECT_TRUE(out->column(0)->Equals(*array_of(arrow::int32(), "[2023, 2024]")));

  // The refused batch has been taken from the inner stream by now. The next pull goes on to the
  // third batch, with the year 2025, and does not meet this one again.
  arrow::Status refused = f.stream.ReadNext(&out);
  EXPECT_TRUE(refused.IsExecutionError()) << refused.ToString();
  // rfind with position 0 can only match at the start, so this tests for a prefix.
  EXPECT_EQ(refused.message().rfind("the partition columns could not be projected: ", 0), 0u) << refused.message();
  // The message names the column by its path and the type that was found. Arrow prints utf8 as
  // "string".
  EXPECT_NE(refused.message().find("$.year"), std::string::npos) << refused.message();
  EXPECT_NE(refused.message().find("string"), std::string::npos) << refused.message();

  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->column(0)->Equals(*array_of(arrow::int32(), "[2025]")));
  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  EXPECT_EQ(out, nullptr);
}

TEST(PartitionProjectionStream, InnerErrorsPassUnchanged) {
  Fixture f({arrow::Status::IOError("disk gone"), rows("[1]", "[2024]")});
  std::shared_ptr<arrow::RecordBatch> out;
  arrow::Status failed = f.stream.ReadNext(&out);
  // The kind of the status survives too: an error of the inner stream stays an IOError, while a
  // failed projection is an ExecutionError.
  EXPECT_TRUE(failed.IsIOError());
  EXPECT_EQ(failed.message(), "disk gone");
  // An error does not end the stream, so the batch behind it can still be read.
  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  ASSERT_NE(out, nullptr);
}

TEST(PartitionProjectionStream, SkipCountsBatchesAndErrorsAndStopsAtTheEnd) {
  // A batch too narrow for the plan is refused like any other mismatch.
  auto narrow = arrow::RecordBatch::Make(arrow::schema({arrow::field("id", arrow::int64())}), 1,
                                         {array_of(arrow::int64(), "[9]")});
  Fixture f({rows("[1]", "[1]"), arrow::Status::Invalid("bad"), narrow, rows("[4]", "[4]")});
  // skip returns how many of the requested items it could not pass. The good batch, the inner
  // error and the narrow batch count as one each, so 3 asked leaves 0, and the next read gives the
  // batch with year 4.
  EXPECT_EQ(f.stream.skip(3), 0u);
  std::shared_ptr<arrow::RecordBatch> out;
  ASSERT_TRUE(f.stream.ReadNext(&out).ok());
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(out->column(0)->Equals(*array_of(arrow::int32(), "[4]")));
  // All four items are gone, so none of the 5 can be skipped and all 5 are returned.
  EXPECT_EQ(f.stream.skip(5), 5u);
}

}  // namespace
}  // namespace kestrum::media
