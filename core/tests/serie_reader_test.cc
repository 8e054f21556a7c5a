/*
 * Tests a reader that yields record columns one at a time, fed either by an Arrow batch reader or
 * by columns held in memory, and its conversion back into an Arrow reader. Small two-column
 * batches are built from JSON text and replayed by a scripted source that can fail on a chosen
 * pull and count its pulls. The tests follow one path: build with a root field, pull until the end
 * or a failure, then check what later pulls give. Conversion consumes the reader, so it comes
 * after the direct pulls.
 */
#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <memory>
#include <string>
#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/cast/reader.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/field/field.h"

namespace {

using namespace kestrum;
using namespace kestrum::cast;
using chunked_serie::ChunkedSerie;
using serie::Serie;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// A type text that does not parse is recorded as a test failure and replaced by a default
// DataType, so the helper can still return a field.
Field field_of(std::string_view name, std::string_view type, bool nullable = true) {
  Result<DataType> t = datatype::parse_datatype(type);
  if (!t) ADD_FAILURE() << type << ": " << t.error().message();
  return field::new_field(name, t ? std::move(*t) : DataType(), nullable);
}

// The status is recorded before the result is read, because dereferencing a failed arrow::Result
// ends the process and the reason would be lost.
std::shared_ptr<arrow::Array> json(const std::shared_ptr<arrow::DataType>& type, std::string_view text) {
  auto array = arrow::json::ArrayFromJSONString(type, text);
  if (!array.ok()) ADD_FAILURE() << array.status().ToString();
  return *array;
}

std::shared_ptr<arrow::Schema> ab_schema() {
  return arrow::schema({arrow::field("a", arrow::int32()), arrow::field("b", arrow::utf8())});
}

// The row count is taken from the integers alone and RecordBatch::Make does not compare it with
// the columns, so both texts must hold the same number of rows.
BatchPtr ab_batch(std::string_view ints, std::string_view texts) {
  auto a = json(arrow::int32(), ints);
  return arrow::RecordBatch::Make(ab_schema(), a->length(), {a, json(arrow::utf8(), texts)});
}

// A reader of given items; a null batch in the list stands for a failed pull.
class ListReader final : public arrow::RecordBatchReader {
 public:
  // The counter is borrowed, so it must outlive the reader; null turns counting off.
  ListReader(std::shared_ptr<arrow::Schema> schema, std::vector<BatchPtr> items, int* pulls = nullptr)
      : schema_(std::move(schema)), items_(std::move(items)), pulls_(pulls) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(BatchPtr* out) override {
    // Counts calls, not batches: the call that finds the end and the call that fails are counted
    // too.
    if (pulls_ != nullptr) ++*pulls_;
    // Cleared first, so that both the end and a failure leave the caller with a null batch.
    out->reset();
    if (next_ >= items_.size()) return arrow::Status::OK();
    // The position moves on before the item is looked at, so a failed pull is used up and the next
    // call would hand out the batch behind it. A stream that stays silent after a failure
    // therefore owes that to the reader under test.
    BatchPtr item = items_[next_++];
    if (item == nullptr) return arrow::Status::IOError("the source broke");
    *out = std::move(item);
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<BatchPtr> items_;
  std::size_t next_ = 0;
  int* pulls_;
};

std::shared_ptr<arrow::RecordBatchReader> list_reader(std::vector<BatchPtr> items, int* pulls = nullptr) {
  return std::make_shared<ListReader>(ab_schema(), std::move(items), pulls);
}

// Batches read before a failure are still returned. The failure text is written only when a pull
// fails, so it keeps its old value after a clean end.
std::vector<BatchPtr> drain(arrow::RecordBatchReader& reader, std::string* failure = nullptr) {
  std::vector<BatchPtr> out;
  while (true) {
    BatchPtr batch;
    arrow::Status st = reader.ReadNext(&batch);
    if (!st.ok()) {
      if (failure != nullptr) *failure = st.message();
      return out;
    }
    if (batch == nullptr) return out;
    out.push_back(batch);
  }
}

// ---- Readers over Arrow readers ----------------------------------------------------------

TEST(SerieReaders, WithoutARootTheStreamIsReadUnderRow) {
  int pulls = 0;
  auto built = reader_from_arrow_reader(std::nullopt, list_reader({ab_batch("[1, 2]", R"(["x", null])")}, &pulls), {});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(pulls, 0) << "construction pulls nothing";
  SerieReader reader = std::move(*built);
  EXPECT_EQ(reader.root().name().view(), "row");
  EXPECT_FALSE(reader.root().nullable());
  EXPECT_EQ(reader.root().dtype().to_string(), field_of("row", "struct<a: int32, b: utf8>").dtype().to_string());
  auto first = reader.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ(serie::serie_len(**first), 2u);
  EXPECT_EQ(*serie::serie_field(**first), reader.root());
  // The end is a successful result holding an empty optional, which keeps it apart from a failed
  // pull.
  auto end = reader.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
  EXPECT_TRUE(reader.finished());
  EXPECT_TRUE(reader.schema()->Equals(*ab_schema()));
}

TEST(SerieReaders, BatchesAreCastIntoTheRootAndFailuresFinishTheReader) {
  Field root = field_of("row", "struct<a: int64, b: utf8>", false);
  // The batch holding 8 sits behind the failure and must not come out, although the source would
  // deliver it.
  auto built = reader_from_arrow_reader(root, list_reader({ab_batch("[7]", R"(["q"])"), nullptr,
                                                           ab_batch("[8]", R"(["r"])")}), {});
  ASSERT_TRUE(built) << built.error().message();
  auto column = built->next();
  ASSERT_TRUE(column && column->has_value());
  // The source column a is int32, so finding int64 here shows the batch was cast to the root and
  // not just relabelled by name.
  EXPECT_TRUE(serie::serie_as_arrow(**column)->type()->Equals(
      arrow::struct_({arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8())})));
  auto broken = built->next();
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().message().find("the source broke"), std::string::npos);
  EXPECT_TRUE(built->finished());
  auto after = built->next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
}

TEST(SerieReaders, RootsThatAreNoTableAreRefusedBeforeAnyPull) {
  // The first root has a fitting struct but is nullable; the second is non-null but no struct.
  // Each breaks one rule, so each message can be tied to its check.
  struct Case {
    Field root;
    std::string message;
  } cases[] = {
      {field_of("row", "struct<a: int32, b: utf8>", true), "record-batch cast target Struct Field must be non-nullable"},
      {field_of("row", "int32", false), "must have a struct datatype"},
  };
  for (const Case& c : cases) {
    int pulls = 0;
    auto built = reader_from_arrow_reader(c.root, list_reader({ab_batch("[1]", R"(["x"])")}, &pulls), {});
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().message().find(c.message), std::string::npos) << built.error().message();
    EXPECT_EQ(pulls, 0);
  }
}

TEST(SerieReaders, IntoArrowReaderHandsBackTheInnerReaderOrCastsBatchByBatch) {
  // The root the stream already is: the inner reader itself.
  auto inner = list_reader({ab_batch("[1]", R"(["x"])")});
  auto same = reader_from_arrow_reader(std::nullopt, inner, {});
  ASSERT_TRUE(same);
  // Compares pointers: with nothing to cast, the very reader passed in comes back, without a
  // wrapper around it.
  EXPECT_EQ(reader_into_arrow_reader(std::move(*same)), inner);

  // Another root: batches cast one by one; a failure ends the stream.
  Field root = field_of("row", "struct<a: int64, b: utf8>", false);
  auto cast = reader_from_arrow_reader(root, list_reader({ab_batch("[1, 2]", R"(["x", "y"])"), nullptr,
                                                          ab_batch("[3]", R"(["z"])")}), {});
  ASSERT_TRUE(cast);
  auto stream = reader_into_arrow_reader(std::move(*cast));
  std::string failure;
  std::vector<BatchPtr> got = drain(*stream, &failure);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0]->column(0)->Equals(*json(arrow::int64(), "[1, 2]")));
  EXPECT_EQ(failure, "the source broke");
  // The source still holds the batch of 3, so an empty second drain shows that the stream
  // remembers its failure.
  EXPECT_TRUE(drain(*stream).empty()) << "nothing after a failure";

  // A finished reader keeps its schema and yields nothing.
  auto done = reader_from_arrow_reader(root, list_reader({}), {});
  ASSERT_TRUE(done);
  // The source list is empty, so this one pull reaches the end and finishes the reader before it
  // is converted.
  ASSERT_TRUE(done->next());
  auto empty = reader_into_arrow_reader(std::move(*done));
  // The source schema has int32 for a; int64 shows that the schema comes from the root.
  EXPECT_TRUE(empty->schema()->field(0)->type()->Equals(*arrow::int64()));
  EXPECT_TRUE(drain(*empty).empty());
}

TEST(SerieReaders, RecordColumnsHeldInMemory) {
  Field root = field_of("row", "struct<a: int32, b: utf8>", false);
  auto first = arrow_bridge::serie_from_record_batch(root, *ab_batch("[1, 2]", R"(["x", "y"])"));
  auto second = arrow_bridge::serie_from_record_batch(root, *ab_batch("[3]", R"(["z"])"));
  ASSERT_TRUE(first && second);
  auto built = reader_from_record_columns(root, {*first, *second});
  ASSERT_TRUE(built) << built.error().message();
  auto one = built->next();
  ASSERT_TRUE(one && one->has_value());
  // A held column is handed out as it is, sharing its structure, with no cast or copy.
  EXPECT_TRUE((*one)->shares_structure_with(*first));
  // One of the two columns has been pulled already, so the stream starts at the second.
  auto stream = reader_into_arrow_reader(std::move(*built));
  std::vector<BatchPtr> rest = drain(*stream);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->num_rows(), 1);
  // Buffer 1 of an int32 array holds its values. The same buffer on both sides shows that child a
  // went into the batch without a copy.
  EXPECT_EQ(rest[0]->column(0).get()->data()->buffers[1],
            serie::serie_as_arrow(*second)->data()->child_data[0]->buffers[1]);

  auto not_record = reader_from_record_columns(field_of("x", "int32", false), {});
  ASSERT_FALSE(not_record);
}

TEST(SerieReaders, AHeldColumnThatMakesNoBatchIsConsumedAndTheNextFollows) {
  Field root = field_of("row", "struct<a: int32, b: utf8>", false);
  auto first = arrow_bridge::serie_from_record_batch(root, *ab_batch("[1, 2]", R"(["x", "y"])"));
  auto third = arrow_bridge::serie_from_record_batch(root, *ab_batch("[3]", R"(["z"])"));
  // An int32 column is no record column, yet building the reader below accepts it; the refusal
  // comes when its turn is pulled.
  auto stray = arrow_bridge::serie_from_arrow_array(field_of("n", "int32"), json(arrow::int32(), "[5]"));
  ASSERT_TRUE(first && third && stray) << (stray ? "" : stray.error().message());
  auto built = reader_from_record_columns(root, {*first, *stray, *third});
  ASSERT_TRUE(built) << built.error().message();
  auto stream = reader_into_arrow_reader(std::move(*built));
  BatchPtr batch;
  ASSERT_TRUE(stream->ReadNext(&batch).ok());
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->num_rows(), 2);
  // The variable still holds the first batch here, so the null check after this call shows that a
  // failing pull clears it.
  EXPECT_FALSE(stream->ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
  // Unlike a broken source, a held column that fails costs just its own turn: the pulls give 2
  // rows, an error, 1 row and then the end.
  ASSERT_TRUE(stream->ReadNext(&batch).ok());
  ASSERT_NE(batch, nullptr);
  EXPECT_TRUE(batch->column(0)->Equals(*json(arrow::int32(), "[3]")));
  ASSERT_TRUE(stream->ReadNext(&batch).ok());
  EXPECT_EQ(batch, nullptr);
}

}  // namespace
