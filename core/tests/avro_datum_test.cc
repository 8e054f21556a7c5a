// Avro datums: the cursor reads, decoding and skipping under the budgets,
// encoding (union branch choice included), the shared coding helpers and
// single-object frames.
#include <gtest/gtest.h>

#include <bit>
#include <limits>

#include <fmt/format.h>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/errors.h"
#include "kestrum/avro/schema.h"
#include "kestrum/avro/single.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "avro_test_support.h"

namespace kestrum::avro {
namespace {

using scalar::ScalarKind;
using namespace test_support;

// Decodes one datum from the start of data with the whole node budget. Bytes left behind the datum
// are not an error here, so callers that care pass end and compare it with the size. It is set on
// failure too, to wherever the cursor stopped.
Result<Scalar> decode(const AvroSchema& schema, std::string_view data, DocumentLimits limits = {},
                      uint64_t* end = nullptr) {
  // The context holds a plain pointer into the schema, which must live through the call. A
  // temporary schema passed as an argument does, as it lasts until the calling expression ends.
  AvroDatumContext ctx{schema.named_types.get(), limits};
  AvroCursor cursor{data, 0};
  uint64_t remaining = limits.max_nodes;
  auto out = decode_avro_datum(ctx, schema.root, cursor, 0, remaining);
  if (end) *end = cursor.position;
  return out;
}

TEST(AvroCursor, Longs) {
  struct Row {
    std::string data;
    int64_t value;
    uint64_t end;
  };
  // Zig-zag puts the sign in the lowest bit: even numbers n stand for n / 2 and odd ones for -(n +
  // 1) / 2. So 7F, which is 127, gives -64, and 80 01, which is 128, gives 64. The two extremes
  // use all 64 bits and need ten bytes.
  const Row rows[] = {
      {bytes({0x01}), -1, 1},
      {bytes({0x02}), 1, 1},
      {bytes({0x7F}), -64, 1},
      {bytes({0x80, 0x01}), 64, 2},
      {bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::numeric_limits<int64_t>::min(), 10},
      {bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}), std::numeric_limits<int64_t>::max(), 10},
  };
  for (const Row& row : rows) {
    // Both the in-place path (ten bytes ahead) and the byte-by-byte tail.
    for (std::string data : {row.data, row.data + std::string(10, '\0')}) {
      AvroCursor cursor{data, 0};
      auto v = read_avro_long(cursor);
      ASSERT_TRUE(v) << reason_of(v.error());
      EXPECT_EQ(*v, row.value);
      // The end must be the same with and without the ten extra bytes, so the reader may look
      // ahead but must not move past its own varint.
      EXPECT_EQ(cursor.position, row.end);
    }
    std::string written;
    // Writing gives back exactly the bytes in the table, so the writer uses the shortest form.
    write_avro_long(written, row.value);
    EXPECT_EQ(written, row.data);
  }
}

TEST(AvroCursor, TenthByteKeepsOnlyBit63) {
  // Bits 1 to 6 of a tenth byte are ignored, on the in-place path and on the tail alike.
  std::string high = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F});
  // Nine bytes supply 9 x 7 = 63 bits, so only the lowest bit of the tenth has room left, as bit
  // 63. A tenth byte of 7F therefore reads as 01 would and gives the smallest long.
  for (std::string data : {high, high + std::string(5, '\0')}) {
    AvroCursor cursor{data, 0};
    auto v = read_avro_long(cursor);
    ASSERT_TRUE(v) << reason_of(v.error());
    EXPECT_EQ(*v, std::numeric_limits<int64_t>::min());
    EXPECT_EQ(cursor.position, 10u);
  }
}

TEST(AvroCursor, VarintRefusals) {
  // The tenth byte still has its continuation bit set. The refusal comes with the eleventh byte
  // and its position is behind that byte, hence 11.
  std::string eleven = std::string(10, '\xFF') + '\x01';
  AvroCursor c1{eleven, 0};
  auto v1 = read_avro_long(c1);
  ASSERT_FALSE(v1);
  EXPECT_EQ(reason_of(v1.error()), "expected a variable-length integer of at most 10 bytes");
  EXPECT_EQ(position_of(v1.error()), 11u);
  // With the eleventh byte absent, the lack of input is reported instead of the excess length, at
  // byte 10 where that byte would have been.
  std::string ten(10, '\xFF');
  AvroCursor c2{ten, 0};
  auto v2 = read_avro_long(c2);
  ASSERT_FALSE(v2);
  EXPECT_EQ(reason_of(v2.error()), "expected 1 bytes, got 0 bytes");
  EXPECT_EQ(position_of(v2.error()), 10u);
}

TEST(AvroCursor, BlockCounts) {
  struct Row {
    std::string data;
    uint64_t count;
    // Set only when the count was negative, as a positive count carries no byte size.
    std::optional<uint64_t> size;
    const char* refusal;
  };
  // The smallest long followed by a byte size of 1. Its magnitude, 2^63, does not fit a signed
  // 64-bit integer, so the count has to be unsigned and cannot come from plainly negating the
  // value.
  std::string min_count = bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02});
  // 06 is a count of 3 and nothing follows it. 01 is -1, so one entry and then a size, where 0A
  // gives 5. In the refused row the count of 0 is only a filler and is not compared.
  const Row rows[] = {
      {bytes({0x06}), 3, std::nullopt, nullptr},
      {bytes({0x01, 0x0A}), 1, 5, nullptr},
      {bytes({0x01, 0x01}), 0, std::nullopt, "expected a non-negative block byte size, got -1"},
      // -2^63 announces 2^63 entries, followed by its byte size.
      {min_count, uint64_t{1} << 63, 1, nullptr},
  };
  for (const Row& row : rows) {
    AvroCursor cursor{row.data, 0};
    auto block = read_avro_block_count(cursor);
    if (row.refusal) {
      ASSERT_FALSE(block);
      EXPECT_EQ(reason_of(block.error()), row.refusal);
      continue;
    }
    ASSERT_TRUE(block) << reason_of(block.error());
    EXPECT_EQ(block->count, row.count);
    EXPECT_EQ(block->byte_size, row.size);
  }
}

// Each row checks the scalar kind that a schema maps to and that the datum is used up to its last
// byte. The values themselves are looked at only for the few cases after the loop.
TEST(AvroDatum, DecodesLeaves) {
  struct Row {
    const char* schema;
    std::string data;
    ScalarKind kind;
  };
  // An enum index comes back as its symbol's text, and a uuid is stored as a 36-byte string, whose
  // length is the leading 48. The decimal is a two-byte big-endian number, 0096 = 150, meaning
  // 1.50 at scale 2; a precision of 4 gives the 32-bit decimal kind.
  const Row rows[] = {
      {R"("null")", "", ScalarKind::Null},
      {R"("boolean")", bytes({0x02}), ScalarKind::Boolean},
      {R"("int")", bytes({0x04}), ScalarKind::Int32},
      {R"("long")", bytes({0x04}), ScalarKind::Int64},
      {R"("string")", bytes({0x02, 'a'}), ScalarKind::Utf8String},
      {R"({"type": "int", "logicalType": "date"})", bytes({0x02}), ScalarKind::Date32},
      {R"({"type": "long", "logicalType": "timestamp-millis"})", bytes({0x02}), ScalarKind::DateTime64},
      {R"({"type": "enum", "name": "E", "symbols": ["A", "B"]})", bytes({0x02}), ScalarKind::Utf8String},
      {R"({"type": "fixed", "name": "F", "size": 2})", bytes({0x01, 0x02}), ScalarKind::FixedBinary},
      {R"({"type": "string", "logicalType": "uuid"})",
       "\x48" + std::string("123e4567-e89b-12d3-a456-426614174000"), ScalarKind::Uuid},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 2})", bytes({0x04, 0x00, 0x96}),
       ScalarKind::Decimal32},
      {R"({"type": "fixed", "name": "D", "size": 12, "logicalType": "duration"})",
       bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}), ScalarKind::Interval},
  };
  for (const Row& row : rows) {
    AvroSchema schema = schema_of(row.schema);
    uint64_t end = 0;
    auto v = decode(schema, row.data, {}, &end);
    ASSERT_TRUE(v) << row.schema << ": " << v.error().message();
    EXPECT_EQ(v->kind(), row.kind) << row.schema << " gave " << scalar::scalar_kind_name(*v);
    EXPECT_EQ(end, row.data.size()) << row.schema;
  }
  // The byte is 02 and not 01, so a boolean other than zero and one is read as true instead of
  // being refused.
  auto b = decode(schema_of(R"("boolean")"), bytes({0x02}));
  EXPECT_TRUE(b->as_bool());
  // A duration is three little-endian 32-bit numbers: months, days and milliseconds. The last is
  // turned into nanoseconds, so 3 becomes 3,000,000.
  auto d = decode(schema_of(R"({"type": "fixed", "name": "D", "size": 12, "logicalType": "duration"})"),
                  bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(d->interval_value().months, 1);
  EXPECT_EQ(d->interval_value().days, 2);
  EXPECT_EQ(d->interval_value().nanoseconds, 3'000'000);
  // The bytes are the little-endian NaN 7F800001. Decoding must replace it by the one canonical
  // NaN, 7FC00000, so that NaNs with different bits come out the same.
  auto nan = decode(schema_of(R"("float")"), bytes({0x01, 0x00, 0x80, 0x7F}));
  EXPECT_EQ(std::bit_cast<uint32_t>(nan->as_f32()), 0x7FC00000u);
}

// Positions are where the cursor stands when the value is refused, usually behind the piece that
// was read. A string that is too short is reported behind its length, at 1, with none of its bytes
// taken.
TEST(AvroDatum, DecodeRefusals) {
  struct Row {
    const char* schema;
    std::string data;
    const char* reason;
    uint64_t position;
  };
  // The int is 10 hex shifted by 28 bits, 2^32, which zig-zag halves to 2^31, one above the
  // largest int. The 17-byte decimal is a zero sign byte before 80 and fifteen zeros, that is
  // 2^127, one above the largest signed 128-bit value. Dropping its first byte would turn it
  // negative, so it is refused.
  const Row rows[] = {
      {R"("int")", bytes({0x80, 0x80, 0x80, 0x80, 0x10}), "expected an Avro int within 32 bits, got 2147483648", 5},
      {R"("string")", bytes({0x01}), "expected a non-negative byte length, got -1", 1},
      {R"("string")", bytes({0x06, 0xC3, 0x28}), "expected 3 bytes, got 2 bytes", 1},
      {R"({"type": "enum", "name": "E", "symbols": ["A", "B", "C"]})", bytes({0x06}),
       "expected an Avro enum index below 3, got 3", 1},
      {R"(["null", "int"])", bytes({0x04}), "expected an Avro union branch below 2, got 2", 1},
      {R"({"type": "map", "values": "int"})", bytes({0x01, 0x01}), "expected a non-negative block byte size, got -1", 2},
      {R"({"type": "map", "values": "int"})", bytes({0x04, 0x02, 'a', 0x02, 0x02, 'a', 0x04, 0x00}),
       "mapping contains a duplicate key", 0},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 38})",
       bytes({0x22, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       "expected a decimal of at most 38 digits, got 17 bytes", 18},
      {R"({"type": "fixed", "name": "D", "size": 12, "logicalType": "duration"})",
       bytes({0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0, 0, 0}), "expected a duration months within 31 bits, got 2147483648",
       12},
  };
  for (const Row& row : rows) {
    AvroSchema schema = schema_of(row.schema);
    auto v = decode(schema, row.data);
    ASSERT_FALSE(v) << row.schema;
    // A substring search, so a row need not spell out a path or any other text around its reason.
    EXPECT_NE(reason_of(v.error()).find(row.reason), std::string::npos)
        << row.schema << ": " << reason_of(v.error());
    // Zero marks a row whose position is not checked; it does not claim that the error lies at
    // byte 0.
    if (row.position) {
      EXPECT_EQ(position_of(v.error()), row.position) << row.schema;
    }
  }
  // The length is right here, so the contents are what is refused: C3 opens a two-byte character,
  // but 28 cannot continue it.
  auto utf8 = decode(schema_of(R"("string")"), bytes({0x04, 0xC3, 0x28}));
  ASSERT_FALSE(utf8);
  EXPECT_EQ(reason_of(utf8.error()), "expected UTF-8 in an Avro string, got invalid utf-8 sequence of 1 bytes from index 0");
  // 17 bytes of sign fill followed by a negative 16-byte value decode.
  auto fill = decode(schema_of(R"({"type": "bytes", "logicalType": "decimal", "precision": 38})"),
                     std::string("\x22") + std::string(16, '\xFF') + '\xFE');
  // The number is sixteen FF bytes and then FE, which is -2. The first byte only repeats the sign
  // and can be dropped, so being longer than 16 bytes is not by itself a reason to refuse.
  EXPECT_TRUE(fill) << fill.error().message();
}

TEST(AvroDatum, Budgets) {
  DocumentLimits none;
  // Even a null, which takes no bytes, costs a node. This budget is what bounds data whose values
  // occupy no input.
  none.max_nodes = 0;
  auto n = decode(schema_of(R"("null")"), "", none);
  ASSERT_FALSE(n);
  EXPECT_EQ(reason_of(n.error()), "expected an Avro datum of at most 0 nodes");
  DocumentLimits flat;
  // A leaf at depth 0 is still allowed when the limit is 0, while a record is refused even without
  // fields, since entering it already needs a level.
  flat.max_depth = 0;
  EXPECT_TRUE(decode(schema_of(R"("long")"), bytes({0x02}), flat));
  EXPECT_FALSE(decode(schema_of(R"({"type": "record", "name": "R", "fields": []})"), "", flat));
  // A recursive list costs three levels per element: 42 nested elements decode
  // within 128 levels, 43 do not.
  AvroSchema list = schema_of(R"({"type": "record", "name": "L", "fields": [{"name": "next", "type": ["null", "L"]}]})");
  // Each 02 picks branch 1 of the union, another list element, and the closing 00 picks null. The
  // input grows by one byte per element while the depth grows by three levels.
  auto chain = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += '\x02';
    out += '\x00';
    return out;
  };
  EXPECT_TRUE(decode(list, chain(42)));
  // 42 x 3 = 126 stays within the default limit of 128, whereas 43 x 3 = 129 passes it. The limit
  // keeps recursion bounded even though the input is only 44 bytes long.
  auto deep = decode(list, chain(43));
  ASSERT_FALSE(deep);
  EXPECT_EQ(reason_of(deep.error()), "expected an Avro datum at most 128 levels deep");
}

TEST(AvroDatum, SkipsBlocksByTheirByteSize) {
  AvroSchema schema = schema_of(R"({"type": "array", "items": "string"})");
  // One block with count -1, a byte size of 3, three FF bytes and the closing zero. The FF bytes
  // are no valid string, so the skip can succeed only by jumping over them by size without looking
  // at the items.
  std::string data = bytes({0x01, 0x06, 0xFF, 0xFF, 0xFF, 0x00});
  AvroDatumContext ctx{schema.named_types.get(), DocumentLimits{}};
  AvroCursor cursor{data, 0};
  uint64_t remaining = 100;
  ASSERT_TRUE(skip_avro_datum(ctx, schema.root, cursor, 0, remaining));
  // Ending at 6 shows that the zero count behind the block was read too; stopping earlier would
  // leave it to be taken for the next datum.
  EXPECT_EQ(cursor.position, data.size());
}

// Values need not have the schema's exact scalar kind: a 128-bit integer within range writes as a
// long, a double is rounded to a float, and a decimal or integer is rescaled for a decimal schema.
TEST(AvroDatum, EncodesValues) {
  struct Row {
    const char* schema;
    Scalar value;
    std::string data;
  };
  // Decimals are scaled first: 1.5 at scale 2 is 150, written as 00 96 because 96 alone would read
  // as negative. -3 becomes -300, filled with FF to the fixed size of four. Map entries come out
  // in key order, so b before a is written as a before b. For 2^40 the int branch does not fit and
  // branch 1 is used, while 7 stays in branch 0. An absent nullable field takes the null branch.
  const Row rows[] = {
      {R"("long")", Scalar::i128(std::numeric_limits<int64_t>::min()),
       bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})},
      {R"("float")", Scalar::f64(0.1), bytes({0xCD, 0xCC, 0xCC, 0x3D})},
      {R"({"type": "array", "items": "long"})", value_of("[]"), bytes({0x00})},
      {R"({"type": "array", "items": "long"})", value_of("[1, 2, 3]"), bytes({0x06, 0x02, 0x04, 0x06, 0x00})},
      {R"({"type": "map", "values": "long"})", value_of(R"({"b": 1, "a": 2})"),
       bytes({0x04, 0x02, 'a', 0x04, 0x02, 'b', 0x02, 0x00})},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 2})", Scalar::d32(15, 1),
       bytes({0x04, 0x00, 0x96})},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2})", Scalar::i64(3),
       bytes({0x04, 0x01, 0x2C})},
      {R"({"type": "fixed", "name": "D", "size": 4, "logicalType": "decimal", "precision": 5, "scale": 2})",
       Scalar::i64(-3), bytes({0xFF, 0xFF, 0xFE, 0xD4})},
      {R"({"type": "fixed", "name": "D", "size": 12, "logicalType": "duration"})",
       Scalar::interval({1, 2, 3'000'000, datatype::TimeUnit::MonthDayNano}), bytes({1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0})},
      {R"(["int", "long"])", Scalar::i64(int64_t{1} << 40), bytes({0x02, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40})},
      {R"(["int", "long"])", Scalar::i64(7), bytes({0x00, 0x0E})},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": ["null", "string"]}]})", value_of("{}"),
       bytes({0x00})},
  };
  for (const Row& row : rows) {
    AvroSchema schema = schema_of(row.schema);
    auto out = encode(schema, row.value);
    ASSERT_TRUE(out) << row.schema << ": " << out.error().message();
    EXPECT_EQ(*out, row.data) << row.schema;
  }
}

// Refusals depend on the value as well as its kind. Each reason is compared in full, including the
// record and field path where there is one.
TEST(AvroDatum, EncodeRefusals) {
  struct Row {
    const char* schema;
    Scalar value;
    const char* reason;
  };
  // The unsigned value is one above the largest long. 1.5 at scale 2 needs the three digits of 150
  // where two are allowed. 1500 microseconds are 1.5 milliseconds, which would lose the half, so
  // they are refused and not rounded. The missing field counts as null although the schema has a
  // default, so writing does not fill defaults in. Refused strings for enums are answered with the
  // symbols that would have fitted.
  const Row rows[] = {
      {R"("long")", Scalar::u64(uint64_t{1} << 63), "expected an Avro long value, got u64"},
      {R"("float")", Scalar::i64(1), "expected an Avro float value, got i64"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 2, "scale": 2})", Scalar::d32(15, 1),
       "expected a decimal of at most 2 digits, got 150"},
      {R"({"type": "long", "logicalType": "timestamp-millis"})",
       Scalar::temporal(ScalarKind::DateTime64, 5, datatype::TimeUnit::Nanosecond, 1),
       "expected an Avro timestamp-millis value, got datetime64"},
      {R"({"type": "long", "logicalType": "timestamp-millis"})",
       Scalar::temporal(ScalarKind::DateTime64, 1500, datatype::TimeUnit::Microsecond, 2),
       "expected an Avro timestamp-millis count convertible from us to ms, got 1500"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int", "default": 1}]})", value_of("{}"),
       "R.a: expected an Avro int value, got null"},
      {R"(["null", "long"])", Scalar::string(Text::from_static("x")),
       "expected a value matching one Avro union branch, got string"},
      {R"({"type": "enum", "name": "E", "symbols": ["A", "B"]})", Scalar::string(Text::from_static("C")),
       R"(expected one of the Avro enum symbols ["A", "B"], got "C")"},
      {R"({"type": "fixed", "name": "F", "size": 4})", Scalar::bytes("abc"),
       "expected 4 bytes for an Avro fixed value, got 3"},
  };
  for (const Row& row : rows) {
    AvroSchema schema = schema_of(row.schema);
    auto out = encode(schema, row.value);
    ASSERT_FALSE(out) << row.schema;
    EXPECT_EQ(reason_of(out.error()), row.reason) << row.schema;
  }
}

// A branch whose kind fits but which refuses the value no longer ends the
// search: the next branch that takes the value writes it. Values an earlier
// branch takes keep their branch and bytes.
TEST(AvroDatum, UnionTakesTheFirstBranchThatWrites) {
  AvroSchema enum_first = schema_of(R"([{"type": "enum", "name": "E", "symbols": ["A"]}, "string"])");
  // The first branch takes the value, so the string branch is not used even though it could hold
  // it: 00 for the branch, 00 for the symbol's index.
  auto symbol = encode(enum_first, Scalar::string(Text::from_static("A")));
  ASSERT_TRUE(symbol);
  EXPECT_EQ(*symbol, bytes({0x00, 0x00}));
  // The bytes are branch 1, length 2 and the text. Nothing that the refused enum attempt may have
  // written, such as its branch index, is left in front of them.
  auto text = encode(enum_first, Scalar::string(Text::from_static("zz")));
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, bytes({0x02, 0x04, 'z', 'z'}));

  AvroSchema date_first = schema_of(R"([{"type": "int", "logicalType": "date"}, "long"])");
  // A plain integer is accepted as a date when it fits in 32 bits, so 3 goes to branch 0. 2^40
  // does not fit and has to reach the long, for which checking the branch byte is enough.
  auto small = encode(date_first, Scalar::i64(3));
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, bytes({0x00, 0x06}));
  auto large = encode(date_first, Scalar::i64(int64_t{1} << 40));
  ASSERT_TRUE(large) << large.error().message();
  EXPECT_EQ((*large)[0], '\x02');

  // When no branch writes the value, the first refusal is the answer.
  AvroSchema only_enum = schema_of(R"(["null", {"type": "enum", "name": "E", "symbols": ["A"]}])");
  auto refused = encode(only_enum, Scalar::string(Text::from_static("B")));
  ASSERT_FALSE(refused);
  // The enum's own reason is given here because a string fits its kind. When no branch even fits
  // the kind, as for a string in a union of null and long, the general message about union
  // branches is used instead.
  EXPECT_EQ(reason_of(refused.error()), R"(expected one of the Avro enum symbols ["A"], got "B")");
}

TEST(AvroDatum, RoundTrips) {
  // Covers nesting of each container type, and n2 refers to N by name alone, so both encoding and
  // decoding must look it up among the named types that the field n defined.
  const char* schema_json = R"({"type": "record", "name": "R", "fields": [
    {"name": "i", "type": "int"}, {"name": "s", "type": ["null", "string"]},
    {"name": "a", "type": {"type": "array", "items": "double"}},
    {"name": "m", "type": {"type": "map", "values": "long"}},
    {"name": "e", "type": {"type": "enum", "name": "E", "symbols": ["X", "Y"]}},
    {"name": "f", "type": {"type": "fixed", "name": "F", "size": 3}},
    {"name": "n", "type": {"type": "record", "name": "N", "fields": [{"name": "b", "type": "boolean"}]}},
    {"name": "n2", "type": "N"}]})";
  AvroSchema schema = schema_of(schema_json);
  // The kinds are those that decoding yields, such as a 32-bit integer for int and fixed binary
  // for fixed. The accented text takes three bytes for its two characters, so a length counted in
  // characters would break the round trip.
  auto value = scalar::record_scalar_from_fields(std::vector<scalar::NamedValue>{
      {"i", Scalar::i32(-5)},
      {"s", Scalar::string(Text::from_static("hé"))},
      {"a", value_of("[1.5, -2.0]")},
      {"m", *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("k")), Scalar::i64(9)}})},
      {"e", Scalar::string(Text::from_static("Y"))},
      {"f", Scalar::bytes_of(ScalarKind::FixedBinary, "abc", 3)},
      {"n", value_of(R"({"b": true})")},
      {"n2", value_of(R"({"b": false})")}});
  ASSERT_TRUE(value);
  auto data = encode(schema, *value);
  ASSERT_TRUE(data) << data.error().message();
  auto back = decode(schema, *data);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *value);
}

TEST(AvroSingleObject, Frames) {
  AvroSchema schema = schema_of(R"("long")");
  auto frame = encode_avro_single_object(schema, Scalar::i64(1));
  ASSERT_TRUE(frame);
  // The frame is C3 01, the eight fingerprint bytes with the lowest first, and then the datum. For
  // the long 1 the datum is 02, which makes 11 bytes.
  uint64_t fp = avro_schema_fingerprint(schema);
  std::string expected = "\xC3\x01";
  for (int i = 0; i < 8; ++i) expected += static_cast<char>((fp >> (8 * i)) & 0xFF);
  expected += '\x02';
  EXPECT_EQ(*frame, expected);
  auto back = decode_avro_single_object(*frame, schema, DocumentLimits{});
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Scalar::i64(1));

  // A frame written with a plain int schema is accepted for a date, so the logical type does not
  // enter the fingerprint. The schema given by the reader decides what kind the value gets.
  AvroSchema date = schema_of(R"({"type": "int", "logicalType": "date"})");
  auto int_frame = encode_avro_single_object(schema_of(R"("int")"), Scalar::i32(3));
  auto as_date = decode_avro_single_object(*int_frame, date, DocumentLimits{});
  ASSERT_TRUE(as_date);
  EXPECT_EQ(as_date->kind(), ScalarKind::Date32);

  DocumentLimits nine;
  // One byte below the ten-byte input of the last row. Those bytes also lack the frame's start,
  // and the size is what gets reported, so the limit is checked before the contents.
  nine.max_input_bytes = 9;
  struct Row {
    std::string data;
    DocumentLimits limits;
    const char* reason;
    uint64_t position;
  };
  // Sixteen digits with leading zeros, as the message prints it; without the padding a fingerprint
  // with a small top byte would not match.
  std::string fp_text = fmt::format("{:016x}", avro_schema_fingerprint(schema_of(R"("int")")));
  // The first row adds a zero as a char, since a string literal holding only a zero byte would
  // append nothing. Unlike the bare datum decoder, a frame refuses bytes behind its datum. The
  // third row has a correct start but no fingerprint, so the refusal stands at byte 2.
  const Row rows[] = {
      {*frame + '\x00', {}, "expected the single-object frame to end after its datum", 0},
      {"\xC3\x02" + frame->substr(2), {}, "expected a single-object datum starting with [C3, 01], got [C3, 02]", 0},
      {"\xC3\x01", {}, "expected 8 bytes, got 0 bytes", 2},
      {"", {}, "expected 2 bytes, got 0 bytes", 0},
      {std::string(10, 'x'), nine, "expected a single-object datum of at most 9 bytes, got 10", 0},
  };
  for (const Row& row : rows) {
    auto r = decode_avro_single_object(row.data, schema, row.limits);
    ASSERT_FALSE(r);
    EXPECT_EQ(reason_of(r.error()), row.reason);
    EXPECT_EQ(position_of(r.error()), row.position);
  }
  // The body would decode as a long just as well, so only the fingerprint comparison can tell that
  // the frame belongs to another schema.
  auto wrong = decode_avro_single_object(*int_frame, schema, DocumentLimits{});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(reason_of(wrong.error()),
            fmt::format("expected the writer schema fingerprint {:016x}, got {}", fp, fp_text));
}

// Datums written by fastavro 1.14 (its schemaless writer) decode here and
// encode back to the same bytes.
TEST(AvroDatum, AgreesWithFastavro) {
  struct Row {
    std::string schema;
    std::string data;
  };
  // One record with nearly every type, including a named record that is used again inside a union,
  // so both samples below take the same schema through many encoders at once.
  const std::string record = R"__({"type": "record", "name": "Row", "namespace": "t", "fields": [{"name": "b", "type": "boolean"}, {"name": "i", "type": "int"}, {"name": "l", "type": "long"}, {"name": "f", "type": "float"}, {"name": "d", "type": "double"}, {"name": "s", "type": "string"}, {"name": "by", "type": "bytes"}, {"name": "e", "type": {"type": "enum", "name": "Colour", "symbols": ["RED", "GREEN"]}}, {"name": "fx", "type": {"type": "fixed", "name": "Four", "size": 4}}, {"name": "a", "type": {"type": "array", "items": "long"}}, {"name": "m", "type": {"type": "map", "values": "string"}}, {"name": "o", "type": ["null", "string"]}, {"name": "n", "type": {"type": "record", "name": "Inner", "fields": [{"name": "x", "type": "int"}]}}, {"name": "n2", "type": ["null", "Inner"]}]})__";
  // The strings are built with explicit lengths because the data may hold zero bytes, at which a
  // plain literal would be cut. A wrong length shows up in the end check.
  std::vector<Row> rows = {
      {R"__({"type": "int", "logicalType": "date"})__", std::string("\x8c\xb5\x02", 3)},
      {R"__({"type": "int", "logicalType": "time-millis"})__", std::string("\xda\xa4\xf5\x2a", 4)},
      {R"__({"type": "long", "logicalType": "time-micros"})__", std::string("\xfe\xff\xba\xdd\x83\x05", 6)},
      {R"__({"type": "long", "logicalType": "timestamp-millis"})__", std::string("\x9c\xe2\x86\x82\x99\x63", 6)},
      {R"__({"type": "long", "logicalType": "timestamp-micros"})__", std::string("\xf3\xb2\x81\xa2\xe4\xbd\x8f\x01", 8)},
      {R"__({"type": "long", "logicalType": "local-timestamp-millis"})__", std::string("\x9c\xe2\x86\x82\x99\x63", 6)},
      {R"__({"type": "long", "logicalType": "local-timestamp-micros"})__", std::string("\x8c\xcd\xee\x84\xb8\xfb\x86\x06", 8)},
      {R"__({"type": "string", "logicalType": "uuid"})__", std::string("\x48\x31\x32\x33\x65\x34\x35\x36\x37\x2d\x65\x38\x39\x62\x2d\x31\x32\x64\x33\x2d\x61\x34\x35\x36\x2d\x34\x32\x36\x36\x31\x34\x31\x37\x34\x30\x30\x30", 37)},
      {R"__({"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2})__", std::string("\x04\xcf\xc7", 3)},
      {R"__({"type": "fixed", "name": "D", "size": 8, "logicalType": "decimal", "precision": 18, "scale": 3})__", std::string("\x00\x00\x70\x48\x86\x0d\xdf\x79", 8)},
  };
  for (std::string data : std::initializer_list<std::string>{
      std::string("\x01\x09\x80\x80\x80\x80\x80\x40\x00\x00\xc0\x3f\x00\x00\x00\x00\x00\x00\xd0\xbf\x0c\x68\xc3\xa9\x6c\x6c\x6f\x04\x00\xff\x02\x61\x62\x63\x64\x06\x02\x03\x06\x00\x04\x02\x6b\x02\x76\x02\x7a\x00\x00\x00\x0e\x02\x0d", 53),
      std::string("\x00\xfe\xff\xff\xff\x0f\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x00\x00\x00\x00\x9c\x75\x00\x88\x3c\xe4\x37\x7e\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x02\x78\x00\x00", 42),
       }) {
    rows.push_back({record, data});
  }
  for (const Row& row : rows) {
    AvroSchema schema = schema_of(row.schema);
    uint64_t end = 0;
    auto v = decode(schema, row.data, {}, &end);
    ASSERT_TRUE(v) << row.schema << ": " << v.error().message();
    // decode does not complain about bytes left over, so this is what proves that the whole sample
    // was understood.
    EXPECT_EQ(end, row.data.size()) << row.schema;
    auto again = encode(schema, *v);
    ASSERT_TRUE(again) << row.schema << ": " << again.error().message();
    // Agreement in bytes is stricter than agreement in value: it also fixes the choice of union
    // branch, the number of bytes in a decimal and the way array and map blocks are counted.
    EXPECT_EQ(*again, row.data) << row.schema;
  }
}

}  // namespace
}  // namespace kestrum::avro
