/*
 * Checks scan_ipc_messages, which walks the framed messages of an Arrow IPC stream or file and
 * returns the schema and, when asked, the total row count, and ipc_stream_row_count, which gives
 * the count alone. Streams written by Arrow supply the expected counts and schemas, while message
 * blocks built byte by byte supply orders and lengths that Arrow would not write. Errors fall in
 * two groups that the tests keep apart: Arrow errors for a stream that breaks the format's rules,
 * and core I/O errors for a source that ends or misleads inside a frame.
 */
#include "kestrum/ipc/scan.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/io/memory.h>
#include <arrow/ipc/writer.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/sparse_tensor.h>
#include <arrow/tensor.h>
#include <arrow/util/compression.h>
#include <arrow/util/key_value_metadata.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/rep.h"
#include "kestrum/ipc/flatbuf.h"

namespace {

using namespace kestrum;
using namespace kestrum::ipc;

// Text that does not fit the type is recorded as a failure and gives a null array.
std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, const std::string& text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  EXPECT_TRUE(array.ok()) << array.status().ToString();
  return array.ValueOr(nullptr);
}

// Batches of a dictionary column, a nested list of structs holding a
// dictionary, a map and a dense union; with `growing`, a last batch whose
// dictionary extends the others' (a delta or a replacement).
std::vector<std::shared_ptr<arrow::RecordBatch>> sample_batches(bool growing) {
  auto dict = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto inner = arrow::struct_({arrow::field("k", arrow::dictionary(arrow::int8(), arrow::utf8())),
                               arrow::field("v", arrow::float64())});
  auto nested = arrow::list(inner);
  auto map = arrow::map(arrow::utf8(), arrow::int64());
  auto uni = arrow::dense_union({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
  auto schema = arrow::schema({arrow::field("d", dict), arrow::field("n", nested), arrow::field("m", map),
                               arrow::field("u", uni)});
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  // The last batch is recognised by its count of 4, so no other entry may be 4.
  for (int rows : {3, 5, 2, 4}) {
    bool last = rows == 4;
    if (last && !growing) break;
    std::string d = "[", n = "[", m = "[", u = "[";
    for (int i = 0; i < rows; ++i) {
      const char* sep = i == 0 ? "" : ",";
      // With four rows the last batch reads even, odd, new, new. Its dictionary is the earlier
      // [even, odd] with one entry added at the end, which is what allows a delta instead of a
      // replacement.
      d += sep + std::string(last && i > 1 ? "\"new\"" : i % 2 ? "\"odd\"" : "\"even\"");
      n += sep + std::string(i % 3 == 0 ? "null" : "[{\"k\": \"x\", \"v\": 1.5}, {\"k\": \"y\", \"v\": null}]");
      m += sep + std::string("[[\"key\", ") + std::to_string(i) + "]]";
      // Each union value is written as a pair of type code and value: odd rows choose the string
      // child, even rows the integer.
      u += sep + std::string(i % 2 ? "[1, \"s\"]" : "[0, 7]");
    }
    batches.push_back(arrow::RecordBatch::Make(
        schema, rows, {json(dict, d + "]"), json(nested, n + "]"), json(map, m + "]"), json(uni, u + "]")}));
  }
  // A batch of no rows goes in third and must not disturb the count. The batches then hold 3, 5,
  // 0, 2 and, when growing, 4 rows: 10 or 14 in all.
  batches.insert(batches.begin() + 2, batches[0]->Slice(0, 0));
  return batches;
}

// Legacy frames have no continuation marker before the length, Deltas lets the writer send only
// the added dictionary entries, and File is the random-access format with magic and footer.
enum class Form { Stream, Legacy, File, Deltas };

struct Written {
  std::string bytes;
  std::shared_ptr<arrow::Schema> schema;
  int64_t rows = 0;
};

// Writes the sample batches in one form and keeps the schema and row total next to the bytes, as
// the answer the scan is compared with.
Written written(Form form, std::optional<arrow::Compression::type> codec) {
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto options = arrow::ipc::IpcWriteOptions::Defaults();
  options.write_legacy_ipc_format = form == Form::Legacy;
  options.emit_dictionary_deltas = form == Form::Deltas;
  if (codec) options.codec = arrow::util::Codec::Create(*codec).ValueOrDie();
  // The file format does not allow a dictionary to be replaced between batches, so that form
  // leaves out the growing batch; the other forms include it.
  auto batches = sample_batches(form != Form::File);
  Written out;
  out.schema = batches[0]->schema();
  auto writer = form == Form::File ? arrow::ipc::MakeFileWriter(sink, out.schema, options).ValueOrDie()
                                   : arrow::ipc::MakeStreamWriter(sink, out.schema, options).ValueOrDie();
  for (const auto& batch : batches) {
    EXPECT_TRUE(writer->WriteRecordBatch(*batch).ok());
    out.rows += batch->num_rows();
  }
  // Close adds the end marker, and for a file the footer, so the bytes are taken only afterwards.
  EXPECT_TRUE(writer->Close().ok());
  out.bytes = sink->Finish().ValueOrDie()->ToString();
  return out;
}

// Only a span of the string is handed over, so the string has to outlive the scan. A temporary in
// the same call expression, as in source_of(""), lasts until that expression ends.
std::unique_ptr<ByteSource> source_of(const std::string& bytes, uint64_t cap = 1 << 16) {
  return std::make_unique<MemorySource>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), cap);
}

std::string message_of(const ArrowRecordError& error) { return error.message(); }

TEST(IpcScan, CountsTheRowsArrowWrote) {
  // The uncompressed form is tested in every build; the two codecs join only if the linked Arrow
  // library has them.
  std::vector<std::optional<arrow::Compression::type>> codecs = {std::nullopt};
  for (auto codec : {arrow::Compression::LZ4_FRAME, arrow::Compression::ZSTD}) {
    if (arrow::util::Codec::IsAvailable(codec)) codecs.push_back(codec);
  }
  for (Form form : {Form::Stream, Form::Legacy, Form::File, Form::Deltas}) {
    for (const auto& codec : codecs) {
      Written w = written(form, codec);
      // Caps of 1 and 7 bytes split length words, metadata and bodies across reads, and the
      // results must be the same as with large reads.
      for (uint64_t cap : {uint64_t{1}, uint64_t{7}, uint64_t{1} << 16}) {
        SCOPED_TRACE(testing::Message() << "form " << static_cast<int>(form) << " codec "
                                        << (codec ? static_cast<int>(*codec) : -1) << " cap " << cap);
        auto counted = scan_ipc_messages(source_of(w.bytes, cap), true);
        ASSERT_TRUE(counted) << message_of(counted.error());
        EXPECT_EQ(counted->rows, static_cast<uint64_t>(w.rows));
        ASSERT_NE(counted->schema, nullptr);
        // The second argument makes the comparison include field and schema metadata.
        EXPECT_TRUE(counted->schema->Equals(*w.schema, true)) << counted->schema->ToString();
        // Without counting, the scan still returns the schema but leaves rows at 0.
        auto shape = scan_ipc_messages(source_of(w.bytes, cap), false);
        ASSERT_TRUE(shape) << message_of(shape.error());
        EXPECT_EQ(shape->rows, 0u);
        EXPECT_TRUE(shape->schema->Equals(*w.schema, true));
        auto rows = ipc_stream_row_count(source_of(w.bytes, cap));
        ASSERT_TRUE(rows) << rows.error().message();
        EXPECT_EQ(*rows, static_cast<uint64_t>(w.rows));
      }
    }
  }
}

// ---- hand-built messages -------------------------------------------------

void put32(std::string& out, std::size_t at, uint32_t v) { std::memcpy(out.data() + at, &v, 4); }
// These helpers copy the host's byte order, which matches the little-endian format on
// little-endian hosts. They do not check bounds: the position plus the width has to lie inside the
// string.
void put16(std::string& out, std::size_t at, uint16_t v) { std::memcpy(out.data() + at, &v, 2); }
void put64(std::string& out, std::size_t at, int64_t v) { std::memcpy(out.data() + at, &v, 8); }

// An empty optional leaves its vtable slot at 0, which a FlatBuffers reader takes as the default:
// type NONE, body length 0 or row count 0. This differs from writing the value 0 into the field.
struct Spec {
  std::optional<uint8_t> type;     // header_type slot
  bool header = true;              // header table present
  std::optional<int64_t> body;     // bodyLength slot
  std::optional<int64_t> length;   // the header's slot 0 (a record batch's length)
};

// A `Message` metadata block: root offset, the message's vtable and table,
// then the header's vtable and table.
std::string metadata(const Spec& spec) {
  // Bytes 0 to 3 hold the root offset, 4 to 15 the message vtable, 16 to 35 its table, 36 to 41
  // the header vtable and 44 to 55 the header table. The 8-byte values land at 24 and 48, which
  // keeps them aligned.
  std::string m(56, '\0');
  put32(m, 0, 16);                        // root table at 16
  put16(m, 4, 12);                        // vtable size: 4 slots
  put16(m, 6, 20);                        // table size
  put16(m, 8, 0);                         // version absent
  // Slots count from the start of the table, so +4 means byte 16 + 4 = 20. The values below are
  // stored in any case; the slot alone decides whether a reader sees them.
  put16(m, 10, spec.type ? 4 : 0);        // header_type at +4
  put16(m, 12, spec.header ? 16 : 0);     // header at +16
  put16(m, 14, spec.body ? 8 : 0);        // bodyLength at +8
  put32(m, 16, 12);                       // vtable 12 bytes back
  m[20] = static_cast<char>(spec.type.value_or(0));
  put64(m, 24, spec.body.value_or(0));
  // This offset counts from its own position: 32 + 12 = 44.
  put32(m, 32, 12);                       // header table at 44
  put16(m, 36, 6);                        // header vtable: 1 slot
  put16(m, 38, 12);
  put16(m, 40, spec.length ? 4 : 0);      // length at +4
  // A table points back to its vtable by subtraction: 44 - 8 = 36.
  put32(m, 44, 8);                        // vtable 8 bytes back
  put64(m, 48, spec.length.value_or(0));
  return m;
}

// Without the marker this is the legacy frame, in which the length comes first. The metadata block
// of 56 bytes is already a multiple of 8 and needs no padding.
std::string framed(const std::string& meta, bool marker = true) {
  std::string out;
  if (marker) out += std::string(4, '\xff');
  std::string length(4, '\0');
  put32(length, 0, static_cast<uint32_t>(meta.size()));
  return out + length + meta;
}

// Gives a whole message: 8 bytes of prefix, 56 of metadata, then the body.
std::string msg(Spec spec, std::size_t body_bytes = 0) {
  // The slot gets the true body size, 0 included, unless the case sets its own. That is how a case
  // can declare -8 while no body follows.
  if (!spec.body) spec.body = static_cast<int64_t>(body_bytes);
  return framed(metadata(spec)) + std::string(body_bytes, '\x5a');
}

// The size is given because the literal contains zero bytes: built from a plain C string, it would
// stop after the four marker bytes.
const std::string kEnd("\xff\xff\xff\xff\0\0\0\0", 8);

// The schema message Arrow writes, framed, without the end marker.
std::string schema_message() {
  auto schema = arrow::schema({arrow::field("x", arrow::int32())});
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  EXPECT_TRUE(writer->Close().ok());
  std::string bytes = sink->Finish().ValueOrDie()->ToString();
  // No batch was written, so the stream is the schema message followed by the 8-byte end marker,
  // and cutting the marker lets further messages be appended.
  return bytes.substr(0, bytes.size() - kEnd.size());
}

// Type 3 is a record batch. The body stays unset here so that msg can fill in its real size.
Spec batch(int64_t rows) { return {3, true, std::nullopt, rows}; }
// With neither type nor header in the block, the message reads as type NONE.
const Spec kNone{std::nullopt, false, std::nullopt, std::nullopt};
const Spec kDictionary{2, true, std::nullopt, std::nullopt};

TEST(IpcScan, MessageOrderAndCounts) {
  const std::string S = schema_message();
  // Two batches of this length give 2^64 - 2 rows. One more row reaches UINT64_MAX and is still
  // accepted, while two more overflow and must be refused.
  constexpr int64_t kMax = INT64_MAX;
  struct Case {
    const char* name;
    std::string bytes;
    // When false, the scan is expected to stop once it has the schema, so stray bytes or a second
    // schema after it go unnoticed; the same second schema is an error when counting.
    bool count;
    std::optional<uint64_t> rows;  // nullopt: an error is expected
    std::string error = {};
    // Applies to successful scans: the empty value alone succeeds without a schema.
    bool schema = true;
  };
  const std::vector<Case> cases = {
      {"empty value", "", true, 0, "", false},
      {"batches and dictionaries", S + msg(kDictionary) + msg(batch(3), 24) + msg(kDictionary, 8) + msg(batch(5)) +
                                       kEnd, true, 8},
      {"legacy framing mixed in", S + framed(metadata(batch(3)), false) + msg(batch(4)), true, 7},
      {"no length counts 0", S + msg({3, true, std::nullopt, std::nullopt}), true, 0},
      {"bytes after the end marker", S + msg(batch(2)) + kEnd + "garbage", true, 2},
      {"the maximum row count", S + msg(batch(kMax)) + msg(batch(kMax)) + msg(batch(1)), true,
       uint64_t{UINT64_MAX}},
      {"schema only, rows not counted", S + "\x01\x02", false, 0},
      {"second schema unseen", S + S, false, 0},
      {"only the end marker", kEnd, true, std::nullopt, "an IPC stream has no schema message"},
      {"NONE messages only", msg(kNone) + msg(kNone), true, std::nullopt, "an IPC stream has no schema message"},
      {"batch first", msg(batch(3)) + S, true, std::nullopt, "an IPC record batch appeared before the stream schema"},
      {"NONE then batch", msg(kNone) + msg(batch(3)) + S, true, std::nullopt,
       "an IPC record batch appeared before the stream schema"},
      {"dictionary first", msg(kDictionary) + S, false, std::nullopt,
       "an IPC dictionary appeared before the stream schema"},
      {"second schema", S + S, true, std::nullopt, "an IPC stream cannot declare its schema more than once"},
      {"schema without header", msg({1, false, std::nullopt, std::nullopt}), true, std::nullopt,
       "an IPC schema message has no schema header"},
      {"dictionary without header", S + msg({2, false, std::nullopt, std::nullopt}), true, std::nullopt,
       "an IPC dictionary message has no dictionary header"},
      {"batch without header", S + msg({3, false, std::nullopt, std::nullopt}), true, std::nullopt,
       "an IPC record-batch message has no record-batch header"},
      {"negative batch length", S + msg(batch(-1)), true, std::nullopt, "an IPC record batch has negative length"},
      {"negative body on NONE", msg({std::nullopt, false, -8, std::nullopt}), true, std::nullopt,
       "IPC message body length is negative"},
      {"row count overflow", S + msg(batch(kMax)) + msg(batch(kMax)) + msg(batch(2)), true, std::nullopt,
       "the IPC row count exceeds u64::MAX"},
      {"tensor", S + msg({4, true, std::nullopt, std::nullopt}), true, std::nullopt,
       "unsupported IPC stream message type Tensor"},
      {"unknown tag", S + msg({9, true, std::nullopt, std::nullopt}), true, std::nullopt,
       "unsupported IPC stream message type <UNKNOWN 9>"},
      {"ends after the marker", S + std::string(4, '\xff'), true, std::nullopt,
       "truncated IPC continuation-marker prefix"},
      {"metadata missing", S + std::string("\xff\xff\xff\xff\x38\0\0\0", 8), true, std::nullopt,
       "IPC message metadata ends past the stream"},
      {"metadata not a flatbuffer", std::string("\xff\xff\xff\xff\x10\0\0\0", 8) + std::string(16, '\x7f'), true,
       std::nullopt, "invalid IPC message metadata: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A cap of 5 splits the 8-byte prefix, so a marker and its length arrive in separate reads.
    auto scan = scan_ipc_messages(source_of(c.bytes, 5), c.count);
    if (c.rows) {
      ASSERT_TRUE(scan) << message_of(scan.error());
      EXPECT_EQ(scan->rows, *c.rows);
      EXPECT_EQ(scan->schema != nullptr, c.schema);
    } else {
      ASSERT_FALSE(scan);
      // Each refusal in this table is about the stream's format or order, and so has to be an
      // Arrow error.
      EXPECT_EQ(scan.error().kind(), RecordErrorKind::Arrow);
      EXPECT_NE(message_of(scan.error()).find(c.error), std::string::npos) << message_of(scan.error());
    }
  }
}

// Failures of the source, not of the stream's order, are the system's I/O
// errors: the end inside a length prefix, a metadata block or a body.
TEST(IpcScan, TruncationsInsideAFrameAreIoErrors) {
  const std::string S = schema_message();
  struct Case {
    const char* name;
    std::string bytes;
    IoKind kind;
  };
  // What matters is whether part of an item arrived. An end right after the marker, or before the
  // first metadata byte, is an Arrow error in the test above; an end within a word, a block or a
  // body is UnexpectedEof. "ARRO" is a complete first word with nothing after it, so it is
  // InvalidData instead, as are metadata lengths above 2^31.
  const std::vector<Case> cases = {
      {"inside the first word", "\xff\xff", IoKind::UnexpectedEof},
      {"a file magic cut after its first word", "ARRO", IoKind::InvalidData},
      {"a file magic cut inside its second word", "ARROW1", IoKind::UnexpectedEof},
      {"inside the length", S + "\xff\xff\xff\xff\x10\0", IoKind::UnexpectedEof},
      {"inside the metadata", S + "\xff\xff\xff\xff\x38\0\0\0" + std::string(10, '\0'), IoKind::UnexpectedEof},
      {"inside a body", S + msg(batch(3), 64).substr(0, 8 + 56 + 10), IoKind::UnexpectedEof},
      {"a metadata length past 2^31", std::string("\xff\xff\xff\xff\x01\0\0\x80", 8), IoKind::InvalidData},
      {"the largest metadata length", std::string("\xff\xff\xff\xff\xfe\xff\xff\xff", 8), IoKind::InvalidData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto scan = scan_ipc_messages(source_of(c.bytes, 3), true);
    ASSERT_FALSE(scan);
    ASSERT_EQ(scan.error().kind(), RecordErrorKind::Core) << message_of(scan.error());
    // The Arrow-side error carries the core error of the source, and its I/O kind has to survive
    // the wrapping.
    const auto* io = error_as<errors::Io>(*scan.error().core_error());
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->error.kind(), c.kind);
    // The row count hands the carried error on unchanged.
    auto rows = ipc_stream_row_count(source_of(c.bytes));
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().kind(), ErrorKind::Io);
  }
}

TEST(IpcScan, RowCountErrorsOfTheStreamAreArrowErrors) {
  auto rows = ipc_stream_row_count(source_of(kEnd));
  ASSERT_FALSE(rows);
  // The row count turns the scan's own refusals into the Arrow kind of the core error type, while
  // carried I/O errors keep theirs.
  EXPECT_EQ(rows.error().kind(), ErrorKind::Arrow);
  EXPECT_NE(rows.error().message().find("an IPC stream has no schema message"), std::string::npos);
  // No bytes at all count as 0 rows, whereas a lone end marker is a stream that lacks its schema.
  auto empty = ipc_stream_row_count(source_of(""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, 0u);
}

// A lying metadata length is refused before anything of its size is held:
// a claimed 2 GiB block over 12 bytes fails as a truncation.
TEST(IpcScan, ClaimedLengthsCostOnlyWhatArrives) {
  // The length word is 0x80000000, exactly 2^31. One more, 0x80000001, is refused as InvalidData
  // in the truncation test, so this is the largest claim that is not rejected for its size alone.
  std::string bytes = std::string("\xff\xff\xff\xff\0\0\0\x80", 8) + std::string(12, '\0');
  auto scan = scan_ipc_messages(source_of(bytes), true);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().kind(), RecordErrorKind::Core);
}

// Every single-byte change of a real stream's metadata is either read or
// refused cleanly, never read out of bounds.
TEST(IpcScan, DamagedMetadataIsRefusedCleanly) {
  Written w = written(Form::Stream, std::nullopt);
  const std::string& bytes = w.bytes;
  uint32_t length = 0;
  // The first frame starts with the 4-byte marker, so its length stands at byte 4 and its
  // metadata, that of the schema message, begins at byte 8.
  std::memcpy(&length, bytes.data() + 4, 4);
  for (std::size_t at = 8; at < 8 + length; ++at) {
    // The masks flip the lowest bit, the highest bit and all eight. None is zero, so each one
    // really changes the byte.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ flip);
      auto scan = scan_ipc_messages(source_of(damaged), true);
      // Success is accepted as well, since some changes still leave a readable block. Only an
      // internal error fails the check; a read out of bounds would show as a crash or in a
      // sanitizer run.
      if (!scan) {
        EXPECT_NE(scan.error().kind(), RecordErrorKind::Internal);
      }
    }
  }
}

// Tables nested past 64 levels fail verification; a shallower schema reads.
TEST(IpcScan, VerificationDepthIsCapped) {
  // The two depths lie on either side of the limit of 64, and each list level nests a further
  // field table in the schema.
  for (int levels : {20, 70}) {
    std::shared_ptr<arrow::DataType> type = arrow::int8();
    for (int i = 0; i < levels; ++i) type = arrow::list(type);
    auto schema = arrow::schema({arrow::field("deep", type)});
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
    ASSERT_TRUE(writer->Close().ok());
    std::string bytes = sink->Finish().ValueOrDie()->ToString();
    auto scan = scan_ipc_messages(source_of(bytes), true);
    if (levels == 20) {
      EXPECT_TRUE(scan) << message_of(scan.error());
    } else {
      ASSERT_FALSE(scan);
      EXPECT_NE(message_of(scan.error()).find("invalid IPC message metadata: tables nest deeper than 64 levels"),
                std::string::npos)
          << message_of(scan.error());
    }
  }
}

// Every type table of the format passes verification as Arrow writes it,
// with field and schema metadata.
TEST(IpcScan, EveryTypeVerifies) {
  // The second key has an empty value, which must come back as an empty string and not be dropped.
  auto meta = arrow::key_value_metadata({"k", "empty"}, {"v", ""});
  // Only the schema is written, so types can be listed without arrays for them. Some entries set
  // what is otherwise left at its default, such as the time zone, the union type code 5 and the
  // sorted keys of the map.
  arrow::FieldVector fields = {
      arrow::field("null", arrow::null()),
      arrow::field("u16", arrow::uint16()),
      arrow::field("f16", arrow::float16()),
      arrow::field("bin", arrow::binary()),
      arrow::field("bool", arrow::boolean()),
      arrow::field("dec", arrow::decimal128(20, 3)),
      arrow::field("dec256", arrow::decimal256(60, 4)),
      arrow::field("date", arrow::date64()),
      arrow::field("time", arrow::time64(arrow::TimeUnit::NANO)),
      arrow::field("ts", arrow::timestamp(arrow::TimeUnit::MICRO, "Europe/Paris")),
      arrow::field("iv", arrow::month_day_nano_interval()),
      arrow::field("fsb", arrow::fixed_size_binary(5)),
      arrow::field("fsl", arrow::fixed_size_list(arrow::int16(), 3)),
      arrow::field("dur", arrow::duration(arrow::TimeUnit::SECOND)),
      arrow::field("lbin", arrow::large_binary()),
      arrow::field("lutf8", arrow::large_utf8(), true, meta),
      arrow::field("llist", arrow::large_list(arrow::utf8())),
      arrow::field("ree", arrow::run_end_encoded(arrow::int32(), arrow::utf8())),
      arrow::field("bview", arrow::binary_view()),
      arrow::field("sview", arrow::utf8_view()),
      arrow::field("lview", arrow::list_view(arrow::int8())),
      arrow::field("llview", arrow::large_list_view(arrow::int8())),
      arrow::field("sparse", arrow::sparse_union({arrow::field("a", arrow::int8())}, {5})),
      arrow::field("sorted", arrow::map(arrow::utf8(), arrow::utf8(), true)),
  };
  auto schema = arrow::schema(fields, meta);
  auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
  auto writer = arrow::ipc::MakeStreamWriter(sink, schema).ValueOrDie();
  ASSERT_TRUE(writer->Close().ok());
  std::string bytes = sink->Finish().ValueOrDie()->ToString();
  auto scan = scan_ipc_messages(source_of(bytes), true);
  ASSERT_TRUE(scan) << message_of(scan.error());
  // The schema has to match with its metadata, so the check covers the decoded content as well as
  // the verification.
  EXPECT_TRUE(scan->schema->Equals(*schema, true)) << scan->schema->ToString(true);
}

// Tensors and sparse tensors as Arrow writes them verify and are refused by
// their type, whatever index a sparse tensor has.
TEST(IpcScan, TensorMessagesAreRefusedByType) {
  std::vector<int64_t> values = {1, 0, 0, 2, 0, 3};
  // The buffer wraps values without copying, so the vector has to outlive the tensor. The empty
  // strides ask for the default row-major layout, which makes the rows {1, 0, 0} and {2, 0, 3}.
  auto tensor = arrow::Tensor::Make(arrow::int64(), arrow::Buffer::Wrap(values), {2, 3}, {}, {"r", "c"}).ValueOrDie();
  using Writer = std::function<arrow::Status(arrow::io::OutputStream*)>;
  struct Case {
    const char* name;
    Writer write;
    const char* type;
  };
  // The writers require places for the metadata and body lengths; the test does not look at them.
  int32_t meta = 0;
  int64_t body = 0;
  // Arrow deprecates writing these message kinds and offers no other writer
  // of them; the test still needs their bytes, since older writers and other
  // libraries send them and the scan must refuse them by name.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  const std::vector<Case> cases = {
      {"dense", [&](auto* out) { return arrow::ipc::WriteTensor(*tensor, out, &meta, &body); }, "Tensor"},
      {"coo",
       [&](auto* out) {
         return arrow::ipc::WriteSparseTensor(*arrow::SparseCOOTensor::Make(*tensor).ValueOrDie(), out, &meta, &body);
       },
       "SparseTensor"},
      {"csr",
       [&](auto* out) {
         return arrow::ipc::WriteSparseTensor(*arrow::SparseCSRMatrix::Make(*tensor).ValueOrDie(), out, &meta, &body);
       },
       "SparseTensor"},
      {"csf",
       [&](auto* out) {
         return arrow::ipc::WriteSparseTensor(*arrow::SparseCSFTensor::Make(*tensor).ValueOrDie(), out, &meta, &body);
       },
       "SparseTensor"},
  };
#pragma GCC diagnostic pop
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = arrow::io::BufferOutputStream::Create().ValueOrDie();
    ASSERT_TRUE(c.write(sink.get()).ok());
    // The schema comes first so that the tensor message arrives at a point where the stream may
    // carry further messages.
    std::string bytes = schema_message() + sink->Finish().ValueOrDie()->ToString();
    auto scan = scan_ipc_messages(source_of(bytes), true);
    ASSERT_FALSE(scan);
    // The metadata has to pass verification first. Without this check, a verifier that cannot
    // handle a sparse index would be harder to tell from a refusal by type.
    EXPECT_EQ(message_of(scan.error()).find("invalid IPC message metadata"), std::string::npos)
        << message_of(scan.error());
    EXPECT_NE(message_of(scan.error()).find(std::string("unsupported IPC stream message type ") + c.type),
              std::string::npos)
        << message_of(scan.error());
  }
}

// Known tags give the format's names, and a tag outside them keeps its number, so that an error
// message still shows what arrived.
TEST(IpcScan, HeaderTagNames) {
  EXPECT_EQ(header_tag_name(0), "NONE");
  EXPECT_EQ(header_tag_name(5), "SparseTensor");
  EXPECT_EQ(header_tag_name(200), "<UNKNOWN 200>");
}

}  // namespace
