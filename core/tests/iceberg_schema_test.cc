// Iceberg primitive types and schema documents: reading names into data
// types, writing data types back, and schema documents read into root fields
// and written again.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "kestrum/datatype/builders.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/field/parquet_ids.h"
#include "kestrum/iceberg/schema.h"
#include "kestrum/iceberg/types.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"

namespace kestrum::iceberg {
namespace {

using datatype::DataTypeKindTag;
using datatype::TimeUnit;

// What reading a name gives: the data type's compact text, or "error: " and
// the message.
std::string read_name(std::string_view text) {
  // Three calls run in turn: text to primitive, primitive to data type, data type back to
  // primitive. The first two failures return early with only the message, so a row expecting an
  // error doesn't show which of those steps refused it.
  auto type = parse_iceberg_primitive(text);
  if (!type) return "error: " + type.error().message();
  auto dtype = datatype_of_iceberg_primitive(*type);
  if (!dtype) return "error: " + dtype.error().message();
  auto back = iceberg_primitive_type(*dtype);
  // A failure to write back does not return early. It lands after the arrow, so the result then
  // holds "error: " in the middle instead of at the start.
  std::string written = back ? iceberg_primitive_text(*back) : "error: " + back.error().message();
  return dtype->to_string() + " -> " + written;
}

// An empty part is found in every string, so an expected message fragment must not be empty or its
// check would pass on anything.
bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// Each row covers reading and writing at once: the left of the arrow is the data type that was
// read, the right is the spelling written from it. " long " gives "int64 -> long", so outer spaces
// are accepted but not kept.
TEST(IcebergTypes, NamesReadAndWriteBack) {
  struct Row {
    const char* text;
    const char* expected;  // exact, or a part of the message for an error
  };
  // Rows sit on both sides of the limits. Precision 9 gives decimal32, 10 and 18 give decimal64,
  // 19 and 38 give decimal128, and 39 is refused. Both fixed(16) and fixed [ 16 ] are written as
  // fixed[16]. "decimal(10,2,3)" is split at its first comma, so the reported parameter is "2,3".
  // 4294967296 is 2^32 and fails the 32-bit check, whereas the twenty-digit length is too big even
  // for 64 bits and is reported as not an integer.
  const Row rows[] = {
      {" long ", "int64 -> long"},
      {"boolean", "boolean -> boolean"},
      {"int", "int32 -> int"},
      {"float", "float32 -> float"},
      {"double", "float64 -> double"},
      {"date", "date32 -> date"},
      {"string", "utf8 -> string"},
      {"uuid", "uuid -> uuid"},
      {"binary", "binary -> binary"},
      {"unknown", "null -> unknown"},
      {"variant", "variant -> variant"},
      {"decimal (10 , 2)", "decimal64(10,2) -> decimal(10, 2)"},
      {"decimal(9,2)", "decimal32(9,2) -> decimal(9, 2)"},
      {"decimal(18,0)", "decimal64(18,0) -> decimal(18, 0)"},
      {"decimal(19,0)", "decimal128(19,0) -> decimal(19, 0)"},
      {"decimal(38,10)", "decimal128(38,10) -> decimal(38, 10)"},
      {"fixed[16]", "fixed_binary(16) -> fixed[16]"},
      {"fixed(16)", "fixed_binary(16) -> fixed[16]"},
      {"fixed [ 16 ]", "fixed_binary(16) -> fixed[16]"},
      {"LONG", "expected an Iceberg primitive type name, got \"LONG\""},
      {"decimal(39,2)", "expected a decimal precision of 1 through 38, got 39"},
      {"decimal(0,0)", "expected a decimal precision of 1 through 38, got 0"},
      {"decimal(10)", "expected decimal(precision, scale), got decimal(10)"},
      {"decimal", "expected decimal(precision, scale), got decimal"},
      {"decimal(10, x)", "expected an integer decimal parameter, got \"x\""},
      {"decimal(10,2,3)", "expected an integer decimal parameter, got \"2,3\""},
      {"decimal(10,200)", "expected a decimal scale that fits 8 bits, got 200"},
      {"decimal(5,7)", "positive scale cannot exceed precision: 7 > 5"},
      {"decimal(10,-2)", "expected a decimal scale of 0 or more (Iceberg spells no negative scale), got decimal(10, -2)"},
      {"fixed[-1]", "expected a non-negative fixed length that fits 32 bits, got -1"},
      {"fixed[4294967296]", "expected a non-negative fixed length that fits 32 bits, got 4294967296"},
      {"fixed[0]", "expected a width of at least one byte, got 0"},
      {"fixed16", "expected fixed[length], got fixed16"},
      {"fixed[99999999999999999999]", "expected an integer fixed parameter, got \"99999999999999999999\""},
  };
  for (const Row& row : rows) {
    std::string got = read_name(row.text);
    // The result, not the row, picks the comparison. A refusal row that is unexpectedly accepted
    // therefore goes to the exact comparison below and fails there, because its expected text is
    // only a message fragment.
    if (got.starts_with("error: ") || contains(got, "error: ")) {
      EXPECT_TRUE(contains(got, row.expected)) << row.text << " gave " << got;
    } else {
      EXPECT_EQ(got, row.expected) << row.text;
    }
  }
}

// Reading is checked first, then writing, because the two are not mirror images: reading a zoned
// name always gives UTC, while writing has to cope with any zone.
TEST(IcebergTypes, TimestampsKeepUnitAndZone) {
  auto utc = datatype_of_iceberg_primitive(*parse_iceberg_primitive("timestamptz"));
  ASSERT_TRUE(utc);
  EXPECT_EQ(utc->unit(), TimeUnit::Microsecond);
  EXPECT_EQ(utc->timezone(), datatype::kUtcZoneId);
  auto naive_ns = datatype_of_iceberg_primitive(*parse_iceberg_primitive("timestamp_ns"));
  ASSERT_TRUE(naive_ns);
  EXPECT_EQ(naive_ns->unit(), TimeUnit::Nanosecond);
  EXPECT_EQ(naive_ns->timezone(), datatype::kNaiveZoneId);

  auto paris_zone = datatype::lookup_named_timezone("Europe/Paris");
  // The rows below dereference this lookup while the array is being built, so the test has to stop
  // here if the zone is not found.
  ASSERT_TRUE(paris_zone);
  struct Row {
    TimeUnit unit;
    uint32_t zone;
    const char* written;
  };
  // Only the presence of a zone reaches the written name. Europe/Paris in microseconds becomes
  // "timestamptz", the name that reads back as UTC above, so the zone itself does not survive a
  // round trip through the primitive name.
  const Row rows[] = {
      {TimeUnit::Microsecond, datatype::kNaiveZoneId, "timestamp"},
      {TimeUnit::Microsecond, *paris_zone, "timestamptz"},
      {TimeUnit::Nanosecond, datatype::kNaiveZoneId, "timestamp_ns"},
      {TimeUnit::Nanosecond, datatype::kUtcZoneId, "timestamptz_ns"},
  };
  for (const Row& row : rows) {
    auto dtype = datatype::datetime64_datatype(row.unit, row.zone);
    ASSERT_TRUE(dtype);
    auto written = iceberg_primitive_type(*dtype);
    ASSERT_TRUE(written);
    EXPECT_EQ(iceberg_primitive_text(*written), row.written);
  }
}

// The accepted kinds lose detail when written: an ASCII string and an ISIN code both become
// "string", which reads back as utf8.
TEST(IcebergTypes, WritingWidensStringsAndRefusesTheInexpressible) {
  EXPECT_EQ(iceberg_primitive_text(*iceberg_primitive_type(DataType::of(DataTypeKindTag::AsciiString))), "string");
  EXPECT_EQ(iceberg_primitive_text(*iceberg_primitive_type(DataType::of(DataTypeKindTag::IsinCode))), "string");
  EXPECT_EQ(iceberg_primitive_text(*iceberg_primitive_type(DataType::of(DataTypeKindTag::LargeBinary))), "binary");
  // Near misses are refused instead of being converted. Int8 is not widened to int, milliseconds
  // are not rescaled to microseconds, and precision 40 is past the limit of 38. Cp1252String is
  // refused even though other string kinds are written as "string".
  const DataType refused[] = {
      *datatype::datetime64_datatype(TimeUnit::Millisecond, datatype::kUtcZoneId),
      DataType::of(DataTypeKindTag::Int8),
      DataType::of(DataTypeKindTag::UInt32),
      *datatype::decimal256_datatype(40, 2),
      DataType::of(DataTypeKindTag::Cp1252String),
      *datatype::time64_datatype(TimeUnit::Nanosecond),
      DataType::of(DataTypeKindTag::Version),
  };
  for (const DataType& dtype : refused) {
    auto written = iceberg_primitive_type(dtype);
    // The error is read just below, which needs a failed result, so an accepted type ends the test
    // here and its name is printed.
    ASSERT_FALSE(written) << dtype.to_string();
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidDataType);
    EXPECT_TRUE(contains(written.error().message(), "expected a datatype Iceberg can express"))
        << written.error().message();
    // The message must also name the offending type, so that a caller with many columns can tell
    // which type was refused.
    EXPECT_TRUE(contains(written.error().message(), dtype.to_string())) << written.error().message();
  }
}

// EXPECT is used because the ASSERT macros expand to a plain return and so work only in functions
// returning void. On a parse failure the test is marked failed and carries on with a default node.
json::DocumentNode document(std::string_view text) {
  auto doc = json::parse_json_document(text, json::DocumentLimits{});
  EXPECT_TRUE(doc) << text;
  return doc ? std::move(*doc) : json::DocumentNode();
}

// A failed write marks the running test as failed, and the caller still gets whatever text had
// been appended by then.
std::string text_of(const json::DocumentNode& node) {
  std::string out;
  EXPECT_TRUE(json::write_document_json(out, node));
  return out;
}

// Reads a document and writes it again: the written text, or "error: " and
// the message.
std::string round_trip(std::string_view text) {
  // The root is named "table", and that name shows up in messages about the root itself, such as
  // the one for a missing "fields" array. Renaming it here would break that row.
  auto root = schema_from_json("table", document(text));
  if (!root) return "error: " + root.error().message();
  auto written = schema_into_json(*root);
  if (!written) return "error: " + written.error().message();
  return text_of(*written);
}

TEST(IcebergSchema, DocumentsRoundTripOrAreRefused) {
  struct Row {
    const char* document;
    // nullptr means the document must come back exactly as it was given.
    const char* expected;  // the written text; for a refusal, a part of its message
  };
  // The decimal row uses the raw string delimiter j because its text contains a parenthesis
  // followed by a quote, which would end a plain raw string early. Among the normalised rows, an
  // absent "element-required" is written as true, identifiers [2,1,2] become [1,2], and a "doc"
  // that is the number 7 is dropped. 2147483648 is 2^31, one past the largest signed 32-bit value.
  // In ["x",-2147483649] the string entry draws no error; the number is what gets reported.
  const Row rows[] = {
      // Written forms come back unchanged.
      {R"({"type":"struct","schema-id":0,"fields":[]})", nullptr},
      {R"({"type":"struct","schema-id":3,"fields":[{"id":1,"name":"a","required":true,"type":"long","doc":"key"},)"
       R"j({"id":2,"name":"b","required":false,"type":"decimal(10, 2)"},)j"
       R"({"id":3,"name":"c","required":false,"type":"fixed[16]"},)"
       R"({"id":4,"name":"d","required":false,"type":"timestamptz_ns"},)"
       R"({"id":5,"name":"e","required":false,"type":"unknown"},)"
       R"({"id":6,"name":"f","required":false,"type":"variant"}],"identifier-field-ids":[1]})",
       nullptr},
      {R"({"type":"struct","fields":[{"id":1,"name":"s","required":false,"type":{"type":"struct","fields":[)"
       R"({"id":2,"name":"x","required":true,"type":"int"}]}},)"
       R"({"id":3,"name":"l","required":true,"type":{"type":"list","element-id":4,"element":"string","element-required":false}},)"
       R"({"id":5,"name":"m","required":false,"type":{"type":"map","key-id":6,"key":"string","value-id":7,)"
       R"("value":{"type":"list","element-id":8,"element":"double","element-required":true},"value-required":false}}]})",
       nullptr},
      {R"({"type":"struct","fields":[{"id":1,"name":"n","required":false,"type":"long","initial-default":5,"write-default":7}]})",
       nullptr},
      // Normalised on the way: defaults for absent flags, the identifier set.
      {R"({"fields":[{"id":1,"name":"l","required":true,"type":{"type":"list","element-id":3,"element":"string"}}]})",
       R"({"type":"struct","fields":[{"id":1,"name":"l","required":true,"type":{"type":"list","element-id":3,"element":"string","element-required":true}}]})"},
      {R"({"type":"struct","fields":[{"id":1,"name":"a","required":true,"type":"int"},)"
       R"({"id":2,"name":"b","required":true,"type":"int"}],"identifier-field-ids":[2,1,2]})",
       R"({"type":"struct","fields":[{"id":1,"name":"a","required":true,"type":"int"},)"
       R"({"id":2,"name":"b","required":true,"type":"int"}],"identifier-field-ids":[1,2]})"},
      {R"({"type":"struct","fields":[{"id":1,"name":"t","required":false,"type":" timestamp ","doc":7}]})",
       R"({"type":"struct","fields":[{"id":1,"name":"t","required":false,"type":"timestamp"}]})"},
      // Refusals.
      {R"([1])", "expected an Iceberg schema object, got serie"},
      {R"({"type":"record","fields":[]})", R"(expected an Iceberg schema of type "struct", got "record")"},
      {R"({"type":"struct"})", R"(expected an Iceberg "fields" array in table)"},
      {R"({"fields":[3]})", "expected an Iceberg field object, got uint64"},
      {R"({"fields":[{"id":1,"required":true,"type":"int"}]})", R"(expected an Iceberg field "name")"},
      {R"({"fields":[{"id":1.5,"name":"a","required":true,"type":"int"}]})", R"(expected an Iceberg field "id" on "a")"},
      {R"({"fields":[{"id":1,"name":"a","required":"true","type":"int"}]})",
       R"(expected an Iceberg field "required" flag on "a")"},
      {R"({"fields":[{"id":1,"name":"a","required":true}]})", R"(expected an Iceberg field "type" on "a")"},
      {R"({"fields":[{"id":2147483648,"name":"a","required":true,"type":"int"}]})",
       R"(expected a field identifier that fits 32 bits on "a", got 2147483648)"},
      {R"({"fields":[{"id":1,"name":"l","required":true,"type":{"type":"list","element-id":4294967296,"element":"int"}}]})",
       R"(expected a field identifier that fits 32 bits on "l", got 4294967296)"},
      {R"({"schema-id":2147483648,"fields":[]})", "expected an Iceberg schema-id that fits 32 bits, got 2147483648"},
      {R"({"fields":[],"identifier-field-ids":["x",-2147483649]})",
       "expected an Iceberg identifier-field-id that fits 32 bits, got -2147483649"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":7}]})",
       R"(expected an Iceberg type name or object on "a", got uint64)"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":{"type":"set"}}]})",
       R"(expected an Iceberg nested type of "struct", "list", or "map" on "a", got Some("set"))"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":{"fields":[]}}]})",
       R"(expected an Iceberg nested type of "struct", "list", or "map" on "a", got None)"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":{"type":"list"}}]})",
       R"(expected a list "element" type on "a")"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":{"type":"map","value":"int"}}]})",
       R"(expected a map "key" type on "a")"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":{"type":"map","key":"int"}}]})",
       R"(expected a map "value" type on "a")"},
      {R"({"fields":[{"id":1,"name":"a","required":true,"type":"int"},{"id":2,"name":"a","required":true,"type":"int"}]})",
       "duplicate field name"},
      {R"({"fields":[{"id":1,"name":"u","required":true,"type":"unknown"}]})",
       R"(expected the unknown column "u" to be optional (an unknown column is always null), got a required column)"},
  };
  for (const Row& row : rows) {
    std::string got = round_trip(row.document);
    if (row.expected == nullptr) {
      // The comparison is on text, so the order of keys and the spacing inside type names count as
      // well as the values.
      EXPECT_EQ(got, row.document);
    } else if (std::string_view(row.expected).starts_with("{")) {
      // A leading brace marks the expected text as a whole document. No refusal fragment in the
      // table begins with one, and a new one must not either.
      EXPECT_EQ(got, row.expected) << row.document;
    } else {
      EXPECT_TRUE(got.starts_with("error: ") && contains(got, row.expected)) << row.document << " gave " << got;
    }
  }
}

TEST(IcebergSchema, ColumnsCarryIdsNullabilityAndProperties) {
  auto root = schema_from_json(
      "t", document(R"({"schema-id":7,"fields":[{"id":1,"name":"m","required":true,"type":{"type":"map",)"
                    R"("key-id":2,"key":"string","value-id":3,"value":"long","value-required":false}},)"
                    R"({"id":4,"name":"n","required":false,"type":"long","doc":"d","initial-default":5}]})"));
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_FALSE(root->nullable());
  auto view = field::protocol_view(*root, uri::UriScheme(uri::KnownScheme::Iceberg));
  // The schema-id was the number 7 in the document but is kept as the text "7" in the root's
  // Iceberg properties. An absent key falls back to empty text, so it fails the comparison instead
  // of being dereferenced.
  EXPECT_EQ(field::get_protocol_key(view, "schema-id").value_or(Text()), "7");
  ASSERT_EQ(root->dtype().struct_fields().size(), 2u);
  const Field& map = root->dtype().struct_fields()[0];
  EXPECT_FALSE(map.nullable());
  EXPECT_EQ(map.tag(), DataTypeKindTag::Map);
  // The Iceberg key-id and value-id are stored as Parquet field ids on the map's inner fields, and
  // the lookup from the root reaches them below the top level.
  auto key = field::field_by_parquet_field_id(*root, 2);
  auto value = field::field_by_parquet_field_id(*root, 3);
  ASSERT_TRUE(key && value);
  EXPECT_EQ(key->name(), "key");
  // The document has no flag for the key, which is always required; the value is nullable because
  // "value-required" is false.
  EXPECT_FALSE(key->nullable());
  EXPECT_EQ(value->name(), "value");
  EXPECT_TRUE(value->nullable());
  auto n = field::field_by_parquet_field_id(*root, 4);
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->nullable());
  auto column = field::protocol_view(*n, uri::UriScheme(uri::KnownScheme::Iceberg));
  EXPECT_EQ(field::get_protocol_key(column, "doc").value_or(Text()), "d");
  // The default was the JSON number 5 and is held as text.
  EXPECT_EQ(field::get_protocol_key(column, "initial-default").value_or(Text()), "5");
}

TEST(IcebergSchema, WritingNeedsFieldIdsAndReadsRootProperties) {
  auto dtype = datatype::struct_type_from_fields({field::new_field("a", DataType::of(DataTypeKindTag::Int64), false)});
  ASSERT_TRUE(dtype);
  Field root = field::new_field("t", *dtype, false);
  auto unnumbered = schema_into_json(root);
  ASSERT_FALSE(unnumbered);
  // Writing does not invent ids: a field without one is refused, and the message names the column
  // and the remedy.
  EXPECT_TRUE(contains(unnumbered.error().message(),
                       "expected a PARQUET:field_id on \"a\"; call assign_field_ids first"))
      << unnumbered.error().message();
  // Numbering starts at 1, so "a" gets id 1, which the expected documents below rely on. It
  // changes root in place, and the copies made later carry the id.
  ASSERT_TRUE(field::assign_parquet_field_ids(root, 1));

  struct Row {
    const char* identifiers;
    const char* expected;  // the written text, or a part of the message
  };
  // Entries are trimmed and empty ones skipped, so " 1 , ,2 " gives [1,2]. Id 2 is written
  // although the schema has no such field, so the list is not matched against the columns. A blank
  // property still writes the key, with an empty array.
  const Row rows[] = {
      {" 1 , ,2 ", R"({"type":"struct","fields":[{"id":1,"name":"a","required":true,"type":"long"}],"identifier-field-ids":[1,2]})"},
      {" ", R"({"type":"struct","fields":[{"id":1,"name":"a","required":true,"type":"long"}],"identifier-field-ids":[]})"},
      {"1,x", "expected a comma-separated list of signed 32-bit decimal integers, got \"1,x\""},
      {"2147483648", "expected a comma-separated list of signed 32-bit decimal integers"},
  };
  const uri::UriScheme iceberg(uri::KnownScheme::Iceberg);
  for (const Row& row : rows) {
    // The property is set on a copy because root is used again by the other rows and by the checks
    // after the loop.
    Field copy = root;
    ASSERT_TRUE(field::set_protocol_property(copy, iceberg, "identifier-field-ids", row.identifiers));
    auto written = schema_into_json(copy);
    std::string got = written ? text_of(*written) : "error: " + written.error().message();
    if (std::string_view(row.expected).starts_with("{")) {
      EXPECT_EQ(got, row.expected) << row.identifiers;
    } else {
      EXPECT_TRUE(contains(got, row.expected)) << row.identifiers << " gave " << got;
      // The message must name the property, since the bad value came from field metadata and not
      // from a document.
      EXPECT_TRUE(contains(got, "ICEBERG:identifier-field-ids")) << got;
    }
  }
  // The schema-id is read more strictly than the identifier list: " 1" is refused here, while the
  // list accepts spaces around its numbers.
  for (const char* bad : {" 1", "1.0", "x", "2147483648"}) {
    Field copy = root;
    ASSERT_TRUE(field::set_protocol_property(copy, iceberg, "schema-id", bad));
    auto written = schema_into_json(copy);
    ASSERT_FALSE(written) << bad;
    EXPECT_EQ(written.error().kind(), ErrorKind::InvalidMetadataValue);
    EXPECT_TRUE(contains(written.error().message(), "a signed 32-bit decimal integer")) << written.error().message();
  }
  // This root differs from the numbered one only in being nullable, so the refusal comes from that
  // flag: a table's root struct has to be required.
  Field nullable_root = root;
  nullable_root.set_nullable(true);
  EXPECT_FALSE(schema_into_json(nullable_root));
}

}  // namespace
}  // namespace kestrum::iceberg
