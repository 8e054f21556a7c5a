/*
 * Charges small hand-built Arrow arrays to a SizeBudget and compares the bytes and slots it
 * gathers with sums spelled out in the tests. A budget starts at zero and charges add to it, so a
 * fresh one is taken for each sum that is checked. Whole arrays, selected rows, buffer lists and
 * text casts go through separate charge functions, while the expected sums share the same parts: a
 * bitmap byte count, offsets, then payload or child rows. Refusals are compared by their exact
 * message, which outcome extracts.
 */
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kestrum/budget/arrow_accounting.h"
#include "kestrum/datatype/params.h"
#include "kestrum/field/field.h"

namespace kestrum::budget {
namespace {

using datatype::DataTypeKindTag;
using Tag = DataTypeKindTag;

DataType of(Tag tag) { return DataType::of(tag); }
Field field(std::string_view name, DataType t) { return Field(Text::copy_unchecked(name), std::move(t), true); }
// Folds success and failure into one string, so a single EXPECT_EQ shows either the exact message
// or an unexpected "ok".
std::string outcome(const ArrowStatus& st) { return st ? std::string("ok") : st.error().message(); }

// The append is checked with EXPECT because ASSERT returns without a value and so needs a void
// function; ValueOrDie then aborts if the array cannot be finished.
std::shared_ptr<arrow::Array> int32s(std::vector<int32_t> v) {
  arrow::Int32Builder b(arrow::default_memory_pool());
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}
std::shared_ptr<arrow::Array> int8s(std::vector<int8_t> v) {
  arrow::Int8Builder b(arrow::default_memory_pool());
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}
std::shared_ptr<arrow::Array> strings(std::vector<std::string> v) {
  arrow::StringBuilder b(arrow::default_memory_pool());
  EXPECT_TRUE(b.AppendValues(v).ok());
  return b.Finish().ValueOrDie();
}

// The sums follow one pattern: 24 bytes for each buffer besides validity, and 136 for each child
// record plus the child's own structure. A list of int32 has one offsets buffer and one child, so
// 24 + 136 + 24 = 184; a struct has no such buffer and pays for its children only.
TEST(ArrowAccounting, StructureHandlesAndChildRecords) {
  struct Case {
    const char* name;
    std::shared_ptr<arrow::Array> array;
    uint64_t bytes;
  };
  // The same array serves as several children below, and is charged once per position: the sparse
  // union lists it three times and expects 3 * 24 for it.
  auto i = int32s({1, 2, 3});
  const std::vector<Case> cases = {
      {"int32", i, 24},
      {"utf8", strings({"a"}), 48},
      {"sparse union of three", arrow::SparseUnionArray::Make(*int8s({0, 1, 2}), {i, i, i}).ValueOrDie(),
       24 + 3 * 136 + 3 * 24},
      {"dense union of two", arrow::DenseUnionArray::Make(*int8s({0, 1}), *int32s({0, 0}), {i, i}).ValueOrDie(),
       48 + 2 * 136 + 2 * 24},
      {"run-end encoded", arrow::RunEndEncodedArray::Make(3, int32s({3}), int32s({7})).ValueOrDie(), 296 + 24 + 24},
      {"list", arrow::ListArray::FromArrays(*int32s({0, 3}), *i).ValueOrDie(), 24 + 136 + 24},
      {"struct", arrow::StructArray::Make({i, i}, std::vector<std::string>{"a", "b"}).ValueOrDie(),
       2 * 136 + 2 * 24},
  };
  for (const Case& c : cases) {
    SizeBudget b;
    ASSERT_TRUE(charge_array_structure(b, *c.array)) << c.name;
    EXPECT_EQ(b.bytes, c.bytes) << c.name;
    // Structure is counted in bytes alone; rows take slots only when the data itself is charged.
    EXPECT_EQ(b.slots, 0u) << c.name;
  }
}

TEST(ArrowAccounting, SlicedListChargesOnlyItsChildRows) {
  std::vector<int32_t> offsets, items(300, 1);
  // Gives 101 offsets, 0 to 300, which makes 100 rows of three items each.
  for (int32_t o = 0; o <= 300; o += 3) offsets.push_back(o);
  auto list = arrow::ListArray::FromArrays(*int32s(offsets), *int32s(items)).ValueOrDie();
  auto sliced = list->Slice(34, 2);  // offsets start at 102
  DataType own = datatype::serie_datatype(Tag::Serie, field("item", of(Tag::Int32)));
  SizeBudget b;
  ASSERT_TRUE(charge_arrow_array(b, *sliced, own));
  // Rows 34 and 35 have the offsets 102, 105 and 108, so they reach 6 of the 300 items: 2 list
  // slots plus 6 item slots.
  EXPECT_EQ(b.slots, 2u + 6);
  // The list level takes one bitmap byte and three 4-byte offsets, the item level one bitmap byte
  // and six 4-byte values, 38 bytes in all.
  EXPECT_EQ(b.bytes, (1u + 12) + (1 + 24));

  SizeBudget picked;
  // Rows 5 and 6 cover items 15 to 21 without a gap and row 9 covers items 27 to 30, end excluded,
  // so 6 + 3 items are charged under 3 list rows.
  ASSERT_TRUE(charge_selected_rows(picked, *list, Selection::indices({5, 6, 9}), own, false));
  EXPECT_EQ(picked.slots, 3u + 9) << "rows 5 and 6 share one child range, row 9 another";
}

TEST(ArrowAccounting, StructWithMoreColumnsThanFieldsChargesTheCommonOnes) {
  auto i = int32s({1, 2});
  auto record = arrow::StructArray::Make({i, i, i}, std::vector<std::string>{"a", "b", "c"}).ValueOrDie();
  DataType own = datatype::struct_datatype({field("a", of(Tag::Int32))});
  SizeBudget b;
  ASSERT_TRUE(charge_arrow_array(b, *record, own));
  // Two struct rows and the two rows of column a; columns b and c have no field in the datatype
  // and add nothing.
  EXPECT_EQ(b.slots, 4u);
}

TEST(ArrowAccounting, MismatchedArrayIsRefused) {
  SizeBudget b;
  DataType own = datatype::serie_datatype(Tag::Serie, field("item", of(Tag::Int32)));
  EXPECT_EQ(outcome(charge_arrow_array(b, *int32s({1}), own)),
            "incompatible Arrow record schema: Arrow array implementation does not match datatype int32");
}

TEST(ArrowAccounting, PayloadOfSelectedTextRows) {
  auto text = strings({"a", "bcd", "", "efgh"});
  SizeBudget b;
  // Ranges are half-open, so {1, 2} and {3, 4} pick the single rows "bcd" and "efgh".
  ASSERT_TRUE(charge_selected_rows(b, *text, Selection::ranges({{1, 2}, {3, 4}}), of(Tag::Utf8String), false));
  // Level of 2 rows (bitmap 1, offsets 12), then 3 + 4 payload bytes.
  EXPECT_EQ(b.slots, 2u);
  EXPECT_EQ(b.bytes, 1u + 12 + 7);
  // The array has four rows, so a range ending at 5 is refused even though its first row exists.
  EXPECT_EQ(outcome(charge_selected_payload(b, *text, Selection::ranges({{3, 5}}))),
            "incompatible Arrow record schema: source range exceeds its array");
}

TEST(ArrowAccounting, ByteViewBuffersAlreadyHeldAreFree) {
  auto a = arrow::AllocateBuffer(4096).ValueOrDie();
  auto c = arrow::AllocateBuffer(100).ValueOrDie();
  std::shared_ptr<arrow::Buffer> held_a(std::move(a)), held_c(std::move(c));
  std::vector<std::shared_ptr<arrow::Buffer>> held = {held_a, held_c};

  SizeBudget same;
  ASSERT_TRUE(charge_byte_view_buffers(same, held, held));
  // Two incoming buffers at 24 bytes each: the handles are charged even when the memory behind
  // them is already held.
  EXPECT_EQ(same.bytes, 48u);

  // It has the same size as held_a, so a match by size alone would wrongly take it for a held
  // buffer.
  std::shared_ptr<arrow::Buffer> fresh(arrow::AllocateBuffer(4096).ValueOrDie());
  // The order differs from the held list, because a buffer must be recognised wherever it stands.
  std::vector<std::shared_ptr<arrow::Buffer>> incoming = {held_c, fresh, held_a};
  SizeBudget one_new;
  ASSERT_TRUE(charge_byte_view_buffers(one_new, incoming, held));
  // Three handles make 72 bytes, and only the 4096 bytes of the fresh buffer come on top. Any
  // working memory used for the comparison must not remain in the total.
  EXPECT_EQ(one_new.bytes, 72u + 4096) << "scratch lists are given back";
}

TEST(ArrowAccounting, RunEndArraysChargeRunsAndSelectedRuns) {
  auto ree = arrow::RunEndEncodedArray::Make(7, int32s({3, 7}), int32s({10, 20})).ValueOrDie();
  DataType own = *datatype::run_end_datatype(Field(Text::from_static("run_ends"), of(Tag::Int32), false),
                                             field("values", of(Tag::Int32)));
  SizeBudget all;
  ASSERT_TRUE(charge_arrow_array(all, *ree, own));
  // Two values counted, two run ends, two values.
  EXPECT_EQ(all.slots, 2u + 2 + 2);

  SizeBudget picked;
  // Rows 4 and 5 both lie in the second run, which spans rows 3 to 6, so one run is enough for
  // them.
  ASSERT_TRUE(charge_selected_rows(picked, *ree, Selection::ranges({{4, 6}}), own, false));
  // Level of 2 rows, one run: one run end and one value.
  EXPECT_EQ(picked.slots, 2u + 1 + 1);

  std::vector<int16_t> ends = {30000, 32767};
  arrow::Int16Builder eb;
  ASSERT_TRUE(eb.AppendValues(ends).ok());
  auto run_ends16 = eb.Finish().ValueOrDie();
  auto ree16 = arrow::RunEndEncodedArray::Make(32767, run_ends16, int32s({1, 2})).ValueOrDie();
  DataType own16 = *datatype::run_end_datatype(Field(Text::from_static("run_ends"), of(Tag::Int16), false),
                                               field("values", of(Tag::Int32)));
  SizeBudget limit;
  // The ranges overlap, and row 0 counts each time it is picked: 32767 + 1 = 32768 rows. The last
  // run end would have to hold that number, one more than an int16 can.
  EXPECT_EQ(outcome(charge_selected_rows(limit, *ree16, Selection::ranges({{0, 32767}, {0, 1}}), own16, false)),
            "Arrow physical materialization exceeds the run-end value safety limit: expected at most 32767, got "
            "32768");
}

TEST(ArrowAccounting, TextCastPayloads) {
  auto numbers = int32s({5, 1234, -7});
  SizeBudget plain;
  ASSERT_TRUE(charge_text_cast(plain, *numbers, of(Tag::Utf8String), Selection::all(3)));
  // The payload is the length of the printed numbers: "5", "1234" and "-7", sign included.
  EXPECT_EQ(plain.bytes, 1u + 4 + 2);
  SizeBudget view;
  ASSERT_TRUE(charge_text_cast(view, *numbers, of(Tag::Utf8StringView), Selection::all(3)));
  EXPECT_EQ(view.bytes, 7u + 4) << "the longest payload once more";
  SizeBudget text;
  ASSERT_TRUE(charge_text_cast(text, *strings({"ab", "cde"}), of(Tag::LargeUtf8String), Selection::indices({1, 1})));
  // Source text is measured as it stands, and row 1 is picked twice, so "cde" counts 3 + 3.
  EXPECT_EQ(text.bytes, 6u);
  SizeBudget bytes;
  EXPECT_EQ(outcome(charge_text_cast(bytes, *numbers, DataType::from_raw({Tag::FixedBinary, 0, 0, 0}),
                                     Selection::all(3))),
            "invalid bytes datatype: expected a width of at least one byte, got 0");
}

TEST(ArrowAccounting, RepeatedTextCast) {
  auto numbers = int32s({5, 1234, -7});
  // Leaves out row 1, so a cast prints "5" and "-7", which take 3 bytes.
  const Selection pick = Selection::indices({0, 2});
  SizeBudget rows;
  ASSERT_TRUE(charge_selected_rows(rows, *numbers, pick, of(Tag::Int32), false));
  SizeBudget cast;
  ASSERT_TRUE(charge_text_cast(cast, *numbers, of(Tag::Utf8String), pick));
  ASSERT_EQ(cast.bytes, 1u + 2);
  // The rows are charged once and only the cast is multiplied, so zero casts still cost the rows
  // and three casts add 3 * 3 = 9 bytes.
  for (uint64_t times : {0u, 1u, 3u}) {
    SizeBudget repeated;
    ASSERT_TRUE(charge_repeated_text_cast(repeated, *numbers, pick, of(Tag::Utf8String), times));
    EXPECT_EQ(repeated.bytes, rows.bytes + times * cast.bytes) << times << " casts";
  }
  // A refused cast ends the repetition at its first attempt, after the rows
  // were charged.
  const DataType zero_width = DataType::from_raw({Tag::FixedBinary, 0, 0, 0});
  // Measures what one refused cast leaves in a budget, so the last check needs no fixed number for
  // it.
  SizeBudget once;
  ASSERT_FALSE(charge_text_cast(once, *numbers, zero_width, pick));
  SizeBudget refused;
  EXPECT_EQ(outcome(charge_repeated_text_cast(refused, *numbers, pick, zero_width, 3)),
            "invalid bytes datatype: expected a width of at least one byte, got 0");
  EXPECT_EQ(refused.bytes, rows.bytes + once.bytes);
}

}  // namespace
}  // namespace kestrum::budget
