/*
 * Tests columns in their three forms: typed columns over an Arrow array, schema-free runs of
 * scalars, and chunked columns made of several typed ones. Most tests build a column from a type
 * text and JSON, then compare rendered rows or the error text. Where sharing matters they compare
 * buffer addresses or structure identity instead, because equal rows would not reveal a copy. The
 * chunked tests locate, slice and join rows over empty chunks, and the last tests compare and hash
 * rows across different widths and forms.
 */
#include "kestrum/serie/serie.h"

#include "serie_fixtures.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/c/bridge.h>
#include <arrow/json/from_string.h>
#include <arrow/type.h>

#include <string>
#include <vector>

#include "kestrum/chunked_serie/chunked_serie.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/field_path.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/c_schema_import.h"
#include "kestrum/field/arrow.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/render.h"

namespace {

using namespace kestrum;
using namespace kestrum::serie;
using namespace kestrum::serie::fixtures;

// A run has no field; its rows are plain scalars that carry their own kinds.
Serie run_of(std::vector<Scalar> v) { return Serie::from_run(Arc<scalar::Run>::make(std::move(v))); }

// ---- The variant of each kind ---------------------------------------------------------

struct VariantCase {
  const char* type;
  SerieVariant variant;
  // Several variants can share one structure: uuid and fixed_binary(3) differ as variants, yet
  // both name FixedBytesSerie.
  const char* structure;
};

class SerieVariantTest : public ::testing::TestWithParam<VariantCase> {};

// The variant is chosen from the field alone, so no column is built here.
TEST_P(SerieVariantTest, KindPicksVariantAndStructure) {
  const VariantCase& c = GetParam();
  Result<SerieVariant> v = serie_variant_of(field_of("c", c.type));
  ASSERT_TRUE(v) << v.error().message();
  // Compared as integers, so that a mismatch prints two plain numbers.
  EXPECT_EQ(static_cast<int>(*v), static_cast<int>(c.variant)) << c.type;
  EXPECT_EQ(serie_structure_name(*v), c.structure) << c.type;
}

// The table pairs plain types with types of added meaning. For example ccy and url keep variants
// of their own over the utf8 structure, and geometry and geography do so over the binary one,
// while cp1252 text has a structure apart from utf8.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SerieVariantTest,
    ::testing::Values(VariantCase{"null", SerieVariant::Null, "NullSerie"},
                      VariantCase{"boolean", SerieVariant::Boolean, "BooleanSerie"},
                      VariantCase{"int64", SerieVariant::Int64, "Int64Serie"},
                      VariantCase{"uint16", SerieVariant::UInt16, "UInt16Serie"},
                      VariantCase{"float16", SerieVariant::Float16, "Float16Serie"},
                      VariantCase{"datetime64(ms)", SerieVariant::DateTimeMillisecond, "DateTimeMillisecondSerie"},
                      VariantCase{"time32(s)", SerieVariant::Time32Second, "Time32SecondSerie"},
                      VariantCase{"time64(ns)", SerieVariant::Time64Nanosecond, "Time64NanosecondSerie"},
                      VariantCase{"duration32(ms)", SerieVariant::DurationMillisecond, "DurationMillisecondSerie"},
                      VariantCase{"binary", SerieVariant::Binary, "BinarySerie"},
                      VariantCase{"large_binary", SerieVariant::LargeBinary, "LargeBinarySerie"},
                      VariantCase{"utf8", SerieVariant::Utf8String, "Utf8StringSerie"},
                      VariantCase{"utf8_view", SerieVariant::Utf8ViewString, "Utf8ViewStringSerie"},
                      VariantCase{"cp1252", SerieVariant::BinaryString, "BinaryStringSerie"},
                      VariantCase{"fixed_ascii(4)", SerieVariant::FixedString, "FixedStringSerie"},
                      VariantCase{"fixed_binary(3)", SerieVariant::FixedBytes, "FixedBytesSerie"},
                      VariantCase{"uuid", SerieVariant::Uuid, "FixedBytesSerie"},
                      VariantCase{"ccy", SerieVariant::Ccy, "Utf8StringSerie"},
                      VariantCase{"url", SerieVariant::Url, "Utf8StringSerie"},
                      VariantCase{"decimal128(10,2)", SerieVariant::Decimal128, "Decimal128Serie"},
                      VariantCase{"map<utf8, int32>", SerieVariant::Map, "MapSerie"},
                      VariantCase{"geometry", SerieVariant::Geometry, "BinarySerie"},
                      VariantCase{"geography", SerieVariant::Geography, "BinarySerie"}));

// ---- Row bounds ---------------------------------------------------------------------------

TEST(SerieBounds, MessagesOfTheTwoChecks) {
  struct Case {
    uint64_t start, end, len;
    const char* expected;
  };
  // The range 2..1 over 0 rows is both backwards and too long, and the message shows that
  // direction is checked first. The range 5..5 over 5 rows is empty and ends at the last row, so
  // it passes.
  const Case cases[] = {
      {2, 1, 0, "rows 2..1 run backwards in price"},
      {5, 5, 5, "ok"},
      {5, 6, 5, "rows 5..6 reach past the 5 rows price holds"},
      {0, 0, 0, "ok"},
  };
  for (const Case& c : cases) {
    std::string got = error_of(check_row_range("price", c.start, c.end, c.len));
    EXPECT_NE(got.find(c.expected), std::string::npos) << got;
  }
  // An index must be below the length, so 3 of 3 rows is refused, while an empty range may start
  // there.
  EXPECT_NE(error_of(check_row_index("price", 3, 3)).find("row 3 is past the 3 rows price holds"), std::string::npos);
}

TEST(SerieBounds, RowsAndSlicesOfATypedColumnAndARun) {
  Serie s = column("price", "int32", "[1, 2, 3]");
  // The same missing row is reported in two ways: an empty optional from serie_scalar and an error
  // with text from serie_get.
  EXPECT_FALSE(serie_scalar(s, 3).has_value());
  EXPECT_NE(error_of(serie_get(s, 3)).find("row 3 is past the 3 rows price holds"), std::string::npos);
  // A default Serie is an empty run without a field, so messages name it "$".
  EXPECT_NE(error_of(serie_get(Serie(), 0)).find("row 0 is past the 0 rows $ holds"), std::string::npos);
  EXPECT_NE(error_of(serie_slice(s, 2, 2)).find("rows 2..4 reach past the 3 rows price holds"), std::string::npos);
  EXPECT_EQ(error_of(serie_slice(s, 3, 0)), "ok");
  // Here start plus length is 2^64, which does not fit in 64 bits and would wrap to 0. The message
  // therefore states the window's length and start instead of an end row.
  EXPECT_NE(error_of(serie_slice(s, UINT64_MAX, 1)).find("a window of 1 rows from 18446744073709551615 reaches past"),
            std::string::npos);
  // An empty window must still start inside the column or right at its end: 3 passes above, 4 does
  // not.
  EXPECT_NE(error_of(serie_slice(s, 4, 0)).find("rows 4..4 reach past"), std::string::npos);
  // A run has no field to take an Arrow type from, so it cannot be converted.
  EXPECT_NE(error_of(serie_to_arrow(Serie())).find("a schema-free run declares no field"), std::string::npos);
}

// ---- Counts, nulls and reads ------------------------------------------------------------------

TEST(SerieReads, NullCounts) {
  EXPECT_EQ(serie_null_count(run_of({Scalar::null(), Scalar::i64(1), Scalar::i64(2)})), 1u);
  EXPECT_EQ(serie_len(Serie()), 0u);
  EXPECT_EQ(serie_null_count(Serie()), 0u);
  // A null field pointer is what marks a run without a schema.
  EXPECT_EQ(serie_field(Serie()), nullptr);
  Serie nulls = column("n", "null", "[null, null, null, null, null]");
  EXPECT_EQ(serie_len(nulls), 5u);
  EXPECT_EQ(serie_null_count(nulls), 5u);
  // Arrow null arrays have no validity bitmap, so the count of 5 must come from the type and
  // length and not from counting bits.
  EXPECT_EQ(nulls.typed()->array->data()->buffers[0], nullptr);
  EXPECT_EQ(serie_null_count(column("c", "int32", "[1, 2]")), 0u);
  EXPECT_EQ(serie_null_count(column("c", "utf8", "[\"a\", null]")), 1u);
}

struct RowsCase {
  const char* type;
  const char* json;
  const char* rows;
};

class SerieRowsTest : public ::testing::TestWithParam<RowsCase> {};

TEST_P(SerieRowsTest, RowsReadAsTheKindsScalars) {
  const RowsCase& c = GetParam();
  Serie s = column("c", c.type, c.json);
  EXPECT_EQ(rows_text(s), c.rows) << c.type;
}

// The rows cover different layouts. For utf8_view, Arrow keeps texts of up to 12 bytes inside the
// view and longer ones in a separate buffer, so both lengths appear. Dates count days from
// 1970-01-01: day 18993 is 2022-01-01, so 19000 is 2022-01-08. Struct rows render their children
// in order, without names.
INSTANTIATE_TEST_SUITE_P(
    Layouts, SerieRowsTest,
    ::testing::Values(
        RowsCase{"int8", "[1, null, -3]", "1, null, -3"},
        RowsCase{"boolean", "[true, false, null]", "true, false, null"},
        RowsCase{"float64", "[1.5, null]", "1.5, null"},
        RowsCase{"utf8", "[\"a\", \"\", null]", "\"a\", \"\", null"},
        RowsCase{"large_utf8", "[\"long text beyond inline size\"]", "\"long text beyond inline size\""},
        RowsCase{"utf8_view", "[\"short\", \"a text longer than twelve bytes\"]",
                 "\"short\", \"a text longer than twelve bytes\""},
        RowsCase{"date32", "[0, 19000]", "1970-01-01, 2022-01-08"},
        RowsCase{"serie<int32>", "[[1, 2], null, []]", "[1, 2], null, []"},
        RowsCase{"struct<a: int32, b: utf8>", "[{\"a\": 1, \"b\": \"x\"}, null]", "[1, \"x\"], null"},
        RowsCase{"decimal128(10,2)", "[\"1.25\", null]", "1.25, null"}));

TEST(SerieReads, FloatNaNsReadAsTheCanonicalNaN) {
  // Built from raw bytes because JSON text cannot choose the bits of a NaN. The length is passed
  // along with the literal, as its zero bytes would otherwise end the string early.
  auto f64 = std::make_shared<arrow::DoubleArray>(
      1, arrow::Buffer::FromString(std::string("\x01\x00\x00\x00\x00\x00\xf8\xff", 8)));
  Result<Serie> s = serie_from_arrow(field_of("x", "float64"), f64);
  ASSERT_TRUE(s);
  Result<Scalar> v = serie_get(*s, 0);
  ASSERT_TRUE(v);
  // NaN is unequal to itself, so the bit patterns are compared. Reading replaces the stored
  // pattern by one fixed NaN, and equal columns need not differ by NaN bits.
  EXPECT_EQ(std::bit_cast<uint64_t>(v->as_f64()), 0x7FF8000000000000u);
}

TEST(SerieReads, IntervalDayTimeReadsInNanoseconds) {
  arrow::DayTimeIntervalBuilder b;
  // The builder takes days and milliseconds. The days stay a separate part, and 1500 ms become
  // 1500 * 1,000,000 = 1,500,000,000 ns.
  ASSERT_TRUE(b.Append({2, 1500}).ok());
  auto array = b.Finish().ValueOrDie();
  Result<Serie> s = serie_from_arrow(field_of("x", "interval(day_time)"), array);
  ASSERT_TRUE(s) << s.error().message();
  Result<Scalar> v = serie_get(*s, 0);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->interval_value().days, 2);
  EXPECT_EQ(v->interval_value().nanoseconds, 1'500'000'000);
}

TEST(SerieReads, Duration32OutsideItsWidthIsRefusedOnlyWhenPresent) {
  Field f = field_of("d", "duration32(s)");
  auto type = datatype::datatype_to_arrow(f.dtype());
  ASSERT_TRUE(type);
  // Arrow stores durations in 64 bits, so the array can hold 5,000,000,000 although a signed
  // 32-bit value ends at 2,147,483,647.
  auto array = arrow::json::ArrayFromJSONString(*type, "[5000000000, null]").ValueOrDie();
  Result<Serie> s = serie_from_arrow(f, array);
  // Building succeeds: the width is checked when a row is read, not when the array is taken in.
  ASSERT_TRUE(s);
  EXPECT_NE(error_of(serie_get(*s, 0)).find("expected duration32, got 5000000000"), std::string::npos)
      << error_of(serie_get(*s, 0));
  // An absent row has no value to fit into the width, so reading it succeeds.
  EXPECT_EQ(error_of(serie_get(*s, 1)), "ok");
}

// ---- Zero copy -------------------------------------------------------------------------------

TEST(SerieSharing, SlicesAndHandOutsShareTheBuffers) {
  Serie s = column("c", "int64", "[0, 1, null, 3, 4, 5, 6, 7, 8, null, 10]");
  // The addresses of the value and validity buffers are noted before slicing, to be compared with
  // those of the slices.
  const uint8_t* values = s.typed()->array->data()->buffers[1]->data();
  const uint8_t* bits = s.typed()->array->data()->buffers[0]->data();
  Result<Serie> a = serie_slice(s, 3, 7);
  ASSERT_TRUE(a);
  Result<Serie> b = serie_slice(*a, 5, 2);  // rows 8 and 9 of the source
  ASSERT_TRUE(b);
  EXPECT_EQ(b->typed()->array->data()->buffers[1]->data(), values);
  EXPECT_EQ(b->typed()->array->data()->buffers[0]->data(), bits);
  // Offsets add up through nested slices: 3 + 5 = 8. The inner slice thus refers straight to the
  // source buffers and not to the outer slice.
  EXPECT_EQ(b->typed()->array->offset(), 8);
  EXPECT_EQ(rows_text(*b), "8, null");
  EXPECT_EQ(error_of(serie_is_null(*b, 1)), "ok");
  // Row numbers count from the start of the slice, so row 1 here is row 9 of the source, which is
  // null.
  EXPECT_TRUE(*serie_is_null(*b, 1));
  EXPECT_FALSE(*serie_is_null(*b, 0));
  std::shared_ptr<arrow::Array> out = serie_as_arrow(*b);
  EXPECT_EQ(out->data()->buffers[1]->data(), values);
  // A hand-out outlives the column.
  s = Serie();
  a = Serie();
  b = Serie();
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*out).Value(0), 8);
}

TEST(SerieSharing, CopiesShareTheStructureUntilAWrite) {
  Serie s = column("c", "int32", "[1, 2]");
  Serie copy = s;
  EXPECT_TRUE(copy.shares_structure_with(s));
  // Splits the column's own structure from its copy, but not the data: the Arrow array below is
  // still the same object in both.
  copy.make_unique();
  EXPECT_FALSE(copy.shares_structure_with(s));
  EXPECT_EQ(copy.typed()->array.get(), s.typed()->array.get());
}

// ---- Building from Arrow ------------------------------------------------------------------------

TEST(SerieBuild, MisfitsAndBadBuffersAreRefused) {
  Field f = field_of("c", "int32");
  auto strings = arrow::json::ArrayFromJSONString(arrow::utf8(), "[\"a\"]").ValueOrDie();
  EXPECT_NE(error_of(serie_from_arrow(f, strings)).find("Arrow datatype string differs from the c field's int32"), std::string::npos);
  // Offsets reaching past the value bytes.
  auto offsets = arrow::Buffer::FromString(std::string("\0\0\0\0\x40\0\0\0", 8));
  auto bad = std::make_shared<arrow::StringArray>(1, offsets, arrow::Buffer::FromString("ab"));
  EXPECT_NE(error_of(serie_from_arrow(field_of("s", "utf8"), bad)), "ok");
  auto with_null = arrow::json::ArrayFromJSONString(arrow::int32(), "[1, null]").ValueOrDie();
  // The field is non-null, so a single absent row is enough for a refusal, and the message gives
  // both counts.
  EXPECT_NE(error_of(serie_from_arrow(field_of("c", "int32", false), with_null))
                .find("column c is not null, got 1 absent of 2 rows"),
            std::string::npos);
}

TEST(SerieBuild, NestedNamesMayDifferFromTheProjection) {
  Field f = field_of("c", "serie<int32>");
  // The list's item field is called "element" here, while the column's own item field is called
  // "item". Only the names differ, so the array is accepted.
  auto array = arrow::json::ArrayFromJSONString(arrow::list(arrow::field("element", arrow::int32())), "[[1], [2, 3]]")
                   .ValueOrDie();
  Result<Serie> s = serie_from_arrow(f, array);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(rows_text(*s), "[1], [2, 3]");
  // Buffer 1 of a list array holds the offsets; the same address shows that the array was taken
  // over and not rebuilt.
  EXPECT_EQ(s->typed()->array->data()->buffers[1]->data(), array->data()->buffers[1]->data());
}

TEST(SerieBuild, CDataRoundTripKeepsBuffers) {
  Serie s = column("c", "utf8", "[\"x\", null, \"yz\"]");
  ArrowSchema schema;
  ArrowArray array;
  // The export fills two C structs: the type and name travel in the schema, the buffers in the
  // array.
  ASSERT_EQ(error_of(serie_into_arrow_c(s, &schema, &array)), "ok");
  Result<Field> field = datatype::field_from_c_schema(&schema);
  ASSERT_TRUE(field) << field.error().message();
  // ImportArray takes ownership of the exported array and releases it once the imported buffers
  // are no longer used. The type comes from the field read back out of the schema, not from the
  // original column.
  auto imported = arrow::ImportArray(&array, *datatype::datatype_to_arrow(field->dtype()));
  ASSERT_TRUE(imported.ok()) << imported.status().ToString();
  Result<Serie> back = serie_from_foreign_arrow(std::move(*field), *imported);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(rows_text(*back), "\"x\", null, \"yz\"");
  // A utf8 array keeps validity in buffer 0, offsets in 1 and text bytes in 2, so this compares
  // the text bytes.
  EXPECT_EQ(back->typed()->array->data()->buffers[2]->data(), s.typed()->array->data()->buffers[2]->data());
  // The field was moved into the new column, so its name is read from there.
  EXPECT_EQ(back->typed()->field.name(), "c");
}

// ---- Data type, into run, nested look-up ------------------------------------------------------------

TEST(SerieReads, DtypeAndIntoRun) {
  Field price = field_of("price", "int32", false);
  Result<Serie> s = serie_from_arrow(price, json_array(price, "[1, 2]"));
  ASSERT_TRUE(s);
  // The data type of a whole column is a series type. Its item field takes the type and
  // nullability of the column's field, but is called "item" and not "price".
  Result<DataType> t = serie_dtype(*s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->item_field()->name(), "item");
  EXPECT_FALSE(t->item_field()->nullable());
  EXPECT_EQ(t->item_field()->dtype(), price.dtype());
  // The conversion turns typed rows into scalars; the field is dropped and the rows stay the same.
  Serie run = serie_into_run(*s);
  EXPECT_TRUE(run.is_run());
  EXPECT_EQ(rows_text(run), "1, 2");
}

TEST(SerieReads, ChildByPath) {
  Serie s = column("rec", "struct<a: serie<struct<b: int32>>, u: int8>", R"([{"a": [{"b": 7}], "u": 1}])");
  // Uses EXPECT and not ASSERT, because gtest's fatal checks return without a value and this
  // lambda returns a path.
  auto path = [](std::string_view text) {
    Result<datatype::FieldPath> p = datatype::parse_field_path(text);
    EXPECT_TRUE(p) << text;
    return *p;
  };
  // The name b is looked up through the series a in the struct of its items, without a step for
  // the items themselves. The result is the flat child column, not a list for each record.
  std::optional<Serie> b = serie_child_by_path(s, path("a.b"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->typed()->field.name(), "b");
  EXPECT_EQ(rows_text(*b), "7");
  // A position picks a row and not a child column, so the look-up finds nothing. It answers with
  // an empty optional, as for the unknown name and for the step into an int8 column below.
  EXPECT_FALSE(serie_child_by_path(s, path("a[0]")).has_value());
  EXPECT_FALSE(serie_child_by_path(s, path("zz")).has_value());
  EXPECT_FALSE(serie_child_by_path(s, path("u.x")).has_value());
}

TEST(SerieReads, BytesOfByteAndStringStructures) {
  // ArrayFromJSONString takes binary values as plain strings.
  Serie views = column("v", "binary_view", R"(["short", "0123456789abc", null])");
  EXPECT_EQ(arrow_bytes_at(*views.typed()->array, 1), "0123456789abc");
  // Fixed-width values have no offsets: row 1 starts at byte 1 * 3.
  Serie fixed = column("f", "fixed_binary(3)", R"(["abc", "def"])");
  EXPECT_EQ(arrow_bytes_at(*fixed.typed()->array, 1), "def");
}

TEST(SerieReads, NotARecordColumn) {
  // The phrase passed in is joined differently by form: a run is named as such, while a typed
  // column is named by its field and the phrase follows "so it".
  EXPECT_NE(error_not_record_column(Serie(), "holds no cell").message().find("a schema-free run holds no cell"),
            std::string::npos);
  EXPECT_NE(error_not_record_column(column("p", "int32", "[1]"), "holds no child")
                .message()
                .find("p is not a record column, so it holds no child"),
            std::string::npos);
}

// ---- Chunked columns ---------------------------------------------------------------------------

TEST(ChunkedSerie, RowsWalkChunkAfterChunkSkippingEmptyOnes) {
  using namespace kestrum::chunked_serie;
  Field f = field_of("c", "int32");
  // Renders the rows with a mark after each one, so a lost or repeated row changes the text. An
  // empty optional ends the walk.
  auto walk = [](const ChunkedSerie& c) {
    std::string out;
    ChunkedSerieRows rows(c);
    while (std::optional<Scalar> row = rows.next()) out += short_text(*row) + ";";
    return out;
  };
  EXPECT_EQ(walk(new_chunked_serie(f, {})), "");
  // Chunks without rows must be passed over until the list is used up, and the walk must end even
  // when none of them has a row.
  EXPECT_EQ(walk(new_chunked_serie(f, {column("c", "int32", "[]"), column("c", "int32", "[]")})), "");
  // Chunk borders must not show in the rows: 2 + 0 + 2 rows over three chunks read like one chunk
  // of four.
  EXPECT_EQ(walk(new_chunked_serie(f, {column("c", "int32", "[1, 2]"), column("c", "int32", "[]"),
                                       column("c", "int32", "[null, 4]")})),
            walk(new_chunked_serie(f, {column("c", "int32", "[1, 2, null, 4]")})));
}

TEST(ChunkedSerie, RowsLocatePastEmptyChunksAndRefuseThePastEnd) {
  using namespace kestrum::chunked_serie;
  Field f = field_of("item", "int32");
  // The chunks end at rows 0, 2, 2 and 6, so an empty chunk repeats the end of the chunk before
  // it.
  ChunkedSerie c = new_chunked_serie(f, {column("item", "int32", "[]"), column("item", "int32", "[1, 2]"),
                                         column("item", "int32", "[]"), column("item", "int32", "[3, 4, 5, 6]")});
  struct Case {
    uint64_t index;
    std::size_t chunk;
    uint64_t row;
  };
  // Row 2 lies exactly on the shared end of chunks 1 and 2. It must go past the empty chunk 2 to
  // the start of chunk 3; row 5 is then row 5 - 2 = 3 there.
  for (const Case& k : {Case{0, 1, 0}, Case{1, 1, 1}, Case{2, 3, 0}, Case{5, 3, 3}}) {
    Result<ChunkedRow> at = chunked_locate_row(c, k.index);
    ASSERT_TRUE(at) << k.index;
    EXPECT_EQ(at->chunk, k.chunk) << k.index;
    EXPECT_EQ(at->row, k.row) << k.index;
  }
  struct Past {
    ChunkedSerie chunked;
    uint64_t index;
    std::string reason;
  };
  // Row 6 is the first index past the end, and a column without chunks refuses even row 0.
  const Past past[] = {{c, 6, "row 6 is past the end of 6 rows"},
                       {c, 10, "row 10 is past the end of 6 rows"},
                       {new_chunked_serie(f, {}), 0, "row 0 is past the end of 0 rows"}};
  for (const Past& p : past) {
    Result<ChunkedRow> refused = chunked_locate_row(p.chunked, p.index);
    ASSERT_FALSE(refused);
    // The expected text is built with the same error constructor, so only the reason and the field
    // name are fixed here and not the words around them.
    EXPECT_EQ(refused.error().message(),
              Error::invalid_record(Text::from_static("item"), Text::copy_unchecked(p.reason)).message());
  }
}

TEST(ChunkedSerie, WindowsKeepTheChunksTheyReach) {
  using namespace kestrum::chunked_serie;
  Field f = field_of("item", "int32");
  // The chunks end at rows 2, 2, 6 and 6. One empty chunk lies between the filled ones and another
  // after the last row.
  ChunkedSerie c = new_chunked_serie(f, {column("item", "int32", "[1, 2]"), column("item", "int32", "[]"),
                                         column("item", "int32", "[3, 4, 5, 6]"), column("item", "int32", "[]")});
  auto pieces = [](const ChunkedSerie& part) {
    std::string out;
    for (const Serie& chunk : part.chunks) out += "[" + rows_text(chunk) + "]";
    return out;
  };
  struct Case {
    uint64_t offset, length;
    std::string pieces;
  };
  // In the first case rows 1 to 3 take the last row of the first chunk and the first two of the
  // third. In the fourth, row 3 is the second row of the third chunk, which gives 4 and 5. An
  // empty window keeps no chunk, not even the empty one it touches.
  const Case cases[] = {
      {1, 3, "[2][][3, 4]"},             // an empty chunk between the edges stays
      {0, 6, "[1, 2][][3, 4, 5, 6]"},    // one after the last row does not
      {2, 4, "[3, 4, 5, 6]"},            // nor one before the first
      {3, 2, "[4, 5]"},
      {6, 0, ""},
  };
  for (const Case& k : cases) {
    Result<ChunkedSerie> part = chunked_slice(c, k.offset, k.length);
    ASSERT_TRUE(part) << part.error().message();
    EXPECT_EQ(pieces(*part), k.pieces) << k.offset << "+" << k.length;
    // A slice shares the field's representation with its source and does not hold just an equal
    // copy.
    EXPECT_TRUE(part->field.shares_rep(c.field));
  }
  // A chunk that lies wholly inside the window is passed on with its structure shared, not sliced
  // anew.
  EXPECT_TRUE(chunked_slice(c, 0, 6)->chunks[2].shares_structure_with(c.chunks[2]));
  EXPECT_NE(error_of(chunked_slice(c, 5, 2)).find("rows 5..7 reach past the 6 rows item holds"), std::string::npos);
  // The sum 2 + UINT64_MAX wraps to 1, which would look like a valid end. The refusal therefore
  // has to come before the sum is used, and it names the window instead.
  EXPECT_NE(error_of(chunked_slice(c, 2, UINT64_MAX))
                .find("a window of 18446744073709551615 rows from 2 reaches past the 6 rows item holds"),
            std::string::npos);
}

TEST(ChunkedSerie, EndsJoinsAndRefusals) {
  using namespace kestrum::chunked_serie;
  Field f = field_of("c", "int32");
  std::vector<Serie> chunks;
  for (std::string_view json : {"[1, 2, 3]", "[]", "[4, null]"}) {
    chunks.push_back(*serie_from_arrow(f, json_array(f, json)));
  }
  const uint8_t* first_values = chunks[0].typed()->array->data()->buffers[1]->data();
  ChunkedSerie c = new_chunked_serie(f, chunks);
  // The ends are running totals: 3, then 3 + 0, then 3 + 2. An empty chunk repeats the previous
  // end, and the last entry is the total row count.
  EXPECT_EQ(c.ends, (std::vector<uint64_t>{3, 3, 5}));
  // A copy shares every chunk and the field.
  ChunkedSerie copy = c;
  EXPECT_TRUE(copy.chunks[2].shares_structure_with(c.chunks[2]));
  EXPECT_TRUE(copy.field.shares_rep(c.field));
  EXPECT_EQ(copy.ends, c.ends);
  ArrowResult<Serie> joined = join_chunks(c);
  ASSERT_TRUE(joined) << joined.error().message();
  // The null in the last chunk must keep its place behind the joined values.
  EXPECT_EQ(rows_text(*joined), "1, 2, 3, 4, null");
  Result<ChunkedSerie> one = chunked_from_serie(chunks[0]);
  ASSERT_TRUE(one);
  ArrowResult<Serie> alone = join_chunks(*one);
  ASSERT_TRUE(alone);
  // A single chunk needs no joining, so its value buffer comes back at the address noted above.
  EXPECT_EQ(alone->typed()->array->data()->buffers[1]->data(), first_values);
  // With no chunk to take a type from, the field decides the type of the empty result.
  ArrowResult<Serie> none = join_chunks(new_chunked_serie(f, {}));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(serie_len(*none), 0u);
  EXPECT_NE(error_of(chunked_from_serie(Serie())).find("a schema-free run declares no field"), std::string::npos);
  // The field's type stands for the first chunk in this message, and 2 is the index of the chunk
  // that differs.
  EXPECT_NE(chunk_mismatch_error(2, f, *datatype::parse_datatype("utf8"))
                .message()
                .find("chunk 2 of \"c\" is utf8, and the first chunk int32; pass a field to cast into"),
            std::string::npos);
}

TEST(ChunkedSerie, DictionaryTotalsPastTheKey) {
  using namespace kestrum::chunked_serie;
  // Makes a one-row array over a dictionary of n distinct values. The single key is 0, so whatever
  // overflow is found comes from the size of the dictionaries and not from the keys in use.
  auto dict = [](int n, std::string prefix) {
    arrow::StringBuilder values;
    for (int i = 0; i < n; ++i) EXPECT_TRUE(values.Append(prefix + std::to_string(i)).ok());
    auto dictionary = values.Finish().ValueOrDie();
    auto keys = arrow::json::ArrayFromJSONString(arrow::int8(), "[0]").ValueOrDie();
    return arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int8(), arrow::utf8()), keys, dictionary)
        .ValueOrDie();
  };
  auto a = dict(100, "a");
  // The prefixes keep the values of the two dictionaries apart, so none are merged as duplicates:
  // 100 + 28 = 128. With 27 values the total is 127, which still passes.
  auto b = dict(28, "b");
  // A top-level utf8 dictionary is merged by the concatenation, which
  // combines at most 127 distinct values under int8 keys.
  EXPECT_FALSE(check_dictionary_overflow({a->data(), dict(27, "b")->data()}, false).has_value());
  std::optional<DictionaryOverflow> merged = check_dictionary_overflow({a->data(), b->data()}, false);
  ASSERT_TRUE(merged.has_value());
  EXPECT_EQ(merged->total, 128u);
  // Inside a union member the same dictionaries are refused.
  auto in_union = [](const std::shared_ptr<arrow::Array>& d) {
    auto type_ids = arrow::json::ArrayFromJSONString(arrow::int8(), "[0]").ValueOrDie();
    // A union with a single member m, whose one row has type id 0.
    return arrow::SparseUnionArray::Make(*type_ids, {d}, {"m"}).ValueOrDie();
  };
  std::optional<DictionaryOverflow> found = check_dictionary_overflow({in_union(a)->data(), in_union(b)->data()}, false);
  ASSERT_TRUE(found.has_value());
  // The path names the union member that holds the dictionary, so an error can say where in the
  // type the overflow lies.
  EXPECT_EQ(found->path, ".m");
  EXPECT_EQ(found->total, 128u);
  // Chunks sharing one dictionary are never refused.
  auto big = dict(200, "x");
  EXPECT_FALSE(check_dictionary_overflow({in_union(big)->data(), in_union(big)->data()}, false).has_value());
}

// ---- Text and order of whole columns ------------------------------------------------------------

TEST(SerieOrder, RowsDecideThenCounts) {
  using kestrum::chunked_serie::chunked_serie_cmp_serie;
  using kestrum::chunked_serie::new_chunked_serie;
  // The columns differ in width and name on purpose: the order looks at the rows alone.
  Serie a = column("a", "int64", "[1, 5]");
  Serie b = column("b", "int32", "[2]");
  Serie prefix = column("p", "int64", "[1]");
  Serie run = run_of({Scalar::i64(1), Scalar::i64(5)});
  struct Case {
    const Serie* left;
    const Serie* right;
    int expected;
  };
  const Case cases[] = {
      {&a, &a, 0},
      {&b, &a, 1},         // rows decide before counts
      {&prefix, &a, -1},   // a prefix is less
      {&run, &a, 0},       // a run and a typed column of the same rows
  };
  // The results are compared exactly, so the order must return -1, 0 or 1 and not just a number
  // with the right sign.
  for (const Case& c : cases) EXPECT_EQ(serie_cmp(*c.left, *c.right), c.expected);
  Field f = field_of("a", "int64");
  // The same rows as a, split by empty chunks, so a comparison that stopped at an empty chunk or
  // counted it as a row would fail.
  auto chunked = new_chunked_serie(f, {column("a", "int64", "[]"), column("a", "int64", "[1]"),
                                       column("a", "int64", "[]"), column("a", "int64", "[5]")});
  EXPECT_EQ(chunked_serie_cmp_serie(chunked, a), 0);
  // No chunks at all equals an empty column, although one is int64 and the other int8.
  EXPECT_EQ(chunked_serie_cmp_serie(new_chunked_serie(f, {}), column("e", "int8", "[]")), 0);
  // The first rows decide, 1 against 2, before the longer length of the chunked column counts.
  EXPECT_EQ(chunked_serie_cmp_serie(chunked, b), -1);
}

TEST(SerieOrder, HeldColumnsHashByTheirRows) {
  // Equal columns held as values hash alike, whatever their widths.
  Scalar held = Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(scalar::Run{Scalar::i64(1)}));
  Scalar wide = Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(scalar::Run{Scalar::i8(1)}));
  EXPECT_EQ(scalar::scalar_hash(held), scalar::scalar_hash(wide));
}

}  // namespace
