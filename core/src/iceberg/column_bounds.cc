/*
 * Finds the row holding a column's smallest or largest value with an Arrow selection kernel, then
 * encodes that single cell as Iceberg bytes. The kernel may be given an unwrapped or widened form
 * of the column, but the row it picks is read from the original array, so such a form must keep
 * the row order. An empty optional means there is no bound and is not a failure.
 */
#include "kestrum/iceberg/column_bounds.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/datatype/children.h"
#include "kestrum/expression/eval_batch.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/single_value.h"
#include "kestrum/serie/serie.h"
#include "kestrum/string/fold.h"

namespace kestrum::iceberg {

Result<std::optional<std::string>> column_bound_bytes(const arrow::Array& array, const Field& field, bool largest) {
  if (array.null_count() >= array.length()) return std::optional<std::string>();
  // The kernel orders the storage of an extension column; its cells are
  // read back through the column's own layout.
  const arrow::Array* ordered = &array;
  if (array.type_id() == arrow::Type::EXTENSION) {
    ordered = static_cast<const arrow::ExtensionArray&>(array).storage().get();
  }
  if (ArrowStatus ready = expression::ensure_compute_kernels(); !ready) {
    return std::unexpected(arrow_bridge::error_from_record_error(std::move(ready.error())));
  }
  // Narrow decimals are ordered at 128 bits, which the kernel takes.
  std::shared_ptr<arrow::Array> widened;
  if (ordered->type_id() == arrow::Type::DECIMAL32 || ordered->type_id() == arrow::Type::DECIMAL64) {
    const auto& decimal = static_cast<const arrow::DecimalType&>(*ordered->type());
    auto wide = arrow::compute::Cast(*ordered, arrow::decimal128(decimal.precision(), decimal.scale()));
    if (!wide.ok()) return std::unexpected(Error::arrow(wide.status()));
    // The cast result is owned outside this branch because ordered is only a raw pointer to it,
    // still needed by the selection below.
    widened = std::move(*wide);
    ordered = widened.get();
  }
  // Top-1 selection: one pass, nulls and NaN never chosen.
  const arrow::compute::SortOrder order =
      largest ? arrow::compute::SortOrder::Descending : arrow::compute::SortOrder::Ascending;
  arrow::compute::SelectKOptions options(1, {arrow::compute::SortKey(arrow::FieldRef(), order)});
  // Yields row indices, not values: for [3, null, 7, 5] with largest set it gives [2], and row 2
  // is then read as 7.
  arrow::Result<std::shared_ptr<arrow::Array>> picked = arrow::compute::SelectKUnstable(*ordered, options);
  if (!picked.ok()) return std::unexpected(Error::arrow(picked.status()));
  // A column such as [null, NaN] passes the null count test above yet leaves nothing to pick.
  if ((*picked)->length() == 0) return std::optional<std::string>();
  const int64_t row = static_cast<const arrow::UInt64Array&>(**picked).Value(0);
  if (array.IsNull(row)) return std::optional<std::string>();
  Result<Scalar> value = serie::arrow_row_scalar(field.dtype(), array, row);
  if (!value) return std::unexpected(iceberg_codec_error(value.error().message()));
  return encode_iceberg_value(*value, field.dtype());
}

}  // namespace kestrum::iceberg
