/*
 * Checks how record batch streams are sliced and chained, and how two Arrow schemas merge into one
 * root field. The stream tests feed numbered int64 batches through a reader that counts its pulls,
 * then drain the wrapped result into plain vectors, so both the rows and the amount of reading can
 * be compared. The schema tests build one-column or two-column schemas and compare either a
 * compact text form of the merged children or the exact error message.
 */
#include "kestrum/arrow/readers.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <string>
#include <vector>

#include "kestrum/datatype/words.h"
#include "kestrum/expression/plan_apply.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;

std::shared_ptr<arrow::Schema> ints_schema() { return arrow::schema({arrow::field("x", arrow::int64())}); }

// A batch of the numbers [from, from + n).
std::shared_ptr<arrow::RecordBatch> numbers(int64_t from, int64_t n) {
  arrow::Int64Builder b;
  // EXPECT is used because gtest's ASSERT macros need a function returning void. With n of 0 the
  // loop is skipped and the result is a batch with no rows.
  for (int64_t i = 0; i < n; ++i) EXPECT_TRUE(b.Append(from + i).ok());
  return arrow::RecordBatch::Make(ints_schema(), n, {b.Finish().ValueOrDie()});
}

// Counts its pulls.
class CountingReader final : public arrow::RecordBatchReader {
 public:
  CountingReader(std::vector<std::shared_ptr<arrow::RecordBatch>> batches, int* pulls)
      : batches_(std::move(batches)), pulls_(pulls) {}
  std::shared_ptr<arrow::Schema> schema() const override { return ints_schema(); }
  // The end of the stream is an OK status with a null batch. That final call is counted too, so
  // reading two batches to the end gives 3 pulls.
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    ++*pulls_;
    if (at_ == batches_.size()) {
      out->reset();
      return arrow::Status::OK();
    }
    *out = batches_[at_++];
    return arrow::Status::OK();
  }

 private:
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::size_t at_ = 0;
  // Not owned: the counter belongs to the test and must outlive the reader. It lets the test read
  // the count after the reader has been wrapped.
  int* pulls_;
};

// Each batch's numbers, one list per batch.
std::vector<std::vector<int64_t>> drain(arrow::RecordBatchReader& reader) {
  std::vector<std::vector<int64_t>> out;
  for (;;) {
    // Declared inside the loop so each pull starts from null; a failed read that leaves it null
    // ends the loop instead of repeating the last batch.
    std::shared_ptr<arrow::RecordBatch> batch;
    EXPECT_TRUE(reader.ReadNext(&batch).ok());
    if (batch == nullptr) return out;
    auto& column = static_cast<const arrow::Int64Array&>(*batch->column(0));
    // raw_values() already includes the array's offset, so a sliced batch yields just its own
    // rows.
    out.emplace_back(column.raw_values(), column.raw_values() + column.length());
  }
}

TEST(SliceStream, SkipsAndLimits) {
  using Batches = std::vector<std::vector<int64_t>>;
  struct Case {
    const char* name;
    std::vector<int64_t> sizes;
    uint64_t offset;
    std::optional<uint64_t> limit;
    Batches want;
    // Expected calls on the inner reader, including the one that returns null. A limit that has
    // been met stops the pulling: 4 + 4 + 2 rows reach the limit of 10 after 3 pulls, with no
    // fourth to find the end. A limit of 0 pulls nothing.
    int pulls;
  };
  std::vector<Case> cases = {
      {"offset into the second batch", {3, 4}, 5, std::nullopt, {{5, 6}}, 3},
      {"limit 0 ends at once", {3, 4}, 0, 0, {}, 0},
      {"limit cuts the third batch", {4, 4, 4}, 0, 10, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9}}, 3},
      {"offset and limit in one batch", {10}, 2, 3, {{2, 3, 4}}, 1},
      {"offset past the end", {2, 2}, 9, std::nullopt, {}, 3},
      {"empty batches are passed over", {0, 2, 0}, 0, 5, {{0, 1}}, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    int64_t from = 0;
    for (int64_t n : c.sizes) {
      batches.push_back(numbers(from, n));
      // Numbering runs on across batches, so a value equals its row position in the whole stream.
      // With sizes 3 and 4, offset 5 drops the first batch and two rows of the second, leaving 5
      // and 6.
      from += n;
    }
    int pulls = 0;
    auto inner = std::make_shared<CountingReader>(batches, &pulls);
    auto reader = expression::slice_stream(inner, c.offset, c.limit);
    EXPECT_EQ(drain(*reader), c.want) << c.name;
    EXPECT_EQ(pulls, c.pulls) << c.name;
  }
  // Nothing to skip or limit: the reader itself.
  int pulls = 0;
  auto inner = std::make_shared<CountingReader>(std::vector<std::shared_ptr<arrow::RecordBatch>>{}, &pulls);
  // Compares pointers, so an equal but newly wrapped reader would fail.
  EXPECT_EQ(expression::slice_stream(inner, 0, std::nullopt), inner);
}

TEST(SliceStream, WholeBatchesPassThroughUnsliced) {
  int pulls = 0;
  auto batch = numbers(0, 4);
  auto reader = expression::slice_stream(std::make_shared<CountingReader>(std::vector{batch}, &pulls), 0, 100);
  std::shared_ptr<arrow::RecordBatch> out;
  ASSERT_TRUE(reader->ReadNext(&out).ok());
  // Pointer equality again: a batch wholly within the limit must come back as the same object, not
  // as a slice with equal contents.
  EXPECT_EQ(out, batch);
}

// An exhausted first reader must not end the chain: its null is swallowed and the second reader's
// batches follow, with their boundaries kept.
TEST(ChainedReader, FirstThenSecond) {
  int a = 0, b = 0;
  auto empty = std::make_shared<CountingReader>(std::vector<std::shared_ptr<arrow::RecordBatch>>{}, &a);
  auto second = std::make_shared<CountingReader>(std::vector{numbers(0, 2), numbers(2, 1)}, &b);
  auto chained = chained_reader(empty, second, ints_schema());
  EXPECT_EQ(drain(*chained), (std::vector<std::vector<int64_t>>{{0, 1}, {2}}));
  int c = 0, d = 0;
  auto both = chained_reader(std::make_shared<CountingReader>(std::vector{numbers(7, 1)}, &c),
                             std::make_shared<CountingReader>(std::vector{numbers(8, 1)}, &d), ints_schema());
  EXPECT_EQ(drain(*both), (std::vector<std::vector<int64_t>>{{7}, {8}}));
}

// Writes children as name:type, with "?" for nullable and "!" for non-nullable, so one string
// comparison covers order, spelling, type and nullability.
std::string children_text(const Field& root) {
  std::string out;
  for (const Field& child : root.dtype().struct_fields()) {
    if (!out.empty()) out += ", ";
    out += std::string(child.name().view()) + ":";
    datatype::datatype_to_text(out, child.dtype());
    out += child.nullable() ? "?" : "!";
  }
  return out;
}

std::shared_ptr<arrow::Field> int_field(const char* name, bool nullable, std::optional<int> id = std::nullopt,
                                        std::shared_ptr<arrow::DataType> type = arrow::int32()) {
  auto f = arrow::field(name, std::move(type), nullable);
  // Field ids travel as string metadata; without an id the field carries no such key at all.
  if (id) f = f->WithMetadata(arrow::key_value_metadata({"PARQUET:field_id"}, {std::to_string(*id)}));
  return f;
}

TEST(MergedRoot, ColumnsInOrderWithNullability) {
  auto left = arrow::schema({int_field("a", false), int_field("B", false)});
  auto right = arrow::schema({int_field("b", true), int_field("c", false)});
  ArrowResult<Field> merged = merged_root(*left, *right);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(merged->name().view(), "row");
  EXPECT_FALSE(merged->nullable());
  // "B" and "b" merge ignoring case, keeping the left side's spelling and position. It turns
  // nullable because the right side is, while "a" and "c" do so because each is absent from one
  // side.
  EXPECT_EQ(children_text(*merged), "a:int32?, B:int32?, c:int32?");
  // Both sides non-nullable keep the shared column non-nullable.
  auto strict = merged_root(*arrow::schema({int_field("k", false)}), *arrow::schema({int_field("K", false)}));
  ASSERT_TRUE(strict);
  EXPECT_EQ(children_text(*strict), "k:int32!");
}

TEST(MergedRoot, Refusals) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Field> left;
    std::shared_ptr<arrow::Field> right;
    // The exact error text, or null when the merge must succeed, as it does when just one side has
    // an id.
    const char* message;
  };
  std::vector<Case> cases = {
      {"types differ", int_field("a", true), int_field("A", true, std::nullopt, arrow::int64()),
       "incompatible Arrow record schema: expected one datatype for the merged column \"a\", got int32 on the left "
       "and int64 on the right"},
      {"ids differ", int_field("a", true, 1), int_field("a", true, 2),
       "incompatible Arrow record schema: expected one PARQUET:field_id for the merged column \"a\", got 1 on the "
       "left and 2 on the right"},
      {"id on one side", int_field("a", true, 1), int_field("a", true), nullptr},
      {"same ids", int_field("a", true, 3), int_field("a", true, 3), nullptr},
  };
  for (const Case& c : cases) {
    ArrowResult<Field> merged = merged_root(*arrow::schema({c.left}), *arrow::schema({c.right}));
    if (c.message == nullptr) {
      EXPECT_TRUE(merged) << c.name << ": " << merged.error().message();
    } else {
      // ASSERT stops here on an unexpected success, since the next line reads the error.
      ASSERT_FALSE(merged) << c.name;
      EXPECT_EQ(merged.error().message(), c.message) << c.name;
    }
  }
}

}  // namespace
