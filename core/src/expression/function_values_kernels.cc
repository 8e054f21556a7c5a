#include "kestrum/expression/function_values_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bitmap_ops.h>

#include <cstring>
#include <limits>
#include <string>

#include "kestrum/arrow/errors.h"
#include "kestrum/string/case.h"

namespace kestrum::expression {

namespace {

template <class ArrayType, class Map>
Result<std::shared_ptr<arrow::Array>> map_cells(const ArrayType& texts, Map map) {
  const int64_t n = texts.length();
  auto offsets = arrow::AllocateBuffer((n + 1) * static_cast<int64_t>(sizeof(int32_t)));
  if (!offsets.ok()) return arrow_bridge::error_from_arrow_status(offsets.status());
  auto* at = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  std::shared_ptr<arrow::Buffer> validity;
  const int64_t nulls = texts.null_count();
  if (nulls > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), texts.null_bitmap_data(), texts.offset(), n);
    if (!copied.ok()) return arrow_bridge::error_from_arrow_status(copied.status());
    validity = std::move(*copied);
  }
  std::string data;
  at[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (nulls == 0 || texts.IsValid(i)) {
      const auto cell = texts.GetView(i);
      map(data, std::string_view(cell.data(), cell.size()));
      if (data.size() > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
        return Error::invalid_record(Text::from_static("$"),
                                     Text::from_static("expected case-mapped text that fits the 2 GiB of a utf8 column"));
    }
    at[i + 1] = static_cast<int32_t>(data.size());
  }
  auto values = arrow::Buffer::FromString(std::move(data));
  auto array = arrow::ArrayData::Make(arrow::utf8(), n,
                                      {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*offsets)), std::move(values)},
                                      nulls);
  return arrow::MakeArray(std::move(array));
}

template <class Map>
Result<std::shared_ptr<arrow::Array>> map_column(const arrow::Array& texts, Map map) {
  switch (texts.type_id()) {
    case arrow::Type::STRING:
      return map_cells(static_cast<const arrow::StringArray&>(texts), map);
    case arrow::Type::LARGE_STRING:
      return map_cells(static_cast<const arrow::LargeStringArray&>(texts), map);
    case arrow::Type::STRING_VIEW:
      return map_cells(static_cast<const arrow::StringViewArray&>(texts), map);
    default:
      return Error::invalid_record(Text::from_static("$"),
                                   Text::copy_unchecked("expected a text column to map, got " + texts.type()->ToString()));
  }
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> lower_column(const arrow::Array& texts) {
  return map_column(texts, [](std::string& out, std::string_view cell) { string::append_lowercase_full(out, cell); });
}

Result<std::shared_ptr<arrow::Array>> upper_column(const arrow::Array& texts) {
  return map_column(texts, [](std::string& out, std::string_view cell) { string::append_uppercase_full(out, cell); });
}

}  // namespace kestrum::expression
