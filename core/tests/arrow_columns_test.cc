/*
 * Takes Arrow arrays and record batches in as Serie columns, hands them back as batches, and
 * checks what is refused on the way. Incoming arrays must fit their field in layout, in absent
 * rows and, for types such as ccy, in the text of their values. ProvenValues and row masks change
 * which values are read for that last check, so many cases plant the text "not a code" and watch
 * whether it is noticed. Other tests measure byte sizes of arrays, match column names and assemble
 * batches from columns. Inputs are mostly written as JSON and built by the shared fixtures.
 */
#include "kestrum/arrow/columns.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <string>
#include <vector>

#include "kestrum/arrow/batches.h"
#include "kestrum/arrow/schema.h"
#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::column;
using serie::fixtures::field_of;
using serie::fixtures::json_array;

// A failed conversion is reported with EXPECT and yields a null schema, since ASSERT cannot be
// used in a function that returns a value.
std::shared_ptr<arrow::Schema> schema_of(const Field& root) {
  auto schema = expect_tabular_field(root);
  EXPECT_TRUE(schema) << (schema ? "" : schema.error().message());
  return schema ? *schema : nullptr;
}

TEST(ColumnsFromBatches, BatchBecomesStructColumnAndComesBack) {
  Field root = field_of("row", "struct<a: int64, b: utf8>", false);
  // The array is built for the same struct field as the column, with one null in each child and
  // none at the struct level, which a record batch could not express.
  auto record = json_array(root, R"([{"a": 1, "b": "x"}, {"a": null, "b": "y"}, {"a": 3, "b": null}])");
  auto batch = arrow::RecordBatch::FromStructArray(record).ValueOrDie();
  ArrowResult<Serie> s = serie_from_record_batch(root, *batch);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(serie::serie_len(*s), 3u);
  // The column holds the batch's own buffers.
  auto held = serie::serie_as_arrow(*s);
  // buffers[1] holds the values, after the validity bitmap in buffers[0]. Comparing addresses
  // rather than contents is what proves that nothing was copied.
  EXPECT_EQ(static_cast<const arrow::StructArray&>(*held).field(0)->data()->buffers[1]->data(),
            batch->column(0)->data()->buffers[1]->data());
  auto back = record_batch_from_serie(schema_of(root), *s);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_TRUE((*back)->Equals(*batch));
  // A slice of the column comes back as the slice of the batch.
  Result<Serie> window = serie::serie_slice(*s, 1, 2);
  // The arguments are a start and a length, as in Arrow's own Slice, so both sides hold rows 1 and
  // 2.
  ASSERT_TRUE(window);
  auto sliced = record_batch_from_serie(schema_of(root), *window);
  ASSERT_TRUE(sliced);
  EXPECT_TRUE((*sliced)->Equals(*batch->Slice(1, 2)));
}

TEST(ColumnsFromBatches, ColumnlessBatchKeepsItsRows) {
  Field root = field_of("row", "struct<>", false);
  // With no columns there is no array to take the row count from, so the 5 must travel as the
  // length of the struct column itself in both directions.
  auto batch = arrow::RecordBatch::Make(arrow::schema({}), 5, arrow::ArrayVector{});
  ArrowResult<Serie> s = serie_from_record_batch(root, *batch);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(serie::serie_len(*s), 5u);
  auto back = record_batch_from_serie(schema_of(root), *s);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->num_rows(), 5);
  EXPECT_EQ((*back)->num_columns(), 0);
}

TEST(ColumnsFromBatches, ZeroRowsGiveAColumnPerChild) {
  Field root = field_of("row", "struct<a: int64, b: utf8>", false);
  // An empty column still has its struct type, from which the batch must get both columns.
  serie::Serie s = column("row", "struct<a: int64, b: utf8>", "[]", false);
  auto back = record_batch_from_serie(schema_of(root), s);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)->num_rows(), 0);
  EXPECT_EQ((*back)->num_columns(), 2);
}

TEST(ColumnsFromBatches, Refusals) {
  Field root = field_of("row", "struct<a: int64>", false);
  auto schema = schema_of(root);
  struct Case {
    const char* name;
    // The call is deferred so that one loop can run and check every refusal. The lambdas capture
    // local columns by reference and must not outlive this test.
    std::function<ArrowResult<std::shared_ptr<arrow::RecordBatch>>()> run;
    const char* message;
  };
  // The second row is absent as a whole, unlike a row whose child a is null. A batch has no
  // validity of its own for rows, so this cannot be turned into one.
  serie::Serie with_null_row = column("rec", "struct<a: int64>", R"([{"a": 1}, null])");
  serie::Serie numbers = column("n", "int64", "[1, 2]");
  serie::Serie texts = column("n", "utf8", R"(["a"])");
  serie::Serie run = serie::Serie::from_run(Arc<scalar::Run>::make());
  std::vector<Case> cases = {
      {"absent rows", [&] { return record_batch_from_serie(schema, with_null_row); },
       "incompatible Arrow record schema: record column rec holds 1 absent rows, which a table cannot state"},
      {"run", [&] { return record_batch_from_serie(schema, run); }, "a schema-free run declares no field"},
      {"other type", [&] { return record_batch_from_serie(schema, texts); }, "is string, not int64"},
  };
  for (const Case& c : cases) {
    auto got = c.run();
    ASSERT_FALSE(got) << c.name;
    // Searches for a part of the message, since some cases give only the piece that tells the
    // refusals apart.
    EXPECT_NE(got.error().message().find(c.message), std::string::npos) << c.name << ": " << got.error().message();
  }
  // A column of any other field is the batch's one column.
  auto one = record_batch_from_serie(schema, numbers);
  // The column is called n and the schema's field a, yet it is taken because the type is int64.
  // The texts column above has the same name and fails on its type alone.
  ASSERT_TRUE(one) << one.error().message();
  EXPECT_EQ((*one)->num_columns(), 1);
  EXPECT_EQ((*one)->num_rows(), 2);
}

TEST(ColumnsFromBatches, ArraysFromOutsideAreChecked) {
  // Nulls under a non-nullable field, a layout other than the field's, and a
  // text a code field refuses.
  Field strict = field_of("a", "int64", false);
  // Built under a nullable field of the same name, then offered to the strict one, so the nulls
  // are first judged by serie_from_arrow_array.
  auto with_null = json_array(field_of("a", "int64"), "[1, null, 3, null, null]");
  auto absent = serie_from_arrow_array(strict, with_null);
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(),
            "incompatible Arrow record schema: column a is not null, got 3 absent of 5 rows");
  auto texts = json_array(field_of("a", "utf8"), R"(["x"])");
  auto differs = serie_from_arrow_array(strict, texts);
  ASSERT_FALSE(differs);
  EXPECT_EQ(differs.error().message(),
            "incompatible Arrow record schema: Arrow datatype string differs from the a field's int64");
  // A ccy field takes a plain utf8 array, so the layout passes here and the refusal comes from
  // reading the second text.
  Field ccy = field_of("c", "ccy");
  auto codes = json_array(field_of("c", "utf8"), R"(["EUR", "not a code"])");
  ArrowResult<Serie> refused = serie_from_arrow_array(ccy, codes);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RecordErrorKind::Core);
  // An absent row has no text to check and passes in a nullable code field.
  EXPECT_TRUE(serie_from_arrow_array(ccy, json_array(field_of("c", "utf8"), R"(["EUR", null])")));
}

// ---- Sizes, projections, assembly -------------------------------------------------

TEST(BatchSizes, ViewsListsAndSlices) {
  auto views = json_array(field_of("v", "utf8_view"), R"(["a", "twenty bytes of text"])");
  ASSERT_EQ(std::string("twenty bytes of text").size(), 20u);
  // Each row has a 16-byte view. "a" fits inside its view, while the 20-byte text is too long for
  // that and adds its bytes in a separate buffer.
  EXPECT_EQ(array_kind_bytes(*views), 16u + 16u + 20u);
  auto list = json_array(field_of("l", "serie<int64>"), "[[1, 2], [3], [4, 5, 6], [7]]");
  uint64_t whole = array_kind_bytes(*list);
  // Rows 2 and 3 are [4, 5, 6] and [7], so the slice needs three 4-byte offsets and four 8-byte
  // values, 44 bytes.
  auto half = list->Slice(2, 2);
  // The slice counts the offsets of its own rows and the four values its
  // offsets reach.
  EXPECT_EQ(array_kind_bytes(*half), 3u * 4u + 4u * 8u);
  EXPECT_LT(array_kind_bytes(*half), whole);
  auto ints = json_array(field_of("i", "int64"), "[1, 2, 3, 4]");
  // Only the two rows of the slice count, at 8 bytes each, though the slice shares the buffer of
  // all four.
  EXPECT_EQ(array_kind_bytes(*ints->Slice(1, 2)), 16u);
  std::vector<std::shared_ptr<arrow::Array>> columns = {views, ints};
  EXPECT_EQ(batch_byte_size(columns), array_kind_bytes(*views) + array_kind_bytes(*ints));
  EXPECT_EQ(batch_byte_size({}), 0u);
}

// All fields get the same type, so the comparisons below can differ only in names and their
// number.
arrow::FieldVector arrow_fields(std::initializer_list<const char*> names) {
  arrow::FieldVector out;
  for (const char* n : names) out.push_back(arrow::field(n, arrow::int32()));
  return out;
}

TEST(BatchProjections, NamesMatchIgnoringAsciiCase) {
  EXPECT_TRUE(column_names_match(arrow_fields({"Id", "Name"}), arrow_fields({"id", "NAME"})));
  EXPECT_FALSE(column_names_match(arrow_fields({"id"}), arrow_fields({"id", "name"})));
  // Only ASCII letters are folded, so the two forms of a letter outside ASCII are different names.
  EXPECT_FALSE(column_names_match(arrow_fields({"Ä"}), arrow_fields({"ä"})));
  EXPECT_TRUE(column_names_match(arrow_fields({"a_rather_long_column_name"}),
                                 arrow_fields({"A_RATHER_LONG_COLUMN_NAME"})));
}

TEST(BatchAssembly, ColumnsUnderFieldsWithSourceMetadata) {
  auto source = arrow::schema({arrow::field("x", arrow::int64())}, arrow::key_value_metadata({"k"}, {"v"}));
  auto ints = json_array(field_of("i", "int64"), "[1, 2]");
  // The source schema supplies the metadata. Its own field x does not have to match the fields
  // passed here, which describe the columns.
  auto made = record_batch_from_columns(*source, 2, {arrow::field("i", arrow::int64())}, {ints});
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)->schema()->metadata()->Get("k").ValueOrDie(), "v");
  // The row count is passed separately from the columns, which is what lets a batch without
  // columns have 5 rows.
  auto none = record_batch_from_columns(*source, 5, {}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->num_rows(), 5);
  // The field says utf8 while the array holds int64, and that is reported as an Arrow error
  // instead of giving a mislabelled batch.
  auto wrong = record_batch_from_columns(*source, 2, {arrow::field("i", arrow::utf8())}, {ints});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), ErrorKind::Arrow);
  // The column has two rows, so a stated count of three is refused.
  auto short_rows = record_batch_from_columns(*source, 3, {arrow::field("i", arrow::int64())}, {ints});
  EXPECT_FALSE(short_rows);
}

}  // namespace

namespace {

using namespace kestrum;
using serie::fixtures::field_of;
using serie::fixtures::json_array;

// Text cells come in under code, text and version fields only when the field
// takes their text.
TEST(ColumnsFromBatches, TextCellsUnderTheirField) {
  struct Case {
    const char* type;
    const char* json;
    bool accepted;
  };
  const Case cases[] = {
      {"country", R"(["US", null])", true},
      {"country", R"(["USA"])", false},
      {"state", R"(["0123456789"])", true},
      {"version", R"(["4.4"])", true},
      {"version", R"(["1.256"])", false},
      {"ascii", R"(["plain"])", true},
      {"ascii", R"(["caf\u00e9"])", false},
  };
  for (const Case& c : cases) {
    Field f = field_of("c", c.type);
    auto array = json_array(field_of("c", "utf8"), c.json);
    auto typed = datatype::datatype_to_arrow(f.dtype());
    ASSERT_TRUE(typed) << c.type;
    // View puts the field's Arrow type on the same utf8 buffers without converting them. The
    // layout then fits, and the text alone decides whether the field takes the array.
    auto viewed = array->View(*typed);
    ASSERT_TRUE(viewed.ok()) << c.type << ": " << viewed.status().ToString();
    auto held = arrow_bridge::serie_from_arrow_array(f, *viewed);
    EXPECT_EQ(held.has_value(), c.accepted) << c.type << " " << c.json;
  }
}

}  // namespace

// ---- Proven values and row masks --------------------------------------------------

TEST(ColumnsFromArrays, ProvenEntriesDecideWhatIsReadBack) {
  using serie::ProvenValues;
  const ProvenValues unknown = ProvenValues::unknown();
  // Values marked proven are not read, so the mark is right only for values that have already been
  // checked; the "proven leaf" case shows a refused text passing under it.
  const ProvenValues proven = ProvenValues::proven();
  struct Case {
    const char* name;
    const char* type;
    const char* json;
    ProvenValues entry;
    bool accepted;
  };
  // "not a code" is no currency code: whether it is read decides the outcome.
  const Case cases[] = {
      {"unknown leaf", "ccy", R"(["EUR", "not a code"])", unknown, false},
      {"proven leaf", "ccy", R"(["EUR", "not a code"])", proven, true},
      {"unknown leaf: repeats, then a refused code", "ccy", R"(["EUR", "EUR", null, "EUR", "not a code"])", unknown,
       false},
      {"unknown leaf: a refused code repeated", "ccy", R"(["not a code", "not a code"])", unknown, false},
      {"unknown leaf: one code repeated", "ccy", R"(["EUR", "EUR", null, "EUR"])", unknown, true},
      {"unknown leaf: repeats of another width", "fixed_binary(2)", R"(["AA", "AA", "AB"])", unknown, true},
      {"struct: the refused child proven", "struct<c: ccy, n: int64>", R"([{"c": "not a code", "n": 1}])",
       ProvenValues::of_children({proven, unknown}), true},
      {"struct: the refused child unknown", "struct<n: int64, c: ccy>", R"([{"n": 1, "c": "not a code"}])",
       ProvenValues::of_children({proven, unknown}), false},
      {"struct: a position past the list is unknown", "struct<n: int64, c: ccy>", R"([{"n": 1, "c": "not a code"}])",
       ProvenValues::of_children({proven}), false},
      {"struct: a value under an absent row is not read", "struct<n: int64, c: ccy>",
       R"([{"n": 1, "c": "EUR"}, null])", ProvenValues::of_children({proven, unknown}), true},
      {"list items proven", "serie<ccy>", R"([["EUR", "not a code"]])", ProvenValues::of_children({proven}), true},
      {"list items unknown", "serie<ccy>", R"([["EUR"], ["not a code"]])", ProvenValues::of_children({unknown}), false},
      {"map entries: value proven, key unknown", "map<utf8, ccy>", R"([[["k", "not a code"]]])",
       ProvenValues::of_children({ProvenValues::of_children({unknown, proven})}), true},
      {"map entries: value unknown", "map<utf8, ccy>", R"([[["k", "not a code"]]])",
       ProvenValues::of_children({ProvenValues::of_children({proven, unknown})}), false},
      {"a list entry on a leaf reads its rows", "ccy", R"(["not a code"])", ProvenValues::of_children({proven}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f = field_of("x", c.type);
    // json_array builds "not a code" under a ccy field without objecting, which leaves the
    // decision to serie_from_arrow_array and the entry.
    ArrowResult<Serie> s = serie_from_arrow_array(f, json_array(f, c.json), std::nullopt, c.entry);
    EXPECT_EQ(static_cast<bool>(s), c.accepted) << (s ? "accepted" : s.error().message());
    if (!s) {
      // Makes sure the refusal comes from reading a value, as with the refused code in
      // ArraysFromOutsideAreChecked.
      EXPECT_EQ(s.error().kind(), RecordErrorKind::Core);
    }
  }
}

TEST(ColumnsFromArrays, HiddenItemsOfAbsentListRowsAreNotRead) {
  // The refused code lies in the value range of an absent list row.
  Field f = field_of("x", "serie<ccy>");
  // JSON cannot state items under a null row, so the list is assembled from items, offsets and
  // validity. Row 1 is absent, yet its offsets 1 to 2 still cover "not a code".
  auto items = json_array(field_of("item", "utf8"), R"(["EUR", "not a code", "USD"])");
  auto offsets = arrow::json::ArrayFromJSONString(arrow::int32(), "[0, 1, 2, 3]").ValueOrDie();
  auto valid = arrow::json::ArrayFromJSONString(arrow::boolean(), "[true, false, true]").ValueOrDie();
  auto projected = datatype::datatype_to_arrow(f.dtype());
  ASSERT_TRUE(projected);
  // A boolean array stores its values as bits in buffers[1], the same form as a validity bitmap,
  // so they can be passed as one; the final 1 is the null count.
  auto built = arrow::ListArray::FromArrays(*offsets, *items, arrow::default_memory_pool(),
                                            valid->data()->buffers[1], 1);
  ASSERT_TRUE(built.ok()) << built.status().ToString();
  auto list = (*built)->View(*projected).ValueOrDie();
  // Neither entry marks anything as proven, so the list passes only because the items of the
  // absent row are skipped.
  for (const auto& entry : {serie::ProvenValues::unknown(),
                            serie::ProvenValues::of_children({serie::ProvenValues::unknown()})}) {
    ArrowResult<Serie> s = serie_from_arrow_array(f, list, std::nullopt, entry);
    EXPECT_TRUE(s) << s.error().message();
  }
}

TEST(ColumnsFromArrays, RowMasksMakeRowsAbsent) {
  // Puts offset cleared bits before the rows, while the mask's length counts the rows alone. Code
  // that read from bit 0 would take these cleared bits for rows and make the wrong ones absent.
  auto mask_of = [](std::vector<bool> rows, int64_t offset = 0) {
    arrow::BooleanBuilder b;
    for (int64_t i = 0; i < offset; ++i) EXPECT_TRUE(b.Append(false).ok());
    for (bool r : rows) EXPECT_TRUE(b.Append(r).ok());
    auto bits = b.Finish().ValueOrDie();
    return RowMask{bits->data()->buffers[1], offset, static_cast<int64_t>(rows.size())};
  };
  struct Case {
    const char* name;
    const char* type;
    const char* json;
    int64_t slice_from;
    RowMask mask;
    const char* expected;  // the rows (JSON), or the error message
  };
  // A row stays present only if both the array and the mask say so. In the sliced case the slice
  // is [1, null, 3, 4] and the mask, read from bit 3, is 0111: row 0 falls to the mask, row 1 is
  // null already, and the result is [null, null, 3, 4]. The cleared "not a code" shows that masked
  // rows are not read as codes.
  const Case cases[] = {
      {"plain values", "int32", "[1, 2, 3]", 0, mask_of({true, false, true}), "[1, null, 3]"},
      {"own nulls and the mask", "int32", "[1, null, 3, 4]", 0, mask_of({true, true, false, true}),
       "[1, null, null, 4]"},
      {"a sliced array", "int32", "[0, 1, null, 3, 4]", 1, mask_of({false, true, true, true}, 3),
       "[null, null, 3, 4]"},
      {"texts", "utf8", R"(["a", "b"])", 0, mask_of({false, true}), R"([null, "b"])"},
      {"a refused code under a cleared row", "ccy", R"(["not a code", "EUR"])", 0, mask_of({false, true}),
       R"([null, "EUR"])"},
      {"a mask that clears nothing", "int32", "[5, 6]", 0, mask_of({true, true}), "[5, 6]"},
      {"a mask of another length", "int32", "[1, 2, 3]", 0, mask_of({true, false}),
       "Invalid: a row mask of 2 rows was given for 3 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f = field_of("x", c.type);
    auto array = json_array(f, c.json);
    array = array->Slice(c.slice_from);
    ArrowResult<Serie> s = serie_from_arrow_array(f, array, c.mask);
    // The expected text is an error message in the case of another length. If any other case
    // fails, its message is compared with JSON and the mismatch prints the reason.
    if (!s) {
      EXPECT_EQ(s.error().message(), c.expected);
      continue;
    }
    auto held = serie::serie_as_arrow(*s);
    auto expected = json_array(f, c.expected);
    // Equals ignores what lies under absent rows, so a value left in the buffer below a cleared
    // row makes no difference.
    EXPECT_TRUE(held->Equals(*expected)) << held->ToString();
  }
  // A row the mask clears in a required field is an absent row there.
  Field required = field_of("x", "int32", false);
  // The array has no nulls of its own; the one absent row comes from the mask, so the check for a
  // required field must count after the mask is applied.
  ArrowResult<Serie> refused =
      serie_from_arrow_array(required, json_array(required, "[1, 2]"), mask_of({true, false}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: column x is not null, got 1 absent of 2 rows");
}
