#include "kestrum/arrow/values.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/array/util.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <vector>

#include "kestrum/arrow/columns.h"
#include "kestrum/arrow/errors.h"
#include "kestrum/arrow/hidden.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/value/defaults.h"

namespace kestrum::arrow_bridge {

namespace {

using Tag = datatype::DataTypeKindTag;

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
  if (!values.empty()) KS_TRY(serie::serie_splice(column, 0, 0, serie::Rows(values.begin(), values.end())));
  std::shared_ptr<arrow::Array> array = serie::serie_as_arrow(column);
  return std::pair<Serie, std::shared_ptr<arrow::Array>>(std::move(column), std::move(array));
}

Result<Serie> held_serie_from_scalars(const Field& field, std::span<const Scalar> values) {
  KS_ASSIGN_OR_RETURN(auto built, arrow_array_from_scalars(field, values));
  return std::move(built.first);
}

ArrowResult<std::shared_ptr<arrow::Array>> serie_from_default(const Field& field) {
  return one_row(field, datatype::default_scalar_of_field(field));
}

ArrowResult<std::shared_ptr<arrow::Array>> default_array_of_datatype(const DataType& dtype) {
  Field field = field::new_field("value", dtype, false);
  return one_row(field, datatype::default_scalar_of_datatype(dtype));
}

Result<std::shared_ptr<arrow::Array>> empty_array_of_field(const Field& field) {
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::DataType> type, datatype::datatype_to_arrow(field.dtype()));
  if (has_empty_union(*type)) {
    return error_from_record_error(ArrowRecordError::unsupported(
        Word::from_static("serie"),
        Text::copy_unchecked(fmt::format("column {} lays out as {}, and a union of no member lays out no column",
                                         field.name().view(), type->ToString()))));
  }
  arrow::Result<std::shared_ptr<arrow::Array>> empty = arrow::MakeEmptyArray(type);
  if (!empty.ok()) return Error::arrow(empty.status());
  return std::move(empty).ValueUnsafe();
}

ArrowResult<Serie> table_serie_of(const Field& root, const Serie& column) {
  const Field* field = serie::serie_field(column);
  if (field == nullptr) {
    return ArrowRecordError::core(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  std::shared_ptr<arrow::Array> array = serie::serie_as_arrow(column);
  int64_t rows = array->length();
  arrow::ArrayVector children;
  if (field->dtype().tag() == Tag::Struct) {
    if (array->null_count() > 0) {
      return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
          fmt::format("record column {} holds {} absent rows, which a table cannot state", field->name().view(),
                      array->null_count())));
    }
    arrow::Result<arrow::ArrayVector> flat = static_cast<const arrow::StructArray&>(*array).Flatten();
    if (!flat.ok()) return ArrowRecordError::arrow(flat.status());
    children = std::move(flat).ValueUnsafe();
  } else {
    children.push_back(std::move(array));
  }
  Result<std::shared_ptr<arrow::DataType>> type = datatype::datatype_to_arrow(root.dtype());
  if (!type) return ArrowRecordError::core(std::move(type.error()));
  auto record = std::make_shared<arrow::StructArray>(*type, rows, std::move(children));
  return serie_from_arrow_array(root, std::move(record));
}

std::pair<int8_t, const Scalar*> union_row_type_id(const Scalar& row) {
  constexpr std::string_view kContract = "a canonical union row is [type id, payload]: the contract rewrote it";
  bool sequence = scalar::is_serie_kind(row.kind());
  std::span<const Scalar> items = sequence ? row.serie_items() : std::span<const Scalar>();
  bool shaped = items.size() == 2 && scalar::is_integer_kind(items[0].kind());
  if (shaped && items[0].kind() == scalar::ScalarKind::UInt128) shaped = items[0].as_u128() <= 127;
  if (shaped) shaped = items[0].as_i128() >= -128 && items[0].as_i128() <= 127;
  if (!shaped) panic(kContract);
  return {static_cast<int8_t>(items[0].as_i128()), &items[1]};
}

std::shared_ptr<arrow::Array> concat_member_arrays(const Field& member,
                                                   std::span<const std::shared_ptr<arrow::Array>> arrays) {
  constexpr std::string_view kAligned =
      "a union column's children hold the rows its type ids reach: no public path misaligns them";
  arrow::ArrayVector slices;
  for (const std::shared_ptr<arrow::Array>& a : arrays) {
    if (a->length() > 0) slices.push_back(a);
  }
  if (slices.empty()) {
    Result<std::shared_ptr<arrow::DataType>> type = datatype::datatype_to_arrow(member.dtype());
    if (!type) panic(kAligned);
    arrow::Result<std::shared_ptr<arrow::Array>> empty = arrow::MakeEmptyArray(*type);
    if (!empty.ok()) panic(kAligned);
    return std::move(empty).ValueUnsafe();
  }
  if (slices.size() == 1) return slices.front();
  arrow::Result<std::shared_ptr<arrow::Array>> joined = arrow::Concatenate(slices);
  if (!joined.ok()) panic(kAligned);
  return std::move(joined).ValueUnsafe();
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
    case Tag::Union:
    case Tag::Dictionary:
    case Tag::RunEndEncoded:
      return false;
    case Tag::Struct:
      for (const Field& child : dtype.struct_fields()) {
        if (!is_unchecked_layout(child.dtype())) return false;
      }
      return true;
    case Tag::Duration32:
      // Its reads refuse values past 32 bits.
      return false;
    default:
      return dtype.tag() == Tag::Null || dtype.tag() == Tag::Boolean || dtype.is_integer() || dtype.is_floating() ||
             dtype.is_decimal() || dtype.is_temporal();
  }
}

}  // namespace kestrum::arrow_bridge
