/*
 * Replaces a range of rows in an integer column with optional native values. The three public
 * overloads only pick the width; write_values checks the range and the nulls, builds an Arrow
 * array, tests it against the column's data type and splices it in. The splice comes last, so a
 * returned error leaves the column as it was.
 */
#include "kestrum/typed/integers.h"

#include <arrow/array.h>
#include <arrow/builder.h>

#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/serie/mutation.h"

namespace kestrum::typed {
namespace {

using serie::SerieVariant;

template <class Int, class Builder>
Status write_values(serie::Serie& column, SerieVariant variant, datatype::DataTypeKindTag plain, uint64_t start,
                    uint64_t end, std::vector<std::optional<Int>> values) {
  // A width mismatch is a caller's mistake and panics, while bad rows or values are returned as
  // errors.
  if (column.variant() != variant) panic("native integers go into a column of their own width");
  const serie::TypedSerie& t = *column.typed();
  std::string_view name = t.field.name().view();
  KS_TRY(serie::check_row_range(name, start, end, serie::serie_len(column)));
  if (!t.field.nullable()) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (values[i]) continue;
      // The position counts within the values passed in, not the column: with start at 10, an
      // absent third value is reported at 2.
      return Error::invalid_record(
          Text::copy_unchecked(name),
          Text::copy_unchecked(std::string(name) + " is not null, got an absent value at " + std::to_string(i) +
                               " of the " + std::to_string(values.size()) + " written"));
    }
  }
  Builder builder(t.array->type(), arrow::default_memory_pool());
  // The unsafe appends below do not check capacity, so room for every value must be reserved
  // first.
  if (!builder.Reserve(static_cast<int64_t>(values.size())).ok()) panic("out of memory for native integers");
  for (const std::optional<Int>& v : values) {
    if (v) {
      builder.UnsafeAppend(*v);
    } else {
      builder.UnsafeAppendNull();
    }
  }
  std::shared_ptr<arrow::Array> array;
  if (!builder.Finish(&array).ok()) panic("out of memory for native integers");
  if (t.field.dtype().tag() != plain) {
    // A narrower data type over the same width: every present value must be
    // one it reads.
    for (int64_t row = 0; row < array->length(); ++row) {
      if (array->IsNull(row)) continue;
      // The scalar itself is dropped; only a failure to read it matters.
      KS_TRY(t.to_scalar(t.field.dtype(), *array, row));
    }
  }
  serie::serie_splice_array(column, start, end, std::move(array));
  return {};
}

}  // namespace

// The element type selects the overload, and the column must match it: int16_t values given to an
// Int32 column panic, with no widening.
Status write_optional_values(serie::Serie& column, uint64_t start, uint64_t end,
                             std::vector<std::optional<int16_t>> values) {
  return write_values<int16_t, arrow::Int16Builder>(column, SerieVariant::Int16, datatype::DataTypeKindTag::Int16,
                                                    start, end, std::move(values));
}
Status write_optional_values(serie::Serie& column, uint64_t start, uint64_t end,
                             std::vector<std::optional<int32_t>> values) {
  return write_values<int32_t, arrow::Int32Builder>(column, SerieVariant::Int32, datatype::DataTypeKindTag::Int32,
                                                    start, end, std::move(values));
}
Status write_optional_values(serie::Serie& column, uint64_t start, uint64_t end,
                             std::vector<std::optional<int64_t>> values) {
  return write_values<int64_t, arrow::Int64Builder>(column, SerieVariant::Int64, datatype::DataTypeKindTag::Int64,
                                                    start, end, std::move(values));
}

}  // namespace kestrum::typed
