/*
 * Turns Arrow arrays and record batches into columns of a declared field, and columns back into
 * record batches. Inbound data takes one path: a batch is wrapped as a struct array and handed to
 * serie_from_arrow_array, which applies an optional row mask, compares layouts, builds the column
 * and then checks its rows. Outbound, a struct column is split into its children and checked
 * against the target schema before the batch is made. Each step returns its failure as an
 * ArrowRecordError, and later steps rely on what earlier ones have checked.
 */
#include "kestrum/arrow/columns.h"

#include <arrow/array.h>
#include <arrow/extension_type.h>
#include <arrow/record_batch.h>
#include <arrow/status.h>
#include <arrow/type.h>
#include <arrow/util/bitmap_ops.h>
#include <arrow/util/bit_util.h>
#include <fmt/format.h>

#include <utility>

#include "kestrum/budget/budget.h"
#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

namespace {

// The array with the mask's cleared rows made absent (a row stays present
// only when both the array and the mask say so). Union and run-end layouts
// have no validity of their own and come back unchanged.
ArrowResult<std::shared_ptr<arrow::Array>> apply_row_mask(std::shared_ptr<arrow::Array> array, const RowMask& mask) {
  // An array of the null type is already absent in every row, so no mask can change it.
  arrow::Type::type id = array->type_id();
  if (id == arrow::Type::SPARSE_UNION || id == arrow::Type::DENSE_UNION || id == arrow::Type::RUN_END_ENCODED ||
      id == arrow::Type::NA) {
    return array;
  }
  // The bitmap has to reach the mask's last bit, offset included, because the bit operations below
  // read it without bounds checks. A mask of 10 rows at offset 3 needs 13 bits, so one byte is
  // refused and two are enough.
  if (mask.length != array->length() || mask.bits == nullptr || mask.offset < 0 ||
      mask.bits->size() * 8 < mask.offset + mask.length) {
    return ArrowRecordError::arrow(arrow::Status::Invalid("a row mask of ", mask.length, " rows was given for ",
                                                          array->length(), " rows"));
  }
  // Counts the cleared bits as the rows minus the set bits. A mask that clears nothing gives the
  // array back with its own validity and no allocation.
  int64_t cleared = mask.length - arrow::internal::CountSetBits(mask.bits->data(), mask.offset, mask.length);
  if (cleared == 0) return array;
  // The new bitmap (kept at the data's own offset) is charged against the
  // byte budget before it is made.
  int64_t at = array->offset();
  // Rounds up to whole bytes, counting the bits in front of the array's offset too: offset 5 with
  // 10 rows gives (5 + 10 + 7) / 8 = 2 bytes.
  uint64_t bytes = (static_cast<uint64_t>(at) + static_cast<uint64_t>(mask.length) + 7) / 8;
  if (bytes > budget::BYTE_BUDGET) {
    return ArrowRecordError::physical_limit(budget::label::fixed_bytes, budget::BYTE_BUDGET, bytes);
  }
  arrow::Result<std::shared_ptr<arrow::Buffer>> made =
      arrow::AllocateEmptyBitmap(at + mask.length, arrow::default_memory_pool());
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  std::shared_ptr<arrow::Buffer> bits = std::move(made).ValueUnsafe();
  // An array without nulls may carry no validity buffer at all, so there the mask alone becomes
  // the validity. Only the other branch reads the array's bitmap, which starts at the buffer's
  // beginning and therefore needs the array's offset.
  if (array->null_count() == 0) {
    arrow::internal::CopyBitmap(mask.bits->data(), mask.offset, mask.length, bits->mutable_data(), at);
  } else {
    arrow::internal::BitmapAnd(array->null_bitmap_data(), at, mask.bits->data(), mask.offset, mask.length, at,
                               bits->mutable_data());
  }
  // Counted again from the combined bitmap, since a row cleared by both the array and the mask
  // must count once. Rows 1 and 2 null in the array and rows 2 and 3 cleared by the mask make 3
  // nulls, not 4.
  int64_t nulls = mask.length - arrow::internal::CountSetBits(bits->data(), at, mask.length);
  // The copy shares its buffers and children with the original. Replacing slot 0, the validity,
  // and the null count on the copy leaves the caller's array as it was.
  std::shared_ptr<arrow::ArrayData> data = array->data()->Copy();
  data->buffers[0] = std::move(bits);
  data->null_count = nulls;
  return arrow::MakeArray(std::move(data));
}

}  // namespace

ArrowResult<Serie> serie_from_arrow_array(const Field& field, std::shared_ptr<arrow::Array> array,
                                          const std::optional<RowMask>& mask, const serie::ProvenValues& proven,
                                          serie::BufferCheck check) {
  Result<std::shared_ptr<arrow::DataType>> projected = datatype::datatype_to_arrow(field.dtype());
  if (!projected) return ArrowRecordError::core(std::move(projected.error()));
  if (mask) {
    // A mask needs the storage array, whose buffers hold the validity, so the extension wrapper is
    // dropped here. From this point on the column is built from the storage.
    if (array->type_id() == arrow::Type::EXTENSION) array = static_cast<const arrow::ExtensionArray&>(*array).storage();
    KS_ASSIGN_OR_RETURN(array, apply_row_mask(std::move(array), *mask));
  }
  // This reference points into `array`, so every check that uses it has to come before `array` is
  // moved into serie_from_arrow.
  const arrow::Array& storage = array->type_id() == arrow::Type::EXTENSION
                                    ? *static_cast<const arrow::ExtensionArray&>(*array).storage()
                                    : *array;
  if (!serie::same_layout(*storage.type(), **projected)) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        fmt::format("Arrow datatype {} differs from the {} field's {}", array->type()->ToString(),
                    field.name().view(), (*projected)->ToString())));
  }
  if (std::optional<std::string> refused = serie::absent_rows_refusal(field, storage)) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(*refused));
  }
  Result<Serie> column = serie::serie_from_arrow(field, std::move(array), check);
  if (!column) return ArrowRecordError::core(std::move(column.error()));
  // The row check works on the finished column, so it runs last. A refused row discards the column
  // that was just built.
  if (Status rows = serie::check_rows_with(*column, proven); !rows) return ArrowRecordError::core(std::move(rows.error()));
  return std::move(*column);
}

ArrowResult<Serie> serie_from_record_batch(const Field& field, const arrow::RecordBatch& batch,
                                           serie::BufferCheck check) {
  arrow::FieldVector fields = batch.schema()->fields();
  // The struct gets no validity bitmap, so none of its rows is absent; nulls stay in the children.
  // Its length is passed on its own because a batch without columns has no child to take it from.
  auto record = std::make_shared<arrow::StructArray>(arrow::struct_(std::move(fields)), batch.num_rows(),
                                                     batch.columns());
  return serie_from_arrow_array(field, std::move(record), std::nullopt, serie::ProvenValues::unknown(), check);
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
  // Taken before the array is moved or flattened. For a struct without children this is the only
  // source of the batch's row count.
  int64_t rows = array->length();
  if (field->dtype().tag() != datatype::DataTypeKindTag::Struct) {
    columns.push_back(std::move(array));
  } else {
    // Only nulls of the struct rows themselves are refused; a null inside a child is judged
    // against the schema further down. With none left here, flattening has no struct nulls to push
    // into the children.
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
  // This has to come before the loop, which uses the column index to look up the schema's fields.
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
  // Make does not validate its parts, so the count, type and null checks above are what keeps the
  // batch in line with its schema.
  return arrow::RecordBatch::Make(std::move(schema), rows, std::move(columns));
}

}  // namespace kestrum::arrow_bridge
