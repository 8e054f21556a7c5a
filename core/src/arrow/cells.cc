#include "kestrum/arrow/cells.h"

#include <arrow/array.h>
#include <arrow/buffer.h>

#include <cstring>
#include <string>
#include <typeinfo>

#include "kestrum/arrow/value_errors.h"
#include "kestrum/error/panic.h"
#include "kestrum/serie/mutation.h"
#include "kestrum/serie/serie.h"

namespace kestrum::arrow_bridge {

namespace {

using Tag = datatype::DataTypeKindTag;
using datatype::TimeUnit;

ArrowResult<TimeSlot> time_slot(const DataType& dtype, uint64_t rows, Tag tag, std::string_view slot, TimeUnit a,
                                TimeUnit b, std::string_view units) {
  if (dtype.tag() != tag) return error_unsupported_datatype(dtype, slot);
  TimeUnit unit = dtype.unit();
  if (unit != a && unit != b) {
    return ArrowRecordError::core(Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(units)));
  }
  return TimeSlot{unit, rows};
}

}  // namespace

ArrowResult<TimeSlot> time32_slot_of(const DataType& dtype, uint64_t rows) {
  return time_slot(dtype, rows, Tag::Time32, "a time32 slot", TimeUnit::Second, TimeUnit::Millisecond,
                   "time32 unit must be second or millisecond");
}

ArrowResult<TimeSlot> time64_slot_of(const DataType& dtype, uint64_t rows) {
  return time_slot(dtype, rows, Tag::Time64, "a time64 slot", TimeUnit::Microsecond, TimeUnit::Nanosecond,
                   "time64 unit must be microsecond or nanosecond");
}

std::shared_ptr<arrow::Buffer> splice_fixed_width(const arrow::Buffer& buffer, uint64_t width, uint64_t first,
                                                  uint64_t end, std::string_view replacement) {
  const uint64_t size = static_cast<uint64_t>(buffer.size());
  KS_ASSERT(first <= end && end * width <= size, "a spliced row range lies within its buffer");
  const uint64_t head = first * width;
  const uint64_t tail = size - end * width;
  std::string bytes;
  bytes.reserve(head + replacement.size() + tail);
  bytes.append(reinterpret_cast<const char*>(buffer.data()), head);
  bytes.append(replacement);
  bytes.append(reinterpret_cast<const char*>(buffer.data()) + end * width, tail);
  return arrow::Buffer::FromString(std::move(bytes));
}

Status charset_bytes_of_scalar(const Field& field, uint64_t first_row, std::span<const Scalar> values) {
  return serie::check_charset_rows(field, first_row, values);
}

namespace {

// The Arrow class a string layout is stored in, by leaf index.
struct StoredClass {
  const std::type_info& type;
  std::string_view name;
};

StoredClass stored_class(uint8_t leaf) {
  const bool bytes = leaf >= 12;  // the cp1252 family is stored as bytes
  switch (leaf % 6) {
    case 1:
      return bytes ? StoredClass{typeid(arrow::LargeBinaryArray), "arrow::LargeBinaryArray"}
                   : StoredClass{typeid(arrow::LargeStringArray), "arrow::LargeStringArray"};
    case 2:
    case 3:
      return bytes ? StoredClass{typeid(arrow::BinaryViewArray), "arrow::BinaryViewArray"}
                   : StoredClass{typeid(arrow::StringViewArray), "arrow::StringViewArray"};
    case 4:
      return StoredClass{typeid(arrow::FixedSizeBinaryArray), "arrow::FixedSizeBinaryArray"};
    default:
      return bytes ? StoredClass{typeid(arrow::BinaryArray), "arrow::BinaryArray"}
                   : StoredClass{typeid(arrow::StringArray), "arrow::StringArray"};
  }
}

}  // namespace

ArrowResult<Scalar> string_cell_scalar(uint8_t leaf, uint32_t width, const arrow::Array& array, int64_t row) {
  Result<DataType> dtype = datatype::string_datatype_by_leaf(leaf, width);
  if (!dtype) return ArrowRecordError::core(std::move(dtype.error()));
  StoredClass want = stored_class(leaf);
  if (typeid(array) != want.type) {
    return ArrowRecordError::incompatible_schema(Text::copy_unchecked(
        "expected Arrow array " + std::string(want.name) + ", got " + array.type()->ToString()));
  }
  if (array.IsNull(row)) return Scalar::null();
  Result<Scalar> value = serie::arrow_row_scalar(*dtype, array, row);
  if (!value) return ArrowRecordError::core(std::move(value.error()));
  return std::move(*value);
}

ArrowResult<Scalar> sequence_scalar_of_array(const Field& item, const arrow::Array& array) {
  scalar::Run items;
  items.reserve(static_cast<std::size_t>(array.length()));
  for (int64_t row = 0; row < array.length(); ++row) {
    if (array.IsNull(row)) {
      items.push_back(Scalar::null());
      continue;
    }
    Result<Scalar> value = serie::arrow_row_scalar(item.dtype(), array, row);
    if (!value) return ArrowRecordError::core(std::move(value.error()));
    items.push_back(std::move(*value));
  }
  return Scalar::serie_of(scalar::ScalarKind::Serie, Arc<scalar::Run>::make(std::move(items)));
}

ArrowResult<std::vector<std::optional<std::vector<Scalar>>>> collect_sequence_rows(std::span<const Scalar> rows,
                                                                                   std::string_view expected) {
  std::vector<std::optional<std::vector<Scalar>>> out;
  out.reserve(rows.size());
  for (const Scalar& row : rows) {
    if (row.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!scalar::is_serie_kind(row.kind())) return error_invalid_value(expected, scalar::scalar_kind_name(row.kind()));
    std::span<const Scalar> items = row.serie_items();
    out.emplace_back(std::vector<Scalar>(items.begin(), items.end()));
  }
  return out;
}

}  // namespace kestrum::arrow_bridge
