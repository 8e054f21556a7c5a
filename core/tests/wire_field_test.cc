/*
 * Checks the JSON text reader and writer for fields by running tables of documents through them
 * and comparing whole strings. Accepted documents are read and written back, so one comparison
 * covers both directions and fixes the written form. Refused documents are compared by their full
 * error message, line and column included, which also pins where the reader stops. The later tests
 * read data types that contain fields, where the same faults are reported without a place.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/field/field.h"
#include "kestrum/json/wire.h"
#include "kestrum/wire/documents.h"

namespace {

using namespace kestrum;
using Tag = datatype::DataTypeKindTag;

// Folds both outcomes into one string so that a table can list either. A field that reads comes
// back as "read: " followed by its rewritten JSON, and a refusal comes back as its message without
// the prefix the refusals share. Searching backwards from position 0 can match only at the start,
// so the check is a plain starts-with test.
std::string reader_message(std::string_view text) {
  auto r = wire::field_from_json(text);
  if (r) return "read: " + wire::field_to_json(*r);
  std::string m = r.error().message();
  const std::string prefix = "invalid schema JSON: ";
  EXPECT_EQ(m.rfind(prefix, 0), 0u) << m;
  return m.substr(prefix.size());
}

// Written without spaces and in the writer's member order, because it is also spliced into
// expected output that is compared byte for byte.
constexpr const char* kDictionary = R"({"type":"dictionary","key":{"type":"int32"},"value":{"type":"string"}})";

// The extra text goes between the nullable member and the closing brace, so it must be empty or
// begin with its own comma. Passing ,"dictionary_id":7 makes the document end in
// "nullable":true,"dictionary_id":7}.
std::string dictionary_field(std::string_view extra) {
  return std::string(R"({"name":"d","dtype":)") + kDictionary + R"(,"nullable":true)" + std::string(extra) + "}";
}

TEST(WireField, ReadsAndWritesBack) {
  struct Case {
    std::string json;
    std::string written;
  };
  // The written form has a fixed member order, sorts metadata keys and carries the metadata member
  // even when it is empty. An id is written as a decimal string, so 7 and "7" both come out as
  // "7", and an id of 0 or an ordering of false is left out. The positional form lists name,
  // dtype, nullable, id, ordering and metadata, and may end after the third element.
  const Case cases[] = {
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true})",
       R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"metadata":{}})"},
      {R"({"metadata": {"b": "2", "a": "1"}, "nullable": false, "dtype": ["uint8"], "name": ""})",
       R"({"name":"","dtype":{"type":"uint8"},"nullable":false,"metadata":{"a":"1","b":"2"}})"},
      {R"(["a", {"type": "int8"}, true])", R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"metadata":{}})"},
      {R"(["a", {"type": "int8"}, true, 0, false, {"k": "v"}])",
       R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"metadata":{"k":"v"}})"},
      {dictionary_field(R"(,"dictionary_id":7)"), dictionary_field(R"(,"dictionary_id":"7","metadata":{})")},
      {dictionary_field(R"(,"dictionary_id":"7")"), dictionary_field(R"(,"dictionary_id":"7","metadata":{})")},
      {dictionary_field(R"(,"dictionary_id":"-7","dictionary_is_ordered":true)"),
       dictionary_field(R"(,"dictionary_id":"-7","dictionary_is_ordered":true,"metadata":{})")},
      {dictionary_field(R"(,"dictionary_id":0,"dictionary_is_ordered":true)"),
       dictionary_field(R"(,"dictionary_is_ordered":true,"metadata":{})")},
      // No id and no ordering set nothing, whatever the kind.
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "dictionary_id": 0, "dictionary_is_ordered": false})",
       R"({"name":"a","dtype":{"type":"int8"},"nullable":true,"metadata":{}})"},
      {R"({"name": "a\"b", "dtype": {"type": "null"}, "nullable": true, "metadata": {"x": "line\nbreak"}})",
       R"({"name":"a\"b","dtype":{"type":"null"},"nullable":true,"metadata":{"x":"line\nbreak"}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(reader_message(c.json), "read: " + c.written) << c.json;
}

TEST(WireField, DictionaryIds) {
  struct Case {
    const char* value;
    // Set exactly when the value is accepted; a refused row leaves it empty and fills the message
    // instead.
    std::optional<int64_t> id;
    const char* message;
  };
  // Both signed 64-bit limits are accepted and one past the maximum is refused, with different
  // wording for a number than for text. Columns count the quotes: 7.0 in quotes is five characters
  // long, so its fault is at column 5.
  const Case cases[] = {
      {"7", 7, nullptr},
      {"\"7\"", 7, nullptr},
      {"\"-7\"", -7, nullptr},
      {"\"+7\"", 7, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"\"-9223372036854775808\"", INT64_MIN, nullptr},
      {"9223372036854775808", std::nullopt, "dictionary id exceeds i64::MAX at line 1 column 19"},
      {"\"9223372036854775808\"", std::nullopt, "invalid signed 64-bit dictionary id at line 1 column 21"},
      {"\"7.0\"", std::nullopt, "invalid signed 64-bit dictionary id at line 1 column 5"},
      {"\" 7\"", std::nullopt, "invalid signed 64-bit dictionary id at line 1 column 4"},
      {"\"\"", std::nullopt, "invalid signed 64-bit dictionary id at line 1 column 2"},
      {"7.0", std::nullopt,
       "invalid type: floating point `7.0`, expected a signed 64-bit integer or its decimal string at line 1 column 3"},
      {"null", std::nullopt,
       "invalid type: null, expected a signed 64-bit integer or its decimal string at line 1 column 4"},
      {"true", std::nullopt,
       "invalid type: boolean `true`, expected a signed 64-bit integer or its decimal string at line 1 column 4"},
  };
  for (const Case& c : cases) {
    // The id reader runs on the bare value with no field around it, so columns start at the value
    // itself.
    json::WireReader r(c.value);
    auto id = wire::dictionary_id_from_wire(r);
    if (c.id) {
      // The fatal assertions leave the test at once, because the line after each one uses a value
      // or an error that exists only in the expected outcome.
      ASSERT_TRUE(id) << c.value << ": " << id.error().message();
      EXPECT_EQ(*id, *c.id) << c.value;
    } else {
      ASSERT_FALSE(id) << c.value;
      EXPECT_EQ(id.error().message(), std::string("invalid schema JSON: ") + c.message) << c.value;
    }
  }
}

TEST(WireField, Refusals) {
  struct Case {
    std::string json;
    std::string message;
  };
  // Columns show how far the reader got. A missing field is noticed at the closing brace, column
  // 40 in the first row, while a duplicate is noticed at the end of the second key, column 20,
  // before its value. A short positional array fails at its closing bracket, and a seventh element
  // fails where it stands, at column 45.
  const Case cases[] = {
      {R"({"name": "a", "dtype": {"type": "int8"}})", "missing field `nullable` at line 1 column 40"},
      {R"({"dtype": {"type": "int8"}, "nullable": true})", "missing field `name` at line 1 column 45"},
      {R"({"name": "a", "nullable": true})", "missing field `dtype` at line 1 column 31"},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "comment": "x"})",
       "unknown field `comment`, expected one of `name`, `dtype`, `nullable`, `dictionary_id`, "
       "`dictionary_is_ordered`, `metadata` at line 1 column 68"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"(5)", "invalid type: integer `5`, expected struct FieldWire at line 1 column 1"},
      {R"(["a", {"type": "int8"}])", "invalid length 2, expected struct FieldWire with 6 elements at line 1 column 23"},
      {R"(["a", {"type": "int8"}, true, 0, false, {}, 1])", "trailing characters at line 1 column 45"},
      {R"({"name": 1})", "invalid type: integer `1`, expected a string at line 1 column 10"},
      {R"({"name": "a", "nullable": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 31"},
      {R"({"name": "a", "metadata": ["x"]})", "invalid type: sequence, expected an object with unique, non-empty string keys at line 1 column 26"},
      {R"({"name": "a", "metadata": {"k": 1}})", "invalid type: integer `1`, expected a string at line 1 column 33"},
      // Scanning faults of the data type carry their own place; faults of its
      // buffered keys and of its construction take the place where the field
      // reader stopped, after the data type.
      {R"({"name": "a", "dtype": {"type": "Int9"}, "nullable": true})",
       "unknown variant `Int9`, expected one of `null`, `boolean`, `int8`, `int16`, `int32`, `int64`, `u_int8`, "
       "`uint8`, `u_int16`, `uint16`, `u_int32`, `uint32`, `u_int64`, `uint64`, `float16`, `float32`, `float64`, "
       "`datetime64`, `date32`, `date64`, `time32`, `time64`, `duration32`, `duration64`, `interval`, `binary`, "
       "`string`, `country`, `ccy`, `mic`, `cfi`, `isin`, `cusip`, `sedol`, `bloomberg`, `figi`, `side`, `state`, "
       "`timeinforce`, `unit`, `uuid`, `version`, `url`, `urn`, `timezone`, `mimetype`, `mediatype`, `list`, "
       "`serie`, `list_view`, `serie_view`, `fixed_size_list`, `fixed_size_serie`, `large_list`, `large_serie`, "
       "`large_list_view`, `large_serie_view`, `struct`, `union`, `dictionary`, `decimal32`, `decimal64`, "
       "`decimal128`, `decimal256`, `map`, `run_end_encoded`, `variant`, `geometry`, `geography` at line 1 column 38"},
      {R"({"name": "a", "dtype": {"type": "int8", "x": 1}, "nullable": true})",
       "unknown field `x`, there are no fields at line 1 column 47"},
      {R"({"name": "a", "dtype": {"type": "decimal32", "precision": 10, "scale": 0}, "nullable": true})",
       "invalid Decimal32 datatype: precision must be between 1 and 9: 10 at line 1 column 73"},
      {"{\"name\": \"a\",\n \"dtype\": {\"type\": \"int8\"},\n \"nullable\": tru}",
       "expected ident at line 3 column 17"},
      // Metadata rules run as soon as the metadata is read.
      {R"({"name": "a", "metadata": {"": "v"}, "dtype": 1})", "metadata keys must not be empty at line 1 column 35"},
      // Dictionary options and the parameter check run on the finished field.
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "dictionary_id": "3"})",
       "invalid Field datatype: dictionary options require a dictionary datatype"},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "dictionary_is_ordered": true})",
       "invalid Field datatype: dictionary options require a dictionary datatype"},
      {R"({"name": "a", "dtype": {"type": "int8"}, "nullable": true, "dictionary_id": 9223372036854775808})",
       "dictionary id exceeds i64::MAX at line 1 column 95"},
  };
  for (const Case& c : cases) EXPECT_EQ(reader_message(c.json), c.message) << c.json;
}

// Faults that end with a line and column in a top-level field end without one here. An array of
// seven elements is also worded differently: at the top level it is trailing characters, here an
// invalid length.
TEST(WireField, NestedFieldFaultsCarryNoPlaceInsideADataType) {
  auto r = wire::datatype_from_json(
      R"({"type": "serie", "field": {"name": "item", "dtype": {"type": "int8"}, "nullable": true, "dictionary_id": 4}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid schema JSON: invalid Field datatype: dictionary options require a dictionary datatype");

  auto missing = wire::datatype_from_json(R"({"type": "serie", "field": {"name": "item", "dtype": {"type": "int8"}}})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "invalid schema JSON: missing field `nullable`");

  auto too_long = wire::datatype_from_json(R"({"type": "serie", "field": ["i", ["int8"], true, 0, false, {}, 1]})");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "invalid schema JSON: invalid length 7, expected 6 elements in sequence");
}

TEST(WireField, DictionaryFieldsKeepTheirOptionsInsideNestedTypes) {
  // The text is already in the writer's form, with a quoted id and an empty metadata object, so
  // the final comparison can demand identical bytes.
  const std::string text = std::string(R"({"type":"struct","fields":[)") + dictionary_field(R"(,"dictionary_id":"12","dictionary_is_ordered":true,"metadata":{})") + "]}";
  auto t = wire::datatype_from_json(text);
  ASSERT_TRUE(t) << t.error().message();
  const Field& d = t->struct_fields()[0];
  EXPECT_EQ(d.dictionary_id(), 12);
  EXPECT_TRUE(d.dictionary_ordered());
  EXPECT_EQ(wire::datatype_to_json(*t), text);
}

}  // namespace
