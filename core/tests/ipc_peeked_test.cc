/*
 * Stored values are encoded with each content coding, opened through open_peeked_reader and
 * compared with the plain bytes. Opening already decodes far enough to tell an empty value, which
 * gives a null reader, from a corrupt one, which gives an error. Whatever opening consumed must
 * still come out of the reader, so the tests drain it from the first byte. Real Arrow streams then
 * go through both the row count and the record reader.
 */
#include "kestrum/ipc/peeked.h"

#include <gtest/gtest.h>

#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>

#include <string>
#include <vector>

#include "kestrum/error/rep.h"
#include "kestrum/ipc/stream.h"

namespace {

using namespace kestrum;
using namespace kestrum::ipc;
using coding::ContentEncoding;

// Identity stands for a value stored without coding, so the same loops cover plain and coded
// values.
const ContentEncoding kCodecs[] = {ContentEncoding::Identity, ContentEncoding::Gzip, ContentEncoding::Zlib,
                                   ContentEncoding::Deflate, ContentEncoding::Zstd};

// A failed encoding is recorded as a test failure and yields an empty string, so the caller's loop
// goes on.
std::string coded(ContentEncoding codec, const std::string& bytes) {
  auto out = coding::encode_with_coding(codec, bytes, 6);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : std::string();
}

// A copy of the stored value, owned by the reader.
class OwnedBytes final : public coding::ByteSource {
 public:
  explicit OwnedBytes(std::string bytes) : bytes_(std::move(bytes)), view_(bytes_) {}
  Result<uint64_t> read(std::span<char> into) override { return view_.read(into); }

 private:
  // Must stay declared before view_: members are built in declaration order, and view_ is made
  // from this string, not from the moved-from argument.
  std::string bytes_;
  coding::ViewSource view_;
};

// Copies stored into the reader's source, so the caller may pass a temporary.
ArrowResult<std::unique_ptr<ByteSource>> open(ContentEncoding codec, const std::string& stored) {
  return open_peeked_reader(std::make_unique<OwnedBytes>(stored), codec);
}

// Reads the source to its end, `step` bytes at most per read.
std::string drain(ByteSource& source, std::size_t step) {
  // step must be above 0, since a read into an empty buffer returns 0 and would look like the end.
  // A failed read is recorded and ends the loop with what was gathered so far.
  std::string out;
  std::vector<uint8_t> buffer(step);
  for (;;) {
    auto got = source.read(buffer);
    EXPECT_TRUE(got) << got.error().message();
    if (!got || *got == 0) return out;
    out.append(reinterpret_cast<const char*>(buffer.data()), *got);
  }
}

TEST(IpcPeeked, EmptyValuesGiveNoReader) {
  for (ContentEncoding codec : kCodecs) {
    SCOPED_TRACE(coding::content_encoding_name(codec));
    // Nothing stored, and a coded value of nothing.
    for (const std::string& stored : {std::string(), coded(codec, "")}) {
      // A coded value of nothing can still have bytes, such as a gzip header and trailer, so
      // emptiness has to be judged on the decoded side.
      auto reader = open(codec, stored);
      ASSERT_TRUE(reader) << reader.error().message();
      EXPECT_EQ(*reader, nullptr);
      auto rows = stored_stream_row_count(std::make_unique<coding::ViewSource>(stored), codec);
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(*rows, 0u);
    }
  }
}

TEST(IpcPeeked, ReadersYieldTheWholeDecodedStream) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += static_cast<char>('a' + i % 26);
  for (ContentEncoding codec : kCodecs) {
    // The sizes are 10, 100 and 3 MiB plus 100 bytes; the varied tail after the long run of q
    // shows whether the end of a large value is lost or reordered.
    for (const std::string& plain : {hundred.substr(0, 10), hundred, std::string(3 << 20, 'q') + hundred}) {
      for (std::size_t step : {std::size_t{1}, std::size_t{7}, std::size_t{1} << 16}) {
        SCOPED_TRACE(testing::Message() << coding::content_encoding_name(codec) << " size " << plain.size()
                                        << " step " << step);
        auto reader = open(codec, coded(codec, plain));
        ASSERT_TRUE(reader) << reader.error().message();
        ASSERT_NE(*reader, nullptr);
        // A read into no space returns 0 and must consume nothing: the drain that follows still
        // expects every byte.
        std::vector<uint8_t> none;
        EXPECT_EQ(*(*reader)->read(none), 0u);
        EXPECT_EQ(drain(**reader, step), plain);
      }
    }
  }
}

TEST(IpcPeeked, CorruptCodedValuesFailBeforeAnyReader) {
  std::string good = coded(ContentEncoding::Gzip, std::string(200, 'x'));
  std::string bad_header = good;
  // Breaks the gzip signature itself. The Zstd value below keeps a valid frame signature and is
  // damaged only after it, so a check of the first bytes alone would not catch it.
  bad_header[0] = 'Z';
  std::string bad_zstd = "\x28\xb5\x2f\xfd" + std::string(12, '\xee');
  struct Case {
    ContentEncoding codec;
    std::string stored;
  };
  for (const Case& c : {Case{ContentEncoding::Gzip, bad_header}, Case{ContentEncoding::Zlib, "not zlib at all"},
                        Case{ContentEncoding::Zstd, bad_zstd}}) {
    SCOPED_TRACE(coding::content_encoding_name(c.codec));
    // The error has to come from opening, before any read by the caller.
    auto reader = open(c.codec, c.stored);
    ASSERT_FALSE(reader);
    ASSERT_EQ(reader.error().kind(), RecordErrorKind::Core);
    EXPECT_EQ(reader.error().core_error()->kind(), ErrorKind::Io);
  }
}

std::string arrow_stream(int batches, int rows_each) {
  auto schema = arrow::schema({arrow::field("n", arrow::int64())});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  for (int b = 0; b < batches; ++b) {
    arrow::Int64Builder ints;
    // Values run on across batches: with 3000 rows each, batch 1 starts at 3000.
    for (int i = 0; i < rows_each; ++i) EXPECT_TRUE(ints.Append(b * rows_each + i).ok());
    auto batch = arrow::RecordBatch::Make(schema, rows_each, {ints.Finish().ValueOrDie()});
    EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
  }
  // Close writes the end marker, so it has to come before the sink is finished.
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// Stored streams of every coding count their rows and decode through the
// Arrow reader from their first byte.
TEST(IpcPeeked, CodedStoredStreamsCountAndRead) {
  std::string plain = arrow_stream(5, 3000);
  for (ContentEncoding codec : kCodecs) {
    SCOPED_TRACE(coding::content_encoding_name(codec));
    std::string stored = coded(codec, plain);
    auto rows = stored_stream_row_count(std::make_unique<coding::ViewSource>(stored), codec);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(*rows, 15000u);
    auto reader = open(codec, stored);
    ASSERT_TRUE(reader && *reader != nullptr);
    auto batches = ipc_record_reader(std::move(*reader));
    ASSERT_TRUE(batches) << batches.error().message();
    auto table = (*batches)->ToTable();
    ASSERT_TRUE(table.ok()) << table.status().ToString();
    EXPECT_EQ((*table)->num_rows(), 15000);
    // A stored value cut short is an error of the count, not a smaller count.
    std::string cut = coded(codec, plain.substr(0, plain.size() - 100));
    auto short_rows = stored_stream_row_count(std::make_unique<coding::ViewSource>(cut), codec);
    EXPECT_FALSE(short_rows);
  }
}

}  // namespace
