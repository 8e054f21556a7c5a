// Cutting written rows into files of the target size, and the stable hash
// and order of data-file records.
#include <arrow/api.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "kestrum/iceberg/data_file_record.h"
#include "kestrum/iceberg/table.h"
#include "kestrum/iceberg/table_files.h"
#include "kestrum/iceberg/table_plan.h"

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

TEST(IcebergFiles, SplitForTargetSize) {
  // Ten int64 rows are 80 bytes of Arrow data.
  const std::vector<std::shared_ptr<arrow::RecordBatch>> one{longs(0, 10)};
  const std::vector<std::shared_ptr<arrow::RecordBatch>> two{longs(0, 4), longs(4, 6)};
  struct Case {
    const std::vector<std::shared_ptr<arrow::RecordBatch>>* batches;
    uint64_t target;
    std::vector<int64_t> rows;
  };
  const Case cases[] = {
      {&one, 80, {10}},           // at most the target: one file
      {&one, 24, {3, 3, 3, 1}},   // 10 * 24 / 80 = 3 rows per file
      {&two, 24, {3, 3, 3, 1}},   // a batch crossing a boundary is split
      {&one, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    const auto chunks = split_for_target_size(*c.batches, c.target);
    EXPECT_EQ(chunk_rows(chunks), c.rows) << c.target;
  }
  // The rows keep their order across the cut.
  const auto chunks = split_for_target_size(two, 24);
  std::vector<int64_t> values;
  for (const auto& chunk : chunks) {
    for (const auto& batch : chunk) {
      const auto& column = static_cast<const arrow::Int64Array&>(*batch->column(0));
      for (int64_t i = 0; i < column.length(); ++i) values.push_back(column.Value(i));
    }
  }
  EXPECT_EQ(values, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(chunk_rows(split_for_target_size({}, 1)), (std::vector<int64_t>{0}));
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
