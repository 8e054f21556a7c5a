// YAML and TOML documents read into value trees and written back, the
// typing of document values by a field, and Python declaration identities.
#include <cmath>
#include <string>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/python_declaration.h"
#include "kestrum/error/rep.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/toml/document.h"
#include "kestrum/value/value_tree.h"
#include "kestrum/wire/json_value.h"
#include "kestrum/wire/structural.h"
#include "kestrum/yaml/document.h"

namespace kestrum {
namespace {

using json::DocumentLimits;

// Gives the tests one textual form to compare value trees by. A value that cannot be rendered
// records a failure and yields an empty string, so the calling test goes on instead of reading a
// missing result.
std::string json_of(const Scalar& value) {
  Result<std::string> text = wire::to_json_string(value);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Checks that the error is a codec error labelled with the given format, then hands back its
// reason as an owned string, which stays valid after the error is gone. Another kind of error is
// recorded as a failure and gives an empty reason, so callers that just ask for a non-empty reason
// fail as well.
std::string codec_reason(const Error& error, std::string_view format) {
  const auto* codec = error_as<errors::Codec>(error);
  EXPECT_NE(codec, nullptr) << error.debug();
  if (codec == nullptr) return {};
  EXPECT_EQ(codec->format.view(), format);
  return codec->reason.to_string();
}

// Parses the type text and builds a field around it. The text has to parse, because the result is
// dereferenced after a check that does not stop the test. Fields are nullable unless the caller
// passes false.
Field field_of(std::string_view name, std::string_view type, bool nullable = true) {
  Result<DataType> dtype = datatype::parse_datatype(type);
  EXPECT_TRUE(dtype) << type << ": " << dtype.error().message();
  return Field(Text::copy_unchecked(name), *dtype, nullable);
}

// ---- YAML reading ---------------------------------------------------------------------

TEST(YamlDocument, ResolvesScalarsByTheCoreSchema) {
  struct Case {
    std::string_view text;
    std::string_view json;
  };
  // The integer rows cross the widths on purpose. 18446744073709551615 is the largest unsigned
  // 64-bit value, the same plus one needs a wider kind, and -9223372036854775809 is one below the
  // signed 64-bit minimum. Prefixes follow their base: 0o17 is 1 * 8 + 7 = 15 and 0b101 is 5.
  // 1e-400 is too small for a double and reads as 0.0, while 12:30 and 1.2.3 stay text.
  const Case cases[] = {
      {"a: 1", R"({"a":1})"},
      {"a: -12", R"({"a":-12})"},
      {"a: 0o17", R"({"a":15})"},
      {"a: 0x1F", R"({"a":31})"},
      {"a: 18446744073709551615", R"({"a":18446744073709551615})"},
      {"a: 1.5", R"({"a":1.5})"},
      {"a: 1e3", R"({"a":1000.0})"},
      {"a: .5", R"({"a":0.5})"},
      {"a: true\nb: False\nc: TRUE", R"({"a":true,"b":false,"c":true})"},
      {"a: ~\nb: null\nc:", R"({"a":null,"b":null,"c":null})"},
      // The YAML 1.1 words are booleans in any letter case; quoted scalars stay text.
      {"a: yes\nb: off\nc: '1'\nd: \"true\"\ne: On\nf: NO", R"({"a":true,"b":false,"c":"1","d":"true","e":true,"f":false})"},
      {"a: 1_000\nb: 0b101\nc: 12:30\nd: -0x1F\ne: 0x1_F\nf: TrUe\ng: NuLL",
       R"({"a":1000,"b":5,"c":"12:30","d":-31,"e":31,"f":true,"g":null})"},
      {"a: 1e-400\nb: +.5\nc: 5.\nd: 1_000.5\ne: 1.2.3\nf: inf\ng: e5\nh: 1e",
       R"({"a":0.0,"b":0.5,"c":5.0,"d":1000.5,"e":"1.2.3","f":"inf","g":"e5","h":"1e"})"},
      {"a: 18446744073709551616\nb: -9223372036854775809",
       R"({"a":18446744073709551616,"b":-9223372036854775809})"},
      {"a: !!str 12\nb: !!float 3\nc: !!int '7'", R"({"a":"12","b":3.0,"c":7})"},
      {"a: !!binary aGVsbG8=", R"({"a":"aGVsbG8="})"},
      {"[1, [2, {x: y}], {}]", R"([1,[2,{"x":"y"}],{}])"},
      {"base: &b {k: 1}\nuse: *b", R"({"base":{"k":1},"use":{"k":1}})"},
      {"--- hello\n...\n", R"("hello")"},
      // "<<" merges only as a plain key; quoted it is a key, and a value or an item anywhere.
      {"'<<': 1\na: <<\nb:\n  - <<", R"({"<<":1,"a":"<<","b":["<<"]})"},
      {"a: |\n  two\n  lines\n", R"({"a":"two\nlines\n"})"},
  };
  for (const Case& c : cases) {
    Result<Scalar> tree = yaml::parse_yaml_document(c.text, DocumentLimits{});
    // A fatal check, since the next line dereferences the tree. It ends the whole test, so the
    // rows after a failing one are not run.
    ASSERT_TRUE(tree) << c.text << ": " << tree.error().message();
    EXPECT_EQ(json_of(*tree), c.json) << c.text;
  }
  // Infinities and NaN have no JSON literal, so these are compared as doubles rather than through
  // json_of.
  Result<Scalar> special = yaml::parse_yaml_document("[.inf, -.Inf, .nan]", DocumentLimits{});
  ASSERT_TRUE(special);
  EXPECT_EQ(special->serie_items()[0].as_f64(), HUGE_VAL);
  EXPECT_EQ(special->serie_items()[1].as_f64(), -HUGE_VAL);
  // NaN is unequal to itself, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(special->serie_items()[2].as_f64()));
  // The base64 text is split over two lines of a block scalar, and the line breaks must not count
  // as data: "aGVs" and "bG8=" together decode to "hello". Reading the payload shows that bytes
  // were stored, which the JSON form, base64 again, would not tell apart from text.
  Result<Scalar> binary = yaml::parse_yaml_document("!!binary |\n  aGVs\n  bG8=\n", DocumentLimits{});
  ASSERT_TRUE(binary);
  EXPECT_EQ(binary->byte_payload(), "hello");
}

TEST(YamlDocument, RefusesWhatItCannotTakeAndThePastLimits) {
  // Limits low enough for short texts to pass them. The rows aimed at depth or node count stay
  // within 64 bytes, or the byte limit would answer for them.
  DocumentLimits small;
  small.max_depth = 3;
  small.max_nodes = 20;
  small.max_input_bytes = 64;
  // Twelve nodes are read before the first expansion of nine passes twenty.
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x]\nb: [*a, *a]\n";
  struct Case {
    std::string text;
    std::string_view reason;
  };
  // The 65 spaces are one byte over the limit. They hold no document either, so the expected
  // reason also shows that size is checked before content. The last two rows sit one step outside
  // the 128-bit ranges: 2^128, and -2^127 - 1. The binary row lacks its "=" padding. 1e400 is
  // refused as too large, although a value too small for a double reads as zero.
  const Case cases[] = {
      {"", "expected one YAML document"},
      {"a: 1\n---\nb: 2\n", "expected one YAML document but found trailing data"},
      {"[[[1]]]", ""},  // three levels: allowed
      {"[[[[1]]]]", "nesting depth limit exceeded"},
      {"[0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0]", "decoded node limit exceeded"},
      {bomb, "decoded node limit exceeded"},
      {std::string(65, ' '), "input byte limit exceeded"},
      {"a: 1\na: 2\n", "record contains a duplicate field name"},
      {"a: *nowhere", "unknown YAML anchor"},
      {"<<: 1", ""},  // a plain "<<" key is its text
      {"a: !!custom 1", "unsupported YAML core scalar tag"},
      {"a: !!int x", "invalid YAML integer"},
      {"a: !!bool maybe", "invalid YAML boolean"},
      {"a: !!float x", "invalid YAML float"},
      {"a: !!binary aGVsbG8", "invalid YAML binary scalar"},
      {"a: 0xG", "invalid YAML integer"},
      {"a: 0x_1", "invalid YAML integer"},
      {"a: 0b102", "invalid YAML integer"},
      {"a: 1e400", "YAML float is outside the finite f64 range"},
      {"a: 340282366920938463463374607431768211456", "YAML integer is outside the unsigned 128-bit range"},
      {"a: -170141183460469231731687303715884105729", "YAML integer is outside the signed 128-bit range"},
  };
  for (const Case& c : cases) {
    Result<Scalar> tree = yaml::parse_yaml_document(c.text, small);
    // An empty reason marks a row that must read, which keeps the accepted neighbour of a limit
    // beside the refused one.
    if (c.reason.empty()) {
      EXPECT_TRUE(tree) << c.text;
      continue;
    }
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(codec_reason(tree.error(), "yaml"), c.reason) << c.text;
  }
  // The flow sequence is never closed. The wording comes from the parser, so the test asks for
  // some reason and not for a given text.
  Result<Scalar> broken = yaml::parse_yaml_document("a: [1, 2", DocumentLimits{});
  ASSERT_FALSE(broken);
  EXPECT_NE(codec_reason(broken.error(), "yaml"), "");
}

TEST(YamlDocument, CountsLevelsOfTagsAliasesAndFlowNesting) {
  struct Case {
    std::string text;
    uint64_t max_depth;
    std::string_view reason;  // empty: reads
  };
  // Wraps the scalar 1 in the given number of openers and closers: two levels of "[" and "]" give
  // "[[1]]". With "{a: " as the opener the same code nests flow mappings.
  auto nested = [](std::size_t levels, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text.append(open);
    text.append("1");
    for (std::size_t i = 0; i < levels; ++i) text.append(close);
    return text;
  };
  // Builds nested block sequences, with a dash on a line of its own for each level and two more
  // spaces each time. Two levels give "-", then "-" after two spaces, then "1" after four.
  auto block = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text.append(std::string(i * 2, ' ')).append("-\n");
    text.append(std::string(levels * 2, ' ')).append("1\n");
    return text;
  };
  // A max_depth of 1000 moves the caller's limit out of the way, so the parser's own limits
  // answer: 255 for flow nesting and 384 for block nesting. At 256 levels with max_depth 255 both
  // are passed, and the caller's limit is the one reported. In the alias rows the root mapping is
  // level 1. Under "b: [*a]" the list is level 2 and the two copied lists are 3 and 4, past the
  // limit of 3, while "b: *a" ends at level 3.
  const Case cases[] = {
      {"[[1]]", 2, ""},
      {"[[[1]]]", 2, "nesting depth limit exceeded"},
      // An application tag counts one level more, on a container or a leaf.
      {"!x [[1]]", 2, "nesting depth limit exceeded"},
      {"[!x 1]", 1, "nesting depth limit exceeded"},
      {"[!x 1]", 2, ""},
      // An expansion opens the levels of what it copies where it lands.
      {"a: &a [[1]]\nb: [*a]\n", 3, "nesting depth limit exceeded"},
      {"a: &a [[1]]\nb: *a\n", 3, ""},
      {nested(255, "[", "]"), 1000, ""},
      {nested(256, "[", "]"), 1000, "YAML flow nesting exceeds the parser hard limit of 255"},
      {nested(256, "{a: ", "}"), 1000, "YAML flow nesting exceeds the parser hard limit of 255"},
      {nested(256, "[", "]"), 255, "nesting depth limit exceeded"},
      {block(384), 1000, ""},
      {block(385), 1000, "YAML nesting exceeds the parser hard limit of 384"},
      {"!!seq [1]", 128, ""},
      {"!!map [1]", 128, "YAML core tag does not match container"},
      {"!!str [1]", 128, "YAML core tag does not match container"},
      {"!point {x: 1}", 128, ""},
  };
  for (const Case& c : cases) {
    // Fresh limits for every row, so depth is the one setting that differs from the defaults.
    DocumentLimits limits;
    limits.max_depth = c.max_depth;
    Result<Scalar> tree = yaml::parse_yaml_document(c.text, limits);
    if (c.reason.empty()) {
      // The generated texts run to hundreds of characters, so failure messages show just the first
      // 40.
      EXPECT_TRUE(tree) << c.text.substr(0, 40) << ": " << (tree ? "" : tree.error().message());
      continue;
    }
    ASSERT_FALSE(tree) << c.text.substr(0, 40);
    EXPECT_EQ(codec_reason(tree.error(), "yaml"), c.reason) << c.text.substr(0, 40);
  }
}

// ---- YAML writing ---------------------------------------------------------------------

Scalar tree_of(std::string_view yaml_text) {
  Result<Scalar> tree = yaml::parse_yaml_document(yaml_text, DocumentLimits{});
  EXPECT_TRUE(tree) << tree.error().message();
  return tree ? *tree : Scalar();
}

TEST(YamlDocument, WritesBlockAndFlowFormsThatReadBack) {
  // The "texts" entries would change if written plain: 'yes' would read as a boolean, '12' as an
  // integer, 'a: b' as a mapping and '#c' as a comment, and outer spaces would be lost. The
  // escapes are doubled so that YAML decodes them, not C++. They put control characters and a line
  // separator into the last string, which the writer must bring back unchanged.
  const Scalar tree = tree_of(
      "name: x\nlist: [1, [], {}, {a: 1, b: [true, null]}]\nnested: {deep: {deeper: 2.5}}\n"
      "texts: ['yes', 'No', '', ' lead', '12', '1.5', 'a: b', '#c', \"tab\\there\", 'trail ', '-', 'null', "
      "'caf\u00e9', \"\\x7F\\x85\\u2028\"]\n");
  const std::string block = *yaml::write_yaml(tree, 2);
  // Twenty characters cover the first three lines: 8 for "name: x", 6 for "list:" and 6 for the
  // indented "- 1", line ends included. "name" coming before "list" also shows that the writer
  // keeps the mapping's own order.
  EXPECT_EQ(block.substr(0, 20), "name: x\nlist:\n  - 1\n");
  EXPECT_EQ(block.back(), '\n');
  // No indent selects the one-line flow form. 0 and 40 lie outside the widths the writer uses, and
  // must still give text that reads back.
  for (std::optional<uint8_t> indent : {std::optional<uint8_t>(), std::optional<uint8_t>(0), std::optional<uint8_t>(3),
                                        std::optional<uint8_t>(40)}) {
    Result<std::string> text = yaml::write_yaml(tree, indent);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->back(), '\n');
    Result<Scalar> back = yaml::parse_yaml_document(*text, DocumentLimits{});
    ASSERT_TRUE(back) << *text << back.error().message();
    EXPECT_EQ(json_of(*back), json_of(tree)) << *text;
  }
  EXPECT_EQ(*yaml::write_yaml(tree_of("{a: {b: 1}}"), std::nullopt), "{a: {b: 1}}\n");
  // An indent of 0 is written as two spaces, and the next line shows 40 brought down to 16.
  // Nesting in a block mapping is expressed by indentation, so a width of zero could not show it.
  EXPECT_EQ(*yaml::write_yaml(tree_of("{a: {b: 1}}"), 0), "a:\n  b: 1\n");
  EXPECT_EQ(*yaml::write_yaml(tree_of("{a: {b: 1}}"), 40), "a:\n" + std::string(16, ' ') + "b: 1\n");
  EXPECT_EQ(*yaml::write_yaml(Scalar::f64(1e16), 2), "1.0e+16\n");
  // Keys past the implicit-key length are written as explicit keys.
  const std::string long_key(1500, 'k');
  const Scalar long_keyed = *scalar::mapping_scalar_from_pairs(
      {{Scalar::string(Text::copy_unchecked(long_key)), tree_of("{a: [1]}")}, {Scalar::string(Text::from_static("b")), Scalar::i64(2)}});
  for (std::optional<uint8_t> indent : {std::optional<uint8_t>(), std::optional<uint8_t>(2)}) {
    Result<Scalar> back = yaml::parse_yaml_document(*yaml::write_yaml(long_keyed, indent), DocumentLimits{});
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(json_of(*back), json_of(long_keyed));
  }
  EXPECT_EQ(*yaml::write_yaml(Scalar::f64(-HUGE_VAL), 2), "-.inf\n");
}

TEST(YamlDocument, RefusesTreesItCannotWrite) {
  // A container key is no refusal: it is written after "? ".
  std::vector<std::pair<Scalar, Scalar>> pairs;
  // The key is itself a sequence, [1], so it cannot stand before ": " in block form as a plain
  // scalar can.
  pairs.emplace_back(scalar::serie_scalar_from_values({Scalar::i64(1)}), Scalar::i64(2));
  const Scalar complex_key = *scalar::mapping_scalar_from_pairs(std::move(pairs));
  Result<std::string> written = yaml::write_yaml(complex_key, 2);
  ASSERT_TRUE(written);
  EXPECT_EQ(*written, "? - 1\n: 2\n");
  Scalar deep = Scalar::i64(1);
  // Starts from a bare leaf and adds one container per turn, giving 129 levels, one more than the
  // writer takes. write_yaml receives no limits argument, so this bound is its own.
  for (int i = 0; i < 129; ++i) deep = scalar::serie_scalar_from_values({deep});
  written = yaml::write_yaml(deep, std::nullopt);
  ASSERT_FALSE(written);
  EXPECT_EQ(codec_reason(written.error(), "yaml"), "nesting depth limit exceeded while encoding");
}

// Leaves the text forms refuse are refused under the writer's own format.
TEST(StructuredDocuments, ZonedTimesAndDurationsAreRefusedByEachWriter) {
  constexpr uint32_t kUtc = 2;
  struct Case {
    Scalar leaf;
    std::string_view reason;
  };
  const Case cases[] = {
      {Scalar::temporal(scalar::ScalarKind::Time64, 1, scalar::TimeUnit::Microsecond, kUtc),
       "time-of-day cannot carry a timezone; use DateTime64 for a zoned instant"},
      {Scalar::temporal(scalar::ScalarKind::Duration64, 1, scalar::TimeUnit::Second, kUtc),
       "duration cannot carry a timezone"},
  };
  for (const Case& c : cases) {
    // The leaf is wrapped in a record because the TOML writer refuses any other root, and that
    // refusal would hide the one under test. The YAML writer gets the same tree, so the reasons
    // can be compared word for word.
    const Scalar root = *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("a")), c.leaf}});
    Result<std::string> yaml_text = yaml::write_yaml(root, 2);
    ASSERT_FALSE(yaml_text);
    EXPECT_EQ(codec_reason(yaml_text.error(), "yaml"), c.reason);
    Result<std::string> toml_text = toml::write_toml(root, std::nullopt);
    ASSERT_FALSE(toml_text);
    EXPECT_EQ(codec_reason(toml_text.error(), "toml"), c.reason);
  }
}

// ---- TOML -------------------------------------------------------------------------------

TEST(TomlDocument, ReadsTablesArraysAndDates) {
  // The two [[items]] headers add to one array of two records, and the keys after [owner] belong
  // to that table rather than to the root.
  Result<Scalar> tree = toml::parse_toml_document(
      "title = \"t\"\nn = -3\nf = 2.5\nok = true\nlist = [1, \"two\"]\n[owner]\nname = \"n\"\n"
      "[[items]]\nid = 1\n[[items]]\nid = 2\n",
      DocumentLimits{});
  ASSERT_TRUE(tree) << tree.error().message();
  // Tables come in key order.
  EXPECT_EQ(json_of(*tree),
            R"({"f":2.5,"items":[{"id":1},{"id":2}],"list":[1,"two"],"n":-3,"ok":true,"owner":{"name":"n"},"title":"t"})");
  Result<Scalar> dates = toml::parse_toml_document(
      "d = 1970-01-02\nt = 00:00:01.5\nlocal = 1970-01-01T00:00:01\nzoned = 1970-01-01T01:00:00+01:00\n",
      DocumentLimits{});
  ASSERT_TRUE(dates) << dates.error().message();
  // Looks entries up by position. The reader sorts keys, so the order is d, local, t, zoned and
  // not that of the text. Renaming a key in the document can therefore shift these indexes.
  auto at = [&](std::size_t i) { return dates->mapping_pairs()[i].second; };
  EXPECT_EQ(at(0).kind(), scalar::ScalarKind::Date32);
  // Dates count days from 1970-01-01, so January 2nd is 1.
  EXPECT_EQ(at(0).temporal().count, 1);
  // The unit is the coarsest that holds the fraction exactly.
  EXPECT_EQ(at(1).temporal().count, 1);  // "local": seconds, before "t" in key order
  EXPECT_EQ(at(1).temporal().timezone, 1u);
  EXPECT_EQ(at(2).kind(), scalar::ScalarKind::Time32);
  // 1.5 seconds is not a whole number of seconds, so the value is held as 1500 milliseconds.
  EXPECT_EQ(at(2).temporal().count, 1'500);
  // An offset date-time holds its instant in UTC under a zone of that offset.
  EXPECT_EQ(at(3).temporal().count, 0);
  // 01:00 at +01:00 is midnight UTC, hence the count of 0 above. The zone handle is the
  // zero-offset handle plus the offset in minutes, here 60.
  EXPECT_EQ(at(3).temporal().timezone, timezone::kFixedOffsetZeroHandle + 60);
  struct Time {
    std::string text;
    scalar::ScalarKind kind;
    int64_t count;
  };
  // 07:32 is 7 * 3600 + 32 * 60 = 27120 seconds, and leaving out the seconds changes nothing. Half
  // a second moves the count to milliseconds, which still fit Time32. One microsecond needs a
  // count of 27120000001, too large for 32 bits, so the kind becomes Time64.
  for (const Time& t : std::vector<Time>{{"t = 07:32\n", scalar::ScalarKind::Time32, 27'120},
                                         {"t = 07:32:00\n", scalar::ScalarKind::Time32, 27'120},
                                         {"t = 07:32:00.5\n", scalar::ScalarKind::Time32, 27'120'500},
                                         {"t = 07:32:00.000001\n", scalar::ScalarKind::Time64, 27'120'000'001},
                                         {"t = 1979-05-27T00:32:00Z\n", scalar::ScalarKind::DateTime64, 296'613'120}}) {
    Result<Scalar> read = toml::parse_toml_document(t.text, DocumentLimits{});
    ASSERT_TRUE(read) << t.text;
    const Scalar value = read->mapping_pairs()[0].second;
    EXPECT_EQ(value.kind(), t.kind) << t.text;
    EXPECT_EQ(value.temporal().count, t.count) << t.text;
  }
  // The last digit forces nanoseconds, and a signed 64-bit count of those from 1970 runs out late
  // on 2262-04-11. The next day is refused rather than wrapped or rounded to a coarser unit.
  Result<Scalar> far = toml::parse_toml_document("t = 2262-04-12T00:00:00.000000001Z\n", DocumentLimits{});
  ASSERT_FALSE(far);
  EXPECT_EQ(codec_reason(far.error(), "toml"), "TOML datetime exceeds its selected precision");
}

TEST(TomlDocument, RefusesMalformedAndPastTheLimits) {
  DocumentLimits small;
  small.max_depth = 3;
  small.max_nodes = 10;
  small.max_input_bytes = 64;
  struct Case {
    std::string text;
    std::string_view reason;  // empty: any parser message
  };
  // A reason of "-" marks the row that must read, since the empty string already means any parser
  // message. The root table is level 1, so "a = [[1]]" reaches exactly 3 and one more array passes
  // it. Ten integers would fit max_nodes by themselves; the containers around them count too. The
  // 65 "#" characters form a valid comment, so size is the sole ground for refusal.
  const Case cases[] = {
      {"a = [[1]]", "-"},
      {"a = [[[1]]]", "nesting depth limit exceeded"},
      {"a = [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]", "decoded node limit exceeded"},
      {std::string(65, '#'), "input byte limit exceeded"},
      {"a = ", ""},
      {"a = 1\na = 2", ""},
  };
  for (const Case& c : cases) {
    Result<Scalar> tree = toml::parse_toml_document(c.text, small);
    if (c.reason == "-") {
      EXPECT_TRUE(tree) << c.text;
      continue;
    }
    ASSERT_FALSE(tree) << c.text;
    const std::string reason = codec_reason(tree.error(), "toml");
    // The unbraced if and else around these macros pair up as written, because gtest's macros are
    // built to avoid a dangling else.
    if (!c.reason.empty()) EXPECT_EQ(reason, c.reason) << c.text;
    else EXPECT_FALSE(reason.empty());
  }
}

// The fixed limit of 64 levels (the root table is level 1) holds whatever
// depth the caller allows, for arrays and tables alike, up to and past the
// parser's own limit.
TEST(TomlDocument, HoldsTheFixedNestingLimit) {
  // The innermost array is left empty and still counts as a level: arrays(3) gives "a = [[]]".
  auto arrays = [](int levels) {  // the root table and levels - 1 arrays
    return "a = " + std::string(levels - 1, '[') + std::string(levels - 1, ']');
  };
  // tables(3) gives "a = { b = { b = 1 } }": the root and two inline tables, with the leaf 1
  // adding no level.
  auto tables = [](int levels) {  // the root table and levels - 1 inline tables
    std::string text = "a = ";
    for (int i = 1; i < levels; ++i) text += "{ b = ";
    text += "1";
    for (int i = 1; i < levels; ++i) text += " }";
    return text;
  };
  // Allows far more depth than the fixed limit, to show that a caller can't raise it.
  DocumentLimits generous;
  generous.max_depth = 1000;
  const std::string hard = "TOML nesting exceeds the parser hard limit of 64";
  struct Case {
    std::string text;
    // Points at one of the two limit objects declared in this test, which must outlive the table
    // of cases.
    const DocumentLimits* limits;
    std::string reason;  // empty: read
  };
  const DocumentLimits defaults;
  const Case cases[] = {
      {arrays(64), &defaults, ""},       {arrays(65), &defaults, hard},  {arrays(127), &defaults, hard},
      {arrays(64), &generous, ""},       {arrays(65), &generous, hard},  {arrays(300), &generous, hard},
      {tables(64), &defaults, ""},       {tables(65), &defaults, hard},  {tables(128), &generous, hard},
  };
  for (const Case& c : cases) {
    Result<Scalar> tree = toml::parse_toml_document(c.text, *c.limits);
    if (c.reason.empty()) {
      EXPECT_TRUE(tree) << c.text << ": " << tree.error().message();
      continue;
    }
    ASSERT_FALSE(tree) << c.text;
    // Prints the length instead of the text, which at these depths is a long run of brackets.
    EXPECT_EQ(codec_reason(tree.error(), "toml"), c.reason) << c.text.size();
  }
}

TEST(TomlDocument, WritesWhatItReadsBack) {
  // Covers the shapes TOML finds awkward: an empty table, a list of mixed types, records that hold
  // different keys, a key with a space, and a string that needs escapes.
  const Scalar tree = tree_of(
      "name: x\nempty: {}\nlist: [1, 'a', [2], {k: v}]\ntable: {a: 1, inner: {b: \"q\\\"\\n\"}}\n"
      "rows: [{id: 1, sub: {x: 1}, more: [{y: 2}]}, {id: 2}]\n'odd key': 3\nf: 1.0e+16\n");
  for (std::optional<uint8_t> indent : {std::optional<uint8_t>(), std::optional<uint8_t>(2)}) {
    Result<std::string> text = toml::write_toml(tree, indent);
    ASSERT_TRUE(text) << text.error().message();
    Result<Scalar> back = toml::parse_toml_document(*text, DocumentLimits{});
    ASSERT_TRUE(back) << *text << "\n" << back.error().message();
    // The reader sorts keys: compare through YAML trees read back the same way.
    Result<Scalar> sorted = toml::parse_toml_document(*toml::write_toml(*back, indent), DocumentLimits{});
    // The original tree keeps its own key order while the reader sorts, so the two JSON texts
    // would differ even with equal content. The check is instead that a second write and read
    // changes nothing. What the first pass wrote is covered by the text searches below.
    EXPECT_EQ(json_of(*back), json_of(*sorted)) << *text;
    // One line per root entry with quoted keys; tables nest inline.
    EXPECT_EQ(text->find("\n["), std::string::npos) << *text;
    EXPECT_NE(text->find("\"inner\" = {\"b\" = \"q\\\"\\n\"}"), std::string::npos) << *text;
    // An indent spreads arrays over several lines, so just the opening bracket can be matched.
    // Without one the whole array stays on the entry's line.
    EXPECT_NE(text->find(indent ? "\"more\" = [\n" : "\"more\" = [{\"y\" = 2}]"), std::string::npos) << *text;
    EXPECT_NE(text->find("\"odd key\" = 3"), std::string::npos) << *text;
  }
  struct Refusal {
    Scalar tree;
    std::string_view reason;
  };
  // An integer key gets a different reason by place: at the root the value does not count as a
  // record, while one level down the complaint is about the table's keys. The last row is a valid
  // unsigned 64-bit value from the YAML reader, but lies above the signed maximum that TOML
  // integers have here.
  const Refusal refusals[] = {
      {Scalar::i64(1), "TOML document root must be a record"},
      {*scalar::mapping_scalar_from_pairs({{Scalar::i64(1), Scalar::i64(2)}}), "TOML document root must be a record"},
      {*scalar::mapping_scalar_from_pairs(
           {{Scalar::string(Text::from_static("a")), *scalar::mapping_scalar_from_pairs({{Scalar::i64(1), Scalar::i64(2)}})}}),
       "TOML table keys must be strings"},
      {tree_of("a: null"), "TOML cannot represent null"},
      {tree_of("a: 18446744073709551615"), "TOML integer exceeds i64"},
  };
  for (const Refusal& r : refusals) {
    Result<std::string> text = toml::write_toml(r.tree, 2);
    ASSERT_FALSE(text) << r.reason;
    EXPECT_EQ(codec_reason(text.error(), "toml"), r.reason);
  }
}

TEST(StructuredDocuments, WritersAndReadersAgreeOnTheNestingLimit) {
  // The innermost empty list is one level, the loop adds levels - 3 more, and the two mappings
  // make up the rest: nested(5) has three lists and two mappings. At least 3 levels are needed for
  // the count to hold.
  auto nested = [](int levels) {  // `levels` containers, the root a mapping
    Scalar inner = scalar::empty_serie_scalar();
    for (int i = 1; i < levels - 2; ++i) inner = scalar::serie_scalar_from_values({inner});
    Scalar table = *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("a")), inner}});
    return *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("t")), table}});
  };
  for (std::optional<uint8_t> indent : {std::optional<uint8_t>(), std::optional<uint8_t>(2)}) {
    Result<std::string> y = yaml::write_yaml(nested(128), indent);
    ASSERT_TRUE(y) << y.error().message();
    EXPECT_TRUE(yaml::parse_yaml_document(*y, DocumentLimits{}));
    EXPECT_FALSE(yaml::write_yaml(nested(129), indent));
    Result<std::string> t = toml::write_toml(nested(64), indent);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_TRUE(toml::parse_toml_document(*t, DocumentLimits{})) << *t;
    // 65 is the first level TOML refuses. 129 is also past the YAML writer's limit, and must still
    // be reported with the TOML reason.
    for (int levels : {65, 129}) {
      Result<std::string> too_deep = toml::write_toml(nested(levels), indent);
      ASSERT_FALSE(too_deep) << levels;
      EXPECT_EQ(codec_reason(too_deep.error(), "toml"), "TOML nesting exceeds the parser limit");
    }
  }
}

// Arrays of tables cost two levels (the array, then each table) to the
// writer as to the reader: whatever is written reads back, and the first
// level refused is the same.
TEST(TomlDocument, ArraysOfTablesCountTwoLevels) {
  // The innermost record is level 1 and each turn adds an array and a table, so the depth reached
  // is odd: 63 takes 31 turns, 1 + 2 * 31. An even argument would build one level less than asked,
  // which is why the loop below uses odd numbers.
  auto nested = [](int levels) {  // the root table, then arrays of one table each
    Scalar inner = *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("x")), Scalar::i64(1)}});
    for (int level = 1; level + 2 <= levels; level += 2) {
      Scalar array = scalar::serie_scalar_from_values({inner});
      inner = *scalar::mapping_scalar_from_pairs({{Scalar::string(Text::from_static("t")), array}});
    }
    return inner;
  };
  for (int levels : {63, 65, 67}) {
    Result<std::string> text = toml::write_toml(nested(levels), std::nullopt);
    // The limit of 64 falls between two reachable depths, so 63 is the deepest that is written and
    // 65 the first refused.
    if (levels <= 64) {
      ASSERT_TRUE(text) << levels << ": " << text.error().message();
      EXPECT_TRUE(toml::parse_toml_document(*text, DocumentLimits{})) << levels;
    } else {
      ASSERT_FALSE(text) << levels;
      EXPECT_EQ(codec_reason(text.error(), "toml"), "TOML nesting exceeds the parser limit");
    }
  }
}

// ---- Field documents ---------------------------------------------------------------------

struct DocumentFormat {
  // Pairs a format's field writer with its document reader, so that one loop can run the same
  // round trip through both formats. Any function added to the table must have exactly these
  // signatures.
  Result<std::string> (*write)(const Field&, std::optional<uint8_t>);
  Result<Scalar> (*parse)(std::string_view, const DocumentLimits&);
};
constexpr DocumentFormat kFormats[] = {{&yaml::field_into_yaml, &yaml::parse_yaml_document},
                                       {&toml::field_into_toml, &toml::parse_toml_document}};

TEST(StructuredDocuments, FieldDocumentsRoundTrip) {
  const std::string_view types[] = {
      "int64", "struct<a: list<int8>, b: map<utf8, struct<c: int8>>>", "decimal128(38, 10)", "fixed_binary(16)",
      "union(dense, a: int8, b: map(utf8, int8))",
  };
  for (std::string_view type : types) {
    // Passes false against the helper's default, so the comparison at the end also covers a field
    // that is not nullable.
    Field field = field_of("f", type, false);
    for (std::optional<uint8_t> indent : {std::optional<uint8_t>(), std::optional<uint8_t>(2)}) {
      for (const DocumentFormat& format : kFormats) {
        Result<std::string> text = format.write(field, indent);
        ASSERT_TRUE(text) << text.error().message();
        Result<Scalar> tree = format.parse(*text, DocumentLimits{});
        ASSERT_TRUE(tree) << *text;
        // Both formats end in the same value tree shape, so one function rebuilds the field from
        // either of them.
        Result<Field> back = wire::field_from_document(*tree);
        ASSERT_TRUE(back) << *text << back.error().message();
        EXPECT_EQ(*back, field) << *text;
      }
    }
  }
}

// ---- Document typing ----------------------------------------------------------------------

struct Typing {
  std::string_view type;
  std::string_view yaml_value;
  std::string_view json;    // the typed value; empty when refused
  std::string_view reason;  // the refusal's reason
  // Refusals are reported under the name of the field being typed, which is "f" in these tests.
  // The one row with a nested struct overrides it: there the path is "$.x", the name of the
  // innermost field alone.
  std::string_view path = "$.f";
};

TEST(DocumentTyping, TypesByteAndFloatLeavesAndLeavesTheRest) {
  // A type without byte or float leaves is not walked at all, so even a value of the wrong shape
  // comes back as it was, such as three items for a struct of two. Once a byte leaf exists, the
  // containers on the way are checked. A missing struct member is let through, but an unknown one
  // is not. Union ids 200 and 3 fail differently: 200 is above the i8 maximum of 127, while 3 fits
  // but is not declared.
  const Typing cases[] = {
      {"binary", "aGVsbG8=", R"("aGVsbG8=")", ""},
      {"binary", "aGVsbG8", "", "expected base64 text"},
      {"binary", "5", "5", ""},
      {"list<int32>", "{a: 1}", R"({"a":1})", ""},  // no byte leaf: untouched
      {"list<binary>", "[aGk=, null]", R"(["aGk=",null])", ""},
      {"list<binary>", "{a: 1}", "", "expected an array"},
      {"struct<a: binary, b: int32>", "{a: aGk=, c: 1}", "", "unknown field c"},
      {"struct<a: binary, b: int32>", "{a: aGk=}", R"({"a":"aGk="})", ""},
      {"struct<a: binary, b: int32>", "[aGk=, 1, 2]", "", "struct array has the wrong length"},
      {"struct<a: binary, b: int32>", "[aGk=, 1]", R"(["aGk=",1])", ""},
      {"struct<a: binary, b: int32>", "7", "", "expected an object or ordered struct array"},
      {"struct<a: int8, b: int32>", "[1, 2, 3]", "[1,2,3]", ""},
      {"struct<a: struct<x: binary>>", "{a: {x: '!'}}", "", "expected base64 text", "$.x"},
      {"map<utf8, binary>", "{k: aGk=}", R"({"k":"aGk="})", ""},
      {"map<utf8, binary>", "[1]", "", "expected an object or mapping"},
      {"union(dense, a: int8, b: binary)", "[1, aGk=]", R"([1,"aGk="])", ""},
      {"union(dense, a: int8, b: binary)", "[200, aGk=]", "", "union type id must fit i8"},
      {"union(dense, a: int8, b: binary)", "[x, aGk=]", "", "union type id must fit i8"},
      {"union(dense, a: int8, b: binary)", "[3, aGk=]", "", "union type id is not declared"},
      {"union(dense, a: int8, b: binary)", "[1]", "", "expected [type_id, value] for a union"},
      // Whole numbers under float leaves are floats; anything else is left
      // to the field's gate.
      {"float64", "2", "2.0", ""},
      {"float64", "-18446744073709551615", "-1.8446744073709552e+19", ""},
      {"float64", "x", R"("x")", ""},
      {"list<float32>", "[1, 2.5, null]", "[1.0,2.5,null]", ""},
      {"struct<a: float64, b: int32>", "{a: -3, b: 4}", R"({"a":-3.0,"b":4})", ""},
  };
  for (const Typing& c : cases) {
    Field field = field_of("f", c.type);
    Result<Scalar> typed = record_read::value_from_document(tree_of(c.yaml_value), field);
    if (c.reason.empty()) {
      ASSERT_TRUE(typed) << c.type << " " << c.yaml_value << ": " << typed.error().message();
      EXPECT_EQ(json_of(*typed), c.json) << c.type << " " << c.yaml_value;
      continue;
    }
    ASSERT_FALSE(typed) << c.type << " " << c.yaml_value;
    // Typing reports InvalidRecord rather than a codec error, so codec_reason does not apply and
    // the reason and path are read from the record directly.
    const auto* record = error_as<errors::InvalidRecord>(typed.error());
    ASSERT_NE(record, nullptr) << typed.error().debug();
    EXPECT_EQ(record->reason.view(), c.reason) << c.type << " " << c.yaml_value;
    EXPECT_EQ(record->path.view(), c.path) << c.type << " " << c.yaml_value;
  }
  Result<Scalar> bytes = record_read::value_from_document(tree_of("aGVsbG8="), field_of("f", "binary"));
  ASSERT_TRUE(bytes);
  // Decoded bytes and untouched text both print as "aGVsbG8=" in JSON, so the rows above cannot
  // tell them apart. The payload can.
  EXPECT_EQ(bytes->byte_payload(), "hello");
  // The answer depends on leaves at any depth shown here: the two types differ just in the list's
  // item, int8 against binary.
  EXPECT_FALSE(record_read::datatype_needs_document_decoding(*datatype::parse_datatype("map<utf8, list<int8>>")));
  EXPECT_TRUE(record_read::datatype_needs_document_decoding(*datatype::parse_datatype("map<utf8, list<binary>>")));
}

TEST(DocumentTyping, GatesTheTypedValueThroughTheField) {
  // Goes one step further than value_from_document: after typing, the value passes through the
  // field, which turns the integer read from YAML into an Int16.
  Result<Scalar> typed = record_read::field_value_from_document(field_of("f", "int16"), tree_of("12"));
  ASSERT_TRUE(typed) << typed.error().message();
  EXPECT_EQ(typed->kind(), scalar::ScalarKind::Int16);
  Result<Scalar> refused = record_read::field_value_from_document(field_of("f", "int16", false), Scalar::null());
  ASSERT_FALSE(refused);
  // Searches for the phrase inside the message, so text around it may change without failing the
  // test.
  EXPECT_NE(refused.error().message().find("non-nullable field received null"), std::string::npos);
}

// ---- Python declarations ----------------------------------------------------------------

TEST(PythonDeclaration, ImportPathsAndHashes) {
  EXPECT_EQ(datatype::join_import_path("pkg.mod", "Outer.Inner"), "pkg.mod.Outer.Inner");
  // The dot is added even when the module is empty, so the result differs from the bare name "A".
  EXPECT_EQ(datatype::join_import_path("", "A"), ".A");
  // A name is refused when "<locals>" is a whole part between dots, as Python writes it for a
  // definition inside a function. The same characters within a longer part, as in "x<locals>", do
  // not count. The empty name passes.
  const std::pair<std::string_view, bool> qualnames[] = {
      {"Point", true}, {"a.b", true}, {"", true}, {"make.<locals>.Point", false}, {"<locals>", false},
      {"x<locals>", true}, {"a.<locals>x.b", true},
  };
  for (const auto& [q, importable] : qualnames) EXPECT_EQ(datatype::is_importable_qualname(q), importable) << q;
  const uint64_t dataclass = datatype::declaration_stable_hash("pkg", "A", "dataclass");
  // The kind of declaration is part of what is hashed, so a dataclass and a plain class of the
  // same path get different identities.
  EXPECT_NE(dataclass, datatype::declaration_stable_hash("pkg", "A", "class"));
  // XXH3-64 of "dataclass:pkg.A" (as the xxhash module computes it): the same in every run.
  EXPECT_EQ(dataclass, 1224729248758884866ULL);
}

}  // namespace
}  // namespace kestrum
