#include "kestrum/arrow/required.h"

#include <arrow/array.h>
#include <arrow/record_batch.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <optional>
#include <string>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/serie/value_path.h"

namespace kestrum::arrow_bridge {

Error error_required_null(std::string_view path) {
  return Error::invalid_record(Text::copy_unchecked(std::string(path)),
                               Text::from_static("expected a value for a required column, got null"));
}

bool is_required_null(const Error& error) {
  return error.kind() == ErrorKind::InvalidRecord &&
         error.message().ends_with(": expected a value for a required column, got null");
}

namespace {

bool valid_at(const arrow::Array& array, int64_t row) {
  const uint8_t* bits = array.null_bitmap_data();
  return bits == nullptr || arrow::bit_util::GetBit(bits, array.offset() + row);
}

// `shown` holds, per row of `array`, whether every enclosing struct holds a
// value there (absent: every row is shown). Rows are visited only for a
// column that holds nulls.
Status check_column(const arrow::Field& field, const arrow::Array& array, const std::vector<bool>* shown,
                    const std::string& parent) {
  if (array.type_id() == arrow::Type::NA) return {};
  std::string path = parent;
  serie::write_value_path_segment(path, serie::ValuePath::root().child_name(field.name()));
  const bool has_nulls = array.null_count() > 0;
  if (!field.nullable() && has_nulls) {
    for (int64_t row = 0; row < array.length(); ++row) {
      if ((shown == nullptr || (*shown)[static_cast<std::size_t>(row)]) && !valid_at(array, row)) {
        return error_required_null(path);
      }
    }
  }
  if (array.type_id() != arrow::Type::STRUCT) return {};
  const auto& record = static_cast<const arrow::StructArray&>(array);
  std::optional<std::vector<bool>> below;
  if (has_nulls || shown != nullptr) {
    below.emplace(static_cast<std::size_t>(array.length()));
    for (int64_t row = 0; row < array.length(); ++row) {
      (*below)[static_cast<std::size_t>(row)] =
          (shown == nullptr || (*shown)[static_cast<std::size_t>(row)]) && valid_at(array, row);
    }
  }
  const arrow::StructType& type = *record.struct_type();
  for (int i = 0; i < type.num_fields(); ++i) {
    KS_TRY(check_column(*type.field(i), *record.field(i), below ? &*below : nullptr, path));
  }
  return {};
}

}  // namespace

Status check_required_values(const arrow::RecordBatch& batch) {
  const arrow::Schema& schema = *batch.schema();
  for (int i = 0; i < batch.num_columns(); ++i) {
    KS_TRY(check_column(*schema.field(i), *batch.column(i), nullptr, "$"));
  }
  return {};
}

}  // namespace kestrum::arrow_bridge
