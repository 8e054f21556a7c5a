// Parquet record reads through the record read frame: files Parquet C++
// wrote, read back over memory, local and logging handles; the footer's
// whole-file and tail roads; the row-limit selection; hostile footers; and
// the column-group reader threads.
#include "kestrum/parquet/reader.h"

#include <gtest/gtest.h>

#include <arrow/api.h>
#include <arrow/io/memory.h>
#include <arrow/json/from_string.h>
#include <arrow/util/compression.h>
#include <arrow/util/key_value_metadata.h>
#include <parquet/arrow/reader.h>
#include <parquet/arrow/writer.h>
#include <parquet/metadata.h>
#include <parquet/properties.h>

#include <chrono>
#include <mutex>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "iobase_fake.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/record_frame.h"
#include "kestrum/ipc/resident.h"
#include "kestrum/local/local_file.h"
#include "kestrum/options/record_options.h"
#include "kestrum/parquet/footer.h"
#include "kestrum/parquet/parallel_reader.h"
#include "record_fixtures.h"
#include "scratch_folder.h"

namespace kestrum::parquet_bridge {
namespace {

using iobase::fixtures::FakeHandle;
using iobase::HandleKind;
using iobase::IOBaseVariant;
using options::ParquetOptions;
using options::RecordOptions;
using testing_support::array_of;
using testing_support::ScratchFolder;

// The services are the Parquet layer's to install; the Python module does it
// at import.
const bool kInstalled = (install_parquet_records(), true);

// Six rows with a dictionary column, nested columns and key/value metadata.
std::shared_ptr<arrow::Table> sample_table() {
  auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto nested = arrow::struct_({arrow::field("x", arrow::float64()), arrow::field("tags", arrow::list(arrow::utf8()))});
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("kind", dict_type),
                               arrow::field("detail", nested), arrow::field("note", arrow::utf8())},
                              arrow::key_value_metadata({"origin"}, {"test"}));
  auto kind = arrow::DictionaryArray::FromArrays(dict_type, array_of(arrow::int32(), "[0, 1, null, 1, 1, 0]"),
                                                 array_of(arrow::utf8(), R"(["buy", "sell"])"))
                  .ValueOrDie();
  auto detail = array_of(nested, R"([{"x": 1.5, "tags": ["a"]}, null, {"x": null, "tags": []},
                                      {"x": 2.0, "tags": ["b", "c"]}, {"x": 3.0, "tags": null}, null])");
  auto note = array_of(arrow::utf8(), R"(["one", null, "three", "four", "", "six"])");
  return arrow::Table::Make(schema, {array_of(arrow::int64(), "[1, 2, 3, 4, 5, 6]"), kind, detail, note});
}

std::string written(const arrow::Table& table, int64_t rows_per_group,
                    arrow::Compression::type codec = arrow::Compression::UNCOMPRESSED) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto properties = ::parquet::WriterProperties::Builder().compression(codec)->build();
  auto arrow_properties = ::parquet::ArrowWriterProperties::Builder().store_schema()->build();
  arrow::Status st = ::parquet::arrow::WriteTable(table, arrow::default_memory_pool(), sink, rows_per_group,
                                                  properties, arrow_properties);
  EXPECT_TRUE(st.ok()) << st.ToString();
  return sink->Finish().ValueOrDie()->ToString();
}

// The file as Parquet C++ reads it on its own.
std::shared_ptr<arrow::Table> read_by_parquet(const std::string& bytes) {
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes));
  std::unique_ptr<::parquet::arrow::FileReader> reader =
      ::parquet::arrow::OpenFile(input, arrow::default_memory_pool()).ValueOrDie();
  auto table = reader->ReadTable();
  EXPECT_TRUE(table.ok()) << table.status().ToString();
  return table.ValueOr(nullptr);
}

std::shared_ptr<const ::parquet::FileMetaData> footer_of(const std::string& bytes) {
  const std::size_t length = static_cast<uint8_t>(bytes[bytes.size() - 8]) |
                             static_cast<std::size_t>(static_cast<uint8_t>(bytes[bytes.size() - 7])) << 8 |
                             static_cast<std::size_t>(static_cast<uint8_t>(bytes[bytes.size() - 6])) << 16;
  auto footer = decode_parquet_footer(std::string_view(bytes).substr(bytes.size() - 8 - length, length));
  EXPECT_TRUE(footer);
  return footer ? *footer : nullptr;
}

RecordOptions parquet_options(std::optional<uint64_t> threads = 1) {
  ParquetOptions options;
  options.decode_threads = threads;
  return RecordOptions(std::move(options));
}

media_type::MediaType parquet_media() { return media_type::MediaType(mime_type::KnownMime::Parquet); }

IOBaseVariant buffer_holding(const std::string& bytes) {
  IOBaseVariant handle(HandleKind::Buffer, std::make_unique<holder::Buffer>(bytes));
  handle.set_media_type(parquet_media());
  return handle;
}

IOBaseVariant local_file(const ScratchFolder& scratch, const std::string& name) {
  return IOBaseVariant(HandleKind::LocalFile, std::move(*local::LocalFile::from_path(scratch.path(name))));
}

arrow::Result<std::shared_ptr<arrow::Table>> drained(const iobase::BatchReaderPtr& reader) {
  return arrow::Table::FromRecordBatchReader(reader.get());
}

int count(const FakeHandle& handle, const std::string& call) {
  int n = 0;
  for (const std::string& c : handle.calls) n += c == call;
  return n;
}

// Every compression Parquet C++ writes in this build, several row groups,
// over a buffer and a local file: equal to what Parquet C++ reads itself,
// row counts and stored root fields from the footer alone.
TEST(ParquetRead, ReadsWhatParquetWroteOverMemoryAndLocalHandles) {
  auto table = sample_table();
  for (arrow::Compression::type codec :
       {arrow::Compression::UNCOMPRESSED, arrow::Compression::SNAPPY, arrow::Compression::GZIP,
        arrow::Compression::BROTLI, arrow::Compression::LZ4, arrow::Compression::ZSTD, arrow::Compression::LZ4_FRAME}) {
    if (!arrow::util::Codec::IsAvailable(codec) || !::parquet::IsCodecSupported(codec)) continue;
    const std::string bytes = written(*table, 2, codec);
    auto expected = read_by_parquet(bytes);
    ASSERT_NE(expected, nullptr);
    ASSERT_EQ(expected->num_rows(), 6);
    ScratchFolder scratch;
    scratch.write("data.parquet", bytes);
    std::vector<IOBaseVariant> handles;
    handles.push_back(buffer_holding(bytes));
    handles.push_back(local_file(scratch, "data.parquet"));
    handles.back().set_media_type(parquet_media());
    for (IOBaseVariant& handle : handles) {
      SCOPED_TRACE(testing::Message() << "codec=" << arrow::util::Codec::GetCodecAsString(codec)
                                      << " kind=" << static_cast<int>(handle.handle_kind()));
      auto reader = iobase::read_record_batches(handle, parquet_options());
      ASSERT_TRUE(reader) << reader.error().message();
      auto got = drained(*reader);
      ASSERT_TRUE(got.ok()) << got.status().ToString();
      EXPECT_TRUE((*got)->Equals(*expected, /*check_metadata=*/true)) << (*got)->ToString();
      EXPECT_EQ((*got)->schema()->metadata()->Get("origin").ValueOr(""), "test");
      auto rows = handle.row_size();
      ASSERT_TRUE(rows) << rows.error().message();
      EXPECT_EQ(*rows, 6u);
      auto root = handle.read_stored_schema();
      ASSERT_TRUE(root) << root.error().message();
      EXPECT_EQ(arrow_bridge::field_from_arrow_schema("row", *expected->schema()).value(), *root);
    }
  }
}

// A declared root naming two of four columns decodes only those; nullable,
// it decodes every column (the frame's cast then decides).
TEST(ParquetRead, DeclaredRootProjectsColumns) {
  auto table = sample_table();
  const std::string bytes = written(*table, 4);
  FakeHandle handle("mem://host/a.parquet", bytes);
  auto wanted = arrow::schema({arrow::field("NOTE", arrow::utf8()), arrow::field("id", arrow::int64(), false)});
  ParquetOptions options;
  options.field = arrow_bridge::field_from_arrow_schema("row", *wanted).value();
  auto read = read_parquet_records(handle, options);
  ASSERT_TRUE(read) << read.error().message();
  auto got = drained(*read).ValueOrDie();
  ASSERT_EQ(got->num_columns(), 2);
  EXPECT_EQ(got->schema()->field(0)->name(), "id");
  EXPECT_EQ(got->schema()->field(1)->name(), "note");
  EXPECT_EQ(got->num_rows(), 6);

  // Through the frame the rows take the declared root's order.
  auto declared = arrow::schema({arrow::field("note", arrow::utf8()), arrow::field("id", arrow::int64(), false)});
  options.field = arrow_bridge::field_from_arrow_schema("row", *declared).value();
  auto framed = iobase::read_record_batches(handle, RecordOptions(options));
  ASSERT_TRUE(framed) << framed.error().message();
  auto shaped = drained(*framed);
  ASSERT_TRUE(shaped.ok()) << shaped.status().ToString();
  EXPECT_EQ((*shaped)->schema()->field(0)->name(), "note");
  EXPECT_TRUE((*shaped)->column(1)->Equals(*table->column(0)));
}

// A Parquet file of exactly `size` bytes: a footer metadata entry is grown
// or shrunk until the file has that length (its length prefix keeps one
// width for every pad tried here).
std::string parquet_of_size(uint64_t size, int64_t rows) {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < rows; ++i) EXPECT_TRUE(b.Append(i * 7919 % 1000003).ok());
  auto table = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64())}), {b.Finish().ValueOrDie()});
  int64_t pad = 20000;
  for (int attempt = 0; attempt < 8 && pad >= 16384; ++attempt) {
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto properties = ::parquet::WriterProperties::Builder().compression(arrow::Compression::UNCOMPRESSED)->build();
    auto writer = ::parquet::arrow::FileWriter::Open(*table->schema(), arrow::default_memory_pool(), sink, properties)
                      .ValueOrDie();
    EXPECT_TRUE(writer->WriteTable(*table, 1000).ok());
    EXPECT_TRUE(writer->AddKeyValueMetadata(
                          arrow::key_value_metadata({"pad"}, {std::string(static_cast<std::size_t>(pad), 'p')}))
                    .ok());
    EXPECT_TRUE(writer->Close().ok());
    const std::string bytes = sink->Finish().ValueOrDie()->ToString();
    if (bytes.size() == size) return bytes;
    pad += static_cast<int64_t>(size) - static_cast<int64_t>(bytes.size());
  }
  ADD_FAILURE() << "no Parquet file of " << size << " bytes";
  return {};
}

// A file of at most 1 MiB is read whole with one read; a larger one from a
// 64 KiB tail and its column chunks. Both read the same rows, and the size
// is asked once: every read is by position.
TEST(ParquetRead, WholeFileAndTailRoadsAtTheOneMebibyteEdge) {
  struct Case {
    uint64_t size;
    bool whole;
  };
  for (const Case& c : {Case{1048576, true}, Case{1048577, false}}) {
    SCOPED_TRACE(c.size);
    const std::string bytes = parquet_of_size(c.size, 100000);
    ASSERT_EQ(bytes.size(), c.size);
    FakeHandle handle("mem://host/a.parquet", bytes);
    auto reader = read_parquet_records(handle, *parquet_options().parquet());
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(count(handle, "size"), 1);
    EXPECT_EQ(count(handle, "read_bytes") + count(handle, "read_range"), 0);
    if (c.whole) {
      EXPECT_EQ(count(handle, "pread"), 1);
    } else {
      EXPECT_GE(count(handle, "pread"), 2);
    }
    // No byte is read once the reader is built.
    const std::size_t calls = handle.calls.size();
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_TRUE((*got)->Equals(*read_by_parquet(bytes)));
    EXPECT_EQ(handle.calls.size(), calls);
  }
}

std::string groups_of_four() {
  arrow::Int64Builder b;
  for (int64_t i = 0; i < 16; ++i) EXPECT_TRUE(b.Append(i).ok());
  auto table = arrow::Table::Make(arrow::schema({arrow::field("x", arrow::int64())}), {b.Finish().ValueOrDie()});
  return written(*table, 4);
}

// Row groups of 4, 4, 4 and 4 rows: a limit of 10 needs the first three; the
// road then fetches and decodes only those, in batches of the limit.
TEST(ParquetRead, RowLimitSelectsLeadingRowGroups) {
  const std::string bytes = groups_of_four();
  auto footer = footer_of(bytes);
  ASSERT_NE(footer, nullptr);
  ASSERT_EQ(footer->num_row_groups(), 4);
  struct Case {
    uint64_t limit;
    std::optional<std::vector<int>> groups;
    int64_t rows;
  };
  const Case cases[] = {
      {10, std::vector<int>{0, 1, 2}, 12}, {0, std::vector<int>{}, 0}, {4, std::vector<int>{0}, 4},
      {5, std::vector<int>{0, 1}, 8},      {16, std::nullopt, 16},     {100, std::nullopt, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    EXPECT_EQ(row_groups_for_limit(*footer, c.limit), c.groups);
    FakeHandle handle("mem://host/a.parquet", bytes);
    ParquetOptions options;
    options.max_row_size = c.limit;
    auto reader = read_parquet_records(handle, options);
    ASSERT_TRUE(reader) << reader.error().message();
    // A small file with a limit reads its 8-byte tail, never the whole.
    EXPECT_EQ(count(handle, "read_bytes"), 0);
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ((*got)->num_rows(), c.rows);
    for (const auto& column : (*got)->column(0)->chunks()) {
      EXPECT_LE(column->length(), static_cast<int64_t>(std::max<uint64_t>(c.limit, 1)));
    }
  }
}

TEST(ParquetRead, NearbyChunkRangesAreMerged) {
  struct Case {
    std::vector<ByteRange> in;
    std::vector<ByteRange> out;
  };
  const Case cases[] = {
      {{{1048676, 1048700}, {4, 100}}, {{4, 1048700}}},
      {{{4, 100}, {1048677, 1048700}}, {{4, 100}, {1048677, 1048700}}},
      {{{10, 50}, {20, 30}}, {{10, 50}}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_byte_ranges(c.in, kParquetRangeGap), c.out);
}

// Held ranges answer reads inside one of them, sharing its bytes; any other
// read fails with the end-of-file message.
TEST(ParquetRead, FetchedRangesAnswerOnlyHeldBytes) {
  auto held = arrow::Buffer::FromString("abcdefgh");
  auto input = fetched_ranges_input({FetchedRange{100, held}}, 1000);
  auto inside = input->ReadAt(102, 3);
  ASSERT_TRUE(inside.ok());
  EXPECT_EQ((*inside)->ToString(), "cde");
  EXPECT_EQ((*inside)->data(), held->data() + 2);
  for (auto [at, n] : {std::pair<int64_t, int64_t>{98, 4}, {106, 4}, {0, 1}}) {
    auto outside = input->ReadAt(at, n);
    ASSERT_FALSE(outside.ok());
    EXPECT_NE(outside.status().message().find("of the Parquet file to be fetched"), std::string::npos);
  }
}

// Truncated and hostile files are refused with an error, never read past.
TEST(ParquetRead, HostileFootersAreRefused) {
  const std::string good = groups_of_four();
  std::string huge_length = good;
  huge_length.replace(huge_length.size() - 8, 4, std::string("\xff\xff\xff\xff", 4));
  std::string garbage_footer = good;
  const std::size_t length = static_cast<uint8_t>(good[good.size() - 8]) |
                             static_cast<uint8_t>(good[good.size() - 7]) << 8;
  for (std::size_t i = good.size() - 8 - length; i < good.size() - 8; ++i) garbage_footer[i] = '\x7f';
  const std::string cases[] = {good.substr(0, 7), good.substr(0, good.size() - 1), good.substr(0, good.size() / 2),
                               huge_length, garbage_footer, std::string(2000000, 'x') + "PAR1"};
  for (const std::string& bytes : cases) {
    for (std::optional<uint64_t> limit : {std::optional<uint64_t>(), std::optional<uint64_t>(3)}) {
      FakeHandle handle("mem://host/a.parquet", bytes);
      ParquetOptions options;
      options.max_row_size = limit;
      auto reader = read_parquet_records(handle, options);
      if (reader) {
        EXPECT_FALSE(drained(*reader).ok());
      } else {
        EXPECT_EQ(reader.error().kind(), RecordErrorKind::External) << reader.error().message();
      }
    }
  }
}

// An empty handle is an empty read under the declared columns, even coded;
// a coded non-empty handle is refused before anything is read.
TEST(ParquetRead, EmptyAndCodedHandles) {
  FakeHandle empty("mem://host/a.parquet", "");
  empty.set_media_type(iobase::media_type_with_coding(parquet_media(), iobase::ContentCoding::Gzip));
  ParquetOptions options;
  options.field = arrow_bridge::field_from_arrow_schema("row", *arrow::schema({arrow::field("a", arrow::int32())})).value();
  auto reader = read_parquet_records(empty, options);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ((*reader)->schema()->num_fields(), 1);
  EXPECT_EQ(drained(*reader).ValueOrDie()->num_rows(), 0);

  FakeHandle coded("mem://host/a.parquet.gz", groups_of_four());
  coded.set_media_type(iobase::media_type_with_coding(parquet_media(), iobase::ContentCoding::Gzip));
  auto refused = read_parquet_records(coded, ParquetOptions{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("gzip"), std::string::npos) << refused.error().message();
  EXPECT_EQ(count(coded, "read_range") + count(coded, "read_bytes"), 0);
}

// Incompressible rows in many row groups: well over 1 MiB of chunks.
std::string large_file(int64_t rows, int64_t rows_per_group) {
  std::mt19937_64 random(7);
  arrow::Int64Builder a;
  arrow::DoubleBuilder b;
  arrow::StringBuilder c;
  for (int64_t i = 0; i < rows; ++i) {
    EXPECT_TRUE(a.Append(static_cast<int64_t>(random())).ok());
    EXPECT_TRUE(b.Append(static_cast<double>(random() % 1000000) / 7.0).ok());
    EXPECT_TRUE(c.Append(std::to_string(random() % 100000)).ok());
  }
  auto table = arrow::Table::Make(
      arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::float64()),
                     arrow::field("c", arrow::utf8())}),
      {a.Finish().ValueOrDie(), b.Finish().ValueOrDie(), c.Finish().ValueOrDie()});
  return written(*table, rows_per_group);
}

ParquetReadSetup setup_of(const std::string& bytes) {
  auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(bytes));
  auto setup = parquet_read_setup(input, footer_of(bytes));
  EXPECT_TRUE(setup);
  return std::move(*setup);
}

TEST(ParquetParallelRead, PlansColumnGroupsByWeight) {
  const std::string eight = large_file(800000, 100000);
  ParquetReadSetup setup = setup_of(eight);
  ASSERT_EQ(setup.metadata->num_row_groups(), 8);
  auto many = plan_column_groups(setup, std::nullopt, 4);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->groups, (std::vector<std::vector<int>>{{0, 1, 2}}));
  EXPECT_EQ(many->in_flight, 4u);
  EXPECT_FALSE(plan_column_groups(setup, std::nullopt, 1));
  EXPECT_FALSE(plan_column_groups(setup, std::vector<int>{}, 4));

  setup.row_groups = std::vector<int>{0};
  auto one = plan_column_groups(setup, std::vector<int>{2, 0}, 2);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->groups.size(), 2u);
  EXPECT_EQ(one->in_flight, 1u);
  // One field over one row group is all the work of one thread.
  EXPECT_FALSE(plan_column_groups(setup, std::vector<int>{0}, 8));
}

// The column-group reader yields what the sequential reader yields.
TEST(ParquetParallelRead, SameRowsAsTheSequentialReader) {
  const std::string bytes = large_file(300000, 40000);
  ScratchFolder scratch;
  scratch.write("big.parquet", bytes);
  IOBaseVariant handle = local_file(scratch, "big.parquet");
  auto sequential = drained(*iobase::read_record_batches(handle, parquet_options(1))).ValueOrDie();
  for (uint64_t threads : {2u, 4u, 16u}) {
    SCOPED_TRACE(threads);
    auto reader = iobase::read_record_batches(handle, parquet_options(threads));
    ASSERT_TRUE(reader) << reader.error().message();
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_TRUE((*got)->Equals(*sequential));
  }
}

// A local file read by range as it decodes: the reader owns its own handle
// on the file, so it reads the file as it was when the read began, after the
// handle it came from is gone and the file was replaced or removed; whole
// reads, a projection and a row limit read the same rows as Parquet C++.
TEST(ParquetRead, AReaderReadsTheLocalFileAsItWasWhenOpened) {
  const std::string bytes = large_file(200000, 30000);
  ASSERT_GT(bytes.size(), kParquetWholeReadCeiling);
  auto expected = read_by_parquet(bytes);
  ASSERT_NE(expected, nullptr);
  struct Case {
    const char* name;
    uint64_t threads;
    std::optional<uint64_t> limit;
    bool project;
    bool replace;  // replaced by a rename over it, else removed
  };
  const Case cases[] = {
      {"sequential, removed", 1, std::nullopt, false, false},
      {"parallel, removed", 4, std::nullopt, false, false},
      {"parallel, replaced", 4, std::nullopt, false, true},
      {"one column, replaced", 4, std::nullopt, true, true},
      {"row limit, removed", 4, 45000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchFolder scratch;
    scratch.write("data.parquet", bytes);
    auto handle = std::make_unique<IOBaseVariant>(local_file(scratch, "data.parquet"));
    handle->set_media_type(parquet_media());
    RecordOptions options = parquet_options(c.threads);
    options.parquet()->max_row_size = c.limit;
    if (c.project) {
      options.parquet()->field = arrow_bridge::field_from_arrow_schema(
          "row", *arrow::schema({arrow::field("c", arrow::utf8())})).value();
    }
    auto reader = read_parquet_records(*handle, *options.parquet());
    ASSERT_TRUE(reader) << reader.error().message();
    handle.reset();
    if (c.replace) {
      scratch.write("other.parquet", large_file(1000, 1000));
      ASSERT_EQ(std::rename(scratch.path("other.parquet").c_str(), scratch.path("data.parquet").c_str()), 0);
    } else {
      ASSERT_EQ(std::remove(scratch.path("data.parquet").c_str()), 0);
    }
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    std::shared_ptr<arrow::Table> want = expected;
    if (c.project) want = expected->SelectColumns({2}).ValueOrDie();
    if (c.limit) {
      // The limit reads the leading row groups whose rows reach it.
      EXPECT_GE((*got)->num_rows(), static_cast<int64_t>(*c.limit));
      want = want->Slice(0, (*got)->num_rows());
    }
    EXPECT_TRUE((*got)->Equals(*want)) << (*got)->num_rows();
  }
}

// Dropping the reader after one batch ends every producer thread by itself.
TEST(ParquetParallelRead, DroppingTheReaderEndsItsThreads) {
  const std::string bytes = large_file(400000, 20000);
  ParquetReadSetup setup = setup_of(bytes);
  setup.batch_rows = 1000;
  auto opened = open_parallel_parquet_reader(setup, std::nullopt, 8);
  ASSERT_TRUE(opened) << opened.error().message();
  ASSERT_TRUE(opened->has_value());
  iobase::BatchReaderPtr reader = std::move(**opened);
  std::shared_ptr<arrow::RecordBatch> batch;
  ASSERT_TRUE(reader->ReadNext(&batch).ok());
  ASSERT_NE(batch, nullptr);
  // A row group's producer may have decoded all of it into its channel by
  // now; reading on reaches one that is still decoding.
  for (int i = 0; i < 399 && batch != nullptr && live_parquet_column_readers() == 0; ++i) {
    ASSERT_TRUE(reader->ReadNext(&batch).ok());
  }
  EXPECT_GT(live_parquet_column_readers(), 0u);
  reader.reset();
  // Producers blocked on full channels see the receiver gone and stop.
  for (int i = 0; i < 6000 && live_parquet_column_readers() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(live_parquet_column_readers(), 0u);
}

// A read in batches smaller than its row groups decodes at most one row
// group ahead of the consumer, however many threads it may use, and yields
// the sequential reader's rows, as a read in whole row groups does.
TEST(ParquetParallelRead, StreamedReadsDecodeOneRowGroupAhead) {
  const std::string bytes = large_file(400000, 20000);
  ParquetReadSetup setup = setup_of(bytes);
  auto sequential = drained(open_parquet_reader(setup, std::nullopt, std::nullopt).value()).ValueOrDie();
  for (int64_t batch_rows : {int64_t{1000}, int64_t{20000}}) {
    SCOPED_TRACE(batch_rows);
    // Producers of earlier reads may still be ending.
    for (int i = 0; i < 6000 && live_parquet_column_readers() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(live_parquet_column_readers(), 0u);
    setup.batch_rows = batch_rows;
    auto opened = open_parallel_parquet_reader(setup, std::nullopt, 8);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->has_value());
    iobase::BatchReaderPtr reader = std::move(**opened);
    arrow::RecordBatchVector batches;
    uint64_t most = 0;
    for (;;) {
      most = std::max(most, live_parquet_column_readers());
      std::shared_ptr<arrow::RecordBatch> batch;
      ASSERT_TRUE(reader->ReadNext(&batch).ok());
      if (batch == nullptr) break;
      batches.push_back(std::move(batch));
    }
    if (batch_rows == 1000) {
      auto plan = plan_column_groups(setup, std::nullopt, 8, kParquetStreamRowGroups);
      ASSERT_TRUE(plan);
      EXPECT_LE(most, kParquetStreamRowGroups * plan->groups.size());
    }
    auto got = arrow::Table::FromRecordBatches(reader->schema(), batches).ValueOrDie();
    EXPECT_TRUE(got->Equals(*sequential));
  }
}

// Bytes of a file standing in for its map: the ranges it is asked to give
// back.
class RecordedResident final : public ipc::ResidentBytes {
 public:
  explicit RecordedResident(const std::string& bytes)
      : ipc::ResidentBytes(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int64_t>(bytes.size())) {}
  void release_resident(uint64_t start, uint64_t end) noexcept override {
    std::lock_guard<std::mutex> lock(mutex);
    ranges.push_back(ByteRange{start, end});
  }
  std::mutex mutex;
  std::vector<ByteRange> ranges;
};

// A read spread over threads gives back the map's pages of every column
// chunk once, each before the read hands out a batch of a later row group,
// over a read in whole row groups and a streamed one; the rows are
// those of the sequential reader.
TEST(ParquetParallelRead, GivesBackEachColumnChunkOfTheMapOnceDecoded) {
  const std::string bytes = large_file(400000, 50000);
  ParquetReadSetup setup = setup_of(bytes);
  auto sequential = drained(open_parquet_reader(setup, std::nullopt, std::nullopt).value()).ValueOrDie();
  const int groups = setup.metadata->num_row_groups();
  ASSERT_EQ(groups, 8);
  const int fields = setup.schema->num_fields();
  ASSERT_GT(fields, 1);
  auto by_start = [](const ByteRange& a, const ByteRange& b) { return a.start < b.start || (a.start == b.start && a.end < b.end); };
  // The chunks of each row group, one range a column.
  std::vector<std::vector<ByteRange>> chunks(static_cast<std::size_t>(groups));
  for (int r = 0; r < groups; ++r) {
    for (int f = 0; f < fields; ++f) {
      for (const ByteRange& range : field_chunk_ranges(*setup.metadata, {f}, r, bytes.size())) {
        chunks[static_cast<std::size_t>(r)].push_back(range);
      }
    }
  }
  auto resident = std::make_shared<RecordedResident>(bytes);
  setup.resident = resident;
  for (int64_t batch_rows : {int64_t{1000}, int64_t{50000}}) {
    SCOPED_TRACE(batch_rows);
    resident->ranges.clear();
    setup.batch_rows = batch_rows;
    auto opened = open_parallel_parquet_reader(setup, std::nullopt, 8);
    ASSERT_TRUE(opened) << opened.error().message();
    ASSERT_TRUE(opened->has_value());
    iobase::BatchReaderPtr reader = std::move(**opened);
    arrow::RecordBatchVector batches;
    int64_t rows = 0;
    for (;;) {
      std::shared_ptr<arrow::RecordBatch> batch;
      ASSERT_TRUE(reader->ReadNext(&batch).ok());
      if (batch == nullptr) break;
      rows += batch->num_rows();
      batches.push_back(std::move(batch));
      // The consumer has passed every row group before this batch's, so
      // their chunks have all been given back.
      const std::size_t current = static_cast<std::size_t>((rows - 1) / 50000);
      std::lock_guard<std::mutex> lock(resident->mutex);
      for (std::size_t r = 0; r < current; ++r) {
        for (const ByteRange& chunk : chunks[r]) {
          EXPECT_NE(std::find(resident->ranges.begin(), resident->ranges.end(), chunk), resident->ranges.end());
        }
      }
    }
    std::vector<ByteRange> want;
    for (const auto& group : chunks) want.insert(want.end(), group.begin(), group.end());
    std::vector<ByteRange> got_ranges = resident->ranges;
    std::sort(want.begin(), want.end(), by_start);
    std::sort(got_ranges.begin(), got_ranges.end(), by_start);
    EXPECT_EQ(got_ranges, want);
    auto got = arrow::Table::FromRecordBatches(reader->schema(), batches).ValueOrDie();
    EXPECT_TRUE(got->Equals(*sequential));
  }
}

}  // namespace
}  // namespace kestrum::parquet_bridge
