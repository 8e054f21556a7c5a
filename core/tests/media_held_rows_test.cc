// What a write holds of the caller's rows before its turn: past the memory
// bound in a file without a name beside the target, read back as pulled, as
// often as asked, and nothing of it left in the folder.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kestrum/local/held_bytes.h"
#include "kestrum/media/held_rows.h"
#include "record_fixtures.h"
#include "scratch_folder.h"

namespace held_rows_test {

using namespace kestrum;
using testing_support::array_of;
using testing_support::ScratchFolder;

// Walks the iterator to its default-constructed end, which counts the folder's direct children; a
// new subfolder counts as one entry, whatever is in it.
size_t entries(const ScratchFolder& scratch) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(scratch.dir), {}));
}

TEST(HeldRows, PastTheBoundTheRowsComeBackAsPulledFromAFileWithoutAName) {
  ScratchFolder scratch;
  auto schema = arrow::schema({arrow::field("id", arrow::int64()), arrow::field("name", arrow::utf8()),
                               arrow::field("tag", arrow::dictionary(arrow::int32(), arrow::utf8()))},
                              arrow::key_value_metadata({"origin"}, {"caller"}));
  std::vector<std::shared_ptr<arrow::RecordBatch>> pulled;
  // The dictionaries alternate, so index 0 reads "z" in batch 0 and "x" in batch 1; rows tied to
  // the first batch's dictionary would compare unequal.
  for (int i = 0; i < 4; ++i) {
    // Each batch's dictionary is its own.
    auto tags = arrow::DictionaryArray::FromArrays(array_of(arrow::int32(), "[0, 1, 0]"),
                                                   array_of(arrow::utf8(), i % 2 ? R"(["x", "y"])" : R"(["z", "w"])"));
    ASSERT_TRUE(tags.ok());
    pulled.push_back(arrow::RecordBatch::Make(schema, 3,
                                              {array_of(arrow::int64(), "[" + std::to_string(3 * i) + ", 1, null]"),
                                               array_of(arrow::utf8(), R"(["a", null, "c"])"), *tags}));
  }
  // One GiB is far above these four small batches and one byte is below them, so the same checks
  // run on both sides of the bound.
  for (const uint64_t bound : {uint64_t{1} << 30, uint64_t{1}}) {
    SCOPED_TRACE(bound);
    auto source = arrow::RecordBatchReader::Make(pulled, schema);
    ASSERT_TRUE(source.ok());
    Result<media::HeldRows> held = media::HeldRows::pull(**source, scratch.path("t.parquet"), bound);
    ASSERT_TRUE(held) << held.error().message();
    // Counted while the rows are still held, so a file with a name beside t.parquet would show
    // here.
    EXPECT_EQ(entries(scratch), 0u);
    // The first round drains its reader; the second needs reader() to start again from the first
    // row.
    for (int round = 0; round < 2; ++round) {
      Result<std::shared_ptr<arrow::RecordBatchReader>> back = held->reader();
      ASSERT_TRUE(back) << back.error().message();
      // The true asks for metadata to be compared too, so origin = caller has to survive.
      EXPECT_TRUE((*back)->schema()->Equals(*schema, true));
      auto table = (*back)->ToTable();
      ASSERT_TRUE(table.ok()) << table.status().ToString();
      auto expected = arrow::Table::FromRecordBatches(schema, pulled);
      ASSERT_TRUE(expected.ok());
      EXPECT_TRUE((*table)->Equals(**expected, true));
    }
  }
}

TEST(HeldBytes, PastTheBoundTheBytesComeBackInOrder) {
  ScratchFolder scratch;
  local::HeldBytes held(scratch.path("new/deeper/t.txt"), 8);
  std::string expected;
  for (int i = 0; i < 100; ++i) {
    const std::string line = "line " + std::to_string(i) + "\n";
    ASSERT_TRUE(held.append(line));
    expected += line;
  }
  EXPECT_EQ(held.size(), expected.size());
  EXPECT_EQ(entries(scratch), 0u);
  std::string back;
  ASSERT_TRUE(held.for_each_piece(7, [&](std::string_view piece) -> Status {
    EXPECT_LE(piece.size(), 7u);
    back.append(piece);
    return ok();
  }));
  EXPECT_EQ(back, expected);
}

}  // namespace held_rows_test
