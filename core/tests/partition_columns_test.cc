// Batches widened with the partition columns their path spells.
#include "kestrum/iobase/partition_columns.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/json/from_string.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>

#include <optional>
#include <string>
#include <vector>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::iobase;
using serie::fixtures::field_of;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Every batch here carries the schema metadata k=v, so a test can check that widening keeps it.
// The row count comes from the parsed array: "[]" gives a batch of no rows that still has its one
// int64 column.
std::shared_ptr<arrow::RecordBatch> batch_of(const std::string& json_ints) {
  auto ids = arrow::json::ArrayFromJSONString(arrow::int64(), json_ints).ValueOrDie();
  auto schema = arrow::schema({arrow::field("id", arrow::int64())}, arrow::key_value_metadata({"k"}, {"v"}));
  return arrow::RecordBatch::Make(schema, ids->length(), {ids});
}

// metadata() is null on a field that has none, so it is tested before Get. A missing key makes Get
// return an error, which ValueOr turns into the empty text and so into "not marked".
bool marked(const arrow::Field& field) {
  return field.metadata() && field.metadata()->Get("FIELD:partition").ValueOr("") == "true";
}

// One widening of a three-row batch by a single pair. value_json is pasted into a JSON array, so
// an expected text brings its own quotes while numbers and null stand bare.
struct Case {
  const char* label;
  std::string name;
  std::string text;
  std::optional<std::string> root;  // struct type text of the declared root
  std::shared_ptr<arrow::DataType> type;
  bool nullable;
  std::string value_json;  // the expected value of every row
};

class WidenCase : public ::testing::TestWithParam<Case> {};

TEST_P(WidenCase, AddsTypedRepeatedMarkedColumn) {
  const Case& c = GetParam();
  std::optional<Field> root;
  // Without a declared root the optional stays empty and the call below gets a null pointer.
  // Otherwise the pointer refers to this local, which outlives the call.
  if (c.root) root = field_of("root", *c.root, false);
  Pairs pairs{{c.name, c.text}};
  auto widened = widen_batch_with_partitions(batch_of("[1, 2, 3]"), pairs, root ? &*root : nullptr);
  ASSERT_TRUE(widened) << widened.error().message();
  const auto& out = **widened;
  ASSERT_EQ(out.num_columns(), 2);
  EXPECT_EQ(out.num_rows(), 3);
  EXPECT_EQ(out.schema()->metadata()->Get("k").ValueOr(""), "v");
  const auto& field = *out.schema()->field(1);
  EXPECT_EQ(field.name(), c.name);
  EXPECT_TRUE(field.type()->Equals(*c.type)) << field.type()->ToString();
  // The new column takes its nullability from the declaration: "struct<n: int64>" gives a nullable
  // column, "date not null" does not. A column without a declaration is text and not nullable.
  EXPECT_EQ(field.nullable(), c.nullable);
  EXPECT_TRUE(marked(field));
  // Repeats the value once for each row of the batch: "42" becomes "[42, 42, 42]".
  std::string rows = "[" + c.value_json + ", " + c.value_json + ", " + c.value_json + "]";
  auto expected = arrow::json::ArrayFromJSONString(c.type, rows).ValueOrDie();
  EXPECT_TRUE(out.column(1)->Equals(*expected)) << out.column(1)->ToString();
}

// The date32 value counts days from 1970-01-01: 2024-01-01 is day 19723, and the 121 days of
// January to April 2024 bring 2024-05-01 to 19844. A root that declares only n leaves the pair
// region=eu as text, just as having no root does.
INSTANTIATE_TEST_SUITE_P(
    PartitionColumns, WidenCase,
    ::testing::Values(
        Case{"NoRootKeepsText", "year", "2024", std::nullopt, arrow::utf8(), false, R"("2024")"},
        Case{"UndeclaredNameKeepsText", "region", "eu", "struct<n: int64>", arrow::utf8(), false, R"("eu")"},
        Case{"NonNullDate", "day", "2024-05-01", "struct<day: date not null>", arrow::date32(), false, "19844"},
        Case{"NullableInt", "n", "42", "struct<n: int64>", arrow::int64(), true, "42"},
        // "null" is the text a null is written as.
        Case{"NullableIntNullTextIsNull", "n", "null", "struct<n: int64>", arrow::int64(), true, "null"},
        // The pair arrives decoded from its path segment: its text is taken as
        // it is, never decoded a second time.
        Case{"TextTakenAsGiven", "city", "a%2Fb c=é", std::nullopt, arrow::utf8(), false, R"("a%2Fb c=é")"},
        Case{"DeclaredTextKeepsEscapes", "city", "x%20y", "struct<city: utf8>", arrow::utf8(), true,
             R"("x%20y")"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(PartitionColumns, AnyDeclarationRefusesATextItCannotRead) {
  // Nullable or not, a text that does not convert is an error, never a null.
  for (const char* type : {"struct<n: int64 not null>", "struct<n: int64>"}) {
    // The two declarations differ only in nullability. The nullable one reads the text "null" as a
    // null in the cases above, but that does not extend to other unreadable texts such as "abc".
    Field root = field_of("root", type, false);
    Pairs pairs{{"n", "abc"}};
    auto widened = widen_batch_with_partitions(batch_of("[1]"), pairs, &root);
    EXPECT_FALSE(widened) << type;
  }
}

// The batch's own column wins over a pair of the same name: the rows keep 1999 and 2000 although
// the pair says 2024. Only the pair whose name the batch lacks adds a column.
TEST(PartitionColumns, ColumnAlreadyPresentIsKeptUnmarked) {
  auto years = arrow::json::ArrayFromJSONString(arrow::int64(), "[1999, 2000]").ValueOrDie();
  auto batch = arrow::RecordBatch::Make(arrow::schema({arrow::field("year", arrow::int64())}), 2, {years});
  Pairs pairs{{"year", "2024"}, {"month", "05"}};
  auto widened = widen_batch_with_partitions(batch, pairs, nullptr);
  ASSERT_TRUE(widened) << widened.error().message();
  // One column that was there plus month. A second year column would make three.
  ASSERT_EQ((*widened)->num_columns(), 2);
  // This compares pointers, so the column must be the very same array and not an equal copy.
  EXPECT_EQ((*widened)->column(0), years);
  EXPECT_FALSE(marked(*(*widened)->schema()->field(0)));
  EXPECT_EQ((*widened)->schema()->field(1)->name(), "month");
}

TEST(PartitionColumns, NoPairsHandsBackTheBatch) {
  auto batch = batch_of("[1]");
  auto widened = widen_batch_with_partitions(batch, Pairs{}, nullptr);
  ASSERT_TRUE(widened);
  // Also a comparison of pointers: with nothing to add, the batch itself comes back instead of a
  // rebuilt one.
  EXPECT_EQ(*widened, batch);
}

// The slots are resolved once from the pairs and the root, then carry state from batch to batch.
// widen_record_batch fills them in as it goes, so the order of the three calls below matters:
// first no rows, then 2, then 3.
TEST(PartitionColumns, SlotsResolveOnceAcrossBatches) {
  Field root = field_of("root", "struct<day: date not null>", false);
  Pairs pairs{{"day", "2024-05-01"}, {"tag", "x"}};
  std::vector<PartitionSlot> slots = partition_slots(pairs, &root);
  ASSERT_EQ(slots.size(), 2u);
  // The root declares day but not tag, so only the first slot has a declared type to convert to.
  ASSERT_TRUE(slots[0].declared);
  EXPECT_FALSE(slots[1].declared);

  // An empty batch widens the schema without making a value.
  auto empty = widen_record_batch(slots, batch_of("[]"));
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ((*empty)->num_columns(), 3);
  EXPECT_EQ((*empty)->column(1)->length(), 0);
  EXPECT_TRUE((*empty)->column(1)->type()->Equals(arrow::date32()));
  // The schema alone needs the conversion plan, so the empty batch has already set it. The value
  // waits for a batch that has rows.
  ASSERT_TRUE(slots[0].plan);
  EXPECT_FALSE(slots[0].value);
  // Kept from the empty batch, to show further down that two more batches leave the same field and
  // plan in the slot.
  auto field = slots[0].arrow_field;
  auto plan = slots[0].plan;

  auto first = widen_record_batch(slots, batch_of("[1, 2]"));
  ASSERT_TRUE(first) << first.error().message();
  // The first batch with rows has converted the text. The next batch has 3 rows instead of 2 and
  // must still find this value in the slot, so the value cannot depend on a row count.
  auto value = slots[0].value;
  ASSERT_TRUE(value);
  auto second = widen_record_batch(slots, batch_of("[3, 4, 5]"));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(slots[0].arrow_field, field);
  EXPECT_EQ(slots[0].plan, plan);
  EXPECT_EQ(slots[0].value, value);
  // Empty or not, the batches share one schema down to the metadata, which includes the partition
  // marks on the fields.
  EXPECT_TRUE((*second)->schema()->Equals(*(*empty)->schema(), /*check_metadata=*/true));
  EXPECT_EQ((*second)->column(2)->length(), 3);
}

}  // namespace
