// The Text media handle over memory: options of another encoding are
// refused at "$.encoding" before a batch is pulled; a declared root answers
// without the bytes; the byte operations and the lifecycle are the byte
// handle's, with closed the negation of its opened and is_tabular true.
#include "kestrum/media/text_handle.h"

#include <gtest/gtest.h>

#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <memory>
#include <string>

#include "kestrum/holder/buffer.h"
#include "kestrum/media/media.h"
#include "serie_fixtures.h"

namespace kestrum::media {
namespace {

using iobase::HandleKind;
using iobase::IOBaseVariant;
using serie::fixtures::field_of;

// A reader that counts its pulls.
class CountedReader final : public arrow::RecordBatchReader {
 public:
  explicit CountedReader(int& pulls) : pulls_(pulls) {}
  std::shared_ptr<arrow::Schema> schema() const override { return arrow::schema({}); }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    ++pulls_;
    out->reset();
    return arrow::Status::OK();
  }

 private:
  int& pulls_;
};

IOBaseVariant text_over(std::string_view bytes, options::TextOptions options = {}) {
  return make_text(IOBaseVariant(HandleKind::Buffer, std::make_unique<holder::Buffer>(bytes)), std::move(options));
}

TEST(TextHandle, OtherOptionsAreRefusedBeforeABatchIsPulled) {
  IOBaseVariant handle = text_over("a\nb\n");
  int pulls = 0;
  const options::RecordOptions cases[] = {options::RecordOptions(options::ParquetOptions{}),
                                          options::RecordOptions(options::AvroOptions{}),
                                          options::RecordOptions(options::IpcOptions{})};
  for (const options::RecordOptions& other : cases) {
    std::vector<Status> refusals;
    refusals.push_back(handle.overwrite_arrow_reader(std::make_shared<CountedReader>(pulls), other));
    refusals.push_back(handle.append_arrow_reader(std::make_shared<CountedReader>(pulls), other));
    refusals.push_back(handle.merge_arrow_reader(std::make_shared<CountedReader>(pulls), other));
    refusals.push_back(handle.write_arrow_records(std::make_shared<CountedReader>(pulls), other));
    refusals.push_back(Status(std::unexpect, handle.read_arrow_field(&other).error()));
    refusals.push_back(Status(std::unexpect, handle.read_arrow_reader(&other).error()));
    for (const Status& refused : refusals) {
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "invalid record value at $.encoding: expected plain-text record options, got " +
                                               std::string(other.mime_type().text()));
    }
  }
  EXPECT_EQ(pulls, 0);
  EXPECT_EQ(handle.read_bytes().value(), "a\nb\n");
}

TEST(TextHandle, ADeclaredRootAnswersWithoutTheBytes) {
  options::TextOptions declared;
  declared.field = field_of("row", "struct<a: utf8, b: utf8, c: utf8, d: utf8, e: utf8>", false);
  IOBaseVariant handle = text_over("", declared);
  auto& text = dynamic_cast<TextHandle&>(handle.held());
  EXPECT_EQ(text.column_size().value(), 5u);
  EXPECT_EQ(handle.read_arrow_field(nullptr).value().name(), "row");
  // The record options are a copy of the retained ones.
  auto own = handle.record_options().value();
  ASSERT_NE(own->text(), nullptr);
  EXPECT_TRUE(own->text()->field.has_value());
}

TEST(TextHandle, StorageOperationsAreTheByteHandles) {
  IOBaseVariant handle = text_over("hello\n");
  EXPECT_TRUE(handle.is_tabular());
  EXPECT_EQ(handle.size(), 6u);
  EXPECT_EQ(handle.read_range(1, 3).value(), "ell");
  EXPECT_EQ(handle.closed(), !handle.opened());
  ASSERT_TRUE(handle.pwrite(0, "J"));
  EXPECT_EQ(handle.read_bytes().value(), "Jello\n");
  ASSERT_TRUE(handle.truncate(2));
  EXPECT_EQ(handle.read_bytes().value(), "Je");
  // A Text handle over a media handle passes through both layers.
  IOBaseVariant layered = make_text(make_avro(text_over("xyz")), {});
  EXPECT_EQ(layered.read_bytes().value(), "xyz");
  IOBaseVariant inner = text_into_inner(std::move(layered));
  EXPECT_EQ(inner.handle_kind(), HandleKind::Media);
}

}  // namespace
}  // namespace kestrum::media
