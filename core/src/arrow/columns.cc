#include "kestrum/arrow/columns.h"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <utility>

#include "kestrum/datatype/arrow_projection.h"

namespace kestrum::arrow_bridge {

ArrowResult<Serie> serie_from_arrow_array(const Field& field, std::shared_ptr<arrow::Array> array) {
  Result<std::shared_ptr<arrow::DataType>> projected = datatype::datatype_to_arrow(field.dtype());
  if (!projected) return ArrowRecordError::core(std::move(projected.error()));
  const arrow::Array& storage = array->type_id() == arrow::Type::EXTENSION
                                    ? *static_cast<const arrow::ExtensionArray&>(*array).storage()
                                    : *array;
  if (!serie::same_layout(*storage.type(), **projected)) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        fmt::format("Arrow datatype {} differs from the {} field's {}", array->type()->ToString(),
                    field.name().view(), (*projected)->ToString())));
  }
  if (!field.nullable()) {
    int64_t absent = storage.ComputeLogicalNullCount();
    if (absent > 0) {
      return ArrowRecordError::incompatible_schema(Text::copy_unchecked(fmt::format(
          "column {} is not null, got {} absent of {} rows", field.name().view(), absent, storage.length())));
    }
  }
  Result<Serie> column = serie::serie_from_arrow(field, std::move(array));
  if (!column) return ArrowRecordError::core(std::move(column.error()));
  if (Status rows = serie::check_outside_rows(*column); !rows) return ArrowRecordError::core(std::move(rows.error()));
  return std::move(*column);
}

ArrowResult<Serie> serie_from_record_batch(const Field& field, const arrow::RecordBatch& batch) {
  arrow::FieldVector fields = batch.schema()->fields();
  auto record = std::make_shared<arrow::StructArray>(arrow::struct_(std::move(fields)), batch.num_rows(),
                                                     batch.columns());
  return serie_from_arrow_array(field, std::move(record));
}

ArrowResult<std::shared_ptr<arrow::RecordBatch>> record_batch_from_serie(std::shared_ptr<arrow::Schema> schema,
                                                                         const Serie& column) {
  const Field* field = serie::serie_field(column);
  if (field == nullptr) {
    return ArrowRecordError::core(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run declares no field")));
  }
  std::shared_ptr<arrow::Array> array = serie::serie_as_arrow(column);
  if (array == nullptr) {
    return ArrowRecordError::core(
        Error::invalid_record(Text::from_static("$"), Text::from_static("a schema-free run names no Arrow layout")));
  }
  arrow::ArrayVector columns;
  int64_t rows = array->length();
  if (field->dtype().tag() != datatype::DataTypeKindTag::Struct) {
    columns.push_back(std::move(array));
  } else {
    if (array->null_count() > 0) {
      return ArrowRecordError::incompatible_schema(Text::copy_unchecked(fmt::format(
          "record column {} holds {} absent rows, which a table cannot state", field->name().view(),
          array->null_count())));
    }
    auto* record = dynamic_cast<const arrow::StructArray*>(array.get());
    if (record == nullptr) {
      return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
          fmt::format("record column {} does not lay out as a struct array", field->name().view())));
    }
    // The children as the struct array sees them (its offset and length
    // applied).
    arrow::Result<arrow::ArrayVector> children = record->Flatten();
    if (!children.ok()) return ArrowRecordError::arrow(children.status());
    columns = std::move(children).ValueUnsafe();
  }
  if (static_cast<int>(columns.size()) != schema->num_fields()) {
    return ArrowRecordError::arrow(arrow::Status::Invalid("a record batch of ", schema->num_fields(),
                                                          " fields was given ", columns.size(), " columns"));
  }
  for (std::size_t i = 0; i < columns.size(); ++i) {
    const arrow::Field& target = *schema->field(static_cast<int>(i));
    if (!columns[i]->type()->Equals(*target.type())) {
      return ArrowRecordError::arrow(arrow::Status::TypeError("column ", i, " (", target.name(), ") is ",
                                                              columns[i]->type()->ToString(), ", not ",
                                                              target.type()->ToString()));
    }
    if (!target.nullable() && columns[i]->null_count() > 0) {
      return ArrowRecordError::arrow(
          arrow::Status::Invalid("column ", i, " (", target.name(), ") holds nulls in a non-nullable field"));
    }
  }
  return arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
}

}  // namespace kestrum::arrow_bridge
