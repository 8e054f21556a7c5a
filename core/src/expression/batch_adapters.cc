/*
 * Converts between single record batches, batch readers and struct arrays. Arrow failures leave as
 * this project's Error through arrow_bridge, and arrays of the wrong shape are turned away by
 * struct_array_refusal.
 */
#include "kestrum/expression/batch_adapters.h"

#include <arrow/api.h>

#include <string>
#include <utility>
#include <vector>

#include "kestrum/arrow/errors.h"
#include "kestrum/error/record_error.h"

namespace kestrum::expression {

std::shared_ptr<arrow::RecordBatchReader> batch_as_reader(std::shared_ptr<arrow::RecordBatch> batch) {
  // Taken before the batch is moved into the list below; afterwards `batch` is null.
  std::shared_ptr<arrow::Schema> schema = batch->schema();
  auto reader = arrow::RecordBatchReader::Make({std::move(batch)}, std::move(schema));
  // Make refuses only batches whose schema differs from the one given.
  return *reader;
}

Result<std::shared_ptr<arrow::RecordBatch>> drain_reader_to_batch(arrow::RecordBatchReader& reader) {
  // Kept from the start, because a reader that yields nothing leaves no batch to take a schema
  // from.
  const std::shared_ptr<arrow::Schema> schema = reader.schema();
  std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
  while (true) {
    std::shared_ptr<arrow::RecordBatch> next;
    if (arrow::Status st = reader.ReadNext(&next); !st.ok()) return arrow_bridge::error_from_arrow_status(std::move(st));
    // A null batch with an OK status is how Arrow marks the end; a batch of zero rows is not the
    // end.
    if (next == nullptr) break;
    batches.push_back(std::move(next));
  }
  // Skips the concatenation, which would copy the columns.
  if (batches.size() == 1) return std::move(batches[0]);
  if (batches.empty()) {
    auto empty = arrow::RecordBatch::MakeEmpty(schema);
    if (!empty.ok()) return arrow_bridge::error_from_arrow_status(empty.status());
    return *empty;
  }
  auto joined = arrow::ConcatenateRecordBatches(batches);
  if (!joined.ok()) return arrow_bridge::error_from_arrow_status(joined.status());
  return *joined;
}

Error struct_array_refusal(const arrow::DataType& type, std::string_view what, std::string_view purpose) {
  return arrow_bridge::error_from_record_error(ArrowRecordError::incompatible_schema(
      Text::copy_unchecked("expected " + std::string(what) + " to " + std::string(purpose) + ", got " + type.ToString())));
}

Result<std::shared_ptr<arrow::RecordBatch>> struct_array_batch(const std::shared_ptr<arrow::Array>& array,
                                                               std::string_view purpose) {
  if (array->type_id() != arrow::Type::STRUCT) return struct_array_refusal(*array->type(), "a struct array", purpose);
  // A record batch has no row validity, so a null row could not be told from a row of null
  // children.
  if (array->null_count() != 0) {
    return struct_array_refusal(*array->type(), "a struct array without null rows", purpose);
  }
  const auto& structs = static_cast<const arrow::StructArray&>(*array);
  // Flatten applies the array's offset to the children, which a sliced struct array needs for its
  // rows to line up.
  auto children = structs.Flatten();
  if (!children.ok()) return arrow_bridge::error_from_arrow_status(children.status());
  return arrow::RecordBatch::Make(arrow::schema(structs.struct_type()->fields()), structs.length(),
                                  std::move(*children));
}

}  // namespace kestrum::expression
