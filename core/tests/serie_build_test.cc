/*
 * Tests arrow_array_from_rows, which lays a batch of Scalar rows out as an Arrow array of a
 * field's type. The first test reads JSON columns into rows, lays them out and reads the result
 * back to compare it with the source. The others feed hand-built rows to pin down which refusal is
 * reported and what text a code column accepts. Struct rows are runs of values matched to the
 * children by position.
 */
#include "kestrum/serie/mutation.h"

#include "serie_fixtures.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/pretty_print.h>

#include <string>
#include <vector>

#include "kestrum/mem/arc.h"

namespace {

using namespace kestrum;
using namespace kestrum::serie;
using namespace kestrum::serie::fixtures;

std::vector<Scalar> rows_of(const Serie& s) {
  std::vector<Scalar> out;
  for (uint64_t i = 0; i < serie_len(s); ++i) {
    Result<Scalar> v = serie_get(s, i);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    // A row that cannot be read is recorded as a failure and replaced by null, so later rows keep
    // their index.
    out.push_back(v ? *v : Scalar::null());
  }
  return out;
}

// Wraps the items as one nested value. No names are kept, so a struct row depends on the order and
// the number of its items.
Scalar run_of(std::vector<Scalar> items) {
  return Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(items)));
}

// Rows read out of an Arrow array lay back out as that array: the same type,
// and the same rows when read again (a dictionary may drop the values no
// row uses, and a null row's children may hold anything).
void expect_laid_back(const Field& field, const std::shared_ptr<arrow::Array>& want, std::span<const Scalar> rows,
                      const std::string& label) {
  Result<std::shared_ptr<arrow::Array>> laid = arrow_array_from_rows(field, rows);
  ASSERT_TRUE(laid) << label << ": " << laid.error().message();
  // Full validation comes before the array is read back, so broken offsets or child lengths are
  // reported here and not as a confusing difference in the text.
  ASSERT_TRUE((*laid)->ValidateFull().ok()) << label;
  EXPECT_TRUE((*laid)->type()->Equals(*want->type())) << label << ": " << (*laid)->type()->ToString();
  Result<Serie> back = serie_from_arrow(field, *laid);
  Result<Serie> source = serie_from_arrow(field, want);
  // A failed ASSERT leaves this helper alone; the calling loop goes on to its next batch.
  ASSERT_TRUE(back && source) << label;
  EXPECT_EQ(rows_text(*back), rows_text(*source)) << label;
}

TEST(SerieRowLaying, RowsLayBackAsTheArrayTheyWereReadFrom) {
  struct Case {
    const char* type;
    const char* json;
  };
  // The struct cases hold both a null row and a row whose members are null, because the two must
  // stay apart when read back. Lists and maps add the same pair of empty and null. Several
  // integers need their full width: 18000000000000000000 is beyond int64, and 4000000000 is beyond
  // int32. struct<> has no child to take a length from, so its length must come from the rows.
  const std::vector<Case> cases = {
      {"struct<b: bool, i: int8, j: int16, k: int32, l: int64, m: uint8, n: uint16, o: uint32, p: uint64>",
       R"([{"b": true, "i": -1, "j": 300, "k": -70000, "l": 5000000000, "m": 200, "n": 60000, "o": 4000000000,
            "p": 18000000000000000000},
           null,
           {"b": null, "i": null, "j": null, "k": null, "l": null, "m": null, "n": null, "o": null, "p": null},
           {"b": false, "i": 127, "j": -2, "k": 0, "l": -1, "m": 0, "n": 1, "o": 2, "p": 3}])"},
      {"struct<f: float32, d: float64, t: timestamp(ns, UTC), e: date32, g: date64, h: time32(ms), u: time64(us), "
       "r: duration64(ms)>",
       R"([{"f": 1.5, "d": -2.25, "t": 1700000000000000000, "e": 19000, "g": 1641600000000, "h": 1000, "u": 2000,
            "r": 3000},
           {"f": null, "d": null, "t": null, "e": null, "g": null, "h": null, "u": null, "r": null}, null])"},
      {"struct<s: utf8, a: ascii, c: cp1252, x: large_utf8, v: utf8_view, y: binary, z: fixed_binary(3), q: uuid>",
       R"([{"s": "caf\u00e9", "a": "ok", "c": "caf\u00e9 \u20ac", "x": "long", "v": "view", "y": "ab", "z": "abc",
            "q": "0123456789abcdef"},
           {"s": "", "a": "", "c": "", "x": "", "v": "", "y": "", "z": "xyz", "q": null},
           null,
           {"s": null, "a": null, "c": null, "x": null, "v": null, "y": null, "z": null, "q": null}])"},
      {"struct<l: serie<int32>, g: large_serie<utf8>, f: fixed_size_serie<int64, 2>, w: serie_view<int8>>",
       R"([{"l": [1, null, 3], "g": ["a", null], "f": [1, 2], "w": [1]},
           {"l": [], "g": [], "f": null, "w": []},
           null,
           {"l": null, "g": null, "f": [3, 4], "w": null},
           {"l": [4], "g": ["b", "c", "d"], "f": [5, null], "w": [2, 3]}])"},
      {"struct<s: struct<x: int32, y: serie<struct<p: utf8, q: int64, r: serie<utf8>>>>, t: struct<>>",
       R"([{"s": {"x": 1, "y": [{"p": "a", "q": 1, "r": ["u"]}, null, {"p": null, "q": null, "r": null}]}, "t": {}},
           {"s": null, "t": null},
           null,
           {"s": {"x": null, "y": null}, "t": {}},
           {"s": {"x": 2, "y": []}, "t": {}},
           {"s": {"x": 3, "y": [{"p": "b", "q": 2, "r": []}]}, "t": {}}])"},
      {"struct<m: map<utf8, int32>, n: map<int64, serie<utf8>>, o: map<utf8, struct<c: int16>>>",
       R"([{"m": [["a", 1], ["b", null]], "n": [[1, ["x", null]], [2, null]], "o": [["k", {"c": 1}], ["j", null]]},
           {"m": [], "n": [], "o": []},
           null,
           {"m": null, "n": null, "o": null},
           {"m": [["c", 3]], "n": [[3, []]], "o": [["l", {"c": null}]]}])"},
      {"struct<d: dictionary<int8, utf8>, e: dictionary<int16, cp1252>, u: dense_union(a: int64, b: utf8), "
       "n: decimal(10, 2), i: interval(day_time)>",
       R"([{"d": "x", "e": "r", "u": [0, 5], "n": "1.25", "i": [1, 2]},
           {"d": null, "e": null, "u": [1, "t"], "n": null, "i": null},
           null,
           {"d": "y", "e": "r", "u": null, "n": "-3.50", "i": [0, 0]}])"},
      {"struct<c: ccy, s: side, m: mic, t: state, f: figi>",
       R"([{"c": "USD", "s": "BUY", "m": "XNYS", "t": "00UNKNOWN", "f": "BBG000BLNNH6"},
           {"c": null, "s": null, "m": null, "t": null, "f": null}, null])"},
      {"serie<struct<a: utf8, b: int32>>", R"([[{"a": "x", "b": 1}, null], null, [], [{"a": null, "b": 2}]])"},
      {"int64", "[1, null, 3]"},
      {"utf8", R"(["a", null, ""])"},
      {"cp1252", R"(["caf\u00e9", null])"},
  };
  for (const Case& c : cases) {
    Field f = field_of("r", c.type);
    std::shared_ptr<arrow::Array> array = json_array(f, c.json);
    // The rows are read once from the whole column, then compared suffix by suffix with slices of
    // the array. For [1, null, 3] the batches are [1, null, 3], [null, 3] and [3], so a batch also
    // starts on a null and the source array has a nonzero offset.
    std::vector<Scalar> rows = rows_of(column("r", c.type, c.json));
    // Every run of rows alike (a batch may start anywhere).
    for (std::size_t from = 0; from < rows.size(); ++from)
      expect_laid_back(f, array->Slice(static_cast<int64_t>(from)), std::span<const Scalar>(rows).subspan(from),
                       c.type);
  }
}

TEST(SerieRowLaying, RefusedRowsFailAsTheirFirstRowFails) {
  Field f = field_of("r", "struct<a: int32, c: cp1252, s: struct<x: int8, y: utf8>>");
  Scalar good = run_of({Scalar::i32(1), Scalar::string(Text::from_static("caf\xc3\xa9")),
                        run_of({Scalar::i8(2), Scalar::string(Text::from_static("y"))})});
  // The text is one valid UTF-8 character that cp1252 does not contain, so it is the charset that
  // fails and not the decoding.
  Scalar no_cp1252 = run_of({Scalar::i32(2), Scalar::string(Text::from_static("\xe6\x97\xa5")),
                             run_of({Scalar::i8(3), Scalar::null()})});
  // The outer row is complete; it is the nested struct that has one value for its two children.
  Scalar short_member = run_of({Scalar::i32(3), Scalar::null(), run_of({Scalar::i8(4)})});
  Scalar short_row = run_of({Scalar::i32(4)});
  struct Batch {
    std::vector<Scalar> rows;
    std::string error;  // "ok": laid
  };
  const std::string cp1252_refusal = "Arrow schema error: Invalid: a text its charset cannot encode";
  const std::string short_refusal = "Arrow schema error: Invalid: a struct row holds one value per child";
  // Column c comes before column s in the type, so filling one column after the other would meet
  // the charset error first in {good, short_member, no_cp1252}. The expected answer is the short
  // row, because row 1 comes before row 2. A null among good rows is laid out and not taken for a
  // short row.
  const std::vector<Batch> batches = {
      {{good, no_cp1252, good}, cp1252_refusal},
      {{good, good, short_member}, short_refusal},
      {{short_row, good}, short_refusal},
      // The row order decides which refusal is reported.
      {{good, short_member, no_cp1252}, short_refusal},
      {{good, no_cp1252, short_member}, cp1252_refusal},
      {{good, Scalar::null(), good}, "ok"},
  };
  for (std::size_t i = 0; i < batches.size(); ++i)
    EXPECT_EQ(error_of(arrow_array_from_rows(f, batches[i].rows)), batches[i].error) << "batch " << i;
}

// A code column takes the text of string, code and byte rows, checked as
// US-ASCII within the kind's code width; a row of another kind has no text.
TEST(SerieRowLaying, CodeColumnsTakeAsciiTextWithinTheirWidth) {
  struct Case {
    const char* type;
    Scalar row;
    const char* error;  // nullptr: laid
  };
  // A trailing NUL does not count towards the width: "AB\0" fits country, while "USD" is refused
  // with 3 bytes. A NUL in front is refused with its position. The explicit length of 3 is needed
  // because a string_view made from the bare literal would stop at the first NUL.
  const std::vector<Case> cases = {
      {"mic", Scalar::i8(5), "expected ASCII text, got i8"},
      {"mic", Scalar::string(Text::from_static("XNYS")), nullptr},
      {"ccy", Scalar::bytes("USD"), nullptr},
      {"country", Scalar::string(Text::copy_unchecked(std::string_view("AB\0", 3))), nullptr},
      {"country", Scalar::string(Text::from_static("USD")), "3 bytes"},
      {"country", Scalar::string(Text::copy_unchecked(std::string_view("\0AB", 3))), "a NUL byte at 0"},
      {"isin", Scalar::string(Text::from_static("US0378331005X")), "13 bytes"},
      {"mic", Scalar::string(Text::from_static("X\xc3\xa9")), "a non-ASCII byte 0xC3 at 1"},
  };
  for (const Case& c : cases) {
    Field f = field_of("r", c.type);
    // The null in front shows that a null row is accepted in a code column, and the count of 1
    // below shows that the code row did not become null as well.
    std::vector<Scalar> rows = {Scalar::null(), c.row};
    Result<std::shared_ptr<arrow::Array>> laid = arrow_array_from_rows(f, rows);
    if (c.error == nullptr) {
      ASSERT_TRUE(laid) << c.type << ": " << laid.error().message();
      EXPECT_EQ((*laid)->null_count(), 1);
    } else {
      ASSERT_FALSE(laid) << c.type;
      // The table holds just the telling part of the message, so a substring is searched for and
      // not the whole text.
      EXPECT_NE(laid.error().message().find(c.error), std::string::npos) << laid.error().message();
    }
  }
}

}  // namespace
