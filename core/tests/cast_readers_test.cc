/*
 * Checks that two record batch readers can be cast onto one root, chained or merged, and that a
 * compiled cast plan is reused while the schema stays the same. Small builders make in-memory
 * batches, a counting reader serves them, and drain turns what comes out into text that a test
 * compares whole. A test's readers share one pull counter, which shows whether building a chain or
 * being refused one reads any batch.
 */
#include "kestrum/cast/readers.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/builder.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>

#include <string>
#include <vector>

#include "kestrum/arrow/schema.h"
#include "kestrum/cast/plan.h"

namespace {

using namespace kestrum;
using namespace kestrum::cast;

// Values are cast to the builder's own type without a range check, so for int32 they must fit 32
// bits to arrive unchanged. ASSERT needs a void function, hence EXPECT.
template <class Builder>
std::shared_ptr<arrow::Array> built(const std::vector<int64_t>& values) {
  Builder b;
  for (int64_t v : values) EXPECT_TRUE(b.Append(static_cast<typename Builder::value_type>(v)).ok());
  return b.Finish().ValueOrDie();
}

// Numbers as an int32 or int64 array.
std::shared_ptr<arrow::Array> int_array(const std::shared_ptr<arrow::DataType>& type, std::vector<int64_t> values) {
  if (type->id() == arrow::Type::INT32) return built<arrow::Int32Builder>(values);
  return built<arrow::Int64Builder>(values);
}

std::shared_ptr<arrow::Array> text_array(std::vector<std::string> values) {
  arrow::StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE(b.Append(v).ok());
  return b.Finish().ValueOrDie();
}

std::shared_ptr<arrow::RecordBatch> batch_of(const std::string& name, std::shared_ptr<arrow::Array> column) {
  auto schema = arrow::schema({arrow::field(name, column->type())});
  // The length is read before the column is moved, since the arguments of Make may be evaluated in
  // any order.
  int64_t n = column->length();
  return arrow::RecordBatch::Make(schema, n, {std::move(column)});
}

// Counts its pulls; hands out its batches under the first batch's schema.
class CountingReader final : public arrow::RecordBatchReader {
 public:
  // schema_ is declared before batches_ and so is initialised first, while the parameter still
  // holds its batches; with the declarations swapped, at(0) would look into a moved-from vector.
  // An empty list makes at(0) throw.
  CountingReader(std::vector<std::shared_ptr<arrow::RecordBatch>> batches, int* pulls)
      : schema_(batches.at(0)->schema()), batches_(std::move(batches)), pulls_(pulls) {}
  std::shared_ptr<arrow::Schema> schema() const override { return schema_; }
  arrow::Status ReadNext(std::shared_ptr<arrow::RecordBatch>* out) override {
    // The pull that finds the end counts too, so draining one batch adds two.
    ++*pulls_;
    // The end is a null batch with an OK status, and at_ stays put, so later pulls give the end
    // again.
    if (at_ == batches_.size()) {
      out->reset();
      return arrow::Status::OK();
    }
    *out = batches_[at_++];
    return arrow::Status::OK();
  }

 private:
  std::shared_ptr<arrow::Schema> schema_;
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches_;
  std::size_t at_ = 0;
  int* pulls_;
};

Field root_of(const arrow::FieldVector& fields) {
  return arrow_bridge::field_from_arrow_schema("row", *arrow::schema(fields)).value();
}

// Every batch's rows as text, one entry per batch, after checking each batch
// carries the reader's schema.
std::vector<std::string> drain(arrow::RecordBatchReader& reader) {
  std::vector<std::string> out;
  for (;;) {
    std::shared_ptr<arrow::RecordBatch> batch;
    arrow::Status st = reader.ReadNext(&batch);
    if (!st.ok()) {
      // A failed pull ends the drain but keeps the batches before it, so a test can see how far
      // the reader got.
      out.push_back("error: " + st.message());
      return out;
    }
    if (batch == nullptr) return out;
    EXPECT_TRUE(batch->schema()->Equals(*reader.schema()));
    std::string rows;
    for (int c = 0; c < batch->num_columns(); ++c) {
      if (c > 0) rows += " | ";
      rows += batch->schema()->field(c)->name() + ":" + batch->column(c)->type()->ToString() + "=";
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        auto s = batch->column(c)->GetScalar(r).ValueOrDie();
        rows += (r > 0 ? "," : "") + (s->is_valid ? s->ToString() : std::string("null"));
      }
    }
    out.push_back(rows);
  }
}

TEST(CastReaders, ChainsCastOntoTheRoot) {
  int pulls = 0;
  // Lambdas make fresh readers, because a drain uses a reader up and two chains are built.
  auto left = [&] {
    return std::make_shared<CountingReader>(
        std::vector{batch_of("x", int_array(arrow::int32(), {1, 2}))}, &pulls);
  };
  // The column is X here but x in the root, so the cast has to match names across letter case as
  // well as parse text.
  auto right = [&] { return std::make_shared<CountingReader>(std::vector{batch_of("X", text_array({"3", "q"}))}, &pulls); };
  Field root = root_of({arrow::field("x", arrow::int64(), true)});

  auto both = chain_cast_readers(left(), right(), root, true);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(pulls, 0);  // nothing is read before a batch is asked for
  // The root's x is nullable, so with the last argument true the unparsable q becomes null.
  EXPECT_EQ(drain(**both), (std::vector<std::string>{"x:int64=1,2", "x:int64=3,null"}));

  // Unchecked, the text that is no number fails the pull that meets it.
  auto strict = chain_cast_readers(left(), right(), root, false);
  ASSERT_TRUE(strict);
  std::vector<std::string> got = drain(**strict);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], "x:int64=1,2");
  EXPECT_NE(got[1].find("error: "), std::string::npos) << got[1];
}

TEST(CastReaders, MergedRootFillsWhatASideLacks) {
  int pulls = 0;
  auto left = std::make_shared<CountingReader>(std::vector{batch_of("a", int_array(arrow::int64(), {1}))}, &pulls);
  auto right = std::make_shared<CountingReader>(std::vector{batch_of("b", text_array({"z"}))}, &pulls);
  auto merged = merged_root_reader(left, right, true);
  ASSERT_TRUE(merged) << merged.error().message();
  EXPECT_EQ(drain(**merged), (std::vector<std::string>{"a:int64=1 | b:string=null", "a:int64=null | b:string=z"}));

  // Here a and A meet as one column, and int64 against int32 is refused, not widened. The message
  // keeps the left's spelling.
  auto l2 = std::make_shared<CountingReader>(std::vector{batch_of("a", int_array(arrow::int64(), {1}))}, &pulls);
  auto r2 = std::make_shared<CountingReader>(std::vector{batch_of("A", int_array(arrow::int32(), {1}))}, &pulls);
  auto refused = merged_root_reader(l2, r2, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "incompatible Arrow record schema: expected one datatype for the merged column \"a\", got int64 on the "
            "left and int32 on the right");
}

TEST(CastReaders, RootsThatAreNoTableAreRefusedBeforeAnyPull) {
  int pulls = 0;
  auto reader = [&] {
    return std::make_shared<CountingReader>(std::vector{batch_of("x", int_array(arrow::int64(), {1}))}, &pulls);
  };
  Field nullable_root = root_of({arrow::field("x", arrow::int64())});
  nullable_root.set_nullable(true);
  // The x field by itself is an int64 and no record, whereas nullable_root is a record that may be
  // null.
  Field leaf = root_of({arrow::field("x", arrow::int64())}).dtype().struct_fields()[0];
  for (const Field& root : {nullable_root, leaf}) {
    auto chained = chain_cast_readers(reader(), reader(), root, true);
    ASSERT_FALSE(chained);
    EXPECT_NE(chained.error().message().find("is not a non-null record root, so it is not a table"), std::string::npos)
        << chained.error().message();
  }
  // A schema the plan cannot be compiled for (two columns one name apart
  // only by letter case) is refused too.
  auto ambiguous = std::make_shared<CountingReader>(
      std::vector{arrow::RecordBatch::Make(
          arrow::schema({arrow::field("x", arrow::int64()), arrow::field("X", arrow::int64())}), 1,
          {int_array(arrow::int64(), {1}), int_array(arrow::int64(), {2})})},
      &pulls);
  Field root = root_of({arrow::field("x", arrow::int64())});
  EXPECT_FALSE(chain_cast_readers(reader(), ambiguous, root, true));
  // The counter is shared by the readers of every attempt above, so zero covers all the refusals
  // at once.
  EXPECT_EQ(pulls, 0);
}

TEST(BatchPlanSlot, OnePlanPerRunOfOneSchema) {
  Field root = root_of({arrow::field("x", arrow::int64(), true)});
  auto ints = batch_of("x", int_array(arrow::int32(), {1}))->schema();
  auto texts = batch_of("x", text_array({"1"}))->schema();
  BatchPlanSlot slot;
  auto first = cached_batch_cast_plan(slot, ints, root, {});
  ASSERT_TRUE(first);
  // The equal schema is a new object in each round, so a hit there must come from comparing
  // contents, not pointers.
  for (int i = 0; i < 10; ++i) {
    // The very schema, then an equal one made anew: the same plan, no compile.
    EXPECT_EQ(cached_batch_cast_plan(slot, ints, root, {}).value(), *first);
    auto equal = batch_of("x", int_array(arrow::int32(), {2}))->schema();
    EXPECT_EQ(cached_batch_cast_plan(slot, equal, root, {}).value(), *first);
  }
  auto second = cached_batch_cast_plan(slot, texts, root, {});
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  // Going back to the int32 schema compiles again. The inputs equal those of first, so the
  // inequality below is about plan identity, not content.
  auto third = cached_batch_cast_plan(slot, ints, root, {});
  ASSERT_TRUE(third);
  EXPECT_NE(*third, *first);  // the slot holds one plan: the first was dropped
  // A schema no plan compiles for leaves the slot as it was.
  auto ambiguous = arrow::schema({arrow::field("x", arrow::int32()), arrow::field("X", arrow::int32())});
  EXPECT_FALSE(cached_batch_cast_plan(slot, ambiguous, root, {}));
  EXPECT_EQ(cached_batch_cast_plan(slot, ints, root, {}).value(), *third);
}

}  // namespace
