/*
 * Lays out a column whose rows all equal one row of a source column. A run source is handled at
 * the scalar level: the row is read once and copied into a new run. A typed source goes through
 * Arrow instead, where a take over an index array naming the same row again and again produces the
 * values, and the result is wrapped with the source's field. If the taken array has an unexpected
 * length, the rows are rebuilt from copies of the scalar. Failures on either route come back as
 * ArrowRecordError.
 */
#include "kestrum/iceberg/serie_rows.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>

#include <limits>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/serie/mutation.h"

namespace kestrum::iceberg {

namespace {

ArrowRecordError run_refusal(std::string_view reason) {
  return ArrowRecordError::core(Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason)));
}

}  // namespace

ArrowResult<serie::Serie> repeat_serie_row(const serie::Serie& column, uint64_t row, uint64_t count) {
  // The bounds and index checks further down do not cover this branch; an error from serie_get is
  // what refuses the row here.
  if (column.is_run()) {
    Result<Scalar> value = serie::serie_get(column, row);
    if (!value) return ArrowRecordError::core(std::move(value.error()));
    serie::Rows copies;
    try {
      copies.assign(count, *value);
    } catch (const std::bad_alloc&) {
      return ArrowRecordError::allocation(Word::from_static("repeated rows"), count,
                                          Text::from_static("the rows do not fit in memory"));
    }
    return serie::Serie::from_run(Arc<scalar::Run>::make(std::move(copies)));
  }
  const std::string name = quoted(serie::serie_name(column));
  const uint64_t length = serie::serie_len(column);
  // An empty column refuses even row 0, since 0 >= 0.
  if (row >= length) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        fmt::format("column {} has {} rows, so row {} cannot repeat", name, length, row)));
  }
  // Without this check the cast to uint32_t would wrap, so row 4294967296 would silently repeat
  // row 0.
  if (row > std::numeric_limits<uint32_t>::max()) {
    return ArrowRecordError::incompatible_schema(
        Text::copy_unchecked(fmt::format("column {} row {} is past what one take can index", name, row)));
  }
  const Field* field = serie::serie_field(column);
  if (field == nullptr) return run_refusal("a schema-free run declares no field");
  std::shared_ptr<arrow::Array> array = serie::serie_as_arrow(column);
  if (array == nullptr) return run_refusal("a schema-free run names no Arrow layout");
  // Keeps the signed cast in Reserve valid and the index buffer, at four bytes per index, within
  // int64_t.
  if (count > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 4)) {
    return ArrowRecordError::allocation(Word::from_static("take indices"), count,
                                        Text::from_static("the index array does not fit in memory"));
  }
  arrow::UInt32Builder indices;
  // UnsafeAppend does no capacity check, so the loop depends on this reservation having succeeded
  // for all count entries.
  if (arrow::Status st = indices.Reserve(static_cast<int64_t>(count)); !st.ok()) return ArrowRecordError::arrow(st);
  for (uint64_t i = 0; i < count; ++i) indices.UnsafeAppend(static_cast<uint32_t>(row));
  std::shared_ptr<arrow::Array> index;
  if (arrow::Status st = indices.Finish(&index); !st.ok()) return ArrowRecordError::arrow(st);
  arrow::Result<arrow::Datum> taken = arrow::compute::Take(array, index);
  if (!taken.ok()) return ArrowRecordError::arrow(taken.status());
  std::shared_ptr<arrow::Array> repeated = taken->make_array();
  // The take's result is used only when it holds exactly count rows; otherwise control falls to
  // the scalar route below.
  if (static_cast<uint64_t>(repeated->length()) == count) {
    Result<serie::Serie> out = serie::serie_from_built_array(*field, std::move(repeated));
    if (!out) return ArrowRecordError::core(std::move(out.error()));
    return std::move(*out);
  }
  Result<Scalar> value = serie::serie_get(column, row);
  if (!value) return ArrowRecordError::core(std::move(value.error()));
  serie::Rows copies(count, *value);
  Result<serie::Serie> out = serie::serie_from_rows(*field, std::move(copies));
  if (!out) return ArrowRecordError::core(std::move(out.error()));
  return std::move(*out);
}

}  // namespace kestrum::iceberg
