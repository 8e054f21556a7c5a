/*
 * Reads an Arrow array row by row into one sequence scalar, in row order: a null row becomes a
 * null scalar without being decoded, and the first row that fails to decode ends the walk with its
 * error.
 */
#include "kestrum/arrow/cells.h"

#include <arrow/array.h>

#include "kestrum/serie/serie.h"

namespace kestrum::arrow_bridge {

ArrowResult<Scalar> sequence_scalar_of_array(const Field& item, const arrow::Array& array) {
  scalar::Run items;
  items.reserve(static_cast<std::size_t>(array.length()));
  for (int64_t row = 0; row < array.length(); ++row) {
    if (array.IsNull(row)) {
      items.push_back(Scalar::null());
      continue;
    }
    Result<Scalar> value = serie::arrow_row_scalar(item.dtype(), array, row);
    if (!value) return ArrowRecordError::core(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(items)));
}

}  // namespace kestrum::arrow_bridge
