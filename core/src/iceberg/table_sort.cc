/*
 * Decides which columns a write's rows are sorted by, and puts the rows of one data file in that
 * order. write_sort_keys works from metadata alone and yields name paths with directions.
 * sort_file_batches takes those keys, joins its batches into one and has resolve_sort_columns turn
 * the paths into arrays. The sort runs on a side batch of just those key columns, and the row
 * indices it gives are then applied to the full batch.
 */
#include "kestrum/iceberg/table_sort.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/iceberg/errors.h"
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
  // An order without fields returns before its id is looked at, so order_id stays unset here.
  if (order.fields.empty()) return out;
  for (const SortField& field : order.fields) {
    // The lookup comes before the skip below, so a source id that cannot be found fails the call
    // even for a field that would be left out.
    KS_ASSIGN_OR_RETURN(PartitionSource source, find_partition_source(schema, field.source_id));
    bool settled = false;
    for (const PartitionField& pf : spec_fields) {
      if (pf.source_id == field.source_id && pf.transform.kind == TransformKind::Identity) settled = true;
    }
    // With order (a, b) and an identity partition on a, only b becomes a key; if a is Float64,
    // both stay.
    if (!floating(source.column) && settled) continue;
    out.keys.push_back(WriteSortKey{std::move(source.path), field.direction.view() == "desc",
                                    field.null_order.view() == "nulls-first"});
  }
  // The range is checked before the narrowing cast: 2147483648 leaves order_id empty while the
  // keys still apply. The id is also set when every field was skipped above.
  if (order.order_id >= std::numeric_limits<int32_t>::min() && order.order_id <= std::numeric_limits<int32_t>::max()) {
    out.order_id = static_cast<int32_t>(order.order_id);
  }
  return out;
}

Result<std::vector<ResolvedSortColumn>> resolve_sort_columns(const arrow::RecordBatch& batch,
                                                              std::span<const WriteSortKey> keys) {
  std::vector<ResolvedSortColumn> out;
  out.reserve(keys.size());
  for (const WriteSortKey& key : keys) {
    if (key.path.empty()) return iceberg_codec_error("expected a non-empty sort column path");
    const std::string first(key.path.front().view());
    std::shared_ptr<arrow::Array> column;
    // The loop stops at the first match, so among columns of the same name the leftmost is used.
    for (int i = 0; i < batch.num_columns() && !column; ++i) {
      if (batch.schema()->field(i)->name() == first) column = batch.column(i);
    }
    if (!column) return iceberg_codec_error(fmt::format("expected the sort column {} in the batch, got none", first));
    for (std::size_t step = 1; step < key.path.size(); ++step) {
      const std::string_view name = key.path[step].view();
      if (column->type_id() != arrow::Type::STRUCT) {
        return iceberg_codec_error(fmt::format("expected a struct on the sort column path before {}, got {}", name,
                                               column->type()->ToString()));
      }
      // The type check above makes this cast valid. The reference points into the array that
      // column owns, so column is replaced only after the child search is over.
      const auto& parent = static_cast<const arrow::StructArray&>(*column);
      std::shared_ptr<arrow::Array> child;
      for (int i = 0; i < parent.num_fields() && !child; ++i) {
        // Flattening also applies the struct's own nulls: a row whose struct is null gives a null
        // child, which then follows the key's null placement.
        if (parent.struct_type()->field(i)->name() == name) {
          // The child as the struct's own rows see it (offset included).
          auto flattened = parent.GetFlattenedField(i);
          if (!flattened.ok()) return Error::arrow(flattened.status());
          child = std::move(*flattened);
        }
      }
      if (!child) return iceberg_codec_error(fmt::format("expected a nested sort column {}, got none", name));
      column = std::move(child);
    }
    out.push_back(ResolvedSortColumn{std::move(column), key.descending, key.nulls_first});
  }
  return out;
}

Result<std::vector<std::shared_ptr<arrow::RecordBatch>>> sort_file_batches(
    const std::vector<std::shared_ptr<arrow::RecordBatch>>& batches, const WriteSortKeys& keys) {
  if (keys.keys.empty() || batches.empty()) return batches;
  int64_t rows = 0;
  for (const auto& batch : batches) rows += batch->num_rows();
  // Fewer than two rows are in every order already.
  if (rows < 2) return batches;
  // The sort and the take are Arrow compute kernels, registered once.
  if (ArrowStatus ready = expression::ensure_compute_kernels(); !ready) {
    return arrow_bridge::error_from_record_error(std::move(ready.error()));
  }
  auto table = arrow::Table::FromRecordBatches(batches.front()->schema(), batches);
  if (!table.ok()) return Error::arrow(table.status());
  // One contiguous batch lets a single index name any row across the inputs, and gives the
  // resolver plain arrays instead of chunked ones.
  auto whole = (*table)->CombineChunksToBatch();
  if (!whole.ok()) return Error::arrow(whole.status());
  KS_ASSIGN_OR_RETURN(std::vector<ResolvedSortColumn> columns, resolve_sort_columns(**whole, keys.keys));
  // The resolved columns side by side, sorted lexically in key order.
  arrow::FieldVector fields;
  arrow::ArrayVector arrays;
  std::vector<arrow::compute::SortKey> sort;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    std::shared_ptr<arrow::Array> array = columns[i].array;
    // Arrow sorts no 32- or 64-bit decimals; widened to 128 bits they keep
    // their order.
    const arrow::Type::type id = array->type_id();
    // Only the sort key is widened; the rows are taken from the original batch, so the output
    // keeps its decimal type.
    if (id == arrow::Type::DECIMAL32 || id == arrow::Type::DECIMAL64) {
      const auto& decimal = static_cast<const arrow::DecimalType&>(*array->type());
      auto wide = arrow::compute::Cast(*array, arrow::decimal128(decimal.precision(), decimal.scale()));
      if (!wide.ok()) return Error::arrow(wide.status());
      array = std::move(*wide);
    }
    // Fields are named by position because paths such as a.x and b.x end in the same name; the
    // sort key refers to the position too.
    fields.push_back(arrow::field(std::to_string(i), array->type()));
    arrays.push_back(std::move(array));
    sort.emplace_back(arrow::FieldRef(static_cast<int>(i)),
                      columns[i].descending ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending,
                      columns[i].nulls_first ? arrow::compute::NullPlacement::AtStart
                                             : arrow::compute::NullPlacement::AtEnd);
  }
  auto by = arrow::RecordBatch::Make(arrow::schema(std::move(fields)), (*whole)->num_rows(), std::move(arrays));
  auto indices = arrow::compute::SortIndices(arrow::Datum(by), arrow::compute::SortOptions(std::move(sort)));
  if (!indices.ok()) return Error::arrow(indices.status());
  // Values 3, 1, 2 sorted ascending give indices 1, 2, 0, and taking them from the full batch
  // moves whole rows, columns outside the keys included.
  auto taken = arrow::compute::Take(arrow::Datum(*whole), arrow::Datum(*indices));
  if (!taken.ok()) return Error::arrow(taken.status());
  return std::vector<std::shared_ptr<arrow::RecordBatch>>{taken->record_batch()};
}

}  // namespace kestrum::iceberg
