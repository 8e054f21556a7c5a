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
#include "kestrum/arrow/value_errors.h"
#include "kestrum/budget/walk.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/datatype/params.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/typed/collectors.h"
#include "kestrum/uuid/uuid.h"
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

// ---- Typed arrays from loose values ---------------------------------------------

namespace {

template <class Array>
ArrowResult<std::shared_ptr<arrow::Array>> finished(arrow::Result<std::shared_ptr<Array>> built) {
  if (!built.ok()) return ArrowRecordError::arrow(built.status());
  return std::static_pointer_cast<arrow::Array>(std::move(built).ValueUnsafe());
}

// A validity from presence flags, or none when every row is present.
ArrowResult<std::shared_ptr<arrow::Buffer>> validity_of(const std::vector<bool>& present) {
  bool all = true;
  for (bool p : present) all = all && p;
  if (all) return std::shared_ptr<arrow::Buffer>();
  arrow::Result<std::shared_ptr<arrow::Buffer>> bitmap = arrow::internal::BytesToBits(
      std::vector<uint8_t>(present.begin(), present.end()));
  if (!bitmap.ok()) return ArrowRecordError::arrow(bitmap.status());
  return std::move(bitmap).ValueUnsafe();
}

template <class Builder>
ArrowResult<std::shared_ptr<arrow::Array>> bytes_into(Builder& builder,
                                                     const std::vector<std::optional<std::string_view>>& rows) {
  for (const std::optional<std::string_view>& row : rows) {
    arrow::Status st = row ? builder.Append(*row) : builder.AppendNull();
    if (!st.ok()) return ArrowRecordError::arrow(st);
  }
  std::shared_ptr<arrow::Array> out;
  if (arrow::Status st = builder.Finish(&out); !st.ok()) return ArrowRecordError::arrow(st);
  return out;
}

}  // namespace

ArrowResult<std::shared_ptr<arrow::Array>> uuid_array_from_values(std::span<const Scalar> rows) {
  std::vector<uint8_t> values(rows.size() * 16, 0);
  std::vector<bool> present(rows.size(), true);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Scalar& row = rows[i];
    uuid::UuidBytes bytes{};
    if (row.is_null()) {
      present[i] = false;
      continue;
    }
    if (row.kind() == scalar::ScalarKind::Uuid) {
      bytes = row.uuid_bytes();
    } else if (scalar::is_string_kind(row.kind()) || scalar::is_byte_kind(row.kind())) {
      std::string_view text = scalar::is_byte_kind(row.kind()) ? row.byte_payload() : row.text_payload().view();
      Result<uuid::UuidBytes> parsed = uuid::parse_uuid(text);
      if (!parsed) return ArrowRecordError::core(std::move(parsed.error()));
      bytes = *parsed;
    } else {
      return error_invalid_value("a UUID", scalar::scalar_kind_name(row));
    }
    std::copy(bytes.begin(), bytes.end(), values.begin() + static_cast<std::ptrdiff_t>(i * 16));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, validity_of(present));
  std::shared_ptr<arrow::Buffer> data = arrow::Buffer::FromVector(std::move(values));
  return std::static_pointer_cast<arrow::Array>(std::make_shared<arrow::FixedSizeBinaryArray>(
      arrow::fixed_size_binary(16), static_cast<int64_t>(rows.size()), data, validity));
}

ArrowResult<std::shared_ptr<arrow::Array>> byte_array_from_values(uint8_t layout, uint32_t width,
                                                                  std::span<const Scalar> rows) {
  if ((layout == 4 || layout == 5) && width == 0) {
    return ArrowRecordError::core(Error::invalid_data_type(
        Word::from_static("bytes"), Text::from_static("expected a width of at least one byte, got 0")));
  }
  KS_ASSIGN_OR_RETURN(auto payloads, typed::collect_bytes(rows));
  const auto n = static_cast<int64_t>(rows.size());
  switch (layout) {
    case 1: {
      arrow::LargeBinaryBuilder builder;
      if (arrow::Status st = builder.Reserve(n); !st.ok()) return ArrowRecordError::arrow(st);
      if (arrow::Status st = builder.ReserveData(1024); !st.ok()) return ArrowRecordError::arrow(st);
      return bytes_into(builder, payloads);
    }
    case 2:
    case 3: {
      arrow::BinaryViewBuilder builder;
      if (arrow::Status st = builder.Reserve(n); !st.ok()) return ArrowRecordError::arrow(st);
      return bytes_into(builder, payloads);
    }
    case 4: {
      if (width > static_cast<uint32_t>(INT32_MAX)) return error_invalid_value("a byte width within i32", width);
      arrow::FixedSizeBinaryBuilder builder(arrow::fixed_size_binary(static_cast<int32_t>(width)));
      if (arrow::Status st = builder.Reserve(n); !st.ok()) return ArrowRecordError::arrow(st);
      // Arrow's builder copies `width` bytes whatever the value's length.
      for (const std::optional<std::string_view>& row : payloads) {
        if (row && row->size() != width) {
          return ArrowRecordError::arrow(arrow::Status::Invalid("a value of ", row->size(),
                                                                " bytes in a fixed_size_binary(", width, ") column"));
        }
      }
      return bytes_into(builder, payloads);
    }
    default: {
      arrow::BinaryBuilder builder;
      if (arrow::Status st = builder.Reserve(n); !st.ok()) return ArrowRecordError::arrow(st);
      return bytes_into(builder, payloads);
    }
  }
}

ArrowResult<std::vector<Scalar>> struct_child_placeholders(std::span<const Field> children) {
  std::vector<Scalar> out;
  out.reserve(children.size());
  for (const Field& child : children) {
    if (child.nullable()) {
      out.push_back(Scalar::null());
      continue;
    }
    Result<Scalar> value = datatype::default_scalar_of_field(child);
    if (!value) return ArrowRecordError::core(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

ArrowResult<std::shared_ptr<arrow::Array>> struct_array_from_values(std::span<const Field> children,
                                                                    std::span<const Scalar> rows) {
  std::vector<bool> present(rows.size(), true);
  uint64_t absent = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].is_null()) {
      present[i] = false;
      ++absent;
    }
  }
  std::vector<Scalar> placeholders;
  if (absent > 0) {
    budget::SizeBudget charged;
    for (const Field& child : children) KS_TRY(budget::charge_defaults(charged, child.dtype(), absent, false));
    KS_ASSIGN_OR_RETURN(placeholders, struct_child_placeholders(children));
  }
  std::vector<std::span<const Scalar>> items(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!present[i]) continue;
    KS_ASSIGN_OR_RETURN(items[i], typed::struct_row_items(rows[i]));
  }
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> validity, validity_of(present));
  const auto n = static_cast<int64_t>(rows.size());
  if (children.empty()) {
    return std::static_pointer_cast<arrow::Array>(
        std::make_shared<arrow::StructArray>(arrow::struct_({}), n, arrow::ArrayVector{}, validity));
  }
  arrow::ArrayVector arrays;
  arrow::FieldVector fields;
  std::vector<Scalar> column;
  column.reserve(rows.size());
  for (std::size_t j = 0; j < children.size(); ++j) {
    column.clear();
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (!present[i]) {
        column.push_back(placeholders[j]);
      } else if (items[i].size() <= j) {
        return error_invalid_value("a sequence for a struct column", scalar::scalar_kind_name(rows[i]));
      } else {
        column.push_back(items[i][j]);
      }
    }
    Result<std::pair<Serie, std::shared_ptr<arrow::Array>>> built = arrow_array_from_scalars(children[j], column);
    if (!built) return ArrowRecordError::core(std::move(built.error()));
    Result<std::shared_ptr<arrow::Field>> arrow_field = datatype::field_to_arrow(children[j]);
    if (!arrow_field) return ArrowRecordError::core(std::move(arrow_field.error()));
    arrays.push_back(std::move(built->second));
    fields.push_back(std::move(*arrow_field));
  }
  return finished(arrow::StructArray::Make(arrays, fields, validity));
}

}  // namespace kestrum::arrow_bridge
