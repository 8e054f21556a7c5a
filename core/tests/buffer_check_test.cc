// Batches from outside are checked in full once, where they enter: a column
// made of a checked batch does not read its buffers a second time.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/readers.h"
#include "kestrum/cast/reader.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/field.h"
#include "kestrum/serie/serie.h"

namespace {

using namespace kestrum;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// A text column whose one value is not UTF-8: only a full check sees it.
std::shared_ptr<arrow::Array> broken_text() {
  auto offsets = arrow::Buffer::FromString(std::string("\0\0\0\0\2\0\0\0", 8));
  auto data = arrow::Buffer::FromString("\xff\xfe");
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), 1, {nullptr, offsets, data}, 0));
}

class OneBatch final : public arrow::RecordBatchReader {
 public:
  explicit OneBatch(BatchPtr batch) : batch_(std::move(batch)) {}
  std::shared_ptr<arrow::Schema> schema() const override { return batch_->schema(); }
  arrow::Status ReadNext(BatchPtr* out) override {
    *out = std::exchange(batch_, nullptr);
    return arrow::Status::OK();
  }

 private:
  BatchPtr batch_;
};

TEST(BufferCheck, FullReadsTheBuffersAndDoneTrustsTheEntryCheck) {
  Result<DataType> utf8 = datatype::parse_datatype("utf8");
  ASSERT_TRUE(utf8.has_value());
  Field text = field::new_field("v", *utf8, true);
  EXPECT_FALSE(serie::serie_from_foreign_arrow(text, broken_text(), serie::BufferCheck::Full).has_value());
  EXPECT_TRUE(serie::serie_from_foreign_arrow(text, broken_text(), serie::BufferCheck::Done).has_value());
}

TEST(BufferCheck, OnlyCheckedReadersAreKnownChecked) {
  auto schema = arrow::schema({arrow::field("v", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(schema, 1, {broken_text()});
  std::shared_ptr<arrow::RecordBatchReader> plain = std::make_shared<OneBatch>(batch);
  EXPECT_FALSE(arrow_bridge::is_checked_reader(*plain));
  std::shared_ptr<arrow::RecordBatchReader> checked = arrow_bridge::checked_reader(plain);
  EXPECT_TRUE(arrow_bridge::is_checked_reader(*checked));
  // The entry check is still the one that refuses the batch.
  BatchPtr out;
  EXPECT_FALSE(checked->ReadNext(&out).ok());
  EXPECT_EQ(out, nullptr);
}

// A record column of a checked stream's batch: the batch passed the entry
// check; an unchecked source is still checked when its column is made.
TEST(BufferCheck, ReaderColumnsOfAnUncheckedSourceAreStillChecked) {
  auto schema = arrow::schema({arrow::field("v", arrow::utf8())});
  auto batch = arrow::RecordBatch::Make(schema, 1, {broken_text()});
  auto reader = cast::reader_from_arrow_reader(std::nullopt, std::make_shared<OneBatch>(batch), {});
  ASSERT_TRUE(reader.has_value());
  EXPECT_FALSE(reader->next().has_value());
}

}  // namespace
