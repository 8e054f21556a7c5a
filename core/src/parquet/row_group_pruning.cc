/*
 * Rules out row groups from footer statistics alone. prune_row_groups binds the predicate once to
 * a root field built from the Arrow schema, gathers each candidate group's column bounds through
 * group_bounds, and drops the group when the expression layer answers Never. A statistic that is
 * absent or fails to convert is left out of the bounds, and a schema or predicate that cannot be
 * used returns the candidate list as it came.
 */
#include "kestrum/parquet/row_group_pruning.h"

#include <arrow/array.h>
#include <arrow/compute/cast.h>
#include <arrow/scalar.h>
#include <arrow/type.h>
#include <parquet/arrow/reader.h>
#include <parquet/metadata.h>
#include <parquet/schema.h>
#include <parquet/statistics.h>
#include <fmt/ranges.h>

#include <optional>

#include "kestrum/arrow/cells.h"
#include "kestrum/arrow/schema.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/bounds.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/log/log.h"
#include "kestrum/log/targets.h"

namespace kestrum::parquet_bridge {

namespace {

// One statistics bound as a value of the column's own data type.
std::optional<Scalar> bound_value(const std::shared_ptr<arrow::Scalar>& value, const Field& column,
                                  const std::shared_ptr<arrow::DataType>& type) {
  // Absence and failure look the same to the caller: an exit without a usable value gives nullopt,
  // so the column has no bound on that side.
  if (value == nullptr || !value->is_valid) return std::nullopt;
  arrow::Result<std::shared_ptr<arrow::Array>> array = arrow::MakeArrayFromScalar(*value, 1);
  if (!array.ok()) return std::nullopt;
  std::shared_ptr<arrow::Array> typed = *array;
  if (!typed->type()->Equals(*type)) {
    // Cast checks by default, so a value that does not fit the field's type fails here and the
    // bound is dropped instead of wrapping to a wrong one.
    arrow::Result<arrow::Datum> cast = arrow::compute::Cast(typed, type);
    if (!cast.ok()) return std::nullopt;
    typed = cast->make_array();
  }
  ArrowResult<Scalar> values = arrow_bridge::sequence_scalar_of_array(column, *typed);
  if (!values || values->serie_items().size() != 1) return std::nullopt;
  Scalar v = values->serie_items()[0];
  if (v.is_null()) return std::nullopt;
  return v;
}

expression::Bounds group_bounds(const ::parquet::RowGroupMetaData& group, const ::parquet::SchemaDescriptor& leaves,
                                const arrow::Schema& schema, const Field& root) {
  expression::Bounds bounds;
  bounds.rows = static_cast<uint64_t>(group.num_rows());
  auto children = root.dtype().struct_fields();
  for (int i = 0; i < schema.num_fields() && static_cast<std::size_t>(i) < children.size(); ++i) {
    const std::shared_ptr<arrow::Field>& field = schema.field(i);
    // A nested field is stored as leaves below it, so no single chunk carries its bounds.
    if (field->type()->num_fields() != 0) continue;
    // Leaves are found by name and root children by position, since leaf indices shift once a
    // nested field spans several.
    const int leaf = leaves.ColumnIndex(field->name());
    if (leaf < 0 || leaf >= group.num_columns()) continue;
    std::unique_ptr<::parquet::ColumnChunkMetaData> chunk = group.ColumnChunk(leaf);
    std::shared_ptr<::parquet::Statistics> stats = chunk->statistics();
    if (stats == nullptr) continue;
    expression::ColumnBounds column;
    // The null count and the min/max pair are recorded independently; a chunk with only one still
    // contributes it.
    if (stats->HasNullCount()) column.nulls = static_cast<uint64_t>(stats->null_count());
    if (stats->HasMinMax()) {
      std::shared_ptr<arrow::Scalar> min;
      std::shared_ptr<arrow::Scalar> max;
      if (::parquet::arrow::StatisticsAsScalars(*stats, &min, &max).ok()) {
        column.minimum = bound_value(min, children[i], field->type());
        column.maximum = bound_value(max, children[i], field->type());
      }
    }
    bounds.columns.emplace_back(children[i].name(), std::move(column));
  }
  return bounds;
}

}  // namespace

std::vector<int> prune_row_groups(const ::parquet::FileMetaData& metadata, const arrow::Schema& schema,
                                  const expression::Term& predicate, std::vector<int> groups) {
  if (expression::is_always_true(predicate)) return groups;
  ArrowResult<Field> root = arrow_bridge::field_from_arrow_schema("row", schema);
  if (!root) return groups;
  Result<expression::Bound> bound = expression::bind_filter(predicate, *root, std::nullopt);
  if (!bound) return groups;
  std::vector<int> kept;
  kept.reserve(groups.size());
  // Each entry is a row group index of this footer. With groups {0, 2, 5} and only group 2 judged
  // Never, kept is {0, 5} and the log reads 2 of 3.
  for (int g : groups) {
    std::unique_ptr<::parquet::RowGroupMetaData> group = metadata.RowGroup(g);
    expression::Bounds bounds = group_bounds(*group, *metadata.schema(), schema, *root);
    if (expression::bound_statistics_certainty(*bound, bounds) == expression::Certainty::Never) continue;
    kept.push_back(g);
  }
  KS_LOG(log::Level::Debug, log::targets::kParquetRead, "row groups kept: {} of {} [{}]", kept.size(), groups.size(),
         fmt::join(kept, ", "));
  return kept;
}

}  // namespace kestrum::parquet_bridge
