/*
 * Builds an Arrow array around a caller's value buffer in a fixed order: range-check the ends,
 * write the offsets, match the validity to the rows, then assemble and validate. Each failure
 * returns early as an ArrowRecordError, so no partly built array is returned.
 */
#include "kestrum/serie/binary_offsets.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type.h>

#include <cstring>
#include <limits>
#include <string>

namespace kestrum::serie {

template <class Offset>
ArrowResult<std::shared_ptr<arrow::Array>> binary_array_from_offsets(std::span<const uint64_t> ends,
                                                                     std::shared_ptr<arrow::Buffer> values,
                                                                     RowValidity validity) {
  constexpr uint64_t kBound = static_cast<uint64_t>(std::numeric_limits<Offset>::max());
  const auto rows = static_cast<int64_t>(ends.size());
  // Tests every end before anything is allocated, so the narrowing cast below cannot truncate. For
  // int32_t the largest end accepted is 2147483647.
  for (uint64_t end : ends) {
    if (end > kBound) {
      return ArrowRecordError::invalid_value(Text::from_static("$"),
                                             Text::from_static("a string column within its offset width"),
                                             Text::copy_unchecked(std::to_string(end)));
    }
  }
  // Arrow wants one offset more than there are rows: 3 rows of int32_t take 16 bytes, and zero
  // rows still take one offset.
  auto allocated = arrow::AllocateBuffer(static_cast<int64_t>((ends.size() + 1) * sizeof(Offset)));
  if (!allocated.ok()) return ArrowRecordError::arrow(allocated.status());
  std::shared_ptr<arrow::Buffer> offsets = std::move(allocated).ValueUnsafe();
  auto* out = reinterpret_cast<Offset*>(offsets->mutable_data());
  out[0] = 0;
  // Ends 3, 3, 7 become offsets 0, 3, 3, 7, so the second row is empty and the third spans bytes 3
  // to 7.
  for (std::size_t i = 0; i < ends.size(); ++i) out[i + 1] = static_cast<Offset>(ends[i]);
  // Compared in bits because a buffer knows only its byte size, and one byte could stand for 1 to
  // 8 rows.
  if (validity.bitmap != nullptr && validity.bits != rows) {
    return ArrowRecordError::arrow(arrow::Status::Invalid("a validity bitmap of ", validity.bits, " bits for ", rows,
                                                          " rows"));
  }
  if (values == nullptr || values->data() == nullptr) {
    // No value bytes: an empty buffer that still points somewhere.
    auto empty = arrow::AllocateBuffer(0);
    if (!empty.ok()) return ArrowRecordError::arrow(empty.status());
    values = std::move(empty).ValueUnsafe();
  }
  // Without a bitmap the caller's null_count is ignored.
  const int64_t null_count = validity.bitmap != nullptr ? validity.null_count : 0;
  // The type must agree with the offset width, since Arrow reads the offsets buffer by it.
  std::shared_ptr<arrow::DataType> type =
      sizeof(Offset) == 4 ? arrow::binary() : arrow::large_binary();
  auto data = arrow::ArrayData::Make(std::move(type), rows, {std::move(validity.bitmap), std::move(offsets),
                                                             std::move(values)}, null_count);
  std::shared_ptr<arrow::Array> array = arrow::MakeArray(data);
  // The library's own checks of the layout: offsets within the values and a
  // bitmap that covers the rows.
  if (arrow::Status valid = array->Validate(); !valid.ok()) return ArrowRecordError::arrow(valid);
  return array;
}

// The template body lives here, so other sources can link only against these two widths.
template ArrowResult<std::shared_ptr<arrow::Array>> binary_array_from_offsets<int32_t>(std::span<const uint64_t>,
                                                                                      std::shared_ptr<arrow::Buffer>,
                                                                                      RowValidity);
template ArrowResult<std::shared_ptr<arrow::Array>> binary_array_from_offsets<int64_t>(std::span<const uint64_t>,
                                                                                      std::shared_ptr<arrow::Buffer>,
                                                                                      RowValidity);

}  // namespace kestrum::serie
