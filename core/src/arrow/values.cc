/*
 * Builds Arrow arrays by way of the system's own column type: an empty column is made for the
 * field, the values are spliced in, and the Arrow array is taken from the result. The one-row
 * default follows the same path, with core errors wrapped as Arrow record errors. The layout test
 * stands apart and works on the data type alone, by recursion.
 */
#include "kestrum/arrow/values.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/builder.h>
#include <arrow/util/bitmap_builders.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/hidden.h"
#include "kestrum/budget/walk.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/value/defaults.h"

namespace kestrum::arrow_bridge {

namespace {

using Tag = datatype::DataTypeKindTag;

// Accepts the value still in its Result, so a failure to make it and a failure to build the column
// are wrapped alike.
ArrowResult<std::shared_ptr<arrow::Array>> one_row(const Field& field, Result<Scalar> value) {
  if (!value) return ArrowRecordError::core(std::move(value.error()));
  Result<std::pair<Serie, std::shared_ptr<arrow::Array>>> built =
      arrow_array_from_scalars(field, std::span<const Scalar>(&*value, 1));
  if (!built) return ArrowRecordError::core(std::move(built.error()));
  return std::move(built->second);
}

}  // namespace

Result<std::pair<Serie, std::shared_ptr<arrow::Array>>> arrow_array_from_scalars(const Field& field,
                                                                                  std::span<const Scalar> values) {
  KS_ASSIGN_OR_RETURN(Serie column, serie::serie_from_rows(field, {}));
  // No values means no splice, and the column keeps its zero rows.
  if (!values.empty()) KS_TRY(serie::serie_splice(column, 0, 0, serie::Rows(values.begin(), values.end())));
  // The array must be taken before the column is moved into the pair below.
  std::shared_ptr<arrow::Array> array = serie::serie_as_arrow(column);
  return std::pair<Serie, std::shared_ptr<arrow::Array>>(std::move(column), std::move(array));
}

// Builds the Arrow array as well and drops it, so it can fail wherever arrow_array_from_scalars
// does.
Result<Serie> held_serie_from_scalars(const Field& field, std::span<const Scalar> values) {
  KS_ASSIGN_OR_RETURN(auto built, arrow_array_from_scalars(field, values));
  return std::move(built.first);
}

ArrowResult<std::shared_ptr<arrow::Array>> serie_from_default(const Field& field) {
  return one_row(field, datatype::default_scalar_of_field(field));
}

bool is_unchecked_layout(const DataType& dtype) {
  switch (dtype.tag()) {
    case Tag::Serie:
    case Tag::SerieView:
    case Tag::FixedSizeSerie:
    case Tag::LargeSerie:
    case Tag::LargeSerieView:
      return is_unchecked_layout(dtype.item_field()->dtype());
    case Tag::Map:
    case Tag::SortedMap:
      return is_unchecked_layout(dtype.map_type()->entries.dtype());
    // These answer false whatever they hold; their children are not looked at.
    case Tag::Union:
    case Tag::Dictionary:
    case Tag::RunEndEncoded:
      return false;
    case Tag::Struct:
      // One child that needs a check decides for the whole struct, at any depth; a struct without
      // children answers true.
      for (const Field& child : dtype.struct_fields()) {
        if (!is_unchecked_layout(child.dtype())) return false;
      }
      return true;
    case Tag::Duration32:
      // Its reads refuse values past 32 bits.
      return false;
    // A kind that none of these tests accepts answers false, so a newly added data type counts as
    // needing a check until it is listed.
    default:
      return dtype.tag() == Tag::Null || dtype.tag() == Tag::Boolean || dtype.is_integer() || dtype.is_floating() ||
             dtype.is_decimal() || dtype.is_temporal();
  }
}

}  // namespace kestrum::arrow_bridge
