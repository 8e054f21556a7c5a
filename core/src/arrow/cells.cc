#include "kestrum/arrow/cells.h"

#include <arrow/buffer.h>

#include <cstring>
#include <string>

#include "kestrum/arrow/value_errors.h"
#include "kestrum/charset/charset.h"
#include "kestrum/error/panic.h"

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
  std::optional<std::pair<uint8_t, uint32_t>> leaf = field.dtype().string_leaf();
  if (!leaf || leaf->first < 12) return {};
  std::string scratch;
  for (std::size_t i = 0; i < values.size(); ++i) {
    std::optional<std::string_view> text = scalar_text(values[i]);
    if (!text) continue;
    Result<std::string_view> encoded = charset::encode_text_charset(charset::Charset::Cp1252, *text, scratch);
    if (!encoded) {
      std::string path = std::string(field.name().view()) + "[" + std::to_string(first_row + i) + "]";
      return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(encoded.error().message()));
    }
  }
  return {};
}

}  // namespace kestrum::arrow_bridge
