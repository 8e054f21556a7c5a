#include "kestrum/cast/fill.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/builder.h>
#include <arrow/array/concatenate.h>
#include <arrow/scalar.h>
#include <arrow/compute/api_vector.h>
#include <arrow/compute/cast.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <cstring>

#include "kestrum/budget/walk.h"
#include "kestrum/cast/apply.h"
#include "kestrum/cast/dictionary.h"
#include "kestrum/cast/errors.h"
#include "kestrum/cast/masked.h"
#include "kestrum/datatype/params.h"
#include "kestrum/field/arrow.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::cast {
namespace {

namespace cp = arrow::compute;

// Rows taken from `values` by 32-bit indices; `validity` (one bit per index,
// or null) makes the unset indices null rows.
ArrowResult<std::shared_ptr<arrow::Array>> take_rows(const arrow::Array& values, std::shared_ptr<arrow::Buffer> indices,
                                                     std::shared_ptr<arrow::Buffer> validity, int64_t n) {
  arrow::UInt32Array index(n, std::move(indices), std::move(validity));
  return take_values(values, index);
}

ArrowResult<std::shared_ptr<arrow::Buffer>> index_buffer(int64_t n) {
  auto buffer = arrow::AllocateBuffer(n * static_cast<int64_t>(sizeof(uint32_t)));
  if (!buffer.ok()) return ArrowRecordError::arrow(buffer.status());
  std::memset((*buffer)->mutable_data(), 0, static_cast<std::size_t>((*buffer)->size()));
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

// One row of the type's empty value (zero, empty text, a struct of empty
// required children): what a required column holds where no row of it can be seen.
// Arrow's writers refuse a null in a required column even under a null parent.
// A struct's nullable children hold nulls there, as a null struct row's do.
ArrowResult<std::shared_ptr<arrow::Array>> empty_value_row(const std::shared_ptr<arrow::DataType>& type) {
  if (type->id() == arrow::Type::STRUCT) {
    arrow::ArrayVector children;
    for (const std::shared_ptr<arrow::Field>& child : type->fields()) {
      if (child->nullable()) {
        auto nulls = arrow::MakeArrayOfNull(child->type(), 1);
        if (!nulls.ok()) return ArrowRecordError::arrow(nulls.status());
        children.push_back(std::move(*nulls));
      } else {
        KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> row, empty_value_row(child->type()));
        children.push_back(std::move(row));
      }
    }
    // A struct of no child states its one row by its length alone.
    if (children.empty()) {
      return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::StructArray>(type, 1, children));
    }
    auto built = arrow::StructArray::Make(children, type->fields());
    if (!built.ok()) return ArrowRecordError::arrow(built.status());
    return std::static_pointer_cast<arrow::Array>(std::move(*built));
  }
  std::unique_ptr<arrow::ArrayBuilder> builder;
  arrow::Status made = arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder);
  if (made.ok()) made = builder->AppendEmptyValue();
  if (!made.ok()) return ArrowRecordError::arrow(made);
  auto row = builder->Finish();
  if (!row.ok()) return ArrowRecordError::arrow(row.status());
  return std::move(*row);
}

// The one-row dictionary or run-end column of a field's default: the
// default of the encoded values, under one key or one run.
ArrowResult<std::shared_ptr<arrow::Array>> encoded_default_row(const Field& field) {
  auto projection = field::cached_arrow_field(field);
  if (!projection) return ArrowRecordError::core(std::move(projection).error());
  const std::shared_ptr<arrow::DataType>& type = (*projection)->field->type();
  const DataType& dtype = field.dtype();
  bool dictionary = dtype.tag() == datatype::DataTypeKindTag::Dictionary;
  Field values = dictionary ? field::new_field("values", *dtype.dictionary_value(), field.nullable())
                            : dtype.run_end_type()->values;
  if (!field.nullable()) values.set_nullable(false);
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> value, default_row(values));
  std::shared_ptr<arrow::DataType> index_type =
      dictionary ? static_cast<const arrow::DictionaryType&>(*type).index_type()
                 : static_cast<const arrow::RunEndEncodedType&>(*type).run_end_type();
  if (dictionary && first_row_is_null(*value)) {
    // A null default is a null key over no value: a dictionary keeps its
    // nulls in its keys.
    auto key = arrow::MakeArrayOfNull(index_type, 1);
    if (!key.ok()) return ArrowRecordError::arrow(key.status());
    auto none = arrow::MakeEmptyArray(value->type());
    if (!none.ok()) return ArrowRecordError::arrow(none.status());
    auto built = arrow::DictionaryArray::FromArrays(type, *key, *none);
    if (!built.ok()) return ArrowRecordError::arrow(built.status());
    return std::move(*built);
  }
  auto zero = arrow::MakeArrayFromScalar(*arrow::MakeScalar(index_type, dictionary ? 0 : 1).ValueOrDie(), 1);
  if (!zero.ok()) return ArrowRecordError::arrow(zero.status());
  if (dictionary) {
    auto built = arrow::DictionaryArray::FromArrays(type, *zero, value);
    if (!built.ok()) return ArrowRecordError::arrow(built.status());
    return std::move(*built);
  }
  if (!value->type()->Equals(*static_cast<const arrow::RunEndEncodedType&>(*type).value_type())) {
    std::shared_ptr<arrow::ArrayData> data = value->data()->Copy();
    data->type = static_cast<const arrow::RunEndEncodedType&>(*type).value_type();
    value = arrow::MakeArray(data);
  }
  auto built = arrow::RunEndEncodedArray::Make(1, *zero, value);
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::move(*built);
}

// The defaults of `rows` filled rows of `dtype`. A layout holding a
// dictionary is never cut into pieces of rows, so its filled rows are
// charged as those of a cut column are: one row's default under the budget
// (a default too large for one row is refused), and all of them together
// bounded by the machine's memory. Any other layout is charged whole; a
// column the budget refuses is cut into pieces by its caller.
ArrowStatus charge_filled_rows(budget::SizeBudget& budget, const DataType& dtype, uint64_t rows) {
  if (!contains_dictionary(dtype)) return budget::charge_defaults(budget, dtype, rows, false);
  const uint64_t before = budget.bytes;
  KS_TRY(budget::charge_defaults(budget, dtype, 1, false));
  return check_machine_memory(static_cast<unsigned __int128>(budget.bytes - before) * rows,
                              "the filled rows of a required column");
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> default_row(const Field& field) {
  const DataType& dtype = field.dtype();
  if (dtype.tag() == datatype::DataTypeKindTag::Dictionary ||
      dtype.tag() == datatype::DataTypeKindTag::RunEndEncoded) {
    return encoded_default_row(field);
  }
  if (dtype.tag() == datatype::DataTypeKindTag::Struct && !field.nullable()) {
    // A record's default is its children's defaults, each built in its own
    // layout (encoded children included).
    auto projection = field::cached_arrow_field(field);
    if (!projection) return ArrowRecordError::core(std::move(projection).error());
    const auto& type = static_cast<const arrow::StructType&>(*(*projection)->field->type());
    arrow::ArrayVector children;
    for (const Field& child : dtype.struct_fields()) {
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> row, default_row(child));
      children.push_back(std::move(row));
    }
    // A struct of no child states its one row by its length alone.
    if (children.empty()) {
      return std::static_pointer_cast<arrow::Array>(
          std::make_shared<arrow::StructArray>((*projection)->field->type(), 1, children));
    }
    auto built = arrow::StructArray::Make(children, type.fields());
    if (!built.ok()) return ArrowRecordError::arrow(built.status());
    return std::static_pointer_cast<arrow::Array>(std::move(*built));
  }
  auto value = value::default_scalar_of_field(field);
  if (!value) return ArrowRecordError::core(std::move(value).error());
  auto array = serie::arrow_array_from_rows(field, std::span<const scalar::Scalar>(&*value, 1));
  if (!array) return ArrowRecordError::core(std::move(array).error());
  return std::move(*array);
}

ArrowResult<std::optional<std::shared_ptr<arrow::Array>>> hidden_row(const Field& field) {
  using Row = std::optional<std::shared_ptr<arrow::Array>>;
  if (field.nullable() || contains_dictionary(field.dtype())) return Row();
  auto projection = field::cached_arrow_field(field);
  if (!projection) return ArrowRecordError::core(std::move(projection).error());
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> row, empty_value_row((*projection)->field->type()));
  return Row(std::move(row));
}

ArrowResult<std::shared_ptr<arrow::Array>> repeat_single_row(const std::shared_ptr<arrow::Array>& row,
                                                             int64_t count) {
  if (count == 1 && row->length() == 1) return row;
  auto zeros = arrow::AllocateBuffer(count * static_cast<int64_t>(sizeof(uint32_t)));
  if (!zeros.ok()) return ArrowRecordError::arrow(zeros.status());
  std::memset((*zeros)->mutable_data(), 0, static_cast<std::size_t>((*zeros)->size()));
  arrow::UInt32Array indices(count, std::shared_ptr<arrow::Buffer>(std::move(*zeros)));
  return take_values(*row, indices);
}

ArrowResult<std::shared_ptr<arrow::Array>> missing_field_array(const Field& field,
                                                               std::optional<std::shared_ptr<arrow::Array>> fallback,
                                                               int64_t rows, const Exposure& mask,
                                                               budget::SizeBudget& budget) {
  auto projection = field::cached_arrow_field(field);
  if (!projection) return ArrowRecordError::core(std::move(projection).error());
  const std::shared_ptr<arrow::DataType>& type = (*projection)->field->type();
  auto empty_or_nulls = [&](int64_t n) -> ArrowResult<std::shared_ptr<arrow::Array>> {
    auto made = arrow::MakeArrayOfNull(type, n);
    if (!made.ok()) return ArrowRecordError::arrow(made.status());
    return std::move(*made);
  };
  if (rows == 0) return empty_or_nulls(0);
  if (mask && mask->length != rows) {
    return ArrowRecordError::incompatible_schema(Text::from_static("missing-field exposure mask has the wrong length"));
  }
  int64_t shown = exposed_count(mask, rows);
  int64_t hidden = rows - shown;
  const DataType& dtype = field.dtype();
  if (field.nullable()) {
    KS_TRY(budget::charge_nulls(budget, dtype, static_cast<uint64_t>(rows), true));
    return empty_or_nulls(rows);
  }
  budget::SizeBudget saved = budget;
  KS_TRY(budget::charge_defaults(budget, dtype, static_cast<uint64_t>(shown), false));
  KS_TRY(budget::charge_nulls(budget, dtype, static_cast<uint64_t>(hidden), true));
  std::shared_ptr<arrow::Array> column;
  // Hidden rows of a required column hold its type's empty value; an encoded
  // column keeps null keys there.
  const bool empty_hidden = !contains_dictionary(dtype);
  if (shown == 0 && empty_hidden) {
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> empty, empty_value_row(type));
    KS_ASSIGN_OR_RETURN(column, repeat_single_row(empty, rows));
  } else if (shown == 0) {
    KS_ASSIGN_OR_RETURN(column, empty_or_nulls(rows));
  } else {
    std::shared_ptr<arrow::Array> value;
    if (fallback) {
      value = *fallback;
    } else {
      KS_ASSIGN_OR_RETURN(value, default_row(field));
    }
    if (hidden == 0) {
      KS_ASSIGN_OR_RETURN(column, repeat_single_row(value, rows));
    } else if (empty_hidden) {
      // Shown rows take the default (row 0), hidden rows the empty value (row 1).
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> empty, empty_value_row(value->type()));
      auto joined = arrow::Concatenate({value->Slice(0, 1), empty});
      if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> indices, index_buffer(rows));
      auto* at = reinterpret_cast<uint32_t*>(indices->mutable_data());
      for (int64_t row = 0; row < rows; ++row) {
        at[row] = arrow::bit_util::GetBit(mask->bits->data(), mask->offset + row) ? 0u : 1u;
      }
      KS_ASSIGN_OR_RETURN(column, take_rows(**joined, std::move(indices), nullptr, rows));
    } else {
      // Every shown row takes the default's row 0; a hidden row's index is null.
      auto bits = arrow::AllocateEmptyBitmap(rows);
      if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
      arrow::internal::CopyBitmap(mask->bits->data(), mask->offset, rows, (*bits)->mutable_data(), 0);
      KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> zeros, index_buffer(rows));
      KS_ASSIGN_OR_RETURN(column, take_rows(*value, std::move(zeros), std::shared_ptr<arrow::Buffer>(std::move(*bits)),
                                            rows));
    }
  }
  budget = saved;
  KS_TRY(budget::charge_field_fill(field, static_cast<uint64_t>(shown), static_cast<uint64_t>(hidden), budget));
  return column;
}

ArrowResult<std::shared_ptr<arrow::Array>> fill_required_defaults(const PlanNode& node,
                                                                  const std::shared_ptr<arrow::Array>& array,
                                                                  const Exposure& mask, budget::SizeBudget& budget) {
  if (node.target.dtype().tag() == datatype::DataTypeKindTag::Dictionary) {
    return fill_dictionary_defaults(node.target, array, mask, budget);
  }
  int64_t n = array->length();
  budget::SizeBudget saved = budget;
  KS_TRY(budget::add_bytes(budget, (static_cast<uint64_t>(n) + 7) / 8));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> present, present_bits(*array));
  // The rows whose values a dictionary must keep: exposed and present.
  std::shared_ptr<arrow::Buffer> shown_values;
  if (contains_dictionary(node.target.dtype())) {
    auto copy = arrow::AllocateEmptyBitmap(n);
    if (!copy.ok()) return ArrowRecordError::arrow(copy.status());
    arrow::internal::CopyBitmap(present->data(), 0, n, (*copy)->mutable_data(), 0);
    if (mask) {
      arrow::internal::BitmapAnd((*copy)->data(), 0, mask->bits->data(), mask->offset, n, 0, (*copy)->mutable_data());
    }
    shown_values = std::shared_ptr<arrow::Buffer>(std::move(*copy));
  }
  // Keep a row that is hidden or holds a value.
  uint8_t* keep = present->mutable_data();
  if (mask) {
    auto hidden = arrow::AllocateEmptyBitmap(n);
    if (!hidden.ok()) return ArrowRecordError::arrow(hidden.status());
    arrow::internal::InvertBitmap(mask->bits->data(), mask->offset, n, (*hidden)->mutable_data(), 0);
    arrow::internal::BitmapOr(keep, 0, (*hidden)->data(), 0, n, 0, keep);
  }
  int64_t to_fill = n - arrow::internal::CountSetBits(keep, 0, n);
  if (to_fill == 0) {
    budget = saved;
    return array;
  }
  const DataType& dtype = node.target.dtype();
  if (array->type_id() == arrow::Type::RUN_END_ENCODED) {
    // A run's rows share one value: the null values of the runs are filled,
    // the run ends kept.
    budget = saved;
    PlanNode values_node;
    values_node.target = dtype.run_end_type()->values;
    values_node.target.set_nullable(false);
    const auto& ree = static_cast<const arrow::RunEndEncodedArray&>(*array);
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> values,
                        fill_required_defaults(values_node, ree.values(), std::nullopt, budget));
    std::shared_ptr<arrow::ArrayData> data = array->data()->Copy();
    data->child_data[1] = values->data();
    return arrow::MakeArray(data);
  }
  KS_TRY(charge_filled_rows(budget, dtype, static_cast<uint64_t>(to_fill)));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> value, default_row(node.target));
  if (first_row_is_null(*value)) {
    budget = saved;
    return array;
  }
  // The array and its default row side by side; a kept row takes itself, a
  // filled row the default after the array's last row. Row positions are
  // 32-bit.
  if (static_cast<uint64_t>(n) >= UINT32_MAX) {
    return error_masked_target_index();
  }
  std::shared_ptr<arrow::Array> source = array;
  if (shown_values) {
    // Every dictionary of both sides over one values array, so the join
    // only copies keys.
    KS_ASSIGN_OR_RETURN(DictionaryPair pair, align_dictionaries(node.target, array, value,
                                                                ExposureMask{shown_values, 0, n}, std::nullopt, budget));
    source = pair.first;
    value = pair.second;
  }
  auto joined = arrow::Concatenate({source, value});
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> indices, index_buffer(n));
  auto* at = reinterpret_cast<uint32_t*>(indices->mutable_data());
  for (int64_t row = 0; row < n; ++row) {
    at[row] = arrow::bit_util::GetBit(keep, row) ? static_cast<uint32_t>(row) : static_cast<uint32_t>(n);
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Array> result, take_rows(**joined, std::move(indices), nullptr, n));
  budget = saved;
  KS_TRY(charge_filled_rows(budget, dtype, static_cast<uint64_t>(to_fill)));
  return result;
}

}  // namespace kestrum::cast
