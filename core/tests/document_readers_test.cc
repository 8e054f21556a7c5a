// Structured-text documents as values: the JSON readers over the system's
// parser (one document, JSON lines, runs of values), the other formats'
// one- and all-document readers, the conversion limits, the JSON value
// writer's layouts, documents written whole, and documents over handles.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "kestrum/coding/stream.h"
#include "kestrum/document/decode.h"
#include "kestrum/document/placeholders.h"
#include "kestrum/document/format.h"
#include "kestrum/document/handles.h"
#include "kestrum/document/readers.h"
#include "kestrum/document/writer.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/holder/buffer.h"
#include "kestrum/json/extent.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/wire/json_value.h"

namespace kestrum::document {
namespace {

// The parts of a codec error that the tests compare: the format it names, the byte position and
// the reason without the surrounding message.
struct Refusal {
  std::string format;
  uint64_t position = 0;
  std::string reason;
};

// An error of another kind records a failure and gives an empty Refusal, so the caller goes on and
// its comparisons fail too instead of reading through a null pointer.
Refusal refusal_of(const Error& error) {
  const auto* codec = error_as<errors::Codec>(error);
  EXPECT_NE(codec, nullptr) << error.debug();
  if (codec == nullptr) return {};
  return {std::string(codec->format.view()), codec->position, codec->reason.to_string()};
}

// Values are compared through their JSON text, so a mismatch prints something readable. A value
// that cannot be written records a failure and compares as the empty string.
std::string json_text(const Scalar& value) {
  Result<std::string> text = wire::to_json_string(value);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Joins the texts into one JSON array, so a list of documents can be stated in a table as a single
// string. An empty list gives "[]".
std::string json_texts(const std::vector<Scalar>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ",";
    out += json_text(values[i]);
  }
  return out + "]";
}

// A row of a reader table: the answer's JSON text, or where and why it fails.
struct ReadCase {
  std::string input;
  std::string json;  // empty: a refusal is expected
  // Position and reason are looked at only when json is empty. A row that expects a value can
  // leave them out.
  uint64_t position = 0;
  std::string reason{};
};

// Runs one table through a reader that answers with either a single Scalar or a vector of them. A
// failed ASSERT leaves only this helper, so the remaining rows are skipped while the calling test
// carries on with its next step.
template <class Read>
void check_cases(const std::vector<ReadCase>& cases, Read read, std::string_view format = "json") {
  for (const ReadCase& c : cases) {
    auto got = read(c.input);
    if (!c.json.empty()) {
      ASSERT_TRUE(got) << c.input << ": " << got.error().message();
      // The choice must be made at compile time, because each branch compiles for only one of the
      // two result types.
      if constexpr (std::is_same_v<std::decay_t<decltype(*got)>, Scalar>) {
        EXPECT_EQ(json_text(*got), c.json) << c.input;
      } else {
        EXPECT_EQ(json_texts(*got), c.json) << c.input;
      }
      continue;
    }
    ASSERT_FALSE(got) << c.input;
    Refusal r = refusal_of(got.error());
    EXPECT_EQ(r.format, format) << c.input;
    EXPECT_EQ(r.position, c.position) << c.input;
    EXPECT_EQ(r.reason, c.reason) << c.input;
  }
}

TEST(JsonDocuments, OneDocumentWithinTheLimits) {
  DocumentLimits limits;
  // With a limit of 8, "[1,2,3] " is exactly eight bytes and passes, its trailing blank included.
  // A ninth byte is refused at position 8, the first byte past the limit, although it is only
  // white space. Blank input is refused at its end, so three spaces give position 3.
  limits.max_input_bytes = 8;
  check_cases(
      {
          {" 1 ", "1"},
          {"", "", 0, "expected one JSON value"},
          {"   ", "", 3, "expected one JSON value"},
          {"1 2", "", 2, "trailing characters after JSON value"},
          {"[1,2,3] ", "[1,2,3]"},                           // exactly the limit
          {"[1,2,3]  ", "", 8, "input byte limit exceeded"},  // one byte past it
      },
      [&](const std::string& s) { return json_document_value(s, limits); });
  Result<Scalar> record = json_document_value(R"({"b":1,"a":2})", DocumentLimits{});
  ASSERT_TRUE(record);
  EXPECT_EQ(json_text(*record), R"({"a":2,"b":1})");  // records order their fields by name
  DocumentLimits none;
  // A limit of zero documents refuses even a well-formed value.
  none.max_documents = 0;
  Result<Scalar> refused = json_document_value("1", none);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refusal_of(refused.error()).reason, "document limit exceeded");
  // The last argument is added to reported positions, for text that is a slice of something
  // larger. The closing bracket is byte 3 of the slice, so the refusal names 100 + 3 = 103.
  Result<Scalar> shifted = json_document_value_at("[1,]", DocumentLimits{}, 100);
  ASSERT_FALSE(shifted);
  EXPECT_EQ(refusal_of(shifted.error()).position, 103u);
  EXPECT_EQ(refusal_of(shifted.error()).reason, "trailing comma in JSON array");
}

TEST(JsonDocuments, ConversionCountsDepthAndNodes) {
  DocumentLimits flat;
  // An empty array fits depth 0, but an element would sit one level down, so "[1]" is refused. The
  // position is that of the array.
  flat.max_depth = 0;
  check_cases({{"7", "7"}, {"[]", "[]"}, {"[1]", "", 0, "nesting depth limit exceeded"}},
              [&](const std::string& s) { return json_document_value(s, flat); });
  DocumentLimits three;
  // Keys count as nodes along with values. {"a":1} uses three: the object, the key and the number.
  // In the second row the key "b" would be the fourth, and its opening quote is byte 7.
  three.max_nodes = 3;
  check_cases({{R"({"a":1})", R"({"a":1})"}, {R"({"a":1,"b":2})", "", 7, "decoded node limit exceeded"}},
              [&](const std::string& s) { return json_document_value(s, three); });
  // The hard nesting limit: 384 arrays read under a raised depth, 385 do not.
  DocumentLimits deep;
  deep.max_depth = 1000;
  EXPECT_TRUE(json_document_value(std::string(384, '[') + std::string(384, ']'), deep));
  EXPECT_FALSE(json_document_value(std::string(385, '[') + std::string(385, ']'), deep));
}

TEST(JsonDocuments, JsonLines) {
  DocumentLimits one;
  one.max_documents = 1;
  // Lines of nothing but white space are skipped and a final line needs no newline. Positions
  // count from the start of the whole text, not of the line: in "12345678\n[1,]" the second line
  // starts at byte 9 and its closing bracket is 3 further on, at 12.
  check_cases(
      {
          {"1\n\n 2\n3\r\n", "[1,2,3]"},
          {"", "[]"},
          {"\n \t\r\n", "[]"},
          {"{\"a\":1}\n", R"([{"a":1}])"},
          {"1\nx", "", 2, "expected a JSON value"},
          {"12345678\n[1,]", "", 12, "trailing comma in JSON array"},
          {"1 2\n", "", 2, "trailing characters after JSON value"},
      },
      [](const std::string& s) { return parse_json_lines(s, DocumentLimits{}); });
  // Blank lines do not use up the document limit, so one value followed by empty lines passes. A
  // second value is refused at the start of its line.
  check_cases({{"1\n\n\n", "[1]"}, {"1\n2", "", 2, "document limit exceeded"}},
              [&](const std::string& s) { return parse_json_lines(s, one); });
  DocumentLimits small;
  small.max_input_bytes = 4;
  check_cases({{"1\n2\n", "[1,2]"}, {"1\n2\n3", "", 4, "input byte limit exceeded"}},
              [&](const std::string& s) { return parse_json_lines(s, small); });
  // JSON lines read as one document give the list of their values, so empty text is an empty list
  // here and not a missing document as it is for JSON.
  Result<Scalar> as_one = read_one_document("", Format::JsonLines, DocumentLimits{});
  ASSERT_TRUE(as_one);
  EXPECT_EQ(json_text(*as_one), "[]");
}

TEST(JsonDocuments, RunsOfValues) {
  DocumentLimits one;
  one.max_documents = 1;
  check_cases(
      {
          {"1 2 [3]", "[1,2,[3]]"},
          {"[1][2]", "[[1],[2]]"},
          {"{}\n{}", "[{},{}]"},
          {"1[2]", "[1,[2]]"},
          {"   ", "[]"},
          {"truefalse", "", 4, "trailing characters at line 1 column 5"},
          {"1,2", "", 1, "expected value at line 1 column 2"},
          {"[1,]", "", 3, "expected value at line 1 column 4"},
          {"[", "", 0, "EOF while parsing a list at line 1 column 1"},
          {"[1,", "", 2, "EOF while parsing a value at line 1 column 3"},
          {"tru", "", 2, "EOF while parsing a value at line 1 column 3"},
          {"trux", "", 3, "expected ident at line 1 column 4"},
          {"01", "", 1, "invalid number at line 1 column 2"},
          {"{1:2}", "", 1, "key must be a string at line 1 column 2"},
          {"{\"a\" 1}", "", 5, "expected `:` at line 1 column 6"},
          {"[1 2]", "", 3, "expected `,` or `]` at line 1 column 4"},
          {"{\"a\":1 2}", "", 7, "expected `,` or `}` at line 1 column 8"},
          {"\"a\\x\"", "", 3, "invalid escape at line 1 column 4"},
          {"\"ab", "", 2, "EOF while parsing a string at line 1 column 3"},
          {"[1]\n  [x]", "", 7, "expected value at line 2 column 4"},
          {"1e400", "", 0, "JSON number is outside the finite f64 range"},
          {"[1] {\"a\":1,\"a\":2}", "", 11, "JSON object contains a duplicate key"},
      },
      [](const std::string& s) { return parse_json_stream(s, DocumentLimits{}); });
  // The refusal is placed where the second value begins, not at the end of the first.
  check_cases({{"1 2", "", 2, "document limit exceeded"}},
              [&](const std::string& s) { return parse_json_stream(s, one); });
  // The scanner keeps its own stack: nesting far past the parser's hard
  // limit is found whole and then refused by the parser, not the stack.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto end = json::scan_json_value_extent(deep, 0);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, deep.size());
  EXPECT_FALSE(parse_json_stream(deep, DocumentLimits{}));
}

TEST(StructuredDocuments, OneAndAllDocumentsOfEachFormat) {
  Result<std::vector<Scalar>> yaml_all =
      read_all_documents("a: 1\n---\n- x\n- {b: [1, 2]}\n", Format::Yaml, DocumentLimits{});
  ASSERT_TRUE(yaml_all) << yaml_all.error().message();
  EXPECT_EQ(json_texts(*yaml_all), R"([{"a":1},["x",{"b":[1,2]}]])");
  // Asking for one document must not quietly return the first of several. The same kind of input
  // is fine for read_all_documents above.
  Result<Scalar> yaml_one = read_one_document("a: 1\n---\nb: 2\n", Format::Yaml, DocumentLimits{});
  ASSERT_FALSE(yaml_one);
  EXPECT_EQ(refusal_of(yaml_one.error()).reason, "expected one YAML document but found trailing data");
  DocumentLimits small;
  small.max_input_bytes = 4;
  // The text is five bytes against a limit of four, so the refusal names byte 4 and carries the
  // name of the format being read.
  Result<std::vector<Scalar>> yaml_big = read_all_documents("a: 12", Format::Yaml, small);
  ASSERT_FALSE(yaml_big);
  Refusal big = refusal_of(yaml_big.error());
  EXPECT_EQ(big.format, "yaml");
  EXPECT_EQ(big.position, 4u);
  EXPECT_EQ(big.reason, "input byte limit exceeded");

  Result<Scalar> toml_bad = read_one_document(std::string("a = 1\xFF\n", 7), Format::Toml, DocumentLimits{});
  ASSERT_FALSE(toml_bad);
  Refusal bad = refusal_of(toml_bad.error());
  EXPECT_EQ(bad.format, "toml");
  EXPECT_EQ(bad.position, 5u);
  EXPECT_EQ(bad.reason, "input is not valid UTF-8");
  // A TOML text is one document however many tables it has, so the list holds a single record and
  // [t] becomes a nested one.
  Result<std::vector<Scalar>> toml_all = read_all_documents("a = 1\n[t]\nb = \"x\"\n", Format::Toml, DocumentLimits{});
  ASSERT_TRUE(toml_all);
  EXPECT_EQ(json_texts(*toml_all), R"([{"a":1,"t":{"b":"x"}}])");

  // Mappings with a key that is no text stay mappings.
  Result<Scalar> keyed = read_one_document("1: a\nb: 2\n", Format::Yaml, DocumentLimits{});
  ASSERT_TRUE(keyed);
  EXPECT_TRUE(scalar::is_mapping_kind(keyed->kind()));
}

TEST(StructuredFormat, OfAMediaType) {
  struct Case {
    std::string media;
    Format format;
    coding::ContentEncoding compression;
    std::string charset;
  };
  // When several encodings are listed, the last one is the answer: zstd then gzip gives Gzip, the
  // outermost layer and so the first to undo. Without a charset parameter the choice is utf-8.
  const Case cases[] = {
      {"application/json", Format::Json, coding::ContentEncoding::Identity, "utf-8"},
      {"application/x-ndjson;encodings=application/zstd,application/gzip", Format::JsonLines,
       coding::ContentEncoding::Gzip, "utf-8"},
      {"application/yaml;charset=windows-1252", Format::Yaml, coding::ContentEncoding::Identity, "windows-1252"},
      {"application/toml", Format::Toml, coding::ContentEncoding::Identity, "utf-8"},
  };
  for (const Case& c : cases) {
    Result<StructuredFormatChoice> choice = structured_format_and_charset(media_type::parse_media_type(c.media).value());
    ASSERT_TRUE(choice) << c.media;
    EXPECT_EQ(choice->format, c.format) << c.media;
    EXPECT_EQ(choice->compression, c.compression) << c.media;
    EXPECT_EQ(charset::charset_name(choice->charset).view(), c.charset) << c.media;
  }
  Result<StructuredFormatChoice> csv = structured_format_and_charset(media_type::parse_media_type("text/csv").value());
  ASSERT_FALSE(csv);
  Refusal r = refusal_of(csv.error());
  // The refusal carries "text" as its format, since no structured format was settled on.
  EXPECT_EQ(r.format, "text");
  EXPECT_EQ(r.position, 0u);
  EXPECT_EQ(r.reason, "expected json, jsonl, yaml, or toml, got text/csv");
}

// ---- Writing ----------------------------------------------------------------------------

Scalar value_of(std::string_view json) {
  // A bad literal records a failure and hands back a default Scalar, so helper calls can be nested
  // in expressions without checking each one.
  Result<Scalar> v = json_document_value(json, DocumentLimits{});
  EXPECT_TRUE(v) << json;
  return v ? *v : Scalar();
}

// Lays out a value with an explicit indent. A write error is recorded as a failure, and whatever
// was written up to then is returned for comparison.
std::string pretty(const Scalar& value, wire::JsonIndent indent) {
  std::string out;
  Status written = wire::write_json_value(out, value, indent);
  EXPECT_TRUE(written) << written.error().message();
  return out;
}

TEST(JsonValueWriter, PrettyAndCompactLayouts) {
  const Scalar v = value_of(R"({"a":1,"b":[1,2]})");
  // The first number of the indent picks the form and the second the width. Form 0 is compact, and
  // so is form 1, even with a width of 9. Form 2 breaks lines and indents by spaces, where a width
  // of 0 still keeps the line breaks and the space after each colon.
  EXPECT_EQ(pretty(v, {2, 2}), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
  EXPECT_EQ(pretty(v, {0, 0}), R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(pretty(v, {1, 9}), R"({"a":1,"b":[1,2]})");
  EXPECT_EQ(pretty(v, {2, 0}), "{\n\"a\": 1,\n\"b\": [\n1,\n2\n]\n}");
  // The width is capped: 40 is asked for and 16 spaces come out.
  EXPECT_EQ(pretty(value_of("[1]"), {2, 40}), "[\n" + std::string(16, ' ') + "1\n]");
  // Form 3 indents by one tab for each level and does not need a width, as the 0 here shows.
  EXPECT_EQ(pretty(value_of("[[1]]"), {3, 0}), "[\n\t[\n\t\t1\n\t]\n]");
  // Empty containers stay closed up as [] and {} in the indented form too, also when they are
  // members of a record.
  for (wire::JsonIndent indent : {wire::JsonIndent{0, 0}, wire::JsonIndent{2, 4}}) {
    EXPECT_EQ(pretty(value_of("[]"), indent), "[]");
    EXPECT_EQ(pretty(value_of("{}"), indent), "{}");
    EXPECT_EQ(pretty(value_of(R"({"a":[],"b":{}})"), indent),
              indent.form == 0 ? R"({"a":[],"b":{}})" : "{\n    \"a\": [],\n    \"b\": {}\n}");
  }
}

TEST(JsonValueWriter, FloatsInTheirShortestForm) {
  // The pairs at each end mark where the notation changes: 1e15 is still written out but 1e16
  // takes an exponent, and 0.00001 is written out but 0.000001 is not. Whole numbers keep ".0" so
  // that they read back as floats, and negative zero keeps its sign.
  const std::pair<double, std::string_view> cases[] = {
      {1e15, "1000000000000000.0"}, {1e16, "1e+16"}, {0.00001, "0.00001"}, {0.000001, "1e-6"},
      {-0.0, "-0.0"},               {0.0, "0.0"},    {123.456, "123.456"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(json_text(Scalar::f64(value)), text);
  // A 32-bit float is widened to a double first, so the text is the shortest form of that double
  // and shows digits that 0.1f itself would not need.
  EXPECT_EQ(json_text(Scalar::f32(0.1f)), "0.10000000149011612");
}

TEST(DocumentWriter, EachFormat) {
  const Scalar record = value_of(R"({"a":1,"b":[1,2],"c":{"d":"x"}})");
  struct Case {
    Scalar value;
    Format format;
    std::string text;
  };
  // JSON lines writes one line for each element of a list, so an empty list gives no bytes, while
  // a value that is not a list becomes a single line. YAML quotes strings such as on, yes and
  // true, keys included, because a reader could take them for booleans. Records come out in name
  // order, which is why name stands before true.
  const Case cases[] = {
      {value_of(R"({"a":1})"), Format::Json, R"({"a":1})"},
      {value_of(R"([{"a":1},{"b":2},{}])"), Format::JsonLines, "{\"a\":1}\n{\"b\":2}\n{}\n"},
      {value_of("[]"), Format::JsonLines, ""},
      {Scalar::i64(5), Format::JsonLines, "5\n"},
      {Scalar::i64(1), Format::Yaml, "1\n"},
      {value_of("{}"), Format::Yaml, "{}\n"},
      {record, Format::Yaml, "a: 1\nb:\n  - 1\n  - 2\nc:\n  d: x\n"},
      {value_of(R"([{"a":1,"b":2},{"c":3}])"), Format::Yaml, "- a: 1\n  b: 2\n- c: 3\n"},
      {value_of(R"({"true":"yes","name":"on"})"), Format::Yaml, "name: \"on\"\n\"true\": \"yes\"\n"},
      {value_of("{}"), Format::Toml, ""},
  };
  for (const Case& c : cases) {
    Result<std::string> text = encode_document(c.value, c.format);
    ASSERT_TRUE(text) << c.text << ": " << text.error().message();
    EXPECT_EQ(*text, c.text);
  }
  // TOML has no way to write a bare value at the top level, so a number is refused, while an empty
  // record gives an empty text.
  Result<std::string> root = encode_document(Scalar::i64(1), Format::Toml);
  ASSERT_FALSE(root);
  EXPECT_EQ(refusal_of(root.error()).reason, "TOML document root must be a record");
  // A leaf 128 levels below the root is written; one more level is refused.
  std::string deep128 = std::string(128, '[') + "1" + std::string(128, ']');
  std::string deep129 = std::string(129, '[') + "1" + std::string(129, ']');
  // The reader's depth is raised well above 129, so that the refusal below comes from the writer's
  // own limit and not from building the value.
  DocumentLimits deep;
  deep.max_depth = 1000;
  for (Format f : {Format::Json, Format::Yaml}) {
    EXPECT_TRUE(encode_document(json_document_value(deep128, deep).value(), f)) << format_name(f);
    Result<std::string> refused = encode_document(json_document_value(deep129, deep).value(), f);
    ASSERT_FALSE(refused) << format_name(f);
    EXPECT_EQ(refusal_of(refused.error()).reason, "nesting depth limit exceeded while encoding");
  }
}

TEST(DocumentWriter, TextOutputIsUtf8OrRefused) {
  Result<std::string> empty = text_output_string("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  EXPECT_EQ(text_output_string("a: \xc3\xa9\n").value(), "a: \xc3\xa9\n");
  struct Case {
    std::string bytes;
    std::string fault;
  };
  // In the third row E2 opens a three-byte sequence and 82 continues it, but x does not, so two
  // bytes are at fault from index 2. In the second row the text ends inside a sequence, which is
  // reported as incomplete and not as invalid.
  const Case cases[] = {
      {"abc\xff", "invalid utf-8 sequence of 1 bytes from index 3"},
      {"1234567\xc3", "incomplete utf-8 byte sequence from index 7"},
      {"ab\xe2\x82x", "invalid utf-8 sequence of 2 bytes from index 2"},
  };
  for (const Case& c : cases) {
    Result<std::string> refused = text_output_string(c.bytes);
    ASSERT_FALSE(refused) << c.fault;
    const Refusal r = refusal_of(refused.error());
    EXPECT_EQ(r.format, "text");
    EXPECT_EQ(r.position, 0u);  // whatever offset the reason names
    EXPECT_EQ(r.reason, "expected UTF-8 output, got " + c.fault);
  }
}

// ---- Decoding ---------------------------------------------------------------------------

TEST(DocumentDecoding, InfersTheFormat) {
  // Text that is one whole JSON value is Json, even a bare 1. Two numbers on two lines are neither
  // one JSON value nor TOML and fall to Yaml. Blank and comment-only texts would be valid TOML as
  // well, yet the answer for them is Yaml.
  const std::pair<std::string, Format> cases[] = {
      {R"({"a": 1})", Format::Json}, {"[1]", Format::Json},   {"1", Format::Json},
      {"a = 1", Format::Toml},       {"a: 1", Format::Yaml},  {"", Format::Yaml},
      {"\n  \n", Format::Yaml},      {"# c\n  # d\n", Format::Yaml}, {"1\n2\n", Format::Yaml},
  };
  for (const auto& [text, format] : cases) {
    Result<Format> got = infer_format(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(*got, format) << text;
  }
  // The check for UTF-8 comes with a position of its own: the bad byte is at index 1. The format
  // is named "format" because none has been chosen yet.
  Result<Format> bad = infer_format(std::string("a\xFF", 2));
  ASSERT_FALSE(bad);
  Refusal r = refusal_of(bad.error());
  EXPECT_EQ(r.format, "format");
  EXPECT_EQ(r.position, 1u);
  EXPECT_EQ(r.reason, "structured-text content is not valid UTF-8");
  // The text is one byte over 64 MiB (67,108,864 bytes), and the refusal names the first byte past
  // that limit.
  Result<Format> big = infer_format(std::string(67'108'865, ' '));
  ASSERT_FALSE(big);
  EXPECT_EQ(refusal_of(big.error()).position, 67'108'864u);
  Result<std::pair<Format, Scalar>> yaml = decode_inferred("a: [1, 2]", DocumentLimits{});
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->first, Format::Yaml);
  EXPECT_EQ(json_text(yaml->second), R"({"a":[1,2]})");
  // Empty text is inferred as Yaml without error, but decoding it then fails because YAML finds no
  // document in it.
  Result<std::pair<Format, Scalar>> empty = decode_inferred("", DocumentLimits{});
  ASSERT_FALSE(empty);
  EXPECT_EQ(refusal_of(empty.error()).reason, "expected one YAML document");
}

// Decodes a text with the given variables in force. Variables that are refused come back as this
// function's own error, before the text is looked at, so a test sees one Result for both steps.
Result<Scalar> resolved(std::string_view yaml, const Scalar& variables, bool environment = false,
                        Format format = Format::Yaml) {
  DecodeOptions options;
  KS_ASSIGN_OR_RETURN(auto entries, placeholder_variables(variables));
  options.placeholders = PlaceholderVariables{std::move(entries), environment};
  return decode_document(yaml, format, options);
}

TEST(DocumentDecoding, ResolvesPlaceholders) {
  const Scalar vars = value_of(R"({"port": 8080, "name": "db", "list": [1, 2], "one": 1, "two": 2})");
  struct Case {
    std::string yaml;
    std::string json;  // empty: refused, with `message` in the error text
    std::string message{};
  };
  // A placeholder that is the whole value keeps its variable's type, so port stays the number 8080
  // and list stays a list. With any other text around it, even one space, the result is a string,
  // and a list is then refused. Four opening braces stand for a literal pair, and a closing pair
  // on its own is plain text. The bar inside default("a|b") is part of the quoted string and
  // starts no second filter. Keys must resolve to text, and {{ name }} turning into db collides
  // with the db already there.
  const Case cases[] = {
      {"p: '{{ port }}'", R"({"p":8080})"},
      {"p: ' {{ port }}'", R"({"p":" 8080"})"},
      {"p: '{{ port }}/x'", R"({"p":"8080/x"})"},
      {"p: '{{ list }}'", R"({"p":[1,2]})"},
      {"p: '{{one}}{{two}}'", R"({"p":"12"})"},
      {"p: '{{{{name}}'", R"({"p":"{{name}}"})"},
      {"p: 'a }} b'", R"({"p":"a }} b"})"},
      {"p: '{{ missing | default(\"a|b\") }}'", R"({"p":"a|b"})"},
      {"p: '{{ missing | default(3) }}'", R"({"p":3})"},
      {"p: '{{ missing | default(3) | x }}'", "", "the only filter this grammar has"},
      {"p: '{{ missing | Default(3) }}'", "", "the only filter this grammar has"},
      {"p: '{{ missing | default([1]) }}'", "", "a scalar in `default(...)`, not a container"},
      {"p: '{{ missing | default() }}'", "", "a JSON scalar literal in `default(...)`"},
      {"p: '{{ 2nd }}'", "", "a placeholder naming a variable"},
      {"p: 'ab{{ name'", "", "an unterminated placeholder: `{{` with no closing `}}`, at byte 2 of the value"},
      {"p: '{{}}'", "", "a placeholder naming a variable"},
      {"p: 'x{{ list }}'", "", "but serie has none"},
      {"servers: [a, b, '{{ nope }}']", "", "invalid record value at $.servers[2]: expected a value for {{ nope }}: it "
                                           "is in neither the supplied variables nor the environment, which is not "
                                           "consulted, and it declares no default, at byte 0 of the value"},
      {"'{{ port }}': 1", "", "a placeholder in an object key to resolve to text"},
      {"'{{ name }}': 1\ndb: 2", "", "duplicate"},
      {"p: \"\\x7B\\x7B port }}\"", R"({"p":"{{ port }}"})"},  // braces only through escapes
  };
  for (const Case& c : cases) {
    Result<Scalar> got = resolved(c.yaml, vars);
    if (!c.json.empty()) {
      ASSERT_TRUE(got) << c.yaml << ": " << got.error().message();
      EXPECT_EQ(json_text(*got), c.json) << c.yaml;
      continue;
    }
    ASSERT_FALSE(got) << c.yaml;
    // Only a part of each message is compared, so the rows fix the telling phrase and leave the
    // path and the other wording free.
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << c.yaml << ": " << got.error().message();
  }
  // The environment is read only when the caller allows it.
  ::setenv("KS_DOC_TEST_VAR", "from-env", 1);
  EXPECT_FALSE(resolved("p: '{{ KS_DOC_TEST_VAR }}'", vars));
  Result<Scalar> env = resolved("p: '{{ KS_DOC_TEST_VAR }}'", vars, true);
  ASSERT_TRUE(env);
  EXPECT_EQ(json_text(*env), R"({"p":"from-env"})");
  // JSON takes no placeholders. The refusal points at the $.placeholders option and not at the
  // text, since it is the request that does not fit the format.
  Result<Scalar> json = resolved(R"({"p": "{{ port }}"})", vars, false, Format::Json);
  ASSERT_FALSE(json);
  EXPECT_NE(json.error().message().find("$.placeholders"), std::string::npos);
  EXPECT_NE(json.error().message().find("expected a format with placeholder support (yaml, toml), got json"),
            std::string::npos)
      << json.error().message();
  Result<Scalar> toml = resolved("a = \"{{ name }}\"\n", vars, false, Format::Toml);
  ASSERT_TRUE(toml);
  EXPECT_EQ(json_text(*toml), R"({"a":"db"})");
}

TEST(DocumentDecoding, PlaceholderVariablesOfAValue) {
  // An empty record is a valid set of no variables, which differs from null: null is refused below
  // like any other value that is not a record or mapping.
  Result<std::vector<std::pair<Text, Scalar>>> none = placeholder_variables(value_of("{}"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  Result<std::vector<std::pair<Text, Scalar>>> list = placeholder_variables(value_of("[1]"));
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().message().find("expected a record or string-keyed mapping of variables, got serie"),
            std::string::npos)
      << list.error().message();
  Result<std::vector<std::pair<Text, Scalar>>> null = placeholder_variables(Scalar::null());
  ASSERT_FALSE(null);
  EXPECT_NE(null.error().message().find("got null"), std::string::npos);
  // The integer key makes this a mapping and not a record. One key that is not a string refuses
  // the whole set, although "a" alone would do.
  Result<Scalar> keyed = read_one_document("a: 1\n2: b\n", Format::Yaml, DocumentLimits{});
  ASSERT_TRUE(keyed);
  Result<std::vector<std::pair<Text, Scalar>>> bad = placeholder_variables(*keyed);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("expected string variable names, got i64"), std::string::npos)
      << bad.error().message();
}

TEST(DocumentDecoding, TypesEveryDocumentByTheField) {
  // The last argument makes the field non-nullable, which the second call relies on: the null
  // between two good numbers must fail the whole read instead of being skipped or kept.
  Field field(Text::from_static("x"), datatype::parse_datatype("int64").value(), false);
  Result<std::vector<Scalar>> typed = decode_documents("1 2 3", Format::Json, &field, DocumentLimits{});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->size(), 3u);
  Result<std::vector<Scalar>> refused = decode_documents("1 null 3", Format::Json, &field, DocumentLimits{});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("non-nullable field received null"), std::string::npos)
      << refused.error().message();
}

// A value with no ordinary text form may either be refused on writing or be written in a form that
// reads back exactly. What it may not do is come back as a different value.
TEST(DocumentDecoding, TemporalsOutsideTheirTextFormsReadBackUnderTheirField) {
  using datatype::TimeUnit;
  using scalar::ScalarKind;
  struct Case {
    Scalar value;
    std::string type;
  };
  // The counts sit just outside the usual ranges. Day 2932897 is the day after 9999-12-31, and day
  // -719529 is the day before 0000-01-01. 86,400 seconds is a full day, one past the last time of
  // day, and 86,400,001 milliseconds is one day and one millisecond, which no whole date can hold.
  const Case cases[] = {
      {Scalar::temporal(ScalarKind::Date32, 2932897, TimeUnit::Day), "date32"},
      {Scalar::temporal(ScalarKind::Date32, -719529, TimeUnit::Day), "date32"},
      {Scalar::temporal(ScalarKind::Time64, 86'400'000'000'000, TimeUnit::Nanosecond), "time64[ns]"},
      {Scalar::temporal(ScalarKind::Time64, -1, TimeUnit::Nanosecond), "time64[ns]"},
      {Scalar::temporal(ScalarKind::Time32, 86'400, TimeUnit::Second), "time32[s]"},
      {Scalar::temporal(ScalarKind::Date64, 86'400'001, TimeUnit::Millisecond), "date64"},
      {Scalar::temporal(ScalarKind::DateTime64, 400'000'000'000, TimeUnit::Second), "datetime64[s]"},
      {Scalar::temporal(ScalarKind::DateTime64, -70'000'000'000, TimeUnit::Second), "datetime64[s]"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    Result<std::string> text = encode_document(c.value, Format::Json);
    if (!text) {  // refused on write: nothing reads back as another value
      ++refused;
      continue;
    }
    Field field(Text::from_static("x"), datatype::parse_datatype(c.type).value(), true);
    DecodeOptions options;
    // JSON has no date or time type, so the field is what turns the text back into the kind that
    // was written.
    options.field = field;
    Result<Scalar> back = decode_document(*text, Format::Json, options);
    ASSERT_TRUE(back) << c.type << " " << *text << ": " << back.error().message();
    EXPECT_EQ(back->kind(), c.value.kind()) << *text;
    EXPECT_EQ(back->temporal().count, c.value.temporal().count) << *text;
  }
  // Without this count the loop would also pass if each value were refused on writing. It makes
  // the other four prove that they read back.
  EXPECT_EQ(refused, 4);  // the three times of day outside a day, the date64 of no whole day
}

// ---- Over handles ---------------------------------------------------------------------------

std::unique_ptr<holder::Buffer> buffer_of(std::string_view bytes, std::string_view media) {
  // The media type is set by hand, since the tests depend on what is declared and not only on the
  // bytes. The caller owns the buffer.
  auto buffer = std::make_unique<holder::Buffer>(bytes);
  buffer->set_media_type(media_type::parse_media_type(media).value());
  return buffer;
}

TEST(DocumentHandles, SniffsFormatsThroughCompression) {
  auto gz = coding::encode_with_coding(coding::ContentEncoding::Gzip, R"({"a":[1,2]})", 6).value();
  auto zz = coding::encode_with_coding(coding::ContentEncoding::Zstd, "--- \na: 1\n", 6).value();
  struct Case {
    std::string bytes;
    std::string media;
    std::string json;  // empty: refused
  };
  // Gzip bytes are unpacked even when the type says plain JSON. For octet-stream the content
  // decides, seen through the compression where there is one: an opening brace means JSON and a
  // leading --- means YAML. A byte order mark is removed before parsing, and FF FE also selects
  // UTF-16LE with no charset declared. In the row with a UTF-8 mark and charset utf-16le, the
  // declared charset still decodes the rest. The literals are split after \0 because "\01" would
  // be read as one octal escape.
  const Case cases[] = {
      {gz, "application/json", R"({"a":[1,2]})"},
      {gz, "application/octet-stream", R"({"a":[1,2]})"},
      {zz, "application/octet-stream", R"({"a":1})"},
      {"{\"a\":1}", "application/octet-stream", R"({"a":1})"},
      {"---\na: 1\n", "application/octet-stream", R"({"a":1})"},
      {" {\"a\":1}", "application/octet-stream", ""},  // a space first: not sniffed
      {"", "application/toml", "{}"},
      {"\xEF\xBB\xBF[1]", "application/json", "[1]"},
      {std::string("\xFF\xFE[\0" "1\0]\0", 8), "application/json", "[1]"},
      {std::string("\xEF\xBB\xBF[\0" "1\0]\0", 9), "application/json;charset=utf-16le", "[1]"},
      {"7", "application/json", "7"},
      {"1\n2\n", "application/x-ndjson", "[1,2]"},
      {"x", "text/plain", ""},
  };
  for (const Case& c : cases) {
    auto buffer = buffer_of(c.bytes, c.media);
    Result<Scalar> value = read_handle_scalar(*buffer, nullptr);
    if (c.json.empty()) {
      ASSERT_FALSE(value) << c.media;
      Refusal r = refusal_of(value.error());
      EXPECT_EQ(r.format, "text");
      // When nothing is recognized, the message names the type as it was declared.
      EXPECT_EQ(r.reason, "expected json, jsonl, yaml, or toml, got " + c.media);
      continue;
    }
    ASSERT_TRUE(value) << c.media << ": " << value.error().message();
    EXPECT_EQ(json_text(*value), c.json) << c.media;
  }
}

TEST(DocumentHandles, OneValueOnly) {
  // A complete second value is reported as trailing data. A broken one, as in "[1] [", is reported
  // as the syntax error it is, with column 5 counted over the whole text.
  const std::pair<std::string, std::string> cases[] = {
      {"1 2", "expected one JSON value but found trailing data"},
      {"   ", "expected one JSON value"},
      {"[1] [", "EOF while parsing a list at line 1 column 5"},
  };
  for (const auto& [bytes, reason] : cases) {
    auto buffer = buffer_of(bytes, "application/json");
    Result<Scalar> value = read_handle_scalar(*buffer, nullptr);
    ASSERT_FALSE(value) << bytes;
    EXPECT_EQ(refusal_of(value.error()).reason, reason);
  }
  // JSON lines past the byte limit fail at the start of the line it cuts,
  // after the lines before it were read.
  DocumentLimits four;
  four.max_input_bytes = 4;
  // With a limit of four bytes, "1\n23\n" is cut inside its second line, which starts at byte 2,
  // so that is the position given. In the last row the bad first line is read before the limit is
  // met, so its own error at byte 0 wins.
  const std::tuple<std::string, uint64_t, std::string> lines[] = {
      {"1\n2\n", 0, ""},
      {"1\n2\n3", 4, "input byte limit exceeded"},
      {"1\n23\n", 2, "input byte limit exceeded"},
      {"x\n23\n", 0, "expected a JSON value"},
  };
  for (const auto& [text, position, reason] : lines) {
    Result<Scalar> got = read_document_value(text, Format::JsonLines, four);
    if (reason.empty()) {
      EXPECT_TRUE(got) << text;
      continue;
    }
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(refusal_of(got.error()).position, position) << text;
    EXPECT_EQ(refusal_of(got.error()).reason, reason) << text;
  }
  auto yaml = buffer_of("a: 1\n---\nb: 2\n", "application/yaml");
  Result<Scalar> two = read_handle_scalar(*yaml, nullptr);
  ASSERT_FALSE(two);
  EXPECT_EQ(refusal_of(two.error()).reason, "expected one YAML document but found trailing data");
}

TEST(DocumentHandles, WritesInTheMediaTypesCodingAndCharsetAndReadsBack) {
  const Scalar value = value_of(R"({"name":"é","xs":[1,2.5,null]})");
  // The é makes the charset matter: it is one byte in windows-1252 and two in UTF-16. The 2.5 and
  // the null must also survive each format and compression.
  const std::string medias[] = {
      "application/json",
      "application/json;encodings=application/gzip",
      "application/x-ndjson;encodings=application/zstd",
      "application/yaml;charset=utf-16le",
      "application/yaml;charset=utf-16be;encodings=application/zlib",
      "application/json;charset=windows-1252",
  };
  for (const std::string& media : medias) {
    auto buffer = buffer_of("", media);
    ASSERT_TRUE(write_handle_scalar(*buffer, value)) << media;
    Result<Scalar> back = read_handle_scalar(*buffer, nullptr);
    ASSERT_TRUE(back) << media << ": " << back.error().message();
    // A record written as JSON lines is a single line, and reading lines always gives a list, so
    // the value comes back inside brackets.
    const bool lines = media.starts_with("application/x-ndjson");
    EXPECT_EQ(json_text(*back), lines ? "[" + json_text(value) + "]" : json_text(value)) << media;
  }
  auto utf16 = buffer_of("", "application/json;charset=utf-16le");
  ASSERT_TRUE(write_handle_scalar(*utf16, Scalar::string(Text::copy_unchecked("a"))));
  // Three characters, the two quotes and the letter, take two bytes each. The total of six shows
  // that no byte order mark is written.
  EXPECT_EQ(std::string(utf16->bytes()), std::string("\"\0a\0\"\0", 6));
  // A failed write leaves the content as it was.
  auto toml = buffer_of("a = 1\n", "application/toml");
  // A list cannot be the root of a TOML document, so this write fails while the text is being
  // made.
  Result<Scalar> list = json_document_value("[1]", DocumentLimits{});
  EXPECT_FALSE(write_handle_scalar(*toml, *list));
  EXPECT_EQ(std::string(toml->bytes()), "a = 1\n");
  // Here the JSON text itself is fine and only the step to US-ASCII fails, on the é. The old bytes
  // must survive this too, so nothing may replace the content until both steps have succeeded.
  auto latin = buffer_of("7", "application/json;charset=us-ascii");
  EXPECT_FALSE(write_handle_scalar(*latin, Scalar::string(Text::copy_unchecked("é"))));
  EXPECT_EQ(std::string(latin->bytes()), "7");
}

}  // namespace
}  // namespace kestrum::document
