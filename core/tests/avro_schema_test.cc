// Avro schemas: parsing under the depth limit, names and logical types, the
// refusals, scalar data types, the Parsing Canonical Form and its fingerprint.
#include <gtest/gtest.h>

#include "kestrum/avro/errors.h"
#include "kestrum/avro/fields.h"
#include "kestrum/avro/schema.h"
#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "avro_test_support.h"

namespace kestrum::avro {
namespace {

using namespace test_support;

// The JSON text is read under the default limits, so that the schema's own
// depth limit is the one met.
Result<AvroSchema> parse(std::string_view text, uint64_t max_depth = 128) {
  auto doc = json::parse_json_document(text, DocumentLimits{});
  if (!doc) return std::move(doc).error();
  KS_ASSIGN_OR_RETURN(Scalar value, scalar_from_json_document(*doc));
  DocumentLimits limits;
  limits.max_depth = max_depth;
  return parse_avro_schema(value, limits);
}

// Folds a refusal into the returned text, so a row that fails to parse shows the reason next to
// the expected kind.
std::string kind_of(std::string_view text) {
  auto s = parse(text);
  if (!s) return "error: " + reason_of(s.error());
  return std::string(s->root.kind_name());
}

// A logical type is applied only where it fits its base type; otherwise the node keeps the base
// kind and no error is raised.
TEST(AvroSchema, KindsOfNodes) {
  struct Row {
    const char* json;
    const char* kind;
  };
  // Logical names are matched with case, so Date leaves a plain int. A fixed uuid needs 16 bytes,
  // and scale 5 over precision 4 turns a decimal back into bytes. Two signed bytes reach 32767, so
  // 9999 fits but 99999 does not, and precision 5 falls back to fixed. An empty union, a repeated
  // null branch and an enum default outside the symbols are accepted. L can name itself, so a
  // record's name is known before its fields are read.
  const Row rows[] = {
      {R"("int")", "int"},
      {R"({"type": "int"})", "int"},
      {R"({"type": {"type": {"type": "string"}}})", "string"},
      {R"(["null", "null"])", "union"},
      {R"([])", "union"},
      {R"({"type": "long", "logicalType": "date"})", "long"},
      {R"({"type": "int", "logicalType": "Date"})", "int"},
      {R"({"type": "int", "logicalType": "date"})", "date"},
      {R"({"type": "string", "logicalType": "uuid"})", "uuid"},
      {R"({"type": "long", "logicalType": "local-timestamp-nanos"})", "local-timestamp-nanos"},
      {R"({"type": "fixed", "name": "F", "size": 16, "logicalType": "uuid"})", "uuid"},
      {R"({"type": "fixed", "name": "F", "size": 15, "logicalType": "uuid"})", "fixed"},
      {R"({"type": "fixed", "name": "F", "size": 12, "logicalType": "duration"})", "duration"},
      {R"({"type": "fixed", "name": "F", "size": 0})", "fixed"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 2})", "decimal"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 4, "scale": 5})", "bytes"},
      {R"({"type": "fixed", "name": "D", "size": 2, "logicalType": "decimal", "precision": 4})", "decimal"},
      {R"({"type": "fixed", "name": "D", "size": 2, "logicalType": "decimal", "precision": 5})", "fixed"},
      {R"({"type": "error", "name": "E", "fields": []})", "record"},
      {R"({"type": "record", "name": "L", "fields": [{"name": "next", "type": ["null", "L"]}]})", "record"},
      {R"({"type": "enum", "name": "E", "symbols": ["A", "B"], "default": "Z"})", "enum"},
  };
  for (const Row& row : rows) EXPECT_EQ(kind_of(row.json), row.kind) << row.json;
}

// Each row parses under its own depth limit and must fail with the exact reason, apart from the
// row with an empty reason, which must parse.
TEST(AvroSchema, Refusals) {
  struct Row {
    const char* json;
    uint64_t depth;
    const char* reason;
  };
  // A bare name costs a level too, so "null" fails at 0, and a union or array of simple types
  // fails at 1. A {"type": ...} wrapper also costs one, which is why the first row does not fit in
  // 2. A large limit such as 1000 is not itself an error. The size 16.0 is refused because it is
  // not an integer in the JSON. In the last row T is used before its definition, and a name counts
  // only from there onward.
  const Row rows[] = {
      {R"({"type": {"type": {"type": "string"}}})", 2, "expected an Avro schema at most 2 levels deep"},
      {R"("null")", 0, "expected an Avro schema at most 0 levels deep"},
      {R"(["null", "int"])", 1, "expected an Avro schema at most 1 levels deep"},
      {R"({"type": "array", "items": "int"})", 1, "expected an Avro schema at most 1 levels deep"},
      {R"({"type": {"type": "int"}})", 1000, ""},
      {R"(3)", 128, "expected an Avro schema name, union, or object, got u64"},
      {R"({"name": "x"})", 128, "expected an Avro schema \"type\""},
      {R"("T")", 128, "expected an Avro primitive name or a type declared earlier, got T"},
      {R"({"type": "array"})", 128, "expected an Avro array \"items\" schema"},
      {R"({"type": "map"})", 128, "expected an Avro map \"values\" schema"},
      {R"({"type": "record", "fields": []})", 128, "expected an Avro type \"name\""},
      {R"({"type": "record", "name": "R", "fields": [{"name": "r", "type": {"type": "record", "name": "R", "fields": []}}]})",
       128, "expected one definition of the Avro type R, got a second"},
      {R"({"type": "record", "name": "R"})", 128, "expected an Avro record \"fields\" array on R"},
      {R"({"type": "record", "name": "R", "fields": [{"type": "int"}]})", 128,
       "expected an Avro field \"name\" inside R"},
      {R"({"type": "record", "name": "R", "fields": [{"name": "a"}]})", 128,
       "expected an Avro field \"type\" on R.a"},
      {R"({"type": "enum", "name": "E"})", 128, "expected an Avro enum \"symbols\" array"},
      {R"({"type": "enum", "name": "E", "symbols": ["A", 1]})", 128, "expected an Avro enum symbol string, got u64"},
      {R"({"type": "fixed", "name": "F", "size": -1})", 128, "expected a non-negative Avro fixed \"size\""},
      {R"({"type": "fixed", "name": "F", "size": 16.0})", 128, "expected a non-negative Avro fixed \"size\""},
      {R"({"type": "fixed", "name": "F"})", 128, "expected a non-negative Avro fixed \"size\""},
      {R"({"type": "record", "name": "R", "fields": [{"name": "t", "type": "T"}, {"name": "u", "type": {"type": "fixed", "name": "T", "size": 1}}]})",
       128, "expected an Avro primitive name or a type declared earlier, got T"},
  };
  for (const Row& row : rows) {
    auto s = parse(row.json, row.depth);
    if (std::string_view(row.reason).empty()) {
      EXPECT_TRUE(s) << row.json << ": " << reason_of(s.error());
      continue;
    }
    ASSERT_FALSE(s) << row.json;
    EXPECT_EQ(reason_of(s.error()), row.reason) << row.json;
  }
}

// Shows that a caller cannot raise the depth past a fixed cap: the limits ask for 1000, and the
// reason reports 384.
TEST(AvroSchema, DepthCapIs384) {
  DocumentLimits limits;
  limits.max_depth = 1000;
  // Text input meets the JSON reader's own hard limit first; a value tree
  // built without it meets the schema cap.
  Scalar value = Scalar::string(Text::from_static("int"));
  // Each round puts one more {"type": ...} object around the last value, so 400 rounds go past 384
  // while staying below 1000.
  for (int i = 0; i < 400; ++i) {
    auto wrapped = scalar::record_scalar_from_fields(std::vector<scalar::NamedValue>{{"type", value}});
    ASSERT_TRUE(wrapped);
    value = *wrapped;
  }
  auto s = parse_avro_schema(value, limits);
  ASSERT_FALSE(s);
  EXPECT_EQ(reason_of(s.error()), "expected an Avro schema at most 384 levels deep");
}

TEST(AvroSchema, NamesNamespacesAndFields) {
  auto s = parse(R"({"type": "record", "name": "a.b.R", "namespace": "x", "aliases": ["Old", "q.Older", 3],
    "fields": [
      {"name": "s0", "type": {"type": "fixed", "name": "S", "size": 1}},
      {"name": "s1", "type": "S", "aliases": ["t"]},
      {"name": "n", "type": ["null", "int"], "default": null, "field-id": 7},
      {"name": "m", "type": "int", "field-id": 3000000000}
    ]})");
  ASSERT_TRUE(s) << reason_of(s.error());
  const AvroRecord& r = s->root.as_record();
  // The dots in the name win over the namespace attribute x, so the record lives in a.b.
  EXPECT_EQ(r.name.view(), "a.b.R");
  // The number 3 among the aliases is left out, not refused. Old has no dots and takes the
  // record's namespace, while q.Older is already a full name.
  ASSERT_EQ(r.aliases.size(), 2u);
  EXPECT_EQ(r.aliases[0].view(), "a.b.Old");
  EXPECT_EQ(r.aliases[1].view(), "q.Older");
  // S has no namespace of its own and inherits a.b from the enclosing record.
  EXPECT_EQ(r.fields[0].type.as_fixed().name.view(), "a.b.S");
  // The second use of S stays a reference by full name, not a copy of the definition, so its size
  // has to be looked up through named_types.
  ASSERT_EQ(r.fields[1].type.kind(), AvroKind::Named);
  EXPECT_EQ(r.fields[1].type.reference().view(), "a.b.S");
  // Unlike the record's aliases, a field alias is kept as written, without a namespace.
  EXPECT_EQ(r.fields[1].aliases[0].view(), "t");
  // A declared default of null is present and holds null. It must stay distinct from no default,
  // as on m, because resolution refuses a reader field that has neither a writer field nor a
  // default.
  ASSERT_TRUE(r.fields[2].default_value.has_value());
  EXPECT_TRUE(r.fields[2].default_value->is_null());
  EXPECT_EQ(r.fields[2].field_id, 7);
  EXPECT_FALSE(r.fields[3].default_value.has_value());
  // 3000000000 is over the int32 maximum of 2147483647, so the id is dropped and the schema still
  // parses.
  EXPECT_FALSE(r.fields[3].field_id.has_value());
  EXPECT_NE(find_avro_named_type(*s->named_types, "a.b.R"), nullptr);
  EXPECT_EQ(find_avro_named_type(*s->named_types, "a.b.R")->kind(), AvroKind::Record);
}

// The variant mark depends on the fields as well as on the logicalType: with value as bytes the
// record qualifies, with value as a string it stays an ordinary record and still parses.
TEST(AvroSchema, VariantRecords) {
  auto variant = parse(R"({"type": "record", "name": "V", "logicalType": "variant",
    "fields": [{"name": "value", "type": "bytes"}, {"name": "metadata", "type": "bytes"}]})");
  ASSERT_TRUE(variant);
  EXPECT_TRUE(variant->root.as_record().variant);
  auto plain = parse(R"({"type": "record", "name": "V", "logicalType": "variant",
    "fields": [{"name": "value", "type": "string"}, {"name": "metadata", "type": "bytes"}]})");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->root.as_record().variant);
}

// The stable hash ignores the order of JSON keys, so a and b agree, but it sees the doc attribute
// in c. The canonical form drops doc, so a and c share one form although their hashes differ.
TEST(AvroSchema, EqualityGoesByTheWholeDocument) {
  auto a = parse(R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int"}]})");
  auto b = parse(R"({"fields": [{"type": "int", "name": "a"}], "name": "R", "type": "record"})");
  auto c = parse(R"({"type": "record", "name": "R", "doc": "d", "fields": [{"name": "a", "type": "int"}]})");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(avro_schema_stable_hash(*a), avro_schema_stable_hash(*b));
  EXPECT_NE(avro_schema_stable_hash(*a), avro_schema_stable_hash(*c));
  EXPECT_EQ(avro_canonical_form(*a), avro_canonical_form(*c));
}

// The conversion answers in two layers: an error means the data type cannot be built, and an empty
// optional means the node, such as a record, has no scalar type.
TEST(AvroSchema, ScalarDataTypes) {
  struct Row {
    const char* json;
    const char* type;
  };
  // Decimals take the narrowest width that holds the precision: 9 digits fit 32 bits, 10 need 64,
  // and 38 still fit 128. An enum becomes text, so even one without symbols gives utf8.
  const Row rows[] = {
      {R"("int")", "int32"},
      {R"({"type": "enum", "name": "E", "symbols": []})", "utf8"},
      {R"({"type": "string", "logicalType": "uuid"})", "uuid"},
      {R"({"type": "fixed", "name": "F", "size": 16, "logicalType": "uuid"})", "uuid"},
      {R"({"type": "fixed", "name": "F", "size": 1})", "fixed_binary"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 9})", "decimal32"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 10})", "decimal64"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 38})", "decimal128"},
      {R"({"type": "fixed", "name": "F", "size": 12, "logicalType": "duration"})", "interval"},
      {R"({"type": "long", "logicalType": "timestamp-micros"})", "datetime64"},
      {R"({"type": "int", "logicalType": "time-millis"})", "time32"},
  };
  for (const Row& row : rows) {
    auto s = parse(row.json);
    ASSERT_TRUE(s) << row.json;
    auto t = avro_scalar_data_type(s->root);
    ASSERT_TRUE(t) << row.json << ": " << t.error().message();
    ASSERT_TRUE(t->has_value()) << row.json;
    EXPECT_EQ((*t)->name(), row.type) << row.json;
  }
  auto record = parse(R"({"type": "record", "name": "R", "fields": []})");
  ASSERT_TRUE(record);
  auto none = avro_scalar_data_type(record->root);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// Builds the nodes by hand instead of parsing text, so the conversion's own range checks are the
// ones reached.
TEST(AvroSchema, ScalarDataTypeRefusals) {
  auto fixed = [](uint64_t size) {
    auto f = std::make_shared<AvroFixed>();
    f->name = Text::from_static("F");
    f->size = size;
    return AvroNode::fixed(AvroKind::Fixed, f);
  };
  auto decimal = [](uint32_t precision, uint32_t scale) {
    return AvroNode::decimal(std::make_shared<const AvroDecimal>(AvroDecimal{nullptr, precision, scale}));
  };
  // 4294967295 is 2^32 - 1, the largest u32; the next size is one too many.
  EXPECT_TRUE(avro_scalar_data_type(fixed(4294967295ull)));
  EXPECT_EQ(reason_of(avro_scalar_data_type(fixed(4294967296ull)).error()),
            "expected an Avro fixed size fitting u32, got 4294967296");
  // The schema parser accepts size 0, but the data type does not. The size fits u32, so the
  // refusal comes from a different check.
  EXPECT_EQ(avro_scalar_data_type(fixed(0)).error().kind(), ErrorKind::InvalidDataType);
  // A u8 ends at 255 and an i8 at 127, so this precision and the scale below are each one past the
  // end.
  EXPECT_EQ(reason_of(avro_scalar_data_type(decimal(256, 0)).error()),
            "expected an Avro decimal precision fitting u8, got 256");
  EXPECT_EQ(reason_of(avro_scalar_data_type(decimal(10, 128)).error()),
            "expected an Avro decimal scale fitting i8, got 128");
  // 39 digits are one more than decimal128 holds, so decimal256 takes over. 77 still fits a u8 but
  // is past the 76 digits of decimal256.
  auto d39 = avro_scalar_data_type(decimal(39, 0));
  ASSERT_TRUE(d39);
  EXPECT_EQ((*d39)->name(), "decimal256");
  EXPECT_FALSE(avro_scalar_data_type(decimal(77, 0)));
}

// Turns whole schemas into a field with children. A record root gives its short name and its own
// fields; other roots are wrapped under the name passed in, with a single child called value.
TEST(AvroFields, RootFields) {
  struct Row {
    const char* json;
    const char* name;
    std::vector<std::tuple<const char*, const char*, bool>> children;  // name, type, nullable
  };
  // A union of null and one branch gives a nullable child of that branch's type, in either order.
  // With only null, as in c, or no branches, as in d, the child is a nullable null. Field q merely
  // names P and still comes out as a struct, so references are followed.
  const Row rows[] = {
      {R"({"type": "record", "name": "ns.Trade", "fields": [
          {"name": "a", "type": ["int", "null"]}, {"name": "b", "type": ["int"]}, {"name": "c", "type": ["null"]},
          {"name": "d", "type": []}, {"name": "e", "type": {"type": "array", "items": "string"}},
          {"name": "f", "type": {"type": "map", "values": ["null", "long"]}},
          {"name": "g", "type": {"type": "enum", "name": "E", "symbols": ["A"]}},
          {"name": "h", "type": {"type": "fixed", "name": "U", "size": 16, "logicalType": "uuid"}},
          {"name": "v", "type": {"type": "record", "name": "V", "logicalType": "variant", "fields": [
              {"name": "value", "type": "bytes"}, {"name": "metadata", "type": "bytes"}]}},
          {"name": "p", "type": {"type": "record", "name": "P", "fields": [{"name": "x", "type": "int"}]}},
          {"name": "q", "type": "P"}]})",
       "Trade",
       {{"a", "int32", true}, {"b", "int32", false}, {"c", "null", true}, {"d", "null", true},
        {"e", "serie", false}, {"f", "map", false}, {"g", "utf8", false}, {"h", "uuid", false},
        {"v", "variant", false}, {"p", "struct", false}, {"q", "struct", false}}},
      {R"("long")", "row", {{"value", "int64", false}}},
      {R"(["null", "string"])", "row", {{"value", "utf8", true}}},
  };
  for (const Row& row : rows) {
    auto s = parse(row.json);
    ASSERT_TRUE(s) << row.json;
    auto field = avro_schema_to_field(*s, "row");
    ASSERT_TRUE(field) << row.json << ": " << field.error().message();
    EXPECT_EQ(field->name().view(), row.name);
    EXPECT_FALSE(field->nullable());
    std::size_t i = 0;
    for (; i < row.children.size(); ++i) {
      const Field* child = datatype::child_at(field->dtype(), i);
      ASSERT_NE(child, nullptr) << row.json;
      auto [name, type, nullable] = row.children[i];
      EXPECT_EQ(child->name().view(), name) << row.json;
      EXPECT_EQ(child->dtype().name(), type) << name;
      EXPECT_EQ(child->nullable(), nullable) << name;
    }
    EXPECT_EQ(i, row.children.size()) << row.json;
  }
  auto ids = parse(R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": "int", "field-id": 7}]})");
  ASSERT_TRUE(ids);
  auto with_id = avro_schema_to_field(*ids, "row");
  ASSERT_TRUE(with_id);
  const Field* child = datatype::child_at(with_id->dtype(), 0);
  ASSERT_NE(child, nullptr);
  // The Avro field-id has to survive the conversion as the child's Parquet field id.
  EXPECT_EQ(*field::field_parquet_field_id(*child), std::optional<int32_t>(7));

  struct Refusal {
    const char* json;
    const char* reason;
  };
  // Both schemas parse; it is the conversion that refuses them. A child has one type, so null with
  // two other branches does not fit, and a record inside itself would expand without end.
  const Refusal refusals[] = {
      {R"({"type": "record", "name": "R", "fields": [{"name": "a", "type": ["null", "int", "string"]}]})",
       "expected an Avro union of null and at most one branch for the record surface, got 3 branches"},
      {R"({"type": "record", "name": "n.L", "fields": [{"name": "next", "type": ["null", "L"]}]})",
       "expected a non-recursive Avro schema for the record surface, got n.L inside itself"},
  };
  for (const Refusal& r : refusals) {
    auto s = parse(r.json);
    ASSERT_TRUE(s);
    auto field = avro_schema_to_field(*s, "row");
    ASSERT_FALSE(field) << r.json;
    EXPECT_EQ(reason_of(field.error()), r.reason);
  }
}

// Checks what the canonical form keeps and how it is written: doc, default, order and logical
// types go, names become full, and keys have a fixed order without spaces.
TEST(AvroCanonicalForm, Forms) {
  struct Row {
    const char* json;
    const char* form;
  };
  const Row rows[] = {
      {R"("int")", R"("int")"},
      {R"({"type": "int", "logicalType": "date"})", R"("int")"},
      {R"({"type": "record", "name": "R", "namespace": "n", "doc": "d", "fields": [{"name": "a", "type": "long", "default": 0, "order": "descending"}]})",
       R"({"name":"n.R","type":"record","fields":[{"name":"a","type":"long"}]})"},
      {R"({"type": "fixed", "name": "D", "size": 4, "logicalType": "decimal", "precision": 5, "scale": 2})",
       R"({"name":"D","type":"fixed","size":4})"},
      {R"({"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2})", R"("bytes")"},
      {R"({"type": "record", "name": "L", "fields": [{"name": "next", "type": ["null", "L"]}]})",
       R"({"name":"L","type":"record","fields":[{"name":"next","type":["null","L"]}]})"},
      {R"({"type": "record", "name": "P", "fields": [{"name": "a", "type": {"type": "enum", "name": "E", "symbols": ["X\tY", "é"]}}, {"name": "b", "type": "E"}]})",
       "{\"name\":\"P\",\"type\":\"record\",\"fields\":[{\"name\":\"a\",\"type\":{\"name\":\"E\",\"type\":\"enum\","
       "\"symbols\":[\"X\\u0009Y\",\"\xC3\xA9\"]}},{\"name\":\"b\",\"type\":\"E\"}]}"},
      {R"({"type": "map", "values": {"type": "array", "items": "string"}})",
       R"({"type":"map","values":{"type":"array","items":"string"}})"},
  };
  for (const Row& row : rows) {
    auto s = parse(row.json);
    ASSERT_TRUE(s) << row.json << ": " << reason_of(s.error());
    EXPECT_EQ(avro_canonical_form(*s), row.form) << row.json;
  }
}

TEST(AvroCanonicalForm, Fingerprints) {
  // With no input the checksum is still at its starting value, so this pins the seed.
  EXPECT_EQ(crc64_avro(""), 0xc15d213aa4d7a795ull);
  auto a = parse(R"("int")");
  auto b = parse(R"({"type": "int", "logicalType": "date"})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(avro_schema_fingerprint(*a), avro_schema_fingerprint(*b));
  // The reference value of the Avro documentation for "int".
  EXPECT_EQ(avro_schema_fingerprint(*a), 0x7275d51a3f395c8full);
  // A copy shares the cell filled through the original.
  AvroSchema copy = *a;
  EXPECT_EQ(avro_canonical_form(copy), "\"int\"");
  // Compares addresses, because equal text could also come from two separate computations.
  EXPECT_EQ(copy.canonical.get(), a->canonical.get());
}

// Calls the error builders directly. reason_of gives the text without its position; the last check
// uses message() to show the prefix with the byte offset.
TEST(AvroErrors, Messages) {
  const Text symbols[] = {Text::from_static("A"), Text::from_static("B")};
  EXPECT_EQ(reason_of(error_avro_enum_symbol(symbols, "C")), R"(expected one of the Avro enum symbols ["A", "B"], got "C")");
  EXPECT_EQ(reason_of(error_avro_enum_index(5, 3, -1)), "expected an Avro enum index below 3, got -1");
  // 2147483648 is 2^31, the first value that needs 32 bits.
  EXPECT_EQ(reason_of(error_avro_duration_component(0, "months", 2147483648u)),
            "expected a duration months within 31 bits, got 2147483648");
  EXPECT_EQ(reason_of(error_avro_byte_count_overflow(4, 9)), "expected 9 bytes, got an overflow");
  // Two signed bytes reach from -32768 to 32767, so -40000 does not fit.
  EXPECT_EQ(reason_of(error_avro_decimal_fixed(2, -40000)), "expected a decimal fitting 2 fixed bytes, got -40000");
  EXPECT_EQ(error_avro_enum_index(5, 3, 3).message(),
            "invalid avro data at byte 5: expected an Avro enum index below 3, got 3");
}

// Forms and fingerprints as fastavro 1.14 writes them for the same schemas.
TEST(AvroCanonicalForm, AgreesWithFastavro) {
  struct Row {
    const char* schema;
    const char* form;
    uint64_t fingerprint;
  };
  // The fingerprint is taken over the form, so the two int rows share one. In the a.b.Outer row, E
  // and DF take the namespace a.b from Outer, while F sets its own and becomes other.F, both where
  // it is defined and where f2 names it.
  const Row rows[] = {
      {R"__("int")__", R"__("int")__", 0x7275d51a3f395c8full},
      {R"__({"type": "int", "logicalType": "date"})__", R"__("int")__", 0x7275d51a3f395c8full},
      {R"__({"type": "string", "logicalType": "uuid"})__", R"__("string")__", 0x8f014872634503c7ull},
      {R"__({"type": "record", "name": "R", "namespace": "n", "doc": "d", "fields": [{"name": "a", "type": "long", "default": 0, "order": "descending"}]})__", R"__({"name":"n.R","type":"record","fields":[{"name":"a","type":"long"}]})__", 0xa9c1730f9e44409full},
      {R"__({"type": "record", "name": "L", "fields": [{"name": "next", "type": ["null", "L"]}]})__", R"__({"name":"L","type":"record","fields":[{"name":"next","type":["null","L"]}]})__", 0x8853b1c94c1f2377ull},
      {R"__({"type": "record", "name": "a.b.Outer", "fields": [{"name": "e", "type": {"type": "enum", "name": "E", "symbols": ["X", "Y_2"]}}, {"name": "e2", "type": "E"}, {"name": "f", "type": {"type": "fixed", "name": "F", "namespace": "other", "size": 4}}, {"name": "f2", "type": "other.F"}, {"name": "m", "type": {"type": "map", "values": {"type": "array", "items": ["null", "double"]}}}, {"name": "d", "type": {"type": "bytes", "logicalType": "decimal", "precision": 5, "scale": 2}}, {"name": "df", "type": {"type": "fixed", "name": "DF", "size": 8, "logicalType": "decimal", "precision": 10, "scale": 3}}]})__", R"__({"name":"a.b.Outer","type":"record","fields":[{"name":"e","type":{"name":"a.b.E","type":"enum","symbols":["X","Y_2"]}},{"name":"e2","type":"a.b.E"},{"name":"f","type":{"name":"other.F","type":"fixed","size":4}},{"name":"f2","type":"other.F"},{"name":"m","type":{"type":"map","values":{"type":"array","items":["null","double"]}}},{"name":"d","type":"bytes"},{"name":"df","type":{"name":"a.b.DF","type":"fixed","size":8}}]})__", 0x8d783fb5dc2c9e93ull},
      {R"__({"type": "array", "items": {"type": "record", "name": "P", "fields": [{"name": "x", "type": "float"}]}})__", R"__({"type":"array","items":{"name":"P","type":"record","fields":[{"name":"x","type":"float"}]}})__", 0xc50978092ba417b4ull},
  };
  for (const Row& row : rows) {
    auto s = parse(row.schema);
    ASSERT_TRUE(s) << row.schema;
    EXPECT_EQ(avro_canonical_form(*s), row.form);
    EXPECT_EQ(avro_schema_fingerprint(*s), row.fingerprint) << row.schema;
  }
}

}  // namespace
}  // namespace kestrum::avro
