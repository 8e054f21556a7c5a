// Avro and Arrow both ways: column builders fed from datum bytes, the batch
// decoder with its projection, block frames and group plans, whole
// containers read into record batches, the record schema of a root field,
// and Arrow columns written back as datums and containers.
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/table.h>
#include <arrow/type.h>
#include <arrow/json/from_string.h>

#include <fmt/format.h>

#include "kestrum/avro/arrow_encode.h"
#include "kestrum/avro/arrow_schema.h"
#include "kestrum/avro/batch.h"
#include "kestrum/avro/block_stream.h"
#include "kestrum/avro/columns.h"
#include "kestrum/avro/container_writer.h"
#include "kestrum/avro/datum.h"
#include "kestrum/avro/values.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/once/tables.h"
#include "avro_test_support.h"

namespace kestrum::avro {
namespace {

using namespace test_support;

// The datums of `values` (a JSON array) under `schema`, concatenated.
std::string datums(const AvroSchema& schema, std::string_view values) {
  // An item that fails to encode marks the test as failed and is left out, so the result then
  // holds fewer datums than the list has items. The datums have no separator: a reader has to
  // decode them in order under the same schema to find where each one ends.
  Scalar list = value_of(values);
  std::string out;
  for (const Scalar& item : list.serie_items()) {
    auto one = encode(schema, item);
    EXPECT_TRUE(one) << values << ": " << (one ? "" : one.error().message());
    if (one) out += *one;
  }
  return out;
}

// Avro writes a long as a zigzag varint: v >= 0 becomes 2v and v < 0 becomes -2v - 1, then seven
// bits go in each byte, low ones first. So 3 is the byte 6, -4 is 7, and 300 (600 after zigzag)
// takes two bytes, D8 04. The byte lists in these tests are built the same way.
std::string bytes_of_long(int64_t v) {
  std::string out;
  write_avro_long(out, v);
  return out;
}

// `rows` datums of the schema's root read into one column of `type`.
Result<std::shared_ptr<arrow::Array>> column(const AvroSchema& schema, const std::shared_ptr<arrow::DataType>& type,
                                             std::string_view data, uint64_t rows) {
  // Refusals can come from three places: the builder's creation when schema and column type don't
  // fit, a row's decode, or the finish. Tests that expect one see the first of them through the
  // returned Result.
  KS_ASSIGN_OR_RETURN(auto builder, new_avro_column_builder(schema.root, schema, type));
  AvroCursor cursor{data, 0};
  for (uint64_t r = 0; r < rows; ++r) {
    // Set anew for each row, so what one row's decode leaves in it doesn't carry over to the next.
    uint64_t remaining = 1000;
    KS_TRY(builder->decode(cursor, 1000, remaining));
  }
  // Catches a builder that stops short of the data's end or is given too few rows. A refused datum
  // returns earlier, so refusal tests don't reach this check.
  EXPECT_EQ(cursor.position, data.size());
  return builder->finish();
}

// One-byte datums check how branch and symbol indexes are read. An index n is written as the
// zigzag byte 2n, so the byte 4 stands for index 2, the first one past a two-branch union or a
// two-symbol enum.
TEST(AvroColumns, LeavesAndUnions) {
  {
    // Any non-zero boolean byte reads as true.
    auto a = column(schema_of(R"("boolean")"), arrow::boolean(), bytes({0, 1, 2}), 3);
    ASSERT_TRUE(a) << a.error().message();
    auto& b = static_cast<arrow::BooleanArray&>(**a);
    EXPECT_FALSE(b.Value(0));
    EXPECT_TRUE(b.Value(1));
    EXPECT_TRUE(b.Value(2));
  }
  for (const char* json : {R"(["null", "long"])", R"(["long", "null"])"}) {
    AvroSchema s = schema_of(json);
    // "null" starts at offset 2 when it is the first branch and at offset 10 when it is the
    // second, so comparing with 5 tells the two orders apart.
    const int null_index = std::string_view(json).find("null") < 5 ? 0 : 1;
    // Row 0 is just the null branch, row 1 the long branch followed by 7 (byte 14). With null
    // first the bytes are 0, 2, 14; with null second they are 2, 0, 14.
    const std::string data = bytes({null_index * 2, (1 - null_index) * 2, 14});
    auto a = column(s, arrow::int64(), data, 2);
    ASSERT_TRUE(a) << a.error().message();
    EXPECT_TRUE((*a)->IsNull(0));
    EXPECT_EQ(static_cast<arrow::Int64Array&>(**a).Value(1), 7);
    auto bad = column(s, arrow::int64(), bytes({4}), 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(reason_of(bad.error()), "expected an Avro union branch below 2, got 2");
  }
  {
    // Zero rows and no data: no datum is decoded, so the refusal comes from the union's three
    // branches not fitting a plain int32 column.
    auto a = column(schema_of(R"(["null", "int", "string"])"), arrow::int32(), "", 0);
    ASSERT_FALSE(a);
    EXPECT_EQ(reason_of(a.error()), "expected the arrow shape of an Avro union, got int32");
  }
  {
    AvroSchema e = schema_of(R"({"type": "enum", "name": "E", "symbols": ["A", "B"]})");
    // The column holds symbol texts, not indexes: the byte 2 is index 1 and reads as "B".
    auto a = column(e, arrow::utf8(), bytes({2, 0}), 2);
    ASSERT_TRUE(a);
    EXPECT_EQ(static_cast<arrow::StringArray&>(**a).GetView(0), "B");
    auto bad = column(e, arrow::utf8(), bytes({4}), 1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(reason_of(bad.error()), "expected an Avro enum index below 2, got 2");
  }
  {
    // timestamp-millis is an instant and needs a column with the UTC zone; local-timestamp-millis
    // has no zone and needs a column without one. The same datum byte serves both, so just the
    // types differ.
    auto zoned = column(schema_of(R"({"type": "long", "logicalType": "timestamp-millis"})"),
                        arrow::timestamp(arrow::TimeUnit::MILLI, "UTC"), bytes({2}), 1);
    ASSERT_TRUE(zoned);
    EXPECT_EQ((*zoned)->type()->ToString(), "timestamp[ms, tz=UTC]");
    auto local = column(schema_of(R"({"type": "long", "logicalType": "local-timestamp-millis"})"),
                        arrow::timestamp(arrow::TimeUnit::MILLI), bytes({2}), 1);
    ASSERT_TRUE(local);
    EXPECT_EQ((*local)->type()->ToString(), "timestamp[ms]");
  }
}

TEST(AvroColumns, StringsAreCheckedWhenFinished) {
  AvroSchema s = schema_of(R"("string")");
  auto builder = new_avro_column_builder(s.root, s, arrow::utf8());
  ASSERT_TRUE(builder);
  // The length byte 4 means two bytes. C3 opens a two-byte UTF-8 sequence, but 28 is no
  // continuation byte, so the string is well-formed Avro with a text that is not UTF-8.
  const std::string data = bytes({4, 0xC3, 0x28});
  AvroCursor cursor{data, 0};
  uint64_t remaining = 10;
  // Decoding the row succeeds even though its text is bad. Callers can't take a good decode as
  // proof of valid UTF-8; they must also look at the result of finish.
  ASSERT_TRUE((*builder)->decode(cursor, 10, remaining));
  auto done = (*builder)->finish();
  ASSERT_FALSE(done);
  // The position is 0 and not an offset into the row's bytes.
  EXPECT_EQ(position_of(done.error()), 0u);
  EXPECT_TRUE(reason_of(done.error()).starts_with("expected UTF-8 in an Avro string, got ")) << reason_of(done.error());
}

// One builder is kept through several finish calls, as a reader does that cuts a long input into
// batches. An Avro array is a run of blocks, each a count and its items, closed by a count of
// zero; a negative count is followed by the block's size in bytes.
TEST(AvroColumns, ArraysAcrossBatches) {
  AvroSchema s = schema_of(R"({"type": "array", "items": "int"})");
  auto type = arrow::list(arrow::int32());
  auto builder = new_avro_column_builder(s.root, s, type);
  ASSERT_TRUE(builder);
  // [1, 2] as one block of a positive count, then [3] as a negative count
  // with its byte size: both read the same way.
  const std::string data = bytes({4, 2, 4, 0, 1, 2, 6, 0});
  AvroCursor cursor{data, 0};
  // Row 0 takes 4, 2, 4, 0: a count of 2, the items 1 and 2, the end. Row 1 takes 1, 2, 6, 0: a
  // count of -1, a size of 1 byte, the item 3, the end.
  for (int r = 0; r < 2; ++r) {
    uint64_t remaining = 100;
    ASSERT_TRUE((*builder)->decode(cursor, 100, remaining));
  }
  auto first = (*builder)->finish();
  ASSERT_TRUE(first) << first.error().message();
  // Offsets 0, 2, 3 over the values 1, 2, 3 give the lists [1, 2] and [3].
  EXPECT_EQ((*first)->ToString(), arrow::ListArray::FromArrays(*arrow::json::ArrayFromJSONString(arrow::int32(), "[0, 2, 3]").ValueOrDie(),
                                                               *arrow::json::ArrayFromJSONString(arrow::int32(), "[1, 2, 3]").ValueOrDie())
                                      .ValueOrDie()
                                      ->ToString());
  // The next batch's offsets start again at zero.
  const std::string next = bytes({2, 10, 0});
  AvroCursor c2{next, 0};
  uint64_t remaining = 100;
  ASSERT_TRUE((*builder)->decode(c2, 100, remaining));
  auto second = (*builder)->finish();
  ASSERT_TRUE(second);
  auto& list = static_cast<arrow::ListArray&>(**second);
  // An offset of 2 or 3 here would mean that the first batch's child values were still being
  // counted after its finish.
  EXPECT_EQ(list.value_offset(0), 0);
  EXPECT_EQ(list.value_length(0), 1);
  // A negative byte size is refused.
  const std::string bad = bytes({1, 1});
  AvroCursor c3{bad, 0};
  remaining = 100;
  auto refused = (*builder)->decode(c3, 100, remaining);
  ASSERT_FALSE(refused);
  // Both bytes are 1, which is -1 in zigzag: a count of -1, so one item with a size to come, and
  // then the size -1.
  EXPECT_EQ(reason_of(refused.error()), "expected a non-negative block byte size, got -1");
}

// A decimal of logical type bytes is a length followed by a big-endian two's complement integer,
// and the scale stays in the schema. The width of the Arrow column and the declared precision are
// separate limits, and a value has to pass both.
TEST(AvroColumns, Decimals) {
  AvroSchema s = schema_of(R"({"type": "bytes", "logicalType": "decimal", "precision": 9, "scale": 2})");
  // 2147483648 needs five bytes: past a 32-bit column.
  auto big = column(s, arrow::decimal32(9, 2), bytes({10, 0, 0x80, 0, 0, 0}), 1);
  // The length byte 10 announces five bytes. The leading zero byte keeps 2^31 positive, since 80
  // 00 00 00 alone would be -2^31.
  ASSERT_FALSE(big);
  EXPECT_EQ(reason_of(big.error()), "expected an Avro decimal fitting signed 32 bits, got 2147483648");
  // Ten digits fit 32 bits but not the declared precision of nine.
  auto wide = column(s, arrow::decimal32(9, 2), bytes({8, 0x7F, 0xFF, 0xFF, 0xFF}), 1);
  ASSERT_FALSE(wide);
  EXPECT_EQ(reason_of(wide.error()), "expected an Avro decimal of at most 9 digits, got 2147483647");
  // The single byte FF is -1, which needs sign extension to 32 bits; with scale 2 it prints as
  // -0.01.
  auto fits = column(s, arrow::decimal32(9, 2), bytes({2, 0xFF}), 1);
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(static_cast<arrow::Decimal32Array&>(**fits).FormatValue(0), "-0.01");
  // More than 38 digits go into 256 bits: 2^127 needs 17 bytes.
  AvroSchema forty = schema_of(R"({"type": "bytes", "logicalType": "decimal", "precision": 40})");
  // The length byte 34 is 17 in zigzag, and the 17 bytes are 00, 80 and fifteen zeros. 2^127 is
  // one more than a signed 128-bit integer can hold, yet has 39 digits and so stays within the
  // precision of 40.
  const std::string two_to_127 = bytes({34, 0x00, 0x80}) + std::string(15, '\0');
  auto wide256 = column(forty, arrow::decimal256(40, 0), two_to_127, 1);
  ASSERT_TRUE(wide256) << wide256.error().message();
  EXPECT_EQ(static_cast<arrow::Decimal256Array&>(**wide256).FormatValue(0), "170141183460469231731687303715884105728");
  // Past the declared 40 digits, as for the narrow widths.
  const std::string past = bytes({34, 0x7F}) + std::string(16, '\xFF');
  // 7F followed by sixteen FF bytes is 2^135 - 1, about 4.36 * 10^40. That is 41 digits: it fits
  // 256 bits easily but not the precision.
  auto refused = column(forty, arrow::decimal256(40, 0), past, 1);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(reason_of(refused.error()).starts_with("expected an Avro decimal of at most 40 digits, got "));
}

TEST(AvroBatchDecoder, ProjectionAndRowCounts) {
  AvroSchema s = schema_of(R"({"type": "record", "name": "r", "fields": [
      {"name": "a", "type": "long"}, {"name": "b", "type": "string"}, {"name": "c", "type": "null"}]})");
  const std::string data = datums(s, R"([{"a": 1, "b": "x", "c": null}, {"a": 2, "b": "yz", "c": null}])");
  struct Row {
    // No projection at all keeps every column, while an empty list keeps none; the two must not be
    // merged into one case.
    std::optional<std::vector<std::string>> projection;
    std::vector<std::string> names;
  };
  // "B" picks the field "b", so names match without regard to case, and the column keeps the
  // schema's spelling. A name that no field has, such as "x", is passed over without a refusal.
  const Row rows[] = {{std::nullopt, {"a", "b", "c"}},
                      {std::vector<std::string>{"B"}, {"b"}},
                      {std::vector<std::string>{"x"}, {}},
                      {std::vector<std::string>{}, {}}};
  for (const Row& row : rows) {
    auto decoder = build_avro_batch_decoder(s, "root", row.projection, DocumentLimits{});
    ASSERT_TRUE(decoder) << decoder.error().message();
    AvroCursor cursor{data, 0};
    for (int r = 0; r < 2; ++r) ASSERT_TRUE(decoder->decode_row(cursor));
    // Fields left out of the projection still have to be walked, because the next datum starts
    // right where this one ends. Even with no columns selected the cursor must reach the end of
    // the data.
    EXPECT_EQ(cursor.position, data.size());
    auto batch = decoder->finish_batch();
    ASSERT_TRUE(batch) << batch.error().message();
    // The row count has to come from the decoded rows and not from a column's length, as two of
    // the projections leave no column to ask.
    EXPECT_EQ((*batch)->num_rows(), 2);
    EXPECT_EQ((*batch)->schema()->field_names(), row.names);
    // Null columns count their rows in every batch.
    if (row.names.size() == 3) {
      EXPECT_EQ((*batch)->column(2)->length(), 2);
    }
  }
  // A root that is no record reads as one column "value".
  auto plain = build_avro_batch_decoder(schema_of(R"("long")"), "root", std::vector<std::string>{"x"}, {});
  ASSERT_TRUE(plain);
  // The projection names just "x", yet the column "value" stays: projection picks fields of a
  // record and doesn't apply to a root that has none.
  EXPECT_EQ(plain->schema->field_names(), std::vector<std::string>{"value"});
}

TEST(AvroBlockFrames, FramesAndPlans) {
  SyncMarker marker;
  // Sixteen different non-zero bytes, so a marker compared in part or read at a wrong offset
  // doesn't match by chance.
  for (int i = 0; i < 16; ++i) marker[i] = static_cast<char>(i + 1);
  const std::string m(marker.data(), 16);
  // A block is its row count, the payload with its length in front, and the 16-byte marker.
  // frame(1, "a") is 1 + 1 + 1 + 16 = 19 bytes.
  auto frame = [&](int64_t rows, std::string_view data) {
    std::string out;
    write_avro_long(out, rows);
    write_avro_bytes(out, data);
    return out + m;
  };
  struct Case {
    std::string bytes;
    std::string reason;
    uint64_t position;
  };
  std::string other = m;
  // Just the last byte differs, so the mismatch is found only if all sixteen bytes are compared.
  other[15] ^= 1;
  const Case cases[] = {
      {frame(-1, ""), "expected a non-negative Avro block count, got -1", 1},
      {frame(1'000'001, "") , "expected at most 1000000 rows in a block", 0},
      {frame(1, "a").substr(0, 3) + other, "expected the header's synchronization marker after an Avro block", 19},
  };
  // Where the error points depends on the check: after the count for a negative one (byte 1), at
  // the block's start for too many rows (0), and behind the marker for a wrong one (3 + 16 = 19).
  for (const Case& c : cases) {
    AvroCursor cursor{c.bytes, 0};
    auto got = read_avro_block_frame(cursor, marker, kAvroMaxBlockRows);
    ASSERT_FALSE(got);
    EXPECT_EQ(reason_of(got.error()), c.reason);
    EXPECT_EQ(position_of(got.error()), c.position) << c.reason;
  }
  {
    const std::string ok_frame = frame(1'000'000, "");
    AvroCursor cursor{ok_frame, 0};
    // The row limit is inclusive: exactly 1,000,000 rows pass, one more is refused above. The
    // payload is empty, so the frame reader doesn't weigh the count against the bytes.
    EXPECT_TRUE(read_avro_block_frame(cursor, marker, kAvroMaxBlockRows));
  }
  auto body = [&](int blocks, int64_t rows, std::size_t size) {
    std::string out;
    for (int b = 0; b < blocks; ++b) out += frame(rows, std::string(size, 'x'));
    return out;
  };
  struct Plan {
    std::string body;
    uint64_t workers;
    uint64_t batch_rows;
    std::vector<uint64_t> firsts;  // empty: no plan
  };
  // Groups hold whole blocks. In the third plan four blocks make 4,000 rows and a fifth would pass
  // the 4,096 of a batch, so the starts are 0, 4, 8 and so on; in the fourth each block's 70,000
  // rows already pass the batch size, so each stands alone. No plan is made for one worker, for
  // one block, for nine blocks of 100,000 bytes, or when a stray byte follows the last block.
  const Plan plans[] = {
      {body(10, 10'000, 210'000), 2, 65'536, {0, 5}},
      {body(40, 1'000, 30'000), 8, 65'536, {0, 8, 16, 24, 32}},
      {body(40, 1'000, 30'000), 8, 4'096, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36}},
      {body(3, 70'000, 400'000), 8, 65'536, {0, 1, 2}},
      {body(10, 10'000, 210'000), 1, 65'536, {}},
      {body(9, 10'000, 100'000), 2, 65'536, {}},
      {body(1, 10'000, 2'000'000), 2, 65'536, {}},
      {body(10, 10'000, 210'000) + "\x02", 2, 65'536, {}},
  };
  for (const Plan& p : plans) {
    auto plan = plan_avro_block_groups(p.body, 0, marker, p.batch_rows, p.workers);
    // Having no plan is a normal answer and carries no error, so a caller needs another way to
    // read such a body.
    if (p.firsts.empty()) {
      EXPECT_FALSE(plan);
      continue;
    }
    ASSERT_TRUE(plan);
    std::vector<uint64_t> firsts;
    // first is the index of the group's first block, not a row number or a byte offset.
    for (const auto& g : plan->groups) firsts.push_back(g.first);
    EXPECT_EQ(firsts, p.firsts);
  }
}

// A container of `rows` under `schema`, `per_block` rows a block.
std::string container_of(std::string_view schema_text, const std::vector<std::string>& rows, std::size_t per_block,
                         AvroCodec codec) {
  // The rows must already be datums of this schema, as nothing here checks them against it. Each
  // string counts as one row whatever it holds, which lets a test build a block whose count is too
  // low.
  AvroWriterSettings settings;
  settings.codec = codec;
  AvroContainerWriter writer(schema_text, settings);
  // Rounds up, so a short last block is still written: 50 rows at 7 a block give 56 / 7 = 8
  // blocks, the last with one row. No rows give no blocks and a container with nothing after its
  // header. per_block must not be zero.
  const std::size_t blocks = (rows.size() + per_block - 1) / per_block;
  auto st = writer.append_blocks(blocks, [&](uint64_t b) -> Result<EncodedRows> {
    EncodedRows out;
    // The end is cut to the number of rows for the last block. For b = 7 of 50 rows by 7 the range
    // is 49 to 50 instead of 49 to 56.
    for (std::size_t r = b * per_block; r < std::min(rows.size(), (b + 1) * per_block); ++r) {
      out.datums += rows[r];
      ++out.count;
    }
    return out;
  });
  EXPECT_TRUE(st);
  return std::move(writer).finish();
}

// wide_rows spells these fields in its JSON, and ReadWriteRead checks their names in order and
// looks at columns 1 and 5 by number. A field added, moved or renamed here has to be changed there
// too.
constexpr std::string_view kWideSchema = R"({"type": "record", "name": "ns.trade", "fields": [
    {"name": "id", "type": "long"},
    {"name": "price", "type": ["null", "double"]},
    {"name": "sym", "type": {"type": "enum", "name": "Sym", "symbols": ["A", "B"]}},
    {"name": "tags", "type": {"type": "array", "items": "string"}},
    {"name": "attrs", "type": {"type": "map", "values": ["null", "long"]}},
    {"name": "at", "type": {"type": "long", "logicalType": "timestamp-micros"}},
    {"name": "id2", "type": {"type": "string", "logicalType": "uuid"}},
    {"name": "leg", "type": ["null", {"type": "record", "name": "Leg", "fields": [
        {"name": "qty", "type": "int"}, {"name": "day", "type": {"type": "int", "logicalType": "date"}}]}]}]})";

// The columns change on different cycles so that nulls and empties meet in many combinations:
// price is null at multiples of 3, tags are empty at multiples of 4, the map's value is null at
// multiples of 5, and leg is null on odd rows. Row 6 has a null price, the symbol "A", two tags, k
// = 6 and a leg of qty 6 on day 19006. The uuid ends in i % 256, so it repeats after 256 rows.
std::vector<std::string> wide_rows(const AvroSchema& s, int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) {
    const std::string json = fmt::format(
        R"({{"id": {0}, "price": {1}, "sym": "{2}", "tags": {3}, "attrs": {{"k": {4}}}, "at": {5},
            "id2": "00112233-4455-6677-8899-aabbccddee{6:02x}", "leg": {7}}})",
        i, i % 3 == 0 ? "null" : fmt::format("{}.5", i), i % 2 ? "B" : "A", i % 4 ? R"(["x", "y"])" : "[]",
        i % 5 ? std::to_string(i) : "null", 1'700'000'000'000'000LL + i, i % 256,
        i % 2 ? "null" : fmt::format(R"({{"qty": {}, "day": {}}})", i, 19000 + i));
    auto one = encode(s, value_of(json));
    EXPECT_TRUE(one) << json << ": " << (one ? "" : one.error().message());
    // A row that failed to encode still takes its place as an empty string, so indexes into the
    // result go on matching i.
    rows.push_back(one ? *one : "");
  }
  return rows;
}

// Joining the batches lets tests compare contents alone, because Arrow's table equality doesn't
// look at where the chunks are cut. ValueOrDie aborts the whole test program if the batches don't
// fit the schema.
std::shared_ptr<arrow::Table> table_of(const AvroArrowBatches& read) {
  return arrow::Table::FromRecordBatches(read.schema, read.batches).ValueOrDie();
}

TEST(AvroArrowContainers, ReadWriteRead) {
  AvroSchema s = schema_of(kWideSchema);
  const std::vector<std::string> rows = wide_rows(s, 50);
  const std::string bytes = container_of(kWideSchema, rows, 7, AvroCodec::Deflate);
  AvroArrowRead read;
  read.batch_rows = 16;
  auto first = read_avro_container_batches(bytes, read);
  ASSERT_TRUE(first) << first.error().message();
  // 50 rows in batches of 16 make 16 + 16 + 16 + 2. The container has 8 blocks of at most 7 rows,
  // so a batch has to be filled from several blocks.
  ASSERT_EQ(first->batches.size(), 4u);
  EXPECT_EQ(first->batches.back()->num_rows(), 2);
  auto table = table_of(*first);
  EXPECT_EQ(table->schema()->field_names(),
            (std::vector<std::string>{"id", "price", "sym", "tags", "attrs", "at", "id2", "leg"}));
  // The rows 0, 3, ..., 48 have no price, which makes 17.
  EXPECT_EQ(table->column(1)->null_count(), 17);
  EXPECT_EQ(table->column(5)->type()->ToString(), "timestamp[us, tz=UTC]");

  // The same batches go out under each codec and must read back as the same table, so a difference
  // for one codec alone points to the block compression and not to the column encoding.
  for (AvroCodec codec : {AvroCodec::Null, AvroCodec::Deflate, AvroCodec::Snappy, AvroCodec::Zstandard}) {
    AvroArrowWrite write;
    write.root_name = "trade";
    write.settings.codec = codec;
    auto again = write_avro_container_from_batches(first->schema, first->batches, write);
    ASSERT_TRUE(again) << again.error().message();
    auto second = read_avro_container_batches(*again, read);
    ASSERT_TRUE(second) << second.error().message();
    // The false keeps schema metadata out of the comparison, which therefore covers column names,
    // types and values.
    EXPECT_TRUE(table_of(*second)->Equals(*table, false)) << table_of(*second)->ToString();
  }
}

TEST(AvroArrowContainers, WorkersReadWhatOneThreadReads) {
  AvroSchema s = schema_of(kWideSchema);
  const std::vector<std::string> rows = wide_rows(s, 30'000);
  const std::string bytes = container_of(kWideSchema, rows, 1'500, AvroCodec::Null);
  AvroArrowRead one;
  auto sequential = read_avro_container_batches(bytes, one);
  ASSERT_TRUE(sequential) << sequential.error().message();
  AvroArrowRead many = one;
  many.workers = 4;
  auto parallel = read_avro_container_batches(bytes, many);
  ASSERT_TRUE(parallel) << parallel.error().message();
  // Proves that the work was really split. Without it the equality below would also hold if the
  // reader ignored the worker count and ran on one thread.
  EXPECT_GT(parallel->batches.size(), sequential->batches.size());
  // Row order counts in this comparison, so the groups' batches have to be put together in the
  // container's order, whichever worker ends first.
  EXPECT_TRUE(table_of(*parallel)->Equals(*table_of(*sequential)));
  // A block holding more than its declared rows is refused wherever it is read.
  std::vector<std::string> joined = {rows[0] + rows[1], rows[2]};
  const std::string bad = container_of(kWideSchema, joined, 1, AvroCodec::Null);
  // The first block declares one row but holds the datums of rows 0 and 1. After the declared row
  // bytes are left over, and the read must fail instead of dropping them.
  auto refused = read_avro_container_batches(bad, one);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason_of(refused.error()), "expected the block to end after its declared rows");
  // The place of the block in the container (its payload is the datums, uncompressed).
  EXPECT_EQ(position_of(refused.error()), bad.find(joined[0]));
}

TEST(AvroArrowContainers, RowsThroughTheBlockWalk) {
  const std::string bytes = container_of(R"("long")", {bytes_of_long(3), bytes_of_long(-4)}, 1, AvroCodec::Deflate);
  auto decoded = decode_avro_container(bytes, DocumentLimits{}, nullptr);
  ASSERT_TRUE(decoded) << decoded.error().message();
  // The two rows sit in separate Deflate blocks, so this also covers the step from one block to
  // the next and the order of their rows.
  ASSERT_EQ(decoded->rows.size(), 2u);
  EXPECT_EQ(decoded->rows[1], Scalar::i64(-4));
  // The header check parses the schema text.
  const std::string broken = container_of(R"({"type": "nothing"})", {}, 1, AvroCodec::Null);
  // The container has no blocks, so the refusal can't come from a datum. The writer took the
  // schema text as given, which leaves it to the reader to find that "nothing" is no Avro type.
  EXPECT_FALSE(decode_avro_container(broken, DocumentLimits{}, nullptr));
}

TEST(AvroArrowContainers, BlockRowsAsValues) {
  AvroSchema w = schema_of(R"("long")");
  const std::string three = bytes_of_long(1) + bytes_of_long(2) + bytes_of_long(300);
  auto refused = decode_avro_block_rows(w, AvroCodec::Null, 2, three, DocumentLimits{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason_of(refused.error()), "expected the block to end after 2 declared rows");
  // The rows 1 and 2 take one byte each, so the leftover starts at byte 2 of the payload.
  EXPECT_EQ(position_of(refused.error()), 2u);
  auto none = decode_avro_block_rows(w, AvroCodec::Null, 0, "", DocumentLimits{});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto resolution = compile_avro_resolution(w, schema_of(R"("double")"));
  ASSERT_TRUE(resolution);
  // With a resolution the bytes are still walked as the writer's longs, and the values come out in
  // the reader's type: 300 is read from D8 04 and returned as the double 300.0.
  auto widened = decode_avro_block_rows(w, AvroCodec::Null, 3, three, DocumentLimits{}, resolution->get());
  ASSERT_TRUE(widened) << widened.error().message();
  EXPECT_EQ((*widened)[2], Scalar::f64(300.0));
}

// ---- Arrow fields as Avro schemas -------------------------------------------------------

Field root_of(std::string_view type_text, std::string_view name = "trade") {
  // A text that doesn't parse marks the test as failed and goes on with a default DataType, so
  // callers get a Field either way.
  auto t = datatype::parse_datatype(type_text);
  EXPECT_TRUE(t) << type_text << ": " << (t ? "" : t.error().message());
  return Field(Text::copy_unchecked(name), t ? *t : DataType(), false);
}

// A nullable field becomes a union with null first and a null default, but a nullable map value
// gets the union without a default. Named types take a number from one counter that runs depth
// first through the whole schema: a_1, then c_2 inside it, then b_3. This keeps type names unique
// where field names repeat.
TEST(AvroSchemaOfRoot, Spellings) {
  struct Row {
    std::string type;
    std::string json;  // or the refusal's reason
    bool ok = true;
  };
  const Row rows[] = {
      {"struct<price: float64 not null, qty: int64 not null, note: utf8>",
       R"({"type":"record","name":"trade","fields":[{"name":"price","type":"double"},{"name":"qty","type":"long"},)"
       R"({"name":"note","type":["null","string"],"default":null}]})"},
      {"struct<n: null>", R"({"type":"record","name":"trade","fields":[{"name":"n","type":"null","default":null}]})"},
      {"struct<a: struct<c: fixed_binary(4) not null> not null, b: struct<d: int8 not null> not null>",
       R"({"type":"record","name":"trade","fields":[{"name":"a","type":{"type":"record","name":"a_1","fields":)"
       R"([{"name":"c","type":{"type":"fixed","name":"c_2","size":4}}]}},{"name":"b","type":{"type":"record",)"
       R"("name":"b_3","fields":[{"name":"d","type":"int"}]}}]})"},
      {"struct<`1st-leg`: struct<x: uint32 not null> not null>",
       R"({"type":"record","name":"trade","fields":[{"name":"1st-leg","type":{"type":"record","name":"r1st_leg_1",)"
       R"("fields":[{"name":"x","type":"long"}]}}]})"},
      {"struct<m: map<ascii, int64> not null>",
       R"({"type":"record","name":"trade","fields":[{"name":"m","type":{"type":"map","values":["null","long"]}}]})"},
      {"struct<d: decimal128(20, 4) not null>",
       R"({"type":"record","name":"trade","fields":[{"name":"d","type":{"type":"bytes","logicalType":"decimal",)"
       R"("precision":20,"scale":4}}]})"},
      {"struct<u: uint64 not null>", "u: expected a datatype Avro can spell, got uint64", false},
      {"struct<tags: list<uint64> not null>", "tags: expected a datatype Avro can spell, got uint64", false},
      {"struct<m: map<int32, utf8> not null>", "m: expected a datatype Avro can spell, got ", false},
      {"int64", "expected a struct root to write Avro records, got int64", false},
  };
  for (const Row& row : rows) {
    auto json = avro_schema_json_of_root(root_of(row.type));
    if (row.ok) {
      ASSERT_TRUE(json) << row.type << ": " << json.error().message();
      EXPECT_EQ(*json, row.json) << row.type;
      // Matching the expected text isn't enough: this library's own parser has to accept it too,
      // including the type names built from field names.
      EXPECT_TRUE(parse_avro_schema_json(*json, DocumentLimits{})) << *json;
    } else {
      ASSERT_FALSE(json) << row.type << ": " << *json;
      // Matched as a prefix, which is why the map row can stop at "got ". Refusals below the root
      // start with the field's name; the one for the root itself has no such prefix.
      EXPECT_TRUE(reason_of(json.error()).starts_with(row.json)) << reason_of(json.error());
    }
  }
  EXPECT_EQ(avro_type_name("", 1), "r_1");
  // Both bytes of the accented letter end up as a single underscore. The literal is cut in two
  // because the following "e" is a hex digit and would be read as part of the \xA9 escape.
  EXPECT_EQ(avro_type_name("donn\xC3\xA9" "es", 4), "donn_es_4");
}

// ---- Arrow columns as Avro datums ---------------------------------------------------------

std::string encode_one(std::string_view schema_json, const std::shared_ptr<arrow::Array>& array, int64_t row,
                       std::string* reason = nullptr) {
  AvroSchema s = schema_of(schema_json);
  std::string out;
  Status st = encode_arrow_value_as_avro(s.root, s, *array, row, out);
  if (!st) {
    if (reason) *reason = reason_of(st.error());
    // The marker stands in for the output, so bytes written before the failure don't reach the
    // comparison.
    return "<error>";
  }
  return out;
}

std::shared_ptr<arrow::Array> json_array(const std::shared_ptr<arrow::DataType>& type, std::string_view json) {
  return arrow::json::ArrayFromJSONString(type, json).ValueOrDie();
}

TEST(AvroArrowEncode, Values) {
  auto strings = json_array(arrow::utf8(), R"([null, "a"])");
  // A null row is nothing but the index of the null branch: byte 0 when null comes first, byte 2
  // when it comes second. The value "a" is its branch, the length byte 2 for one character, and
  // the character.
  EXPECT_EQ(encode_one(R"(["null", "string"])", strings, 0), bytes({0}));
  EXPECT_EQ(encode_one(R"(["null", "string"])", strings, 1), bytes({2, 2, 'a'}));
  EXPECT_EQ(encode_one(R"(["string", "null"])", strings, 0), bytes({2}));
  EXPECT_EQ(encode_one(R"(["string", "null"])", strings, 1), bytes({0, 2, 'a'}));
  struct Refusal {
    std::string schema;
    std::shared_ptr<arrow::Array> array;
    int64_t row;
    std::string reason;
  };
  // The union of int and string is refused for a row that does hold a value, so it is the union's
  // shape that counts. In the enum row "a" doesn't match the symbol "A": symbols are compared with
  // case.
  const Refusal refusals[] = {
      {R"(["int", "string"])", strings, 1, "expected a union carrying null on the record surface"},
      {R"("string")", strings, 0, "expected a value for a required column, got null"},
      {R"({"type": "string", "logicalType": "uuid"})", json_array(arrow::fixed_size_binary(8), R"(["abcdefgh"])"), 0,
       "expected a 16-byte UUID column"},
      {R"({"type": "fixed", "name": "F", "size": 4})", json_array(arrow::fixed_size_binary(3), R"(["abc"])"), 0,
       "expected a fixed column of 4 bytes for Avro fixed, got 3 bytes"},
      {R"({"type": "enum", "name": "E", "symbols": ["A"]})", strings, 1, "expected one of the Avro enum symbols"},
  };
  for (const Refusal& r : refusals) {
    std::string reason;
    EXPECT_EQ(encode_one(r.schema, r.array, r.row, &reason), "<error>") << r.schema;
    EXPECT_TRUE(reason.starts_with(r.reason)) << reason;
  }
  auto lists = json_array(arrow::list(arrow::int32()), "[[], [1, 2, 3]]");
  EXPECT_EQ(encode_one(R"({"type": "array", "items": "int"})", lists, 0), bytes({0}));
  // One block holds all the items: the count 3 as byte 6, the items as 2, 4, 6, and the closing
  // zero. The empty list above is the closing zero alone.
  EXPECT_EQ(encode_one(R"({"type": "array", "items": "int"})", lists, 1), bytes({6, 2, 4, 6, 0}));
  // A failure inside nested records names the fields on its way out.
  auto nested = json_array(arrow::struct_({arrow::field("inner", arrow::struct_({arrow::field("v", arrow::utf8())}))}),
                           R"([{"inner": {"v": null}}])");
  std::string reason;
  encode_one(R"({"type": "record", "name": "O", "fields": [{"name": "inner", "type": {"type": "record", "name": "I",
      "fields": [{"name": "v", "type": "string"}]}}]})",
             nested, 0, &reason);
  // Each record level puts its field's name in front of the reason, so the path reads from the
  // outermost field inward.
  EXPECT_EQ(reason, "inner: v: expected a value for a required column, got null");
}

TEST(AvroArrowEncode, BatchFastPaths) {
  AvroSchema s = schema_of(R"({"type": "record", "name": "r", "fields": [
      {"name": "a", "type": ["null", "long"]}, {"name": "b", "type": ["long", "null"]}, {"name": "c", "type": "long"}]})");
  auto a = json_array(arrow::int64(), "[5, null]");
  auto c = json_array(arrow::int64(), "[1, 2]");
  auto schema = arrow::schema({arrow::field("a", arrow::int64()), arrow::field("b", arrow::int64()),
                               arrow::field("c", arrow::int64())});
  std::string out;
  ASSERT_TRUE(encode_avro_batch_rows(s, *arrow::RecordBatch::Make(schema, 2, {a, a, c}), out));
  // Row 0 is 2, 10 for a (branch 1, value 5), 0, 10 for b (branch 0, value 5) and 2 for c. Row 1
  // is 0 for a, 2 for b (its null is branch 1) and 4 for c. The columns are laid out separately in
  // Arrow, but the output has to go row by row.
  EXPECT_EQ(out, bytes({2, 10, 0, 10, 2, 0, 2, 4}));
  out.clear();
  // Column c now has a null in its second row while its schema is a plain long, which has no way
  // to write one.
  auto refused = encode_avro_batch_rows(s, *arrow::RecordBatch::Make(schema, 2, {a, a, a}), out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason_of(refused.error()), "c: expected a value for a required column, got null");
  // The batch has no rows, so the refusal has to come from the schema itself before a value is
  // looked at.
  EXPECT_EQ(reason_of(encode_avro_batch_rows(schema_of(R"("string")"), *arrow::RecordBatch::Make(schema, 0,
                                             {c->Slice(0, 0), c->Slice(0, 0), c->Slice(0, 0)}), out).error()),
            "expected a record schema to encode batches");
}

}  // namespace
}  // namespace kestrum::avro
