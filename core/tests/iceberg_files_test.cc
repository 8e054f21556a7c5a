// Cutting written rows into files of the target size, and the stable hash
// and order of data-file records.
#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "kestrum/iceberg/data_file_record.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/table_plan.h"
#include "kestrum/iceberg/table_sort.h"

namespace kestrum::iceberg {
namespace {

std::shared_ptr<arrow::RecordBatch> longs(int64_t from, int64_t count) {
  arrow::Int64Builder builder;
  for (int64_t i = 0; i < count; ++i) EXPECT_TRUE(builder.Append(from + i).ok());
  std::shared_ptr<arrow::Array> array;
  EXPECT_TRUE(builder.Finish(&array).ok());
  return arrow::RecordBatch::Make(arrow::schema({arrow::field("v", arrow::int64())}), count, {array});
}

std::vector<int64_t> chunk_rows(const std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>& chunks) {
  std::vector<int64_t> out;
  for (const auto& chunk : chunks) {
    int64_t rows = 0;
    for (const auto& batch : chunk) rows += batch->num_rows();
    out.push_back(rows);
  }
  return out;
}

std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>> split(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, uint64_t target,
    DataFileFormat format = DataFileFormat::Parquet) {
  auto runs = split_for_target_size(batches, target, longs(0, 0)->schema(), format);
  EXPECT_TRUE(runs) << runs.error().message();
  return runs ? std::move(*runs) : std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>{};
}

std::vector<int64_t> values_of(const std::vector<std::vector<std::shared_ptr<arrow::RecordBatch>>>& runs) {
  std::vector<int64_t> values;
  for (const auto& run : runs) {
    for (const auto& batch : run) {
      const auto& column = static_cast<const arrow::Int64Array&>(*batch->column(0));
      for (int64_t i = 0; i < column.length(); ++i) values.push_back(column.Value(i));
    }
  }
  return values;
}

TEST(IcebergFiles, SplitForTargetSize) {
  // Ten int64 rows are 80 bytes of Arrow data; encoded, they are larger than
  // a target of a few bytes, so every row is a file of its own.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> one{longs(0, 10)};
  const std::vector<std::shared_ptr<arrow::RecordBatch>> two{longs(0, 4), longs(4, 6)};
  const std::vector<int64_t> singles(10, 1);
  EXPECT_EQ(chunk_rows(split(one, 80)), (std::vector<int64_t>{10}));
  EXPECT_EQ(chunk_rows(split(one, 24)), singles);
  EXPECT_EQ(chunk_rows(split(two, 24, DataFileFormat::Avro)), singles);
  // The rows keep their order across the cut, batches sliced where it falls.
  EXPECT_EQ(values_of(split(two, 1)), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(chunk_rows(split({}, 1)), (std::vector<int64_t>{0}));
  // Rows are shared evenly: no run holds more than one row beyond another.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> many{longs(0, 30000), longs(30000, 70001)};
  const auto runs = split(many, 64 * 1024);
  ASSERT_GT(runs.size(), 1u);
  const std::vector<int64_t> rows = chunk_rows(runs);
  EXPECT_LE(*std::max_element(rows.begin(), rows.end()) - *std::min_element(rows.begin(), rows.end()), 1);
  EXPECT_EQ(values_of(runs).size(), 100001u);
}

TEST(IcebergFiles, SortColumnsResolveInTheBatch) {
  // Columns a: int64 and s: struct<b: int64>, s null in the second row.
  auto a = longs(0, 3)->column(0);
  auto b = longs(10, 3)->column(0);
  auto struct_type = arrow::struct_({arrow::field("b", arrow::int64())});
  auto validity = arrow::AllocateBitmap(3).ValueOrDie();
  arrow::bit_util::SetBitsTo(validity->mutable_data(), 0, 3, true);
  arrow::bit_util::ClearBit(validity->mutable_data(), 1);
  auto s = std::make_shared<arrow::StructArray>(struct_type, 3, arrow::ArrayVector{b}, validity, 1);
  auto batch = arrow::RecordBatch::Make(
      arrow::schema({arrow::field("a", arrow::int64()), arrow::field("s", struct_type)}), 3, {a, s});
  auto key = [](std::vector<std::string_view> names) {
    WriteSortKey k;
    for (std::string_view n : names) k.path.push_back(Text::copy_unchecked(n));
    return k;
  };
  const std::pair<std::vector<std::string_view>, const char*> refused[] = {
      {{}, "expected a non-empty sort column path"},
      {{"A"}, "expected the sort column A in the batch, got none"},
      {{"a", "b"}, "expected a struct on the sort column path before b, got int64"},
      {{"s", "c"}, "expected a nested sort column c, got none"},
  };
  for (const auto& [names, message] : refused) {
    const WriteSortKey keys[] = {key({"a"}), key(names)};
    auto resolved = resolve_sort_columns(*batch, keys);
    ASSERT_FALSE(resolved) << message;
    EXPECT_EQ(resolved.error().message(), std::string("invalid iceberg data at byte 0: ") + message);
  }
  const WriteSortKey keys[] = {key({"s", "b"}), key({"a"})};
  auto resolved = resolve_sort_columns(*batch, keys);
  ASSERT_TRUE(resolved) << resolved.error().message();
  ASSERT_EQ(resolved->size(), 2u);
  // The nested column as the struct's rows see it: null where s is null.
  EXPECT_TRUE((*resolved)[0].array->IsNull(1));
  EXPECT_EQ(static_cast<const arrow::Int64Array&>(*(*resolved)[0].array).Value(2), 12);
  EXPECT_EQ((*resolved)[1].array.get(), a.get());

  // Sorting by s.b descending, nulls first, then by a.
  WriteSortKeys order;
  order.keys = {key({"s", "b"}), key({"a"})};
  order.keys[0].descending = true;
  order.keys[0].nulls_first = true;
  auto sorted = sort_file_batches({batch}, order);
  ASSERT_TRUE(sorted) << sorted.error().message();
  ASSERT_EQ(sorted->size(), 1u);
  const auto& ids = static_cast<const arrow::Int64Array&>(*(*sorted)[0]->column(0));
  EXPECT_EQ((std::vector<int64_t>{ids.Value(0), ids.Value(1), ids.Value(2)}), (std::vector<int64_t>{1, 2, 0}));
  order.keys[1] = key({"missing"});
  auto failed = sort_file_batches({batch}, order);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "invalid iceberg data at byte 0: expected the sort column missing in the batch, got none");
}

TEST(IcebergFiles, DataFileRecordHashAndOrder) {
  DataFileRecord a;
  a.path = Text::from_static("file:///t/data/a.parquet");
  a.column_sizes = {{2, 20}, {1, 10}};
  a.lower_bounds = {{1, "\x01"}};
  DataFileRecord b = a;
  b.column_sizes = {{1, 10}, {2, 20}};
  // The stored order of statistics changes neither the hash nor the order.
  EXPECT_EQ(data_file_stable_hash(a), data_file_stable_hash(b));
  EXPECT_EQ(compare_data_file_records(a, b), 0);
  // An absent sort order id is not a sort order id of 0, and orders first.
  DataFileRecord zero = a;
  zero.sort_order_id = 0;
  EXPECT_NE(data_file_stable_hash(a), data_file_stable_hash(zero));
  EXPECT_LT(compare_data_file_records(a, zero), 0);
  // Absent and empty equality ids differ.
  DataFileRecord empty_ids = a;
  empty_ids.equality_ids = std::vector<int32_t>{};
  EXPECT_NE(data_file_stable_hash(a), data_file_stable_hash(empty_ids));
  // The format compares by its MIME text.
  DataFileRecord avro = a;
  avro.mime_type = mime_type::KnownMime::Avro;
  EXPECT_EQ(compare_data_file_records(avro, a) < 0, avro.mime_type.text() < a.mime_type.text());

  ScanCounts counts{5, 1, 2, 3, 4};
  ScanCounts other = counts;
  other.files_planned = 2;
  EXPECT_NE(scan_counts_stable_hash(counts), scan_counts_stable_hash(other));
  EXPECT_EQ(scan_counts_stable_hash(counts), scan_counts_stable_hash(ScanCounts{5, 1, 2, 3, 4}));
  EXPECT_NE(compaction_stable_hash(Compaction{1, 2, 3}), compaction_stable_hash(Compaction{2, 1, 3}));
}

TEST(IcebergFiles, DataFileFormats) {
  for (std::string_view name : {"PARQUET", "AVRO", "ORC", "PUFFIN"}) {
    auto mime = data_file_mime_type(name);
    ASSERT_TRUE(mime);
    EXPECT_EQ(data_file_format_name(*mime), name);
  }
  EXPECT_TRUE(data_file_mime_type("parquet"));
  EXPECT_FALSE(data_file_mime_type("CSV"));
}

}  // namespace
}  // namespace kestrum::iceberg
