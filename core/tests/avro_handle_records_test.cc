// Avro containers as handle records: the read road behind the frame, the
// row count from block headers alone and the stored root from the header.
#include "kestrum/avro/handle_records.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <span>

#include <string>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/avro/arrow_encode.h"
#include "kestrum/datatype/partition.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/options/record_options.h"
#include "record_fixtures.h"

namespace kestrum::avro {
namespace {

using iobase::ContentCoding;
using iobase::HandleKind;
using iobase::IOBaseVariant;
using testing_support::array_of;

// Only label is nullable, so the nulls that container_of writes go there and id has a value in
// every row.
std::shared_ptr<arrow::Schema> sample_schema() {
  return arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("label", arrow::utf8())});
}

// `blocks` batches of `rows` rows each, written one block per batch.
std::string container_of(int blocks, int rows) {
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  for (int b = 0; b < blocks; ++b) {
    std::string ids = "[";
    std::string labels = "[";
    for (int r = 0; r < rows; ++r) {
      // Ids keep counting across batches: with 250 rows per batch, the second one (b = 1) starts
      // at 250, so each row of the container has its own id.
      const int id = b * rows + r;
      ids += (r ? ", " : "") + std::to_string(id);
      // Every third id gets a null label, so both branches of the nullable column are written: id
      // 3 gives null, id 4 gives "l4".
      labels += std::string(r ? ", " : "") + (id % 3 == 0 ? "null" : "\"l" + std::to_string(id) + "\"");
    }
    batches.push_back(arrow::RecordBatch::Make(sample_schema(), rows,
                                               {array_of(arrow::int64(), ids + "]"),
                                                array_of(arrow::utf8(), labels + "]")}));
  }
  AvroArrowWrite write;
  write.root_name = "Sample";
  return write_avro_container_from_batches(sample_schema(), batches, write).value();
}

IOBaseVariant avro_buffer(std::string bytes, ContentCoding coding = ContentCoding::Identity) {
  IOBaseVariant handle(HandleKind::Buffer, std::make_unique<holder::Buffer>(std::move(bytes)));
  // The coding changes only the declared media type. The bytes are stored as given, so a handle
  // marked Gzip here still holds a plain container, and a refusal must come from the declaration.
  handle.set_media_type(
      iobase::media_type_with_coding(media_type::MediaType(mime_type::KnownMime::Avro), coding));
  return handle;
}

class AvroRecordReads : public ::testing::Test {
 protected:
  // Runs before each test, because the handle calls below need the Avro record services to be
  // installed.
  void SetUp() override { install_avro_records(); }
};

TEST_F(AvroRecordReads, RowCountAndStoredRootComeFromTheHeaders) {
  IOBaseVariant handle = avro_buffer(container_of(3, 250));
  EXPECT_EQ(handle.row_size().value(), 750u);
  const Field root = handle.read_stored_schema().value();
  std::vector<std::string> names;
  // The span is taken out of its result first: a range-for over the value
  // of a temporary result reads the span after the result is gone.
  const std::span<const Field> children = datatype::struct_root_fields(root).value();
  for (const Field& child : children) names.emplace_back(child.name().view());
  EXPECT_EQ(names, (std::vector<std::string>{"id", "label"}));
  // Empty content counts as zero rows and is no error, even though it has no container header.
  EXPECT_EQ(avro_buffer("").row_size().value(), 0u);
  // A coded handle is refused by both, as by the read.
  IOBaseVariant coded = avro_buffer(container_of(1, 3), ContentCoding::Gzip);
  const std::vector<std::string> refusals = {
      coded.row_size().error().message(), coded.read_stored_schema().error().message(),
      iobase::read_record_batches(coded, options::RecordOptions(options::AvroOptions{})).error().message()};
  for (const std::string& refusal : refusals) {
    EXPECT_NE(refusal.find("expected an Avro container without an outer content coding"), std::string::npos)
        << refusal;
  }
}

// The container holds 3 blocks of 600 rows, 1800 in all. At 1000 rows per batch, the first takes
// 600 + 400 and the second the remaining 200 + 600 = 800, so batch edges need not match block
// edges. A size of 5000 gives one short batch of 1800.
TEST_F(AvroRecordReads, BatchesRunAcrossBlocksAndZeroRowsReadsNothing) {
  const std::string data = container_of(3, 600);
  std::shared_ptr<const std::string> content = std::make_shared<const std::string>(data);
  uint64_t start = 0;
  // The header comes first: its schema text yields the writer schema, and the reader below takes
  // the same header and start.
  const ContainerHeader header = read_avro_header(data, DocumentLimits{}, avro_schema_text_check(), start).value();
  const AvroSchema writer = parse_avro_schema_json(header.schema_text, DocumentLimits{}).value();
  for (const auto& [batch_rows, sizes] : std::vector<std::pair<uint64_t, std::vector<int64_t>>>{
           {1000, {1000, 800}}, {600, {600, 600, 600}}, {5000, {1800}}, {0, {}}}) {
    // The decoder is moved into the reader, so each case builds a new one, while content, header
    // and start are reused.
    AvroBatchDecoder decoder = build_avro_batch_decoder(writer, "row", std::nullopt, DocumentLimits{}).value();
    auto reader = avro_batch_reader(content, start, header, std::move(decoder), batch_rows);
    std::vector<int64_t> got;
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ASSERT_TRUE(reader->ReadNext(&batch).ok());
      // An OK status with a null batch marks the end of the stream, which for zero batch_rows
      // comes on the first pull.
      if (!batch) break;
      got.push_back(batch->num_rows());
    }
    EXPECT_EQ(got, sizes) << batch_rows;
  }
}

TEST_F(AvroRecordReads, AFailedPullIsAnsweredOnceThenTheEnd) {
  std::string data = container_of(2, 10);
  // XOR with a non-zero value always changes the byte. Only the last byte of the container
  // differs, so the first block and its marker stay intact.
  data.back() ^= 0x5A;  // the second block's marker
  // Making the reader must still succeed; the damage shows only when a batch is pulled.
  auto reader = iobase::read_record_batches(avro_buffer(data), options::RecordOptions(options::AvroOptions{})).value();
  std::shared_ptr<arrow::RecordBatch> batch;
  const arrow::Status failed = reader->ReadNext(&batch);
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(arrow_bridge::error_from_arrow_status(failed).message().find("synchronization marker"),
            std::string::npos);
  // After the failure the reader reports a normal end instead of repeating the error, so a caller
  // that pulls again stops.
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
}

}  // namespace
}  // namespace kestrum::avro
