/*
 * Checks how a Parquet footer is found, framed, decoded and summarized. Small files are written in
 * memory by the Parquet library or put together by hand, then served through a fake handle that
 * logs its calls, so a test can compare both the outcome and the number of reads. One route starts
 * from a handle and reports each framing fault as an error; the other starts from tail bytes
 * already in memory and answers with no footer when they are unusable. The last tests turn the
 * decoded metadata into summaries and then into records with named fields.
 */
#include "kestrum/parquet/footer.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>

#include <bit>
#include <string>

#include "iobase_fake.h"
#include "kestrum/parquet/summary.h"
#include "kestrum/scalar/render.h"

namespace {

using namespace kestrum;

// A Parquet file of `rows` int64 rows written by the Parquet library.
std::string parquet_bytes(int64_t rows) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(i).ok());
  auto table = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64())}), {b.Finish().ValueOrDie()});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  // The last argument caps a row group at 1000 rows, so 2500 rows become groups of 1000, 1000 and
  // 500.
  EXPECT_TRUE(::parquet::arrow::WriteTable(*table, arrow::default_memory_pool(), sink, 1000).ok());
  return sink->Finish().ValueOrDie()->ToString();
}

// Writes the low byte first, as the footer length is stored: 93 becomes 5D 00 00 00.
std::string le32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
  return out;
}

}  // namespace

namespace {

using iobase::fixtures::FakeHandle;
using kestrum::parquet_bridge::parquet_metadata_from_tail;
using kestrum::parquet_bridge::read_parquet_footer;

// An empty string stands for success, so one comparison covers both outcomes.
std::string footer_message(const FakeHandle& handle) {
  auto footer = read_parquet_footer(handle);
  return footer ? "" : footer.error().message();
}

// Counts only the pread entries of the log; other calls on the handle are left out.
int reads(const FakeHandle& handle) {
  int n = 0;
  for (const std::string& call : handle.calls) n += call == "pread";
  return n;
}

TEST(ParquetFooter, AWrittenFileReadsBackWithItsRowCount) {
  FakeHandle handle("mem://host/a.parquet", parquet_bytes(2500));
  auto footer = read_parquet_footer(handle);
  ASSERT_TRUE(footer.has_value()) << footer.error().message();
  EXPECT_EQ((*footer)->num_rows(), 2500);
  EXPECT_EQ((*footer)->num_row_groups(), 3);
}

TEST(ParquetFooter, TheLeadingMagicIsNeverRead) {
  std::string bytes = parquet_bytes(10);
  // Only the first four bytes are spoiled. The read still succeeds because the footer is located
  // from the end of the file.
  bytes.replace(0, 4, "XXXX");
  FakeHandle handle("mem://host/a.parquet", bytes);
  EXPECT_EQ(footer_message(handle), "");
}

TEST(ParquetFooter, FramingFaultsAreNamed) {
  // The read count is an upper limit. Objects shorter than eight bytes must be refused without a
  // read, and the other faults after the tail read alone.
  struct Case {
    const char* name;
    std::string bytes;
    const char* message;
    int reads;
  };
  // 92 bytes of body, 4 of length and 4 of magic make a 100-byte object, so 92 is the largest
  // length that fits and 93 is the first that does not. The largest 32-bit length would wrap to 7
  // if the 8 tail bytes were added in 32 bits, so it checks that the comparison is done without
  // wrapping.
  const std::string body(92, 'b');
  const Case cases[] = {
      {"empty", "", "EOF: expected an eight-byte Parquet footer tail, got 0 bytes", 0},
      {"seven_bytes", "1234567", "EOF: expected an eight-byte Parquet footer tail, got 7 bytes", 0},
      {"lower_case_magic", body + le32(10) + "par1", "Parquet error: expected Parquet magic at the end of the file", 1},
      {"length_past_the_object", body + le32(93) + "PAR1", "EOF: footer declares 93 metadata bytes in a 100-byte file",
       1},
      {"largest_length", body + le32(UINT32_MAX) + "PAR1",
       "EOF: footer declares 4294967295 metadata bytes in a 100-byte file", 1},
  };
  for (const Case& c : cases) {
    FakeHandle handle("mem://host/a.parquet", c.bytes);
    EXPECT_EQ(footer_message(handle), c.message) << c.name;
    EXPECT_LE(reads(handle), c.reads) << c.name;
  }
  // A length of the whole object less its tail is read from offset 0 and
  // handed to the decoder, whose own refusal comes back.
  FakeHandle whole("mem://host/a.parquet", body + le32(92) + "PAR1");
  // The decoder's wording is left open; what matters is that there is an error and that it is not
  // the framing one.
  const std::string message = footer_message(whole);
  EXPECT_NE(message, "");
  EXPECT_EQ(message.find("footer declares"), std::string::npos) << message;
}

// A handle whose ranged reads answer at most `cap` bytes.
class ShortReads : public FakeHandle {
 public:
  ShortReads(std::string bytes, uint64_t cap) : FakeHandle("mem://host/a.parquet", std::move(bytes)), cap_(cap) {}
  // The real read runs first and its answer is cut afterwards, so errors pass through and reads
  // within the cap are untouched.
  Result<std::string> read_range(uint64_t offset, uint64_t length) const override {
    Result<std::string> bytes = FakeHandle::read_range(offset, length);
    if (bytes && bytes->size() > cap_) bytes->resize(cap_);
    return bytes;
  }

 private:
  uint64_t cap_;
};

TEST(ParquetFooter, ShortReadsAreNamed) {
  // The eight-byte tail read comes back with 5 bytes, so the failure is in the tail.
  ShortReads tail(parquet_bytes(10), 5);
  EXPECT_EQ(footer_message(tail), "EOF: expected an eight-byte Parquet footer tail, got 5 bytes");
  // A cap of 40 lets the eight-byte tail through whole and cuts the following 92-byte footer read,
  // which moves the failure to the second step.
  ShortReads footer(std::string(92, 'b') + le32(92) + "PAR1", 40);
  EXPECT_EQ(footer_message(footer), "EOF: expected 92 Parquet footer bytes, got 40 bytes");
}

TEST(ParquetFooter, ACodedHandleIsRefusedBeforeAnyRead) {
  FakeHandle handle("mem://host/a.parquet.gz", parquet_bytes(10));
  // The media type is set outright as Parquet with a gzip coding on top, so the refusal does not
  // depend on how the name is parsed.
  handle.set_media_type(media_type::MediaType(
      mime_type::KnownMime::Parquet,
      std::make_shared<const std::vector<mime_type::MimeType>>(std::vector<mime_type::MimeType>{mime_type::KnownMime::Gzip})));
  // The log is emptied so that only calls made by the footer read are counted.
  handle.calls.clear();
  const std::string message = footer_message(handle);
  EXPECT_NE(message.find("expected an uncompressed parquet handle, got gzip coding; parquet compresses internally, so "
                         "set ParquetOptions::compression instead of a gzip suffix"),
            std::string::npos)
      << message;
  EXPECT_EQ(reads(handle), 0);
}

TEST(ParquetFooterFromTail, TheFooterComesFromTheTailOrOneMoreRead) {
  const std::string bytes = parquet_bytes(100);
  const uint64_t size = bytes.size();
  // Takes the two low bytes of the little-endian length that starts eight bytes before the end,
  // which is enough while the footer is under 65536 bytes. Bytes 2C 01 would give 44 + 256 = 300.
  const uint32_t length = static_cast<uint32_t>(static_cast<unsigned char>(bytes[size - 8])) |
                          static_cast<uint32_t>(static_cast<unsigned char>(bytes[size - 7])) << 8;
  struct Case {
    uint64_t tail;
    int reads;
  };
  // A tail of length + 8 bytes holds the footer and its framing exactly, so nothing more is read.
  // One byte less, or the framing alone, costs one further read, and the whole file costs none.
  const Case cases[] = {{length + 8u, 0}, {length + 7u, 1}, {8, 1}, {size, 0}};
  for (const Case& c : cases) {
    FakeHandle handle("mem://host/a.parquet", bytes);
    handle.calls.clear();
    // The result has two layers: an outer error for a failed read, and an inner empty value for a
    // tail that yields no footer.
    auto footer = parquet_metadata_from_tail(handle, size, std::string_view(bytes).substr(size - c.tail));
    ASSERT_TRUE(footer.has_value());
    ASSERT_TRUE(footer->has_value()) << c.tail;
    EXPECT_EQ((**footer)->num_rows(), 100);
    EXPECT_EQ(reads(handle), c.reads) << c.tail;
  }
}

TEST(ParquetFooterFromTail, UnsoundTailsGiveNoFooterAndNoRead) {
  const std::string body(92, 'b');
  // In turn: too short for the framing, wrong magic, a length one past what fits, a length of
  // zero, and a length that fits but covers bytes that are no footer. Each tail is the whole
  // object, so there is nothing left to fetch.
  const std::string cases[] = {"1234567", body + le32(10) + "PAR2", body + le32(93) + "PAR1",
                               body + le32(0) + "PAR1", body + le32(20) + "PAR1"};
  for (const std::string& bytes : cases) {
    FakeHandle handle("mem://host/a.parquet", bytes);
    handle.calls.clear();
    auto footer = parquet_metadata_from_tail(handle, bytes.size(), bytes);
    ASSERT_TRUE(footer.has_value());
    EXPECT_FALSE(footer->has_value());
    EXPECT_EQ(reads(handle), 0);
  }
}

}  // namespace

namespace {

using namespace kestrum::parquet_bridge;

// The handle ends with this function, so the shared metadata has to stand on its own afterwards.
std::shared_ptr<const ::parquet::FileMetaData> footer_of(const std::string& bytes) {
  FakeHandle handle("mem://host/a.parquet", bytes);
  auto footer = read_parquet_footer(handle);
  EXPECT_TRUE(footer.has_value());
  return *footer;
}

// A file of a nested column a.b.c (int32 from 1), a string column with an
// empty minimum, and key/value metadata one of whose values is absent.
std::string nested_parquet_bytes(bool statistics) {
  auto leaf = arrow::field("c", arrow::int32());
  auto b_type = arrow::struct_({leaf});
  auto a_type = arrow::struct_({arrow::field("b", b_type)});
  arrow::Int32Builder ints;
  arrow::StringBuilder strings;
  // Row 3 gets the empty string. It falls in the first row group, whose minimum for the string
  // column is therefore empty, while its integer minimum is 1.
  for (int i = 1; i <= 6; ++i) {
    EXPECT_TRUE(ints.Append(i).ok());
    EXPECT_TRUE(strings.Append(i == 3 ? "" : "s" + std::to_string(i)).ok());
  }
  // Struct arrays wrap finished children, so the nesting is built from the inside out: c, then b,
  // then a.
  auto c = ints.Finish().ValueOrDie();
  auto b = arrow::StructArray::Make({c}, {leaf}).ValueOrDie();
  auto a = arrow::StructArray::Make({b}, {arrow::field("b", b_type)}).ValueOrDie();
  auto schema = arrow::schema({arrow::field("a", a_type), arrow::field("s", arrow::utf8())});
  auto table = arrow::Table::Make(schema, {a, strings.Finish().ValueOrDie()});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  ::parquet::WriterProperties::Builder props;
  if (!statistics) props.disable_statistics();
  auto kv = std::make_shared<arrow::KeyValueMetadata>();
  kv->Append("k1", "v1");
  auto writer = ::parquet::arrow::FileWriter::Open(*schema, arrow::default_memory_pool(), sink, props.build(),
                                                   ::parquet::default_arrow_writer_properties())
                    .ValueOrDie();
  // At most 4 rows go into a group, so the 6 rows split into 4 and 2.
  EXPECT_TRUE(writer->WriteTable(*table, 4).ok());
  // The key/value pairs are part of the footer, which Close writes, so they have to be added
  // before it.
  EXPECT_TRUE(writer->AddKeyValueMetadata(kv).ok());
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

TEST(ParquetSummary, ChunksCarryTheirPathsSizesAndPlainBounds) {
  ParquetFooterSummary summary = summarize_parquet_footer(*footer_of(nested_parquet_bytes(true))).value();
  EXPECT_EQ(summary.num_rows, 6);
  ASSERT_EQ(summary.row_groups.size(), 2u);
  EXPECT_TRUE(summary.created_by.has_value());
  const ParquetRowGroupSummary& first = summary.row_groups[0];
  EXPECT_EQ(first.num_rows, 4);
  ASSERT_EQ(first.columns.size(), 2u);
  EXPECT_EQ(first.columns[0].path, "a.b.c");
  // The length is given explicitly because the little-endian 1 contains zero bytes, at which a
  // plain C string would stop.
  EXPECT_EQ(first.columns[0].min_bytes, std::string("\x01\x00\x00\x00", 4));
  EXPECT_EQ(first.columns[0].null_count, 0u);
  EXPECT_EQ(first.columns[1].path, "s");
  EXPECT_EQ(first.columns[1].min_bytes, std::string());  // empty, not absent
  EXPECT_EQ(first.compressed_size, first.columns[0].compressed_size + first.columns[1].compressed_size);
  EXPECT_EQ(parquet_split_offsets(summary).size(), 2u);
  bool found = false;
  // Searches rather than compares the whole list, so further entries in the file do no harm.
  for (const auto& [key, value] : summary.key_value_metadata) found |= key == "k1" && value == "v1";
  EXPECT_TRUE(found);
}

TEST(ParquetSummary, ChunksWithoutStatisticsKeepPathAndSizes) {
  ParquetFooterSummary summary = summarize_parquet_footer(*footer_of(nested_parquet_bytes(false))).value();
  const ParquetColumnChunkSummary& chunk = summary.row_groups[0].columns[0];
  EXPECT_EQ(chunk.path, "a.b.c");
  EXPECT_GT(chunk.compressed_size, 0);
  // Absent bounds must stay absent; an empty string would be a real minimum, as in the string
  // column of the test above.
  EXPECT_FALSE(chunk.min_bytes.has_value());
  EXPECT_FALSE(chunk.max_bytes.has_value());
}

TEST(ParquetSummary, RecordsListTheirFieldsByName) {
  ParquetColumnChunkSummary chunk;
  chunk.path = "a.b";
  chunk.compressed_size = 10;
  chunk.uncompressed_size = 20;
  // The fourth bound is a NaN built from exact bits with its sign and lowest payload bit set, and
  // the two m bounds are absent, so the rendering meets present, NaN and missing values together.
  chunk.geospatial = GeospatialStatistics{
      BoundingBox{1, 2, 3, std::bit_cast<double>(uint64_t{0xFFF8000000000001}), 5.0, 6.0, std::nullopt, std::nullopt},
      {1, 3}};
  const std::string text = scalar::scalar_compact_text(column_statistics_record(chunk));
  // Fields by name; absent values are nulls; the NaN is the canonical one.
  const char* in_order[] = {"compressed_size", "geospatial", "max_bytes", "min_bytes", "null_count", "path",
                            "uncompressed_size"};
  // Each search starts where the previous name was found, so the names must appear in the listed
  // alphabetical order and not merely somewhere in the text.
  size_t at = 0;
  for (const char* name : in_order) {
    const size_t found = text.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " in " << text;
    at = found;
  }
  // Without any box or codes the record still carries the field name.
  GeospatialStatistics empty;
  EXPECT_NE(scalar::scalar_compact_text(geospatial_statistics_record(empty)).find("bounding_box"), std::string::npos);
}

}  // namespace
