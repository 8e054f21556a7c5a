// Avro schema resolution: reader defaults, compiling a writer schema against a
// reader schema, and decoding under the compiled plan.
#include <gtest/gtest.h>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/resolve.h"
#include "kestrum/avro/schema.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "avro_test_support.h"

namespace kestrum::avro {
namespace {

using scalar::ScalarKind;
using namespace test_support;

// Takes one datum through the whole path: parse both schemas, compile the pair into a plan, decode
// the bytes from the plan's root. Compile and decode refusals leave through the same Result, so a
// caller can tell the stages apart only by the error text.
Result<Scalar> read_as(std::string_view writer_json, std::string_view reader_json, std::string_view data,
                       DocumentLimits limits = {}) {
  AvroSchema writer = schema_of(writer_json);
  AvroSchema reader = schema_of(reader_json);
  KS_ASSIGN_OR_RETURN(auto resolution, compile_avro_resolution(writer, reader));
  AvroCursor cursor{data, 0};
  uint64_t remaining = limits.max_nodes;
  KS_ASSIGN_OR_RETURN(Scalar v, decode_avro_datum_with_plan(*resolution, limits, resolution->root, cursor, 0, remaining));
  // Leftover bytes count as a failure, so a passing read also shows that the plan consumed the
  // whole datum, including fields the reader drops.
  if (!cursor.at_end()) return Error::codec("avro", cursor.position, Text::from_static("bytes left"));
  return v;
}

TEST(AvroDefaults, Conversions) {
  struct Row {
    const char* type;
    const char* value;
    const char* result;  // JSON of the expected value, or the refusal
    bool refused;
  };
  // A union default is matched against the first branch, so "x" fails for null-then-string but
  // passes for string-then-null. 3000000000 is over the int maximum of 2147483647. An enum default
  // is not checked against the symbols, hence the accepted "Z". A bytes default takes one byte per
  // code point, and U+0100 is 256, one more than a byte holds. A record default may leave out a
  // field that has its own default: b becomes 2.
  const Row rows[] = {
      {R"(["null", "string"])", "null", "null", false},
      {R"(["null", "string"])", R"("x")", "expected an Avro null default, got string", true},
      {R"(["string", "null"])", R"("x")", R"("x")", false},
      {R"("int")", "3000000000", "expected an Avro int default, got u64", true},
      {R"("long")", "1.5", "expected an Avro long default, got f64", true},
      {R"({"type": "enum", "name": "E", "symbols": ["A"]})", R"("Z")", R"("Z")", false},
      {R"({"type": "fixed", "name": "F", "size": 4})", R"("abc")", "expected a fixed default of 4 bytes, got 3", true},
      {R"("bytes")", "\"\\u0100\"", "expected an Avro bytes default, got string", true},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "long"}, {"name": "b", "type": "long", "default": 2}]})",
       R"({"a": 1})", R"({"a": 1, "b": 2})", false},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "long"}, {"name": "b", "type": "long"}]})",
       R"({"a": 1})", "expected a default for R.b inside the record default", true},
      {R"({"type": "map", "values": "long"})", R"({"k": 1})", "", false},
  };
  for (const Row& row : rows) {
    AvroSchema type = schema_of(row.type);
    auto v = avro_default_value(type.root, value_of(row.value), *type.named_types, 0);
    if (row.refused) {
      ASSERT_FALSE(v) << row.type;
      EXPECT_EQ(reason_of(v.error()), row.result) << row.type;
      continue;
    }
    ASSERT_TRUE(v) << row.type << ": " << v.error().message();
    // Tests the first character, not the pointer. The map row is empty because a JSON object reads
    // back as a struct, so that row checks only that the default is accepted.
    if (*row.result) {
      EXPECT_EQ(*v, value_of(row.result)) << row.type;
    }
  }
  // The JSON number 1 is an integer; the default must take the kind of the schema, not of the JSON
  // value.
  auto f = avro_default_value(schema_of(R"("float")").root, value_of("1"), {}, 0);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind(), ScalarKind::Float32);
  EXPECT_EQ(f->as_f32(), 1.0f);
  auto b = avro_default_value(schema_of(R"("bytes")").root, value_of("\"\\u00ff\""), {}, 0);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->byte_payload(), "\xFF");
}

// Pins both sides of the depth limit with nested arrays around one long. The long takes a level
// too: 63 arrays make 64 levels and pass, 64 arrays make 65 and fail.
TEST(AvroDefaults, DepthLimit) {
  auto nested = [](int levels, bool item) {
    std::string type = R"("long")";
    std::string value = item ? "1" : "";
    for (int i = 0; i < levels; ++i) {
      type = R"({"type": "array", "items": )" + type + "}";
      value = "[" + value + "]";
    }
    return std::pair(type, value);
  };
  auto [t64, v64] = nested(64, true);
  auto deep = avro_default_value(schema_of(t64).root, value_of(v64), {}, 0);
  ASSERT_FALSE(deep);
  EXPECT_EQ(reason_of(deep.error()), "expected a default at most 64 levels deep");
  auto [t63, v63] = nested(63, true);
  EXPECT_TRUE(avro_default_value(schema_of(t63).root, value_of(v63), {}, 0));
}

TEST(AvroResolution, LeafPairs) {
  struct Row {
    const char* writer;
    const char* reader;
    const char* value;       // written under the writer schema
    const char* expected;    // JSON of the value read, or empty for a refusal
    // Null when the pair must compile. If expected is null as well, as for string to bytes, the
    // decode must succeed but its value is not compared.
    const char* refusal;
  };
  // Int may widen to long or double, but long to int and double to float are refused from the
  // schemas alone. A writer union compiles when one branch fits the reader. The fixed pair shares
  // the short name Hash but differs in size, 16 against 20.
  const Row rows[] = {
      {R"("int")", R"("long")", "150", "150", nullptr},
      {R"("int")", R"("double")", "150", "150.0", nullptr},
      {R"("long")", R"("int")", "1", nullptr, "expected a reader type resolving Avro long, got int"},
      {R"("double")", R"("float")", "1.5", nullptr, "expected a reader type resolving Avro double, got float"},
      {R"("string")", R"("bytes")", R"("ab")", nullptr, nullptr},
      {R"(["null", "long"])", R"("long")", "5", "5", nullptr},
      {R"("int")", R"(["null", "long"])", "5", "5", nullptr},
      {R"({"type": "fixed", "name": "a.Hash", "size": 16})", R"({"type": "fixed", "name": "b.Hash", "size": 20})",
       nullptr, nullptr, "expected a reader type resolving Avro fixed a.Hash, got fixed b.Hash"},
      {R"("string")", R"(["null", "long"])", nullptr, nullptr,
       "expected a reader union branch resolving Avro string, got none of 2 branches"},
  };
  for (const Row& row : rows) {
    AvroSchema writer = schema_of(row.writer);
    AvroSchema reader = schema_of(row.reader);
    auto resolution = compile_avro_resolution(writer, reader);
    if (row.refusal) {
      ASSERT_FALSE(resolution) << row.writer << " as " << row.reader;
      EXPECT_EQ(reason_of(resolution.error()), row.refusal);
      continue;
    }
    ASSERT_TRUE(resolution) << row.writer << " as " << row.reader << ": " << resolution.error().message();
    if (!row.value) continue;
    // The bytes follow the writer schema: 150 as an int becomes 300 in zigzag form and is stored
    // as AC 02.
    auto data = encode(writer, value_of(row.value));
    ASSERT_TRUE(data) << data.error().message();
    auto v = read_as(row.writer, row.reader, *data);
    ASSERT_TRUE(v) << v.error().message();
    if (row.expected) {
      EXPECT_EQ(scalar::scalar_payload_display(*v), scalar::scalar_payload_display(value_of(row.expected)));
    }
  }
  // 16777217 is 2^24 + 1, the first whole number a 32-bit float cannot hold. Long to float is
  // accepted although it rounds, here to 16777216.
  auto f = read_as(R"("long")", R"("float")", *encode(schema_of(R"("long")"), Scalar::i64(16777217)));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->as_f32(), 16777216.0f);
  // 04 is the length 2. C3 opens a two-byte UTF-8 sequence, but 28 cannot continue it, which only
  // the decoder can find out.
  auto utf8 = read_as(R"("bytes")", R"("string")", bytes({0x04, 0xC3, 0x28}));
  ASSERT_FALSE(utf8);
  EXPECT_NE(reason_of(utf8.error()).find("expected UTF-8 in an Avro string"), std::string::npos);
}

// Reader fields are filled by name, not by position, and fields missing from the data come from
// defaults. The alias x.Old lets y.New accept the writer's record although namespace and name both
// differ.
TEST(AvroResolution, Records) {
  const char* writer = R"({"type": "record", "name": "x.Old", "fields": [
      {"name": "a", "type": "int"}, {"name": "gone", "type": {"type": "array", "items": "string"}},
      {"name": "b", "type": "string"}]})";
  const char* reader = R"({"type": "record", "name": "y.New", "aliases": ["x.Old"], "fields": [
      {"name": "b", "type": "string"}, {"name": "a", "type": "long"},
      {"name": "c", "type": ["null", "int"], "default": null},
      {"name": "d", "type": "string", "default": "dd"}]})";
  // The datum is laid out as a, gone, b, so the decoder must step over the two strings in gone to
  // reach b.
  auto data = encode(schema_of(writer), value_of(R"({"a": 7, "gone": ["p", "q"], "b": "bee"})"));
  ASSERT_TRUE(data) << data.error().message();
  auto v = read_as(writer, reader, *data);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*scalar::scalar_member(*v, "a"), Scalar::i64(7));
  EXPECT_EQ(scalar::scalar_text(*scalar::scalar_member(*v, "b")), "bee");
  EXPECT_TRUE(scalar::scalar_member(*v, "c")->is_null());
  EXPECT_EQ(scalar::scalar_text(*scalar::scalar_member(*v, "d")), "dd");
  EXPECT_EQ(scalar::scalar_member(*v, "gone"), nullptr);

  // With neither a writer field nor a default there is nothing to put in z, so the pair is refused
  // before any data is read.
  auto missing = compile_avro_resolution(
      schema_of(R"({"type": "record", "name": "R", "fields": []})"),
      schema_of(R"({"type": "record", "name": "R", "fields": [{"name": "z", "type": "int"}]})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(reason_of(missing.error()), "expected the writer to carry R.z or the reader to declare a default");

  // Each record level puts its full name and field in front of the reason, outermost first, so the
  // text leads to the failing leaf.
  auto nested = compile_avro_resolution(
      schema_of(R"({"type": "record", "name": "a.Outer", "fields": [{"name": "inner", "type": {"type": "record", "name": "a.Inner", "fields": [{"name": "x", "type": "long"}]}}]})"),
      schema_of(R"({"type": "record", "name": "a.Outer", "fields": [{"name": "inner", "type": {"type": "record", "name": "a.Inner", "fields": [{"name": "x", "type": "int"}]}}]})"));
  ASSERT_FALSE(nested);
  EXPECT_EQ(reason_of(nested.error()),
            "a.Outer.inner: a.Inner.x: expected a reader type resolving Avro long, got int");
}

TEST(AvroResolution, EnumsAndUnions) {
  const char* writer = R"({"type": "enum", "name": "E", "symbols": ["A", "B", "C"]})";
  const char* with_default = R"({"type": "enum", "name": "E", "symbols": ["A", "UNKNOWN"], "default": "UNKNOWN"})";
  const char* without = R"({"type": "enum", "name": "E", "symbols": ["A", "UNKNOWN"]})";
  // 04 is index 2, the writer's C. The reader lacks it, so the default symbol is used.
  auto v = read_as(writer, with_default, bytes({0x04}));
  ASSERT_TRUE(v);
  EXPECT_EQ(scalar::scalar_text(*v), "UNKNOWN");
  // B is missing from this reader as well, yet the reason names C: the refusal follows the symbol
  // the datum holds.
  auto refused = read_as(writer, without, bytes({0x04}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(reason_of(refused.error()), "expected a reader symbol or default for C");
  // 0A is index 5. It is checked against the writer's three symbols, and the reader's default does
  // not cover an index out of range.
  auto index = read_as(writer, with_default, bytes({0x0A}));
  ASSERT_FALSE(index);
  EXPECT_EQ(reason_of(index.error()), "expected an Avro enum index below 3, got 5");

  // A writer branch nothing resolves fails only when a datum selects it.
  auto text = read_as(R"(["null", "string"])", R"("string")", bytes({0x02, 0x02, 'a'}));
  ASSERT_TRUE(text);
  auto null = read_as(R"(["null", "string"])", R"("string")", bytes({0x00}));
  ASSERT_FALSE(null);
  EXPECT_EQ(reason_of(null.error()),
            "invalid avro data at byte 0: expected a reader type resolving Avro null, got string");
  // The full message shows both layers. Byte 1 is the position after the branch index; the inner
  // error keeps its own byte 0.
  EXPECT_EQ(null.error().message(),
            "invalid avro data at byte 1: invalid avro data at byte 0: expected a reader type resolving Avro null, "
            "got string");

  // Both ["long", "int"]: the writer's int is read as the first reader branch that takes it.
  auto widened = read_as(R"(["long", "int"])", R"(["long", "int"])", bytes({0x02, 0x06}));
  ASSERT_TRUE(widened);
  EXPECT_EQ(widened->kind(), ScalarKind::Int64);

  // A named writer type tries the reader branch of its name first.
  auto named = read_as(R"({"type": "record", "name": "a.R", "fields": []})",
                       R"(["string", {"type": "record", "name": "a.R", "fields": []}])", "");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->kind(), ScalarKind::Struct);
}

TEST(AvroResolution, RecursiveRecords) {
  const char* list = R"({"type": "record", "name": "L", "fields": [{"name": "v", "type": "int"}, {"name": "next", "type": ["null", "L"]}]})";
  const char* reader = R"({"type": "record", "name": "L", "fields": [{"name": "v", "type": "long"}, {"name": "next", "type": ["null", "L"]}]})";
  AvroSchema w = schema_of(list);
  AvroSchema r = schema_of(reader);
  auto resolution = compile_avro_resolution(w, r);
  ASSERT_TRUE(resolution);
  // One entry means the inner L pair reuses the plan of the outer one; expanding each occurrence
  // again would never end.
  EXPECT_EQ((*resolution)->records.size(), 1u);
  // Three list nodes: v 1 then branch 1, v 2 then branch 1, v 3 then branch 0, the null that ends
  // the list.
  std::string data = bytes({0x02, 0x02, 0x04, 0x02, 0x06, 0x00});
  auto v = read_as(list, reader, data);
  ASSERT_TRUE(v) << v.error().message();
  const Scalar* next = scalar::scalar_member(*v, "next");
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(*scalar::scalar_member(*next, "v"), Scalar::i64(2));
}

// Values fastavro 1.14 reads with a reader schema (bytes written as
// {"__bytes__": latin-1 text}).
TEST(AvroResolution, AgreesWithFastavro) {
  struct Row {
    const char* writer;
    const char* reader;
    // Rows pass an explicit length because data may hold zero bytes: the float 1.5 starts with
    // two, where a plain C string would end.
    std::string data;
    const char* expected;
  };
  // The long row is -2^40: zigzag makes it 2^41 - 1, stored as five FF bytes and 3F. In the row
  // with "gone", 06 is a = 3 and 0E is the length 7 of the dropped string; rec takes q = 9 from
  // the default in its own schema.
  const Row rows[] = {
      {R"__("int")__", R"__("long")__", std::string("\xac\x02", 2), R"__(150)__"},
      {R"__("int")__", R"__("float")__", std::string("\xac\x02", 2), R"__(150.0)__"},
      {R"__("long")__", R"__("double")__", std::string("\xff\xff\xff\xff\xff\x3f", 6), R"__(-1099511627776.0)__"},
      {R"__("float")__", R"__("double")__", std::string("\x00\x00\xc0\x3f", 4), R"__(1.5)__"},
      {R"__("string")__", R"__("bytes")__", std::string("\x0c\x68\xc3\xa9\x6c\x6c\x6f", 7), R"__({"__bytes__": "h\u00c3\u00a9llo"})__"},
      {R"__("bytes")__", R"__("string")__", std::string("\x06\x61\x62\x63", 4), R"__("abc")__"},
      {R"__(["null", "int"])__", R"__("int")__", std::string("\x02\x0a", 2), R"__(5)__"},
      {R"__("int")__", R"__(["null", "long"])__", std::string("\x0a", 1), R"__(5)__"},
      {R"__("int")__", R"__(["string", "long"])__", std::string("\x0a", 1), R"__(5)__"},
      {R"__({"type": "enum", "name": "E", "symbols": ["A", "B", "C"]})__", R"__({"type": "enum", "name": "E", "symbols": ["A", "Z"], "default": "Z"})__", std::string("\x04", 1), R"__("Z")__"},
      {R"__({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int"}, {"name": "gone", "type": "string"}]})__", R"__({"type": "record", "name": "R", "fields": [{"name": "a", "type": "long"}, {"name": "added", "type": "string", "default": "dflt"}, {"name": "opt", "type": ["null", "int"], "default": null}, {"name": "rec", "type": {"type": "record", "name": "Sub", "fields": [{"name": "p", "type": "int"}, {"name": "q", "type": "int", "default": 9}]}, "default": {"p": 1}}]})__", std::string("\x06\x0e\x64\x72\x6f\x70\x70\x65\x64", 9), R"__({"a": 3, "added": "dflt", "opt": null, "rec": {"p": 1, "q": 9}})__"},
      {R"__({"type": "record", "name": "Old", "fields": [{"name": "old_name", "type": "int"}]})__", R"__({"type": "record", "name": "New", "aliases": ["Old"], "fields": [{"name": "new_name", "type": "int", "aliases": ["old_name"]}]})__", std::string("\x08", 1), R"__({"new_name": 4})__"},
      {R"__({"type": "array", "items": "int"})__", R"__({"type": "array", "items": "double"})__", std::string("\x04\x02\x04\x00", 4), R"__([1.0, 2.0])__"},
      {R"__({"type": "map", "values": "int"})__", R"__({"type": "map", "values": "long"})__", std::string("\x02\x02\x61\x02\x00", 5), R"__({"a": 1})__"},
  };
  for (const Row& row : rows) {
    auto v = read_as(row.writer, row.reader, row.data);
    ASSERT_TRUE(v) << row.writer << " as " << row.reader << ": " << v.error().message();
    Scalar expected = value_of(row.expected);
    if (const Scalar* b = scalar::scalar_member(expected, "__bytes__")) {
      std::string latin;
      auto text = *scalar::scalar_text(*b);
      // Turns UTF-8 back into one byte per character. U+00C3 is stored as C3 83: the low five bits
      // of C3 shift to C0, and 83 adds 03, giving C3. Longer sequences are not handled, so the
      // text must stay within U+00FF.
      for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = text[i];
        if (c < 0x80) {
          latin += static_cast<char>(c);
        } else {
          latin += static_cast<char>(((c & 0x1F) << 6) | (text[++i] & 0x3F));
        }
      }
      expected = Scalar::bytes(latin);
    }
    // Applies only when the decoded value is a map; for record rows the struct read from JSON is
    // already the right kind.
    if (scalar::is_mapping_kind(v->kind()) && expected.kind() == ScalarKind::Struct) {
      // A JSON object stands for the map.
      std::vector<std::pair<Scalar, Scalar>> pairs;
      for (const auto& [name, item] : expected.record_entries()) pairs.emplace_back(Scalar::string(name), item);
      expected = *scalar::mapping_scalar_from_pairs(std::move(pairs));
    }
    EXPECT_EQ(*v, expected) << row.writer << " as " << row.reader;
  }
}

}  // namespace
}  // namespace kestrum::avro
