#include "kestrum/iceberg/table_sort.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <limits>
#include <string>
#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/partition_schema.h"

namespace kestrum::iceberg {

namespace {

bool floating(const Field& column) {
  using T = datatype::DataTypeKindTag;
  const T tag = column.tag();
  return tag == T::Float16 || tag == T::Float32 || tag == T::Float64;
}

}  // namespace

Result<WriteSortKeys> write_sort_keys(const SortOrder& order, std::span<const PartitionField> spec_fields,
                                      const Field& schema) {
  WriteSortKeys out;
  if (order.fields.empty()) return out;
  for (const SortField& field : order.fields) {
    KS_ASSIGN_OR_RETURN(PartitionSource source, find_partition_source(schema, field.source_id));
    bool settled = false;
    for (const PartitionField& pf : spec_fields) {
      if (pf.source_id == field.source_id && pf.transform.kind == TransformKind::Identity) settled = true;
    }
    if (!floating(source.column) && settled) continue;
    out.keys.push_back(WriteSortKey{std::move(source.path), field.direction.view() == "desc",
                                    field.null_order.view() == "nulls-first"});
  }
  if (order.order_id >= std::numeric_limits<int32_t>::min() && order.order_id <= std::numeric_limits<int32_t>::max()) {
    out.order_id = static_cast<int32_t>(order.order_id);
  }
  return out;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> sort_file_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const WriteSortKeys& keys) {
  if (keys.keys.empty() || batches.empty()) return batches;
  auto table = arrow::Table::FromRecordBatches(batches.front()->schema(), batches);
  if (!table.ok()) return Error::arrow(table.status());
  std::vector<arrow::compute::SortKey> sort;
  for (const WriteSortKey& key : keys.keys) {
    std::vector<arrow::FieldRef> names;
    for (const Text& name : key.path) names.emplace_back(std::string(name.view()));
    arrow::FieldRef target = names.size() == 1 ? std::move(names.front()) : arrow::FieldRef(std::move(names));
    sort.emplace_back(std::move(target),
                      key.descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending,
                      key.nulls_first ? arrow::compute::NullPlacement::AtStart : arrow::compute::NullPlacement::AtEnd);
  }
  auto indices = arrow::compute::SortIndices(arrow::Datum(*table), arrow::compute::SortOptions(std::move(sort)));
  if (!indices.ok()) return Error::arrow(indices.status());
  auto taken = arrow::compute::Take(arrow::Datum(*table), arrow::Datum(*indices));
  if (!taken.ok()) return Error::arrow(taken.status());
  auto combined = taken->table()->CombineChunksToBatch();
  if (!combined.ok()) return Error::arrow(combined.status());
  return std::vector<std::shared_ptr<arrow::RecordBatch>>{std::move(*combined)};
}

}  // namespace kestrum::iceberg
