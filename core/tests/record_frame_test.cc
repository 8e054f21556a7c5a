// Record reads and IPC writes through the handle interface's defaults, over
// in-memory buffers (no parent: read from a snapshot) and local files
// (reopened through their folder).
#include "kestrum/iobase/record_frame.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/reader.h>
#include <arrow/ipc/writer.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <arrow/util/compression.h>

#include <string>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/coding/stream.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/iobase/coding_defaults.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/local/local_file.h"
#include "kestrum/options/record_options.h"
#include "kestrum/options/shaping.h"
#include "kestrum/serie/reader.h"
#include "record_fixtures.h"
#include "scratch_folder.h"

namespace kestrum::iobase {
namespace {

using options::IpcOptions;
using options::RecordOptions;
using testing_support::array_of;
using testing_support::IdBatches;
using testing_support::ScratchFolder;

// Two batches with a dictionary column and nested columns.
std::shared_ptr<arrow::Table> sample_table() {
  auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto nested = arrow::struct_({arrow::field("x", arrow::float64()), arrow::field("tags", arrow::list(arrow::utf8()))});
  auto schema = arrow::schema({arrow::field("id", arrow::int64(), false), arrow::field("kind", dict_type),
                               arrow::field("detail", nested)});
  auto dict_values = array_of(arrow::utf8(), R"(["buy", "sell"])");
  auto make_batch = [&](const std::string& ids, const std::string& codes, const std::string& details) {
    auto indices = array_of(arrow::int32(), codes);
    auto kind = arrow::DictionaryArray::FromArrays(dict_type, indices, dict_values).ValueOrDie();
    return arrow::RecordBatch::Make(schema, 3, {array_of(arrow::int64(), ids), kind, array_of(nested, details)});
  };
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches = {
      make_batch("[1, 2, 3]", "[0, 1, null]", R"([{"x": 1.5, "tags": ["a"]}, null, {"x": null, "tags": []}])"),
      make_batch("[4, 5, 6]", "[1, 1, 0]", R"([{"x": 2.0, "tags": ["b", "c"]}, {"x": 3.0, "tags": null}, null])"),
  };
  return arrow::Table::FromRecordBatches(schema, batches).ValueOrDie();
}

enum class Format { Stream, File };

// The table as Arrow C++ writes it, the bodies compressed or not.
std::string written_by_arrow(const arrow::Table& table, Format format, bool zstd_body) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  if (zstd_body) options.codec = arrow::util::Codec::Create(arrow::Compression::ZSTD).ValueOrDie();
  auto writer = format == Format::Stream ? arrow::ipc::MakeStreamWriter(sink, table.schema(), options).ValueOrDie()
                                         : arrow::ipc::MakeFileWriter(sink, table.schema(), options).ValueOrDie();
  EXPECT_TRUE(writer->WriteTable(table).ok());
  EXPECT_TRUE(writer->Close().ok());
  return sink->Finish().ValueOrDie()->ToString();
}

RecordOptions ipc_options() { return RecordOptions(IpcOptions{}); }

// Every batch of a reader as one table, or the failure's text.
arrow::Result<std::shared_ptr<arrow::Table>> drained(const std::shared_ptr<arrow::RecordBatchReader>& reader) {
  return arrow::Table::FromRecordBatchReader(reader.get());
}

media_type::MediaType stream_media(ContentCoding coding) {
  return media_type_with_coding(media_type::MediaType(mime_type::KnownMime::ArrowStream), coding);
}

IOBaseVariant buffer_holding(std::string bytes, ContentCoding coding = ContentCoding::Identity) {
  IOBaseVariant handle(HandleKind::Buffer, std::make_unique<holder::Buffer>(bytes));
  handle.set_media_type(stream_media(coding));
  return handle;
}

IOBaseVariant local_file(const ScratchFolder& scratch, const std::string& name) {
  return IOBaseVariant(HandleKind::LocalFile, std::move(*local::LocalFile::from_path(scratch.path(name))));
}

Field root_of(const arrow::FieldVector& fields) {
  return arrow_bridge::field_from_arrow_schema("row", *arrow::schema(fields)).value();
}

// Streams and files Arrow C++ wrote, bodies plain or zstd, stored plain or
// gzip-coded whole, read from a snapshot (buffer) and from a reopened file:
// the same rows, dictionaries and nested columns as written.
TEST(RecordFrame, ReadsWhatArrowWroteOverEveryRoute) {
  auto table = sample_table();
  for (Format format : {Format::Stream, Format::File}) {
    for (bool zstd_body : {false, true}) {
      for (ContentCoding coding : {ContentCoding::Identity, ContentCoding::Gzip}) {
        const std::string plain = written_by_arrow(*table, format, zstd_body);
        const std::string stored =
            *coding::encode_with_coding(to_content_encoding(coding), plain, 6);
        ScratchFolder scratch;
        const std::string name = coding == ContentCoding::Gzip ? "data.arrows.gz" : "data.arrows";
        scratch.write(name, stored);
        std::vector<IOBaseVariant> handles;
        handles.push_back(buffer_holding(stored, coding));
        handles.push_back(local_file(scratch, name));
        for (IOBaseVariant& handle : handles) {
          SCOPED_TRACE(testing::Message() << "file=" << (format == Format::File) << " zstd=" << zstd_body
                                          << " gzip=" << (coding == ContentCoding::Gzip)
                                          << " kind=" << static_cast<int>(handle.handle_kind()));
          ASSERT_EQ(handle.codec().value_or(ContentCoding::Identity), coding);
          auto reader = read_record_batches(handle, ipc_options());
          ASSERT_TRUE(reader) << reader.error().message();
          auto got = drained(*reader);
          ASSERT_TRUE(got.ok()) << got.status().ToString();
          EXPECT_TRUE((*got)->Equals(*table)) << (*got)->ToString();
          auto rows = handle.row_size();
          ASSERT_TRUE(rows) << rows.error().message();
          EXPECT_EQ(*rows, 6u);
        }
      }
    }
  }
}

// The reader owns its source: it is pulled after the handle is gone.
TEST(RecordFrame, ReaderOutlivesTheHandle) {
  auto table = sample_table();
  std::shared_ptr<arrow::RecordBatchReader> reader;
  {
    IOBaseVariant handle = buffer_holding(written_by_arrow(*table, Format::Stream, false));
    reader = *read_record_batches(handle, ipc_options());
  }
  auto got = drained(reader);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE((*got)->Equals(*table));
}

// A name that implies a coding the handle does not report: the bytes are read
// as stored (a reopened handle would decode them by its name).
TEST(RecordFrame, UndeclaredCodingInTheNameIsNotDecoded) {
  auto table = sample_table();
  ScratchFolder scratch;
  scratch.write("data.arrows.gz", written_by_arrow(*table, Format::Stream, false));
  IOBaseVariant handle = local_file(scratch, "data.arrows.gz");
  handle.set_media_type(stream_media(ContentCoding::Identity));
  auto reader = read_record_batches(handle, ipc_options());
  ASSERT_TRUE(reader) << reader.error().message();
  auto got = drained(*reader);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_TRUE((*got)->Equals(*table));
}

// Empty resources and streams holding only the end marker, with and without a
// declared field.
TEST(RecordFrame, EmptyResourcesAndEndMarkers) {
  const Field declared = root_of({arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8())});
  const std::string end_marker("\xff\xff\xff\xff\0\0\0\0", 8);
  struct Case {
    std::string stored;
    ContentCoding coding;
    bool declare;
    int columns;  // -1: the read fails
  };
  const std::string gzip_empty = *coding::encode_with_coding(coding::ContentEncoding::Gzip, "", 6);
  const Case cases[] = {
      {"", ContentCoding::Identity, false, 0},       {"", ContentCoding::Identity, true, 2},
      {gzip_empty, ContentCoding::Gzip, false, 0},   {gzip_empty, ContentCoding::Gzip, true, 2},
      {end_marker, ContentCoding::Identity, false, -1}, {end_marker, ContentCoding::Identity, true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bytes=" << c.stored.size() << " declare=" << c.declare);
    RecordOptions options = ipc_options();
    if (c.declare) options::set_record_options_field(options, declared);
    IOBaseVariant handle = buffer_holding(c.stored, c.coding);
    auto reader = read_record_batches(handle, options);
    if (c.columns < 0) {
      ASSERT_FALSE(reader);
      EXPECT_EQ(reader.error().message(),
                c.declare ? "Arrow schema error: Ipc error: an IPC stream has no schema message"
                          : "Arrow schema error: Ipc error: Expected schema message, found empty stream.");
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ((*reader)->schema()->num_fields(), c.columns);
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->num_rows(), 0);
    if (c.declare) {
      auto field = handle.read_arrow_field(&options);
      ASSERT_TRUE(field);
      EXPECT_EQ(*field, declared);
    }
  }
}

std::string three_column_stream() {
  auto schema = arrow::schema({arrow::field("id", arrow::int32(), false), arrow::field("name", arrow::utf8()),
                               arrow::field("extra", arrow::float64())});
  auto batch = arrow::RecordBatch::Make(schema, 2,
                                        {array_of(arrow::int32(), "[7, 8]"), array_of(arrow::utf8(), R"(["a", "b"])"),
                                         array_of(arrow::float64(), "[0.5, 1.5]")});
  return written_by_arrow(*arrow::Table::FromRecordBatches({batch}).ValueOrDie(), Format::Stream, false);
}

// The road narrows the stored columns to the declared ones (stored order,
// names matched ignoring ASCII case, repeats read once); a name the stream
// lacks, or as many names as stored columns, narrows nothing.
TEST(RecordFrame, DeclaredFieldProjectsStoredColumns) {
  struct Case {
    std::vector<std::string> declared;
    std::vector<std::string> road;
  };
  const Case cases[] = {
      {{"NAME", "Id"}, {"id", "name"}},
      {{"name", "NAME"}, {"name"}},
      {{"name", "missing"}, {"id", "name", "extra"}},
      {{"extra", "name", "id"}, {"id", "name", "extra"}},
  };
  IOBaseVariant handle = buffer_holding(three_column_stream());
  for (const Case& c : cases) {
    arrow::FieldVector fields;
    for (const auto& name : c.declared) fields.push_back(arrow::field(name, arrow::utf8()));
    IpcOptions settings;
    options::set_options_field(settings, root_of(fields));
    auto reader = read_ipc_record_batches(handle, settings);
    ASSERT_TRUE(reader) << reader.error().message();
    std::vector<std::string> names;
    for (const auto& f : (*reader)->schema()->fields()) names.push_back(f->name());
    EXPECT_EQ(names, c.road);
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ((*got)->num_columns(), static_cast<int>(c.road.size()));
  }
}

// With a declared field the frame answers the declared shape: its order, its
// types (int32 stored, int64 declared), also through the handle defaults.
TEST(RecordFrame, DeclaredFieldShapesEveryBatch) {
  IOBaseVariant handle = buffer_holding(three_column_stream());
  const Field declared = root_of({arrow::field("name", arrow::utf8()), arrow::field("id", arrow::int64(), false)});
  RecordOptions options = ipc_options();
  options::set_record_options_field(options, declared);
  auto reader = handle.read_arrow_reader(&options);
  ASSERT_TRUE(reader) << reader.error().message();
  auto expected_schema = arrow_bridge::expect_tabular_field(declared).value();
  EXPECT_TRUE((*reader)->schema()->Equals(*expected_schema, false)) << (*reader)->schema()->ToString();
  auto got = drained(*reader);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  auto expected = arrow::Table::Make(expected_schema, {array_of(arrow::utf8(), R"(["a", "b"])"),
                                                       array_of(arrow::int64(), "[7, 8]")});
  EXPECT_TRUE((*got)->Equals(*expected)) << (*got)->ToString();
}

// read_arrow_field answers a declared field without reading, and otherwise the
// stored root named by the options; read_arrow answers the rows as records.
TEST(RecordFrame, FieldAndRecordsThroughTheDefaults) {
  ScratchFolder scratch;
  IOBaseVariant missing = local_file(scratch, "nothing-here.arrows");
  const Field declared = root_of({arrow::field("id", arrow::int64(), false)});
  RecordOptions options = ipc_options();
  options::set_record_options_field(options, declared);
  auto answered = missing.read_arrow_field(&options);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered, declared);

  IOBaseVariant handle = buffer_holding(three_column_stream());
  RecordOptions named = ipc_options();
  options::set_record_options_name(named, Text::from_static("trade"));
  auto root = handle.read_arrow_field(&named);
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(root->name(), "trade");
  auto stored = handle.read_arrow_field(nullptr);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name(), "row");

  auto records = handle.read_arrow(nullptr);
  ASSERT_TRUE(records) << records.error().message();
  uint64_t rows = 0;
  for (;;) {
    auto next = (*records)->next();
    ASSERT_TRUE(next);
    if (!*next) break;
    rows += serie::serie_len(**next);
  }
  EXPECT_EQ(rows, 2u);
}

// A read's select section shapes what it publishes; what the encoding
// cannot read is refused, never ignored.
TEST(RecordFrame, RefusesWhatIsNotAvailable) {
  IOBaseVariant handle = buffer_holding(three_column_stream());
  RecordOptions selecting = ipc_options();
  options::set_record_select(selecting, options::Selector::columns({Text::from_static("id")}));
  // A selection is applied by the read, down to the one column it names.
  auto selected = handle.read_arrow_reader(&selecting);
  ASSERT_TRUE(selected) << selected.error().message();
  EXPECT_EQ((*selected)->schema()->num_fields(), 1);
  EXPECT_EQ((*selected)->schema()->field(0)->name(), "id");

  auto parquet = options::record_options_for_media_type(mime_type::MimeType(mime_type::KnownMime::Parquet));
  ASSERT_TRUE(parquet);
  // The Parquet road reads the stream's bytes as a Parquet file and says
  // what is wrong with them.
  auto as_parquet = read_record_batches(handle, *parquet);
  ASSERT_FALSE(as_parquet);
  EXPECT_NE(as_parquet.error().kind(), ErrorKind::Unsupported);

  // Options follow the media type; an octet stream names no record encoding.
  handle.set_media_type(media_type::MediaType(mime_type::KnownMime::OctetStream));
  EXPECT_FALSE(handle.record_options());
  EXPECT_FALSE(handle.read_arrow_reader(nullptr));
}


// Rows written as an IPC stream read back equal: plain or gzip-coded whole,
// cast to a declared root, published in commits; a failed commit leaves the
// rows of the commits before it. The stream is what Arrow C++ reads too.
TEST(RecordFrame, WriteThenReadRoundTrip) {
  struct Case {
    ContentCoding coding;
    bool declare;
    std::optional<uint64_t> commit_row_size;
    int fail_at;
    int64_t stored_rows;  // what is stored after the write
    bool ok;
  };
  const Case cases[] = {
      {ContentCoding::Identity, false, std::nullopt, -1, 10, true},
      {ContentCoding::Gzip, false, std::nullopt, -1, 10, true},
      {ContentCoding::Zstd, true, std::nullopt, -1, 10, true},
      {ContentCoding::Identity, true, 4, -1, 10, true},
      {ContentCoding::Identity, false, 4, 2, 4, false},
      {ContentCoding::Identity, false, std::nullopt, 2, 0, false},
  };
  const Field declared = root_of({arrow::field("id", arrow::int64(), false)});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "coding=" << static_cast<int>(c.coding) << " declare=" << c.declare
                                    << " commits=" << c.commit_row_size.value_or(0) << " fail_at=" << c.fail_at);
    ScratchFolder scratch;
    IOBaseVariant handle = local_file(scratch, "out.arrows");
    handle.set_media_type(stream_media(c.coding));
    RecordOptions options = ipc_options();
    if (c.declare) options::set_record_options_field(options, declared);
    options.common().commit_row_size = c.commit_row_size;
    Status written = handle.overwrite_arrow_reader(std::make_shared<IdBatches>(std::vector<int64_t>{3, 3, 4}, 0, c.fail_at),
                                                   options);
    EXPECT_EQ(static_cast<bool>(written), c.ok);
    if (!c.ok && c.stored_rows == 0) {
      // Nothing was published: no file, no rows.
      EXPECT_FALSE(std::filesystem::exists(scratch.path("out.arrows")));
      continue;
    }
    RecordOptions plain = ipc_options();
    auto reader = handle.read_arrow_reader(&plain);
    ASSERT_TRUE(reader) << reader.error().message();
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok()) << got.status().ToString();
    EXPECT_EQ((*got)->num_rows(), c.stored_rows);
    EXPECT_EQ((*got)->schema()->field(0)->type()->id(), c.declare ? arrow::Type::INT64 : arrow::Type::INT32);
    auto rows = handle.row_size();
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, static_cast<uint64_t>(c.stored_rows));
    if (c.coding == ContentCoding::Identity) {
      // Arrow C++ reads the stored stream as written.
      auto input = std::make_shared<arrow::io::BufferReader>(arrow::Buffer::FromString(scratch.read("out.arrows")));
      auto arrow_reader = arrow::ipc::RecordBatchStreamReader::Open(input);
      ASSERT_TRUE(arrow_reader.ok()) << arrow_reader.status().ToString();
      auto table = arrow::Table::FromRecordBatchReader(arrow_reader->get());
      ASSERT_TRUE(table.ok());
      EXPECT_TRUE((*table)->Equals(**got));
    }
  }
}

// The layers of a read: the declared field, the trivial sections passing the
// reader itself through, then the stored root completing the rows; a select
// section is refused rather than ignored.
TEST(RecordShaping, AppliesDeclaredFieldThenStoredRoot) {
  auto source = [] { return std::make_shared<IdBatches>(std::vector<int64_t>{2, 3}); };
  RecordOptions options = ipc_options();
  auto plain = source();
  auto passed = options::shape_record_reader(options, plain);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->get(), plain.get());

  const Field declared = root_of({arrow::field("id", arrow::int64(), false)});
  const Field existing = root_of({arrow::field("id", arrow::int64(), false), arrow::field("note", arrow::utf8())});
  options::set_record_options_field(options, declared);
  auto applied = options::apply_record_reader(options, source(), &existing);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_TRUE((*applied)->schema()->Equals(*arrow_bridge::expect_tabular_field(existing).value(), false))
      << (*applied)->schema()->ToString();
  auto got = drained(*applied);
  ASSERT_TRUE(got.ok()) << got.status().ToString();
  EXPECT_EQ((*got)->num_rows(), 5);
  EXPECT_EQ((*got)->column(1)->null_count(), 5);

  // The sections run between the declared field and the stored root.
  options::set_record_select(options, options::Selector::all_except({Text::from_static("id")}));
  auto excluded = options::apply_record_reader(options, source());
  ASSERT_TRUE(excluded) << excluded.error().message();
  EXPECT_EQ((*excluded)->schema()->num_fields(), 0);
}

// Writes check their options before anything is stored, and a batch is
// written like a reader of that batch.
TEST(RecordFrame, WritesCheckOptionsFirst) {
  ScratchFolder scratch;
  IOBaseVariant handle = local_file(scratch, "checked.arrows");
  RecordOptions keyed = ipc_options();
  options::set_record_merge_by(keyed, options::Selector::columns({Text::from_static("id")}));
  RecordOptions zero_commit = ipc_options();
  zero_commit.common().commit_row_size = 0;
  for (const RecordOptions* refused : {&keyed, &zero_commit}) {
    EXPECT_FALSE(handle.overwrite_arrow_reader(std::make_shared<IdBatches>(std::vector<int64_t>{2}), *refused));
    EXPECT_FALSE(std::filesystem::exists(scratch.path("checked.arrows")));
  }
  EXPECT_FALSE(handle.overwrite_arrow_reader(nullptr, ipc_options()));

  BatchPtr batch;
  ASSERT_TRUE(std::make_shared<IdBatches>(std::vector<int64_t>{3})->ReadNext(&batch).ok());
  ASSERT_TRUE(handle.overwrite_arrow_batch(batch, ipc_options()));
  auto rows = handle.row_size();
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 3u);
}

// Read bounds cut the stream the defaults answer.
TEST(RecordFrame, ReadBoundsApply) {
  ScratchFolder scratch;
  IOBaseVariant handle = local_file(scratch, "bounded.arrows");
  ASSERT_TRUE(handle.overwrite_arrow_reader(std::make_shared<IdBatches>(std::vector<int64_t>{4, 4, 4}),
                                            ipc_options()));
  for (uint64_t bound : {0u, 1u, 5u, 12u, 20u}) {
    RecordOptions options = ipc_options();
    options.common().max_row_size = bound;
    auto reader = handle.read_arrow_reader(&options);
    ASSERT_TRUE(reader);
    auto got = drained(*reader);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ((*got)->num_rows(), static_cast<int64_t>(std::min<uint64_t>(bound, 12)));
  }
  RecordOptions bytes = ipc_options();
  bytes.common().max_byte_size = 1;
  auto reader = handle.read_arrow_reader(&bytes);
  ASSERT_TRUE(reader);
  EXPECT_EQ((*drained(*reader))->num_rows(), 1);
}

}  // namespace
}  // namespace kestrum::iobase
