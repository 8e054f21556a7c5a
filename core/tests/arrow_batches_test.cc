// Byte sizes of list-like arrays and their slices.
#include "kestrum/arrow/batches.h"

#include <gtest/gtest.h>

#include <arrow/array.h>
#include <arrow/type.h>

#include "serie_fixtures.h"

namespace {

using namespace kestrum;
using namespace kestrum::arrow_bridge;
using serie::fixtures::field_of;
using serie::fixtures::json_array;

std::shared_ptr<arrow::Array> int32s(const std::vector<int32_t>& values) {
  auto buffer = arrow::Buffer::FromVector(values);
  return std::make_shared<arrow::Int32Array>(static_cast<int64_t>(values.size()), buffer);
}

TEST(ListSizes, OffsetsWindowAndChildRowsReached) {
  // One empty row whose offsets are 5, 5: two offsets, no child row.
  auto empty_row = arrow::ListArray::FromArrays(*int32s({5, 5}), *int32s(std::vector<int32_t>(8, 1))).ValueOrDie();
  EXPECT_EQ(list_array_bytes(*empty_row), 8u);

  // A slice of one row out of a long list counts its own two offsets, not the
  // whole offsets buffer it shares.
  std::vector<int32_t> offsets;
  for (int32_t o = 0; o <= 3000; o += 3) offsets.push_back(o);
  auto list = arrow::ListArray::FromArrays(*int32s(offsets), *int32s(std::vector<int32_t>(3000, 1))).ValueOrDie();
  EXPECT_EQ(list_array_bytes(*list), 1001u * 4u + 3000u * 4u);
  EXPECT_EQ(list_array_bytes(*list->Slice(500, 1)), 2u * 4u + 3u * 4u);
  EXPECT_EQ(array_kind_bytes(*list->Slice(500, 1)), list_array_bytes(*list->Slice(500, 1)));

  // Maps and nested lists: array_kind_bytes measures each level.
  auto map = json_array(field_of("m", "map<utf8, int64>"), R"([[["a", 1]], [], [["b", 2], ["c", 3]]])");
  auto tail = map->Slice(1, 2);
  EXPECT_EQ(array_kind_bytes(*tail), 3u * 4u + array_kind_bytes(*static_cast<const arrow::MapArray&>(*map)
                                                                             .values()
                                                                             ->Slice(1, 2)));
  auto nested = json_array(field_of("n", "serie<serie<int64>>"), "[[[1, 2], [3]], [[4]]]");
  EXPECT_EQ(array_kind_bytes(*nested->Slice(1, 1)), 2u * 4u + (2u * 4u + 8u));
}

}  // namespace
