/*
 * Exercises edits of a column: splicing, inserting, setting, removing, resizing and extending,
 * along with the size and charset checks that go with them. Most tests build a small column, edit
 * it and read the rows back as text, often after taking a copy or an Arrow array from it first.
 * Two rules run through them: a refused edit leaves the rows as they were, and copies and arrays
 * handed out earlier keep their old rows. Dictionary columns add a vocabulary that grows with new
 * values and is limited by the key type.
 */
#include "kestrum/serie/mutation.h"

#include "serie_fixtures.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>

#include <string>
#include <vector>

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/scalar/render.h"

namespace {

using namespace kestrum;
using namespace kestrum::serie;
using namespace kestrum::serie::fixtures;

// The rows as the column reads them.
std::string walked_text(const Serie& s) {
  std::string out;
  for (uint64_t i = 0; i < serie_len(s); ++i) {
    // The comma depends on the text written so far, not on the row index as in rows_text, so a
    // leading row with empty text would lose its separator.
    if (!out.empty()) out += ", ";
    Result<Scalar> row = serie_get(s, i);
    // A row that cannot be read becomes a fixed mark without its message, so an expected text
    // never matches it by accident.
    out += row ? short_text(*row) : std::string("<error>");
  }
  return out;
}

// Names the type of a brace list. The call's own parentheses also keep the commas inside the list
// from splitting the arguments of the test macros.
Rows rows(std::initializer_list<Scalar> v) { return Rows(v); }

TEST(SerieMutation, SplicesOfAPrimitiveColumn) {
  struct Case {
    // Rows start up to but not including end are taken out and the new rows go in at start. Equal
    // bounds insert, an empty list removes, and 3, 4 with one value replaces row 3.
    uint64_t start, end;
    std::vector<Scalar> rows;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, 0, {Scalar::i64(8), Scalar::i64(9)}, "8, 9, 0, 1, 2, 3, 4"},  // insert 2 at 0
      {2, 4, {}, "0, 1, 4"},                                               // remove 2..4
      {3, 4, {Scalar::i64(30)}, "0, 1, 2, 30, 4"},                         // set one row
      {3, 4, {Scalar::null()}, "0, 1, 2, null, 4"},                        // set one row to null
      {5, 5, {Scalar::string(Text::from_static("7"))}, "0, 1, 2, 3, 4, 7"},  // text coerced
      {0, 5, {}, ""},                                                      // clear
  };
  for (const Case& c : cases) {
    Serie s = column("n", "int32", "[0, 1, 2, 3, 4]");
    // The copy is taken before the splice, so the check at the end of the loop shows whether the
    // edit wrote into shared storage.
    Serie before = s;
    ASSERT_EQ(error_of(serie_splice(s, c.start, c.end, c.rows)), "ok");
    EXPECT_EQ(walked_text(s), c.expected);
    EXPECT_EQ(walked_text(before), "0, 1, 2, 3, 4");  // a shared copy never sees the change
  }
}

TEST(SerieMutation, RefusalsLeaveTheColumnUnchanged) {
  struct Case {
    uint64_t start, end;
    std::vector<Scalar> rows;
    const char* message;
  };
  // In 3..4 the start would be fine for an insert, as it equals the length; it is the end that
  // goes too far. In the last case 5 could be stored but "x" could not, and the whole batch is
  // dropped, so row 0 stays 1.
  const std::vector<Case> cases = {
      {2, 1, {}, "rows 2..1 run backwards in n"},
      {3, 4, {}, "rows 3..4 reach past the 3 rows n holds"},
      {0, 0, {Scalar::null()}, "non-nullable field received null"},
      {0, 1, {Scalar::i64(5), Scalar::string(Text::from_static("x"))}, "invalid record value at $.n"},
  };
  for (const Case& c : cases) {
    // The column is non-nullable, which the null case relies on.
    Serie s = column("n", "int32", "[1, 2, 3]", false);
    std::string got = error_of(serie_splice(s, c.start, c.end, c.rows));
    EXPECT_NE(got.find(c.message), std::string::npos) << got;
    EXPECT_EQ(walked_text(s), "1, 2, 3");
  }
}

TEST(SerieMutation, RowsBelowAListsDictionaryAreRefused) {
  // One value serves two shapes: as a list row it is a list of one text, and as a struct row it is
  // a struct whose single member is that text.
  Scalar row = Scalar::serie_of(scalar::ScalarKind::Serie,
                                Arc<scalar::Run>::make(scalar::Run{Scalar::string(Text::from_static("x"))}));
  Result<Serie> s = serie_from_rows(field_of("s", "serie<dictionary(int8, utf8)>"), {});
  ASSERT_TRUE(s) << s.error().message();
  // The dictionary sits under a list here, where one row may bring several items or none, and the
  // splice is refused.
  EXPECT_NE(error_of(serie_splice(*s, 0, 0, {row})).find("below the top of a dictionary or run-end"),
            std::string::npos);
  EXPECT_EQ(serie_len(*s), 0u);
  // Under a struct alone, the dictionary child takes the row's cell.
  Result<Serie> r = serie_from_rows(field_of("r", "struct<a: dictionary(int8, utf8)>"), {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(error_of(serie_splice(*r, 0, 0, {row})), "ok");
  EXPECT_EQ(serie_len(*r), 1u);
  // At the top, a dictionary column takes the rows.
  Result<Serie> d = serie_from_rows(field_of("d", "dictionary(int8, utf8)"), {Scalar::string(Text::from_static("x"))});
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(rows_text(*d), "\"x\"");
}

TEST(SerieMutation, RowOperations) {
  Serie s = column("n", "int64", "[1, 2, 3]");
  // An index equal to the length is allowed and appends. The next call shows the limit: with four
  // rows, index 5 would leave a gap and is refused.
  EXPECT_EQ(error_of(serie_insert_row(s, 3, Scalar::i64(4))), "ok");
  EXPECT_NE(error_of(serie_insert_row(s, 5, Scalar::i64(4))).find("rows 5..5 reach past the 4 rows n holds"),
            std::string::npos);
  Serie shared = s;
  // Returns the row it takes out. The copy made just before still shows all four rows.
  Result<Scalar> removed = serie_remove_row(s, 0);
  ASSERT_TRUE(removed);
  EXPECT_EQ(short_text(*removed), "1");
  EXPECT_EQ(walked_text(shared), "1, 2, 3, 4");
  // Growing from three rows to five needs two fill values, and "x" is no int64, so the resize
  // fails and the rows stay as they were. Searching for "ok" is a check that the call did not
  // succeed.
  EXPECT_EQ(error_of(serie_resize(s, 5, Scalar::string(Text::from_static("x")))).find("ok"), std::string::npos);
  EXPECT_EQ(walked_text(s), "2, 3, 4");
  EXPECT_EQ(error_of(serie_resize(s, 5, Scalar::i64(0))), "ok");
  EXPECT_EQ(walked_text(s), "2, 3, 4, 0, 0");
  // Shrinking adds no rows, so the null given as fill never shows up.
  EXPECT_EQ(error_of(serie_resize(s, 1, Scalar::null())), "ok");
  EXPECT_EQ(walked_text(s), "2");
  Serie empty = column("e", "int64", "[]");
  // Setting a row needs a row that exists. Unlike an insert, index 0 of an empty column is out of
  // range.
  EXPECT_NE(error_of(serie_set_row(empty, 0, Scalar::i64(1))).find("row 0 is past the 0 rows e holds"),
            std::string::npos);
}

TEST(SerieMutation, PushesKeepTheDataTypeAndEarlierHandOuts) {
  Serie ts = column("t", "datetime64(ms, UTC)", "[0]");
  Serie dec = column("d", "decimal128(10,2)", R"(["1.25"])");
  // Taken while the column has one row. After the thousand pushes it must still have length 1, and
  // its type must equal the grown column's, unit and time zone included.
  std::shared_ptr<arrow::Array> handed = serie_as_arrow(ts);
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(error_of(serie_insert_row(ts, serie_len(ts), Scalar::temporal(scalar::ScalarKind::DateTime64, i,
                                                                              datatype::TimeUnit::Millisecond, 2))),
              "ok");
  }
  // The unscaled 250 at scale 2 is 2.50, and the column keeps its declared precision of 10 instead
  // of narrowing to the three digits of this value.
  ASSERT_EQ(error_of(serie_insert_row(dec, 1, Scalar::d128(250, 2))), "ok");
  EXPECT_EQ(serie_len(ts), 1001u);
  EXPECT_EQ(handed->length(), 1);
  EXPECT_TRUE(serie_as_arrow(ts)->type()->Equals(*handed->type()));
  EXPECT_EQ(serie_as_arrow(dec)->type()->ToString(), "decimal128(10, 2)");
  EXPECT_EQ(walked_text(dec), "1.25, 2.50");
}

TEST(SerieMutation, AppendsGrowASolelyHeldBufferInPlace) {
  Serie s = column("n", "int64", "[0]");
  // The one value buffer grows: the buffer object never changes (a rebuild
  // would make a new one while the old one still stands).
  const arrow::Buffer* values = s.typed()->array->data()->buffers[1].get();
  for (int i = 1; i <= 1000; ++i) {
    // Row 0 exists already, so the value i lands at index i. Rows 100, 200 and so on up to 1000
    // are null, ten in all.
    Scalar row = i % 100 == 0 ? Scalar::null() : Scalar::i64(i);
    ASSERT_EQ(error_of(serie_insert_row(s, serie_len(s), row)), "ok");
    // This compares the buffer object, not the address of its bytes, since growing a resizable
    // buffer may move its memory while the object stays the same.
    ASSERT_EQ(s.typed()->array->data()->buffers[1].get(), values) << "push " << i;
  }
  EXPECT_EQ(serie_len(s), 1001u);
  EXPECT_EQ(serie_null_count(s), 10u);
  EXPECT_EQ(short_text(*serie_get(s, 999)), "999");
  EXPECT_TRUE(serie_get(s, 1000)->is_null());
  EXPECT_TRUE(serie_get(s, 100)->is_null());
  // Setting a present row to a present value writes it where it stood.
  ASSERT_EQ(error_of(serie_set_row(s, 3, Scalar::i64(-3))), "ok");
  // Row 3 was present and stays present, so only its value slot changes and the buffer is kept.
  EXPECT_EQ(s.typed()->array->data()->buffers[1].get(), values);
  EXPECT_EQ(short_text(*serie_get(s, 3)), "-3");
  // Setting a null row to a value rebuilds and clears its null.
  ASSERT_EQ(error_of(serie_set_row(s, 100, Scalar::i64(100))), "ok");
  EXPECT_FALSE(serie_get(s, 100)->is_null());
  // Row 100 was one of the ten nulls and now holds a value, which leaves nine.
  EXPECT_EQ(serie_null_count(s), 9u);
  ASSERT_EQ(error_of(serie_insert_row(s, serie_len(s), Scalar::null())), "ok");
  // Removes the null appended just above, so the column is back at 1001 rows, the last of them the
  // null at index 1000, before it is handed out.
  ASSERT_EQ(error_of(serie_splice(s, serie_len(s) - 1, serie_len(s), {})), "ok");
  // A hand-out and a copy keep their rows while the column grows on.
  std::shared_ptr<arrow::Array> handed = serie_as_arrow(s);
  Serie copy = s;
  // From here the storage is shared with the hand-out and the copy. The append and the set below
  // must not reach them: both keep 1001 rows and a first value of 0, while the column itself goes
  // to 1002 rows and 42.
  ASSERT_EQ(error_of(serie_insert_row(s, serie_len(s), Scalar::i64(7))), "ok");
  ASSERT_EQ(error_of(serie_set_row(s, 0, Scalar::i64(42))), "ok");
  EXPECT_EQ(handed->length(), 1001);
  EXPECT_EQ(serie_len(copy), 1001u);
  EXPECT_EQ(serie_len(s), 1002u);
  EXPECT_TRUE(arrow::Int64Array(handed->data()).IsNull(1000));
  EXPECT_EQ(arrow::Int64Array(handed->data()).Value(0), 0);
  EXPECT_EQ(short_text(*serie_get(copy, 0)), "0");
  EXPECT_EQ(short_text(*serie_get(s, 0)), "42");
}

TEST(SerieMutation, AppendsToAWindowCountItsNulls) {
  // A window whose source is gone holds its buffers alone; its kept null
  // count is unknown until asked.
  Serie s = column("n", "int32", "[null, 1, null, 3, 4, 5]");
  // The window covers null, 1, null. The source row right after it holds 3, so the append at index
  // 3 must put its own null there and not let that value show through.
  Serie window = *serie_slice(s, 0, 3);
  s = Serie();
  ASSERT_EQ(error_of(serie_insert_row(window, 3, Scalar::null())), "ok");
  EXPECT_EQ(rows_text(window), "null, 1, null, null");
  // The two nulls inside the window plus the appended one. An unknown count must be worked out
  // before one is added to it.
  EXPECT_EQ(serie_null_count(window), 3u);
}

TEST(SerieMutation, LayoutsBeyondFixedWidth) {
  struct Case {
    const char* type;
    const char* json;
    std::vector<Scalar> rows;
    const char* expected;
  };
  auto s = [](const char* t) { return Scalar::string(Text::copy_unchecked(t)); };
  // Builds both list rows and struct rows, since a struct row is given as the sequence of its
  // members.
  auto seq = [](std::vector<Scalar> v) { return Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(v))); };
  const std::vector<Case> cases = {
      {"utf8", R"(["a", null])", {s("long enough to leave the inline form")}, "\"a\", null, \"long enough to leave the inline form\""},
      {"utf8_view", R"(["a"])", {s("b"), Scalar::null()}, "\"a\", \"b\", null"},
      {"boolean", "[true]", {Scalar::boolean(false)}, "true, false"},
      {"null", "[null]", {Scalar::null(), Scalar::null()}, "null, null, null"},
      {"serie<int32>", "[[1]]", {seq({Scalar::i32(2), Scalar::null()})}, "[1], [2, null]"},
      {"struct<a: int32, b: utf8>", R"([{"a": 1, "b": "x"}])", {seq({Scalar::i32(2), s("y")}), Scalar::null()},
       "[1, \"x\"], [2, \"y\"], null"},
      {"run_end_encoded<int32, utf8>", "[]", {s("a"), s("a"), s("b")}, "\"a\", \"a\", \"b\""},
  };
  for (const Case& c : cases) {
    // Cases with an empty JSON list start from serie_from_rows instead of the JSON reader, which
    // here is the run-end encoded one. The std::string makes the comparison look at the
    // characters; two plain literals would compare addresses.
    Serie col = c.json == std::string("[]") ? *serie_from_rows(field_of("c", c.type), {}) : column("c", c.type, c.json);
    // Both bounds equal the length, so each case is an append.
    ASSERT_EQ(error_of(serie_splice(col, serie_len(col), serie_len(col), c.rows)), "ok") << c.type;
    EXPECT_EQ(walked_text(col), c.expected) << c.type;
  }
}

TEST(SerieMutation, ExtendGoesBufferToBufferOrRowByRow) {
  Serie a = column("a", "int32", "[1, 2]");
  Serie b = column("b", "int32", "[3, null]");
  // True means the rows were joined buffer to buffer. False means the pair was not handled and the
  // caller has to go row by row, as serie_extend_from_serie does.
  EXPECT_TRUE(append_serie_buffers(a, b));
  EXPECT_EQ(walked_text(a), "1, 2, 3, null");
  Serie strict = column("s", "int32", "[1]", false);
  EXPECT_NE(error_of(serie_extend_from_serie(strict, b)).find("non-nullable field received null"), std::string::npos);
  // The source is 3, null. The 3 alone would have been accepted, but the refused null drops it as
  // well.
  EXPECT_EQ(walked_text(strict), "1");
  Serie text = column("t", "utf8", R"(["x"])");
  EXPECT_FALSE(append_serie_buffers(text, b));
  // The types differ, so the rows go through coercion one at a time and the integer 3 arrives as
  // the text "3".
  EXPECT_EQ(error_of(serie_extend_from_serie(text, b)), "ok");
  EXPECT_EQ(walked_text(text), "\"x\", \"3\", null");
  // A default Serie has no field to coerce to. It is a run of scalars and takes the values as they
  // come.
  Serie run = Serie();
  EXPECT_EQ(error_of(serie_extend_from_serie(run, b)), "ok");
  EXPECT_TRUE(run.is_run());
  EXPECT_EQ(walked_text(run), "3, null");
}

TEST(SerieMutation, RunsTakeAnyScalars) {
  Serie run = Serie();
  ASSERT_EQ(error_of(serie_splice(run, 0, 0, rows({Scalar::i8(1), Scalar::string(Text::from_static("x"))}))), "ok");
  Serie copy = run;
  // A run has no common type, so a boolean can take the place of an int8. The copy made before
  // keeps the old value.
  ASSERT_EQ(error_of(serie_set_row(run, 0, Scalar::boolean(true))), "ok");
  EXPECT_EQ(walked_text(run), "true, \"x\"");
  EXPECT_EQ(walked_text(copy), "1, \"x\"");
}

TEST(SerieMutation, OffsetTotalsPastTheLimitAreRefused) {
  // The error is built straight from the numbers, so no column of three billion items has to
  // exist. 2147483647 is the largest signed offset of four bytes.
  EXPECT_NE(offsets_overrun_error("c", 3000000000, 2147483647, 4)
                .message()
                .find("3000000000 items are past the 2147483647 an offset of 4 bytes reaches"),
            std::string::npos);
}

// ---- Dictionary columns ----------------------------------------------------------------

Serie dictionary_column(std::string_view key) {
  // Starts with no rows and no values. The key type sets how many distinct texts the column can
  // take.
  Result<Serie> s = serie_from_rows(field_of("d", std::string("dictionary(") + std::string(key) + ", utf8)"), {});
  if (!s) ADD_FAILURE() << s.error().message();
  return *s;
}

TEST(SerieDictionary, InterningAndTheKeyLimit) {
  Serie d = dictionary_column("int8");
  Rows batch;
  // Fills the vocabulary with the 127 texts "0" to "126", which leaves one free key of the 128
  // that a non-negative int8 can express.
  for (int i = 0; i < 127; ++i) batch.push_back(Scalar::string(Text::copy_unchecked(std::to_string(i))));
  ASSERT_EQ(error_of(serie_splice(d, 0, 0, batch)), "ok");
  EXPECT_EQ(serie_len(dictionary_values(d)), 127u);
  ASSERT_EQ(error_of(serie_splice(d, 0, 0, rows({Scalar::string(Text::from_static("new"))}))), "ok");
  std::string refused = error_of(serie_splice(d, 0, 0, rows({Scalar::string(Text::from_static("one more"))})));
  EXPECT_NE(refused.find("129 distinct values are past the 128 a int8 key indexes in d"), std::string::npos) << refused;
  // The vocabulary is full, but "5" is already in it and needs no new key, so the row is accepted.
  ASSERT_EQ(error_of(serie_splice(d, 0, 0, rows({Scalar::string(Text::from_static("5"))}))), "ok");
  // Removing every row keeps the vocabulary.
  ASSERT_EQ(error_of(serie_splice(d, 0, serie_len(d), {})), "ok");
  EXPECT_EQ(serie_len(d), 0u);
  // The 127 numbers plus "new". The refused text left nothing behind, and removing the rows did
  // not shrink the vocabulary.
  EXPECT_EQ(serie_len(dictionary_values(d)), 128u);
}

TEST(SerieDictionary, RepeatsAndNulls) {
  Serie d = dictionary_column("uint64");
  auto x = Scalar::string(Text::from_static("x"));
  ASSERT_EQ(error_of(serie_splice(d, 0, 0, rows({x, Scalar::null(), x}))), "ok");
  EXPECT_EQ(walked_text(d), "\"x\", null, \"x\"");
  // Both "x" rows share key 0. The null row has no key and takes no place among the values.
  EXPECT_EQ(serie_len(dictionary_values(d)), 1u);
  EXPECT_EQ(dictionary_key_at(d, 0), 0);
  EXPECT_EQ(dictionary_key_at(d, 1), std::nullopt);
  EXPECT_EQ(serie_null_count(d), 1u);
}

TEST(SerieDictionary, ExtendMergesVocabularies) {
  Serie a = dictionary_column("int32");
  Serie b = dictionary_column("int32");
  auto s = [](const char* t) { return Scalar::string(Text::copy_unchecked(t)); };
  ASSERT_EQ(error_of(serie_splice(a, 0, 0, rows({s("x"), s("y")}))), "ok");
  ASSERT_EQ(error_of(serie_splice(b, 0, 0, rows({s("unused"), s("y"), s("z")}))), "ok");
  ASSERT_EQ(error_of(serie_splice(b, 0, 1, {})), "ok");  // "unused" stays in b's vocabulary
  // In b the keys are unused 0, y 1 and z 2. Merging keeps the keys of a, x 0 and y 1, and adds
  // unused as 2 and z as 3, so the rows y, z of b change from keys 1, 2 to 1, 3.
  ASSERT_TRUE(append_serie_buffers(a, b));
  EXPECT_EQ(walked_text(a), "\"x\", \"y\", \"y\", \"z\"");
  EXPECT_EQ(walked_text(dictionary_values(a)), "\"x\", \"y\", \"unused\", \"z\"");
}

TEST(SerieDictionary, ExtendPastTheLimitIsNotHandled) {
  Serie a = dictionary_column("int8");
  Serie b = dictionary_column("int8");
  Rows first, second;
  for (int i = 0; i < 100; ++i) {
    first.push_back(Scalar::string(Text::copy_unchecked("a" + std::to_string(i))));
    second.push_back(Scalar::string(Text::copy_unchecked("b" + std::to_string(i))));
  }
  ASSERT_EQ(error_of(serie_splice(a, 0, 0, first)), "ok");
  ASSERT_EQ(error_of(serie_splice(b, 0, 0, second)), "ok");
  // The two vocabularies share no text, so a merge would need 200 keys where int8 has 128. The
  // buffer path declines and leaves a with its 100 rows; the row path below then reports the
  // limit.
  EXPECT_FALSE(append_serie_buffers(a, b));
  EXPECT_EQ(serie_len(a), 100u);
  EXPECT_NE(error_of(serie_extend_from_serie(a, b)).find("200 distinct values are past the 128"), std::string::npos);
}

}  // namespace

namespace {

// A variant column of one row whose metadata run already holds `metadata_bytes`
// bytes (offsets only: the bytes are never read by the size check).
Serie variant_column_holding(int32_t metadata_bytes) {
  // Only eight bytes stand behind a buffer that may claim nearly two gigabytes, so the returned
  // column must not be read, rendered or copied; only its offsets are meaningful. The array is
  // static because the buffer points at it without owning it.
  static const uint8_t kBytes[8] = {};
  Field field = field::new_field("v", *datatype::parse_datatype("variant"), true);
  auto empty = serie_from_rows(field, {});
  EXPECT_TRUE(empty) << empty.error().message();
  std::shared_ptr<arrow::DataType> type = serie_as_arrow(*empty)->type();
  auto offsets = [](int32_t last) {
    // One row needs two offsets, its start and its end, at four bytes each.
    auto buffer = *arrow::AllocateBuffer(8);
    auto* o = reinterpret_cast<int32_t*>(buffer->mutable_data());
    o[0] = 0;
    o[1] = last;
    return std::shared_ptr<arrow::Buffer>(std::move(buffer));
  };
  auto bytes = std::make_shared<arrow::Buffer>(kBytes, metadata_bytes);
  auto metadata = arrow::ArrayData::Make(arrow::binary(), 1, {nullptr, offsets(metadata_bytes), bytes}, 0);
  auto value = arrow::ArrayData::Make(arrow::binary(), 1, {nullptr, offsets(1), bytes}, 0);
  // The variant is laid out by hand as one row with no null bitmap and two binary children,
  // metadata first and value second. Just the metadata child is near the limit; the value child
  // holds one byte.
  auto data = arrow::ArrayData::Make(type, 1, {nullptr}, 0);
  data->child_data = {metadata, value};
  auto structure = Arc<TypedSerie>::make(field, arrow::MakeArray(data), nullptr);
  return Serie::from_typed(SerieVariant::Variant, std::move(structure));
}

TEST(VariantByteTotals, EachRunStaysWithinThirtyTwoBitOffsets) {
  struct Case {
    int32_t held;
    // Bytes added to the metadata child. With INT32_MAX - 2 held, 2 more reach the limit exactly
    // and fit, while 3 more give 2147483648 and do not. Replacing row 0 frees the held bytes
    // first, so the same 3 fit.
    std::size_t metadata_added;
    uint64_t start, end;
    std::string failure;
  } cases[] = {
      {INT32_MAX - 2, 2, 1, 1, ""},
      {INT32_MAX - 2, 3, 1, 1, "2147483648 items are past the 2147483647 an offset of 4 bytes reaches"},
      {INT32_MAX - 2, 3, 0, 1, ""},  // the replaced row's bytes leave first
  };
  for (const Case& c : cases) {
    Serie column = variant_column_holding(c.held);
    // The count comes first in the std::string, giving that many bytes of value 1. The view needs
    // its length spelled out, since its single byte is a zero and would otherwise end the text at
    // once. The null row must not add metadata bytes, or the exact fit would fail.
    std::vector<Scalar> rows{Scalar::variant(std::string(c.metadata_added, 1), std::string_view("\0", 1)), Scalar::null()};
    // Only the totals are checked; no splice is carried out on the column.
    Status fits = check_splice_fits(column, c.start, c.end, rows);
    if (c.failure.empty()) {
      EXPECT_TRUE(fits) << fits.error().message();
    } else {
      ASSERT_FALSE(fits);
      EXPECT_NE(fits.error().message().find(c.failure), std::string::npos) << fits.error().message();
    }
  }
}

TEST(SerieMutation, Windows1252RowsHoldOnlyItsCharacters) {
  Field cp = field_of("c", "cp1252");
  // The accented letter and the euro sign take several bytes in UTF-8 but both exist in
  // windows-1252, so the check has to go by character and not by byte. A null has no text to
  // check.
  std::vector<Scalar> fine = {Scalar::null(), Scalar::string(Text::copy_unchecked("caf\xc3\xa9 \xe2\x82\xac"))};
  EXPECT_TRUE(check_charset_rows(cp, 0, fine));
  // The second value holds a snowman, which windows-1252 lacks.
  std::vector<Scalar> outside = {Scalar::string(Text::copy_unchecked("ok")),
                                 Scalar::string(Text::copy_unchecked("\xe2\x98\x83"))};
  // The second argument is the index of the first row in the batch. With 10 passed in, the bad
  // value at position 1 is reported as c[11].
  Status refused = check_charset_rows(cp, 10, outside);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("c[11]"), std::string::npos) << refused.error().message();
  EXPECT_NE(refused.error().message().find("U+2603"), std::string::npos) << refused.error().message();
  // The same rows pass under a utf8 field, so the restriction comes from the field's charset and
  // not from the text.
  EXPECT_TRUE(check_charset_rows(field_of("u", "utf8"), 0, outside));
}

}  // namespace
