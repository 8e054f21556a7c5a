// JSON lines read straight into Arrow builders answer what the road through
// values answers (the rows read as values, the struct root inferred from
// them, each row typed by it and the column built from the values): the same
// root field and the same Arrow array, on a table of shapes and on seeded
// random rows; what the direct road leaves to that road, it leaves whole.
#include <gtest/gtest.h>

#include <arrow/array.h>

#include <random>
#include <string>
#include <vector>

#include "kestrum/arrow/values.h"
#include "kestrum/document/json_lines_rows.h"
#include "kestrum/document/readers.h"
#include "kestrum/document/records.h"
#include "kestrum/error/try.h"
#include "kestrum/record_read/document_values.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/infer.h"

namespace kestrum::document {
namespace {

// The rows of a JSON lines text through values.
Result<serie::Serie> through_values(std::string_view text) {
  const DocumentLimits limits;
  KS_ASSIGN_OR_RETURN(std::vector<Scalar> values, parse_json_lines(text, limits));
  std::vector<Scalar> rows = document_root_rows(std::move(values), Format::JsonLines, "row");
  KS_ASSIGN_OR_RETURN(Field root, serie::infer_struct_field(scalar::serie_scalar_from_values(rows)));
  std::vector<Scalar> typed;
  for (Scalar& row : rows) {
    KS_ASSIGN_OR_RETURN(Scalar value, record_read::field_value_from_document(root, std::move(row)));
    typed.push_back(std::move(value));
  }
  KS_ASSIGN_OR_RETURN(auto built, arrow_bridge::arrow_array_from_scalars(root, typed));
  return std::move(built.first);
}

// Whether the direct road answered; when it did, that it answered as the
// road through values.
bool direct_agrees(const std::string& text) {
  std::optional<serie::Serie> direct = json_lines_rows_direct(text, DocumentLimits{});
  if (!direct) return false;
  Result<serie::Serie> reference = through_values(text);
  EXPECT_TRUE(reference.has_value()) << text;
  if (!reference) return true;
  const Field* ours = serie::serie_field(*direct);
  const Field* theirs = serie::serie_field(*reference);
  EXPECT_TRUE(ours != nullptr && theirs != nullptr && *ours == *theirs)
      << text << "\n" << (ours ? ours->dtype().to_string() : "none") << "\n"
      << (theirs ? theirs->dtype().to_string() : "none");
  std::shared_ptr<arrow::Array> a = serie::serie_as_arrow(*direct);
  std::shared_ptr<arrow::Array> b = serie::serie_as_arrow(*reference);
  EXPECT_TRUE(a->type()->Equals(*b->type())) << text << "\n" << a->type()->ToString() << "\n" << b->type()->ToString();
  EXPECT_TRUE(a->Equals(*b)) << text << "\n" << a->ToString() << "\n" << b->ToString();
  EXPECT_EQ(direct->variant(), reference->variant()) << text;
  return true;
}

struct Case {
  const char* text;
  bool direct;  // whether the direct road takes it
};

const Case kCases[] = {
    {"{\"a\": 1, \"b\": \"x\"}\n{\"a\": 2, \"b\": null}\n", true},
    {"{\"b\": 1, \"a\": 2}\n{\"a\": 3, \"b\": 4}\n", true},  // members in name order, either spelling
    {"{\"a\": 1}\n{\"b\": true}\n{\"c\": [1, 2]}\n", true},  // each new name appended, every side nullable
    {"{\"z\": 1, \"y\": 2}\n{\"x\": 3, \"w\": 4, \"y\": 5}\n", true},
    {"{\"x\": 1.5}\n{\"x\": 2}\n{\"x\": -3}\n", true},        // whole numbers in a float column
    {"{\"x\": 2}\n{\"x\": 1.5}\n", true},
    {"{\"n\": 2}\n{\"n\": -1}\n{\"n\": null}\n", true},       // unsigned turns signed
    {"{\"n\": -1}\n{\"n\": 9223372036854775807}\n", true},
    {"{\"n\": -1}\n{\"n\": 9223372036854775808}\n", false},   // a decimal
    {"{\"n\": 18446744073709551616}\n", false},               // past 64 bits
    {"{\"n\": -0}\n{\"n\": 0}\n", true},
    // Numbers read in place and through the scanner, at the edges of each.
    {"{\"f\": 0.1, \"g\": -0.0, \"h\": 123456789012345.6, \"i\": 12345678901234.5, \"j\": 0.30000000000000004}\n"
     "{\"f\": 1e2, \"g\": -1.5E-3, \"h\": 9007199254740993, \"i\": 999999999999999, \"j\": 5e-324}\n", true},
    {"{\"u\": 999999999999999999, \"v\": 12345678901234567890, \"w\": -999999999999999999}\n"
     "{\"u\": 1000000000000000000, \"v\": 0, \"w\": -9223372036854775808}\n", true},
    {"{\"n\": 1.}\n", false},
    {"{\"n\": -}\n", false},
    {"{\"n\": 00}\n", false},
    {"{\"n\": -01.5}\n", false},

    {"{\"t\": [\"a\", null]}\n{\"t\": []}\n{\"t\": null}\n", true},
    {"{\"t\": []}\n{\"t\": []}\n", true},                     // a null item type
    {"{\"t\": [[1, -2], []]}\n{\"t\": [[3], null]}\n", true},
    {"{\"p\": {\"x\": 1, \"y\": \"w\"}}\n{\"p\": null}\n{\"p\": {\"x\": 2}}\n", true},
    {"{\"p\": {\"q\": {\"r\": [true]}}}\n{\"q\": 1}\n", true},  // an absent struct over non-nullable children
    {"{\"l\": [{\"a\": 1}, {\"b\": 2.5}]}\n{\"l\": [{\"a\": -4, \"c\": \"z\"}]}\n", true},
    {"{\"s\": \"caf\\u00e9 \\ud83d\\ude00 \\\"q\\\" \\n\"}\n{\"s\": \"\xF0\x9F\x98\x80\"}\n", true},
    {"{\"s\": \"\\b\\f\\/\\r\\t\\u0000\\u001F\\uFFFD\\uD83D\\uDE00x\"}\n{\"s\": \"\\\\\"}\n", true},
    {"{\"s\": \"\xC3\xA9\\n\xE2\x82\xAC\\t\"}\n{\"\\u00e9\": 1}\n", true},  // escaped keys too
    {"{\"s\": \"\\udc00\"}\n", false},                    // a lone trailing surrogate
    {"{\"s\": \"\\ud800\\u0041\"}\n", false},
    {"{\"s\": \"\\x\"}\n", false},
    {"{\"s\": \"\\u12\"}\n", false},
    {"{\"s\": \"a\tb\"}\n", false},                       // a raw control character
    {"\n  \n{\"a\": 1}\r\n\n{\"a\": 2}\n\n", true},            // blank lines and a CR before the feed
    {"{\"a\": null}\n{\"a\": null}\n", true},                  // a null column
    {"{\"a\": 1}\n{\"a\": \"x\"}\n", false},                   // one column of two kinds
    {"{\"a\": true}\n{\"a\": 1}\n", false},
    {"{\"a\": 1, \"a\": 2}\n", false},                         // a repeated key
    {"{\"a\": 1}\n{\"b\": 1, \"b\": 2}\n", false},
    {"{\"a\": {}}\n", false},                                   // an empty struct
    {"[{\"a\": 1}, {\"a\": 2}]\n", false},                      // one array holding the rows
    {"{\"a\": 1}\n[1]\n", false},
    {"{\"a\": 1}\n{\"a\": \n", false},                          // a fault
    {"{\"a\": \"\\ud800\"}\n", false},
    {"{\"a\": 1e999}\n", false},
    {"{\"a\": 01}\n", false},
    {"{\"a\": \"\xC3\"}\n", false},                             // not UTF-8
    {"", false},
    {"\n\n", false},
};

TEST(JsonLinesRows, AnswersAsTheRoadThroughValues) {
  for (const Case& c : kCases) {
    EXPECT_EQ(direct_agrees(c.text), c.direct) << c.text;
  }
}

TEST(JsonLinesRows, LeavesTheLimitsToTheRoadThroughValues) {
  std::string lines;
  for (int i = 0; i < 1024; ++i) lines += "{\"a\": 1}\n";
  EXPECT_TRUE(direct_agrees(lines));
  EXPECT_FALSE(json_lines_rows_direct(lines + "{\"a\": 1}\n", DocumentLimits{}));
  DocumentLimits small;
  small.max_nodes = 4;
  EXPECT_TRUE(json_lines_rows_direct("{\"a\": [1]}\n{\"a\": [2]}\n", small));
  EXPECT_FALSE(json_lines_rows_direct("{\"a\": [1, 2]}\n", small));
  std::string deep = "{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}\n";
  EXPECT_FALSE(json_lines_rows_direct(deep, DocumentLimits{}));
}

// Random rows over a few names, kinds and depths: every text the direct road
// takes answers as through values, and rows of one shape per name are taken.
std::string random_value(std::mt19937& rng, int depth, int family) {
  std::uniform_int_distribution<int> pick(0, 9);
  const int p = pick(rng);
  if (p == 0) return "null";
  if (depth < 3 && p == 1) {
    std::string out = "[";
    const int n = pick(rng) % 4;
    for (int i = 0; i < n; ++i) out += (i ? ", " : "") + random_value(rng, depth + 1, family);
    return out + "]";
  }
  if (depth < 3 && p == 2) {
    std::string out = "{";
    const int n = 1 + pick(rng) % 3;
    for (int i = 0; i < n; ++i) {
      out += (i ? ", \"" : "\"") + std::string(1, static_cast<char>('a' + (i * 3 + pick(rng)) % 5)) + "\": ";
      out += random_value(rng, depth + 1, family);
    }
    return out + "}";
  }
  switch (family) {
    case 0: return std::to_string(static_cast<int>(rng() % 2000) - 500);
    case 1: return pick(rng) < 5 ? std::to_string(rng() % 100) : std::to_string(rng() % 1000) + ".25";
    case 2: return pick(rng) < 5 ? "\"x\\u00e9\"" : "\"" + std::to_string(rng() % 50) + "\"";
    default: return pick(rng) < 5 ? "true" : "false";
  }
}

TEST(JsonLinesRows, RandomRowsAnswerAsTheRoadThroughValues) {
  std::mt19937 rng(20261228);
  int taken = 0;
  for (int round = 0; round < 400; ++round) {
    std::string text;
    const int lines = 1 + static_cast<int>(rng() % 8);
    for (int l = 0; l < lines; ++l) {
      text += "{";
      const int members = 1 + static_cast<int>(rng() % 5);
      std::vector<bool> used(8, false);
      bool first = true;
      for (int m = 0; m < members; ++m) {
        const int name = static_cast<int>(rng() % 8);
        if (used[name]) continue;
        used[name] = true;
        text += first ? "\"" : ", \"";
        first = false;
        // Each name keeps one family of leaves, so most texts infer.
        text += std::string(1, static_cast<char>('k' + name)) + "\": " + random_value(rng, 0, name % 4);
      }
      text += "}\n";
    }
    if (direct_agrees(text)) ++taken;
  }
  EXPECT_GT(taken, 100);
}

}  // namespace
}  // namespace kestrum::document

namespace kestrum::document {
namespace {

// A text large enough to be tokenized in runs side by side: the rows of the
// last runs add members, nulls and a negative number that the root learns
// only there, and the answer is the one of the text read as a whole.
TEST(JsonLinesRows, RunsTokenizedApartAnswerAsOneText) {
  std::string text;
  const std::string filler(2500, 'w');
  for (int i = 0; i < 1000; ++i) {
    text += "{\"id\": " + std::to_string(i) + ", \"pad\": \"" + filler + "\\u00e9\", \"l\": [" + std::to_string(i % 7) + "]";
    if (i >= 900) text += ", \"late\": {\"x\": " + std::to_string(i) + ".5}, \"n\": " + (i == 999 ? "-1" : "null");
    text += "}\n";
  }
  ASSERT_GT(text.size(), 2u << 20);
  EXPECT_TRUE(direct_agrees(text));
}

}  // namespace
}  // namespace kestrum::document
