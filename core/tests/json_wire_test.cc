// The typed pull reader of wire documents: framework messages and positions.
#include <functional>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"

namespace kestrum::json {
namespace {

// Digs out the reader's own message, which carries the position but not the `invalid schema JSON:
// ` prefix that `Error::message()` puts in front. An error of another type fails the test with its
// debug text and yields an empty string, so the null pointer is not dereferenced and the remaining
// cases still run.
std::string json_message(const Error& error) {
  auto* json = error_as<errors::Json>(error);
  EXPECT_NE(json, nullptr) << error.debug();
  return json == nullptr ? std::string() : json->error.message();
}

// Reads one whole document with `read`, then requires its end.
std::string outcome(std::string_view text, const std::function<Status(WireReader&)>& read) {
  WireReader reader(text);
  auto status = read(reader);
  if (status) status = reader.finish();
  return status ? "ok" : json_message(status.error());
}

Status skip(WireReader& r) { return r.skip_value(); }
// Drops the captured text and keeps just success or failure, which gives it the same signature as
// `skip` so one table can drive both.
Status capture(WireReader& r) {
  auto captured = r.capture_value();
  if (!captured) return std::move(captured).error();
  return ok();
}

TEST(JsonWire, SyntaxMessagesAndPositions) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12\"", "EOF while parsing a string at line 1 column 6"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[\n 1,\n x]", "expected value at line 3 column 2"},
      {"{\"type\":\"null\"}x", "trailing characters at line 1 column 16"},
      {"\f1", "expected value at line 1 column 1"},
      {" \t\r\n[ {\"a\" : [ ] } ] \n", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, skip), c.expected);
    EXPECT_EQ(outcome(c.text, capture), c.expected);
  }
}

TEST(JsonWire, StringsAreCheckedWhereTheyAreRead) {
  struct Case {
    std::string_view text;
    std::string_view captured;  // a value buffered for later is read in full
    std::string_view skipped;   // a skipped value is checked for its escapes only
  };
  const Case cases[] = {
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", "ok"},
      {"[\"\\ud800\"]", "unexpected end of hex escape at line 1 column 9", "ok"},
      {"[\"\\udc00\"]", "lone leading surrogate in hex escape at line 1 column 8", "ok"},
      {"\"\\ud83d\\ude00\"", "ok", "ok"},
      {"\"\\q\"", "invalid escape at line 1 column 3", "invalid escape at line 1 column 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, capture), c.captured);
    EXPECT_EQ(outcome(c.text, skip), c.skipped);
  }
}

// Reads arrays nested as deep as the text goes, through the cursor.
Status read_nested(WireReader& r) {
  KS_TRY(r.begin_array("a sequence"));
  KS_ASSIGN_OR_RETURN(bool more, r.next_element());
  // The arrays read here hold at most one child, so `next_element` is not asked again after the
  // child returns and `end_array` takes the closing bracket directly. The recursion ends at the
  // innermost `[]`, where `more` is false.
  if (more) KS_TRY(read_nested(r));
  return r.end_array();
}

TEST(JsonWire, NestingLimit) {
  struct Case {
    std::size_t levels;
    std::string_view expected;
  };
  // The rows sit on either side of the limit: 127 open levels pass, and the 128th is refused at
  // its opening bracket, which for plain brackets is column 128.
  const Case cases[] = {
      {127, "ok"},
      {128, "recursion limit exceeded at line 1 column 128"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.levels);
    const std::string arrays = std::string(c.levels, '[') + std::string(c.levels, ']');
    EXPECT_EQ(outcome(arrays, skip), c.expected);
    EXPECT_EQ(outcome(arrays, capture), c.expected);
    EXPECT_EQ(outcome(arrays, read_nested), c.expected);
    // Objects count as levels too, and levels the caller holds open count
    // for what it skips inside them.
    std::string objects;
    // Starts at 1 because the innermost `[]` supplies the last level. For 128 levels that makes
    // 127 prefixes of 5 bytes, so the refused bracket is byte 127 * 5 + 1 = 636.
    for (std::size_t k = 1; k < c.levels; ++k) objects.append("{\"a\":");
    objects.append("[]");
    objects.append(c.levels - 1, '}');
    const std::string at_objects =
        c.expected == "ok" ? std::string("ok")
                           : "recursion limit exceeded at line 1 column " + std::to_string((c.levels - 1) * 5 + 1);
    EXPECT_EQ(outcome(objects, skip), at_objects);
    // Opens the outermost object by hand and skips its value. With 128 levels the skipped part has
    // 127, which would pass on its own; the expected failure at column 636 shows that one depth
    // count spans the separate calls on a reader.
    auto inside = [](WireReader& r) -> Status {
      KS_TRY(r.begin_object("a map"));
      KS_ASSIGN_OR_RETURN(auto key, r.next_key());
      EXPECT_TRUE(key.has_value());
      KS_TRY(r.skip_value());
      KS_ASSIGN_OR_RETURN(auto end, r.next_key());
      EXPECT_FALSE(end.has_value());
      return r.end_object();
    };
    EXPECT_EQ(outcome(objects, inside), at_objects);
  }
}

TEST(JsonWire, TypedLeaves) {
  using Read = std::function<Status(WireReader&)>;
  // Reduces a result of any value type to a Status so that the typed reads fit the signature
  // `outcome` takes. The value is dropped, and the by-value parameter lets the error be moved out.
  auto as_status = [](auto result) -> Status {
    if (!result) return std::move(result).error();
    return ok();
  };
  const Read u8 = [&](WireReader& r) { return as_status(r.read_u8()); };
  const Read u32 = [&](WireReader& r) { return as_status(r.read_u32()); };
  const Read i8 = [&](WireReader& r) { return as_status(r.read_i8()); };
  const Read i64 = [&](WireReader& r) { return as_status(r.read_i64()); };
  const Read i128 = [&](WireReader& r) { return as_status(r.read_i128()); };
  const Read u128 = [&](WireReader& r) { return as_status(r.read_u128()); };
  const Read f64 = [&](WireReader& r) { return as_status(r.read_f64("f64")); };
  const Read boolean = [&](WireReader& r) { return as_status(r.read_bool()); };
  const Read string = [&](WireReader& r) { return as_status(r.read_string()); };
  struct Case {
    std::string_view text;
    // Points at one of the named readers above, which therefore have to outlive the table.
    const Read* read;
    std::string_view expected;
  };
  // A number with a fraction or exponent is floating point even when whole, so `1e2` is refused
  // for u8 as `100.0`; `-0` is treated likewise. An integer that fits 64 bits but not the target
  // is an invalid value, while 2^64, 18446744073709551616, is reported as a rounded floating
  // point. The 128-bit reads say `number out of range` instead, also for -1 read as u128. Refused
  // scalars are consumed first, so the column is their last byte; arrays and objects are refused
  // before their bracket is taken, so `[1]` gives column 0.
  const Case cases[] = {
      {"255", &u8, "ok"},
      {"300", &u8, "invalid value: integer `300`, expected u8 at line 1 column 3"},
      {"-1", &u8, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"38.0", &u8, "invalid type: floating point `38.0`, expected u8 at line 1 column 4"},
      {"1e2", &u8, "invalid type: floating point `100.0`, expected u8 at line 1 column 3"},
      {"\"38\"", &u8, "invalid type: string \"38\", expected u8 at line 1 column 4"},
      {"\"x\"", &u32, "invalid type: string \"x\", expected u32 at line 1 column 3"},
      {"4294967295", &u32, "ok"},
      {"4294967296", &u32, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"18446744073709551616", &u32,
       "invalid type: floating point `18446744073709552000.0`, expected u32 at line 1 column 20"},
      {"[1]", &u32, "invalid type: sequence, expected u32 at line 1 column 0"},
      {" {}", &u32, "invalid type: map, expected u32 at line 1 column 1"},
      {"null", &u32, "invalid type: null, expected u32 at line 1 column 4"},
      {"-128", &i8, "ok"},
      {"-129", &i8, "invalid value: integer `-129`, expected i8 at line 1 column 4"},
      {"128", &i8, "invalid value: integer `128`, expected i8 at line 1 column 3"},
      {"-0", &i8, "invalid type: floating point `-0.0`, expected i8 at line 1 column 2"},
      {"-9223372036854775808", &i64, "ok"},
      {"9223372036854775808", &i64, "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-170141183460469231731687303715884105728", &i128, "ok"},
      {"170141183460469231731687303715884105728", &i128, "number out of range at line 1 column 39"},
      {"1.5", &i128, "invalid type: floating point `1.5`, expected i128 at line 1 column 3"},
      {"\"5\"", &i128, "invalid type: string \"5\", expected i128 at line 1 column 3"},
      {"340282366920938463463374607431768211455", &u128, "ok"},
      {"340282366920938463463374607431768211456", &u128, "number out of range at line 1 column 39"},
      {"-1", &u128, "number out of range at line 1 column 2"},
      {"1.5", &f64, "ok"},
      {"1e400", &f64, "number out of range at line 1 column 5"},
      {"true", &f64, "invalid type: boolean `true`, expected f64 at line 1 column 4"},
      {"1", &boolean, "invalid type: integer `1`, expected a boolean at line 1 column 1"},
      {"false", &boolean, "ok"},
      {"true", &string, "invalid type: boolean `true`, expected a string at line 1 column 4"},
      {"\"a\\nb\"", &string, "ok"},
      {"\"tab\\there\" ", &u8, "invalid type: string \"tab\\there\", expected u8 at line 1 column 11"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, *c.read), c.expected);
  }

  // Pulls mixed types from one array in document order. `next_element` moves past the separator
  // before each read, and its false result at the end comes before `end_array`.
  WireReader values("[255, -5, \"\\u00e9\", 2.5, null, 340282366920938463463374607431768211455]");
  ASSERT_TRUE(values.begin_array("a sequence"));
  ASSERT_TRUE(*values.next_element());
  EXPECT_EQ(*values.read_u8(), 255);
  ASSERT_TRUE(*values.next_element());
  EXPECT_EQ(*values.read_i32(), -5);
  ASSERT_TRUE(*values.next_element());
  EXPECT_EQ(values.read_string()->view(), "\xc3\xa9");
  ASSERT_TRUE(*values.next_element());
  EXPECT_EQ(*values.read_f64("f64"), 2.5);
  ASSERT_TRUE(*values.next_element());
  EXPECT_TRUE(*values.read_null());
  ASSERT_TRUE(*values.next_element());
  // All 128 bits set is 2^128 - 1, the largest value the type holds and the last number in the
  // array.
  EXPECT_TRUE(*values.read_u128() == ~static_cast<unsigned __int128>(0));
  EXPECT_FALSE(*values.next_element());
  EXPECT_TRUE(values.end_array());
  EXPECT_TRUE(values.finish());
}

// A reader shaped like the documents that use this cursor: an object with a
// required "type", an optional "max", any other key refused, or an array of
// the same by position.
Status read_document(WireReader& r) {
  // The order here is the order in the refusal text: expected `type` or `max`.
  static constexpr std::string_view kFields[] = {"type", "max"};
  // Peeking picks the branch without consuming the value. A value that is neither array nor object
  // falls through to `begin_object`, whose argument becomes the expectation in the message: `"a"`
  // gives `invalid type: string "a", expected struct Document`.
  KS_ASSIGN_OR_RETURN(WireKind kind, r.peek_kind());
  if (kind == WireKind::Array) {
    KS_TRY(r.begin_array("struct Document"));
    std::size_t count = 0;
    // Stops after two elements without looking for a third. In `["a", 1, 2]` it is `end_array`
    // that finds the extra `2` and reports `trailing characters` at column 10.
    for (; count < 2; ++count) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) break;
      if (count == 0) KS_TRY(r.read_string());
      if (count == 1) KS_TRY(r.read_u32());
    }
    // `count` is the number of elements read. One is enough because `max` is optional, so `["a"]`
    // passes and just the empty array is refused.
    if (count == 0) return r.error(invalid_length_message(count, "struct Document with 2 elements"));
    return r.end_array();
  }
  KS_TRY(r.begin_object("struct Document"));
  bool seen_type = false, seen_max = false;
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    if (*key == "type") {
      // Checked before the value is read, so the position is the end of the repeated key: in
      // `{"type":"a","type":"b"}` that is column 18, not the end of `"b"`.
      if (seen_type) return r.error(duplicate_field_message("type"));
      seen_type = true;
      KS_TRY(r.read_string());
    } else if (*key == "max") {
      if (seen_max) return r.error(duplicate_field_message("max"));
      seen_max = true;
      // `read_null` consumes a null and returns true, or returns false and leaves the value for
      // `read_u32`. A null still counts as seen, so a second `max` after it is a duplicate.
      KS_ASSIGN_OR_RETURN(bool null, r.read_null());
      if (!null) KS_TRY(r.read_u32());
    } else {
      return r.error(unknown_field_message(*key, kFields));
    }
  }
  if (!seen_type) return r.error(missing_field_message("type"));
  return r.end_object();
}

TEST(JsonWire, DocumentsMemberByMember) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  const Case cases[] = {
      {R"({"type":"a","max":3})", "ok"},
      {R"({"max":null,"type":"a"})", "ok"},
      {R"(["a", 3])", "ok"},
      {R"(["a"])", "ok"},
      {R"({})", "missing field `type` at line 1 column 1"},
      {"{\n  \"max\": 1\n}", "missing field `type` at line 3 column 0"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
      {R"({"nothing":1,"type":"a"})", "unknown field `nothing`, expected `type` or `max` at line 1 column 10"},
      {R"({"type":"a","max":"8"})", "invalid type: string \"8\", expected u32 at line 1 column 21"},
      {R"({"type":"a" "max":1})", "expected `,` or `}` at line 1 column 13"},
      {R"({"type" "a"})", "expected `:` at line 1 column 9"},
      {R"({"type":"a",})", "trailing comma at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct Document with 2 elements at line 1 column 1"},
      {R"(["a", 1, 2])", "trailing characters at line 1 column 10"},
      {R"(["a", 1,])", "trailing comma at line 1 column 9"},
      {R"("a")", "invalid type: string \"a\", expected struct Document at line 1 column 3"},
      {R"({"type":"a"} x)", "trailing characters at line 1 column 14"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(outcome(c.text, read_document), c.expected);
  }
}

TEST(JsonWire, CapturedValuesAndPositionsOff) {
  WireReader reader(R"({"value": [1, {"a": "b"}] , "type": "x"})");
  ASSERT_TRUE(reader.begin_object("a map"));
  ASSERT_EQ(reader.next_key()->value(), "value");
  auto captured = reader.capture_value();
  ASSERT_TRUE(captured) << captured.error().message();
  // The capture is the source text as written: inner spaces stay, while the space between the
  // closing bracket and the comma is left out. The outer reader then carries on at the next key.
  EXPECT_EQ(*captured, R"([1, {"a": "b"}])");
  ASSERT_EQ(reader.next_key()->value(), "type");
  EXPECT_EQ(reader.read_string()->view(), "x");
  EXPECT_FALSE(reader.next_key()->has_value());
  EXPECT_TRUE(reader.end_object());
  EXPECT_TRUE(reader.finish());

  // A buffered value read later refuses without a position.
  WireReader later(*captured, WirePositions::Off);
  auto refused = later.read_u32();
  ASSERT_FALSE(refused);
  // The two checks differ by the prefix: the inner error holds the bare text, and the outer
  // `message()` adds `invalid schema JSON: `.
  EXPECT_EQ(json_message(refused.error()), "invalid type: sequence, expected u32");
  EXPECT_EQ(refused.error().message(), "invalid schema JSON: invalid type: sequence, expected u32");
}

// The helpers return text without a position; in `read_document` it is `r.error` that adds one.
// The wording follows the number of alternatives: none gives `there are no fields` or `there are
// no variants`, one is named alone, two are joined with `or`, and three become a comma-separated
// list after `one of`. Backticks around an actual value, as in "integer `2`", come from the
// caller.
TEST(JsonWire, MessageHelpers) {
  static constexpr std::string_view kOne[] = {"a"};
  static constexpr std::string_view kTwo[] = {"sparse", "dense"};
  static constexpr std::string_view kThree[] = {"null", "boolean", "int8"};
  struct Case {
    std::string actual;
    std::string_view expected;
  };
  const Case cases[] = {
      {missing_field_message("type"), "missing field `type`"},
      {duplicate_field_message("value"), "duplicate field `value`"},
      {unknown_field_message("x", {}), "unknown field `x`, there are no fields"},
      {unknown_field_message("x", kOne), "unknown field `x`, expected `a`"},
      {unknown_field_message("x", kTwo), "unknown field `x`, expected `sparse` or `dense`"},
      {unknown_variant_message("Int8", kThree), "unknown variant `Int8`, expected one of `null`, `boolean`, `int8`"},
      {unknown_variant_message("x", kTwo), "unknown variant `x`, expected `sparse` or `dense`"},
      {unknown_variant_message("x", {}), "unknown variant `x`, there are no variants"},
      {invalid_type_message("integer `2`", "variant identifier"), "invalid type: integer `2`, expected variant identifier"},
      {invalid_value_message("map", "map with a single key"), "invalid value: map, expected map with a single key"},
      {invalid_length_message(1, "adjacently tagged enum StructuralWire"),
       "invalid length 1, expected adjacently tagged enum StructuralWire"},
      {untagged_enum_message("Literal"), "data did not match any variant of untagged enum Literal"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected);
}

}  // namespace
}  // namespace kestrum::json
