#include "kestrum/expression/function_values_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "kestrum/arrow/errors.h"
#include "kestrum/string/case.h"

namespace kestrum::expression {

namespace {

bool is_ascii(std::string_view cell) noexcept {
  const char* p = cell.data();
  std::size_t n = cell.size();
  uint64_t high = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    high |= word;
  }
  for (; n > 0; ++p, --n) high |= static_cast<unsigned char>(*p);
  return (high & 0x8080808080808080ULL) == 0;
}

// `Map` maps one text (appending to a string); `ascii` one ASCII byte. ASCII
// cells, the common case, are mapped byte for byte straight into the column's
// buffer; any other cell goes through `map` once.
template <class ArrayType, class Map, class Ascii>
Result<std::shared_ptr<arrow::Array>> map_cells(const ArrayType& texts, Map map, Ascii ascii) {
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
  // A column whose bytes are all ASCII maps its whole value range in one
  // pass under offsets that keep their spacing.
  if constexpr (requires { texts.total_values_length(); }) {
    if (n > 0) {
      const auto first = texts.value_offset(0);
      const auto last = texts.value_offset(n);
      const std::string_view range(reinterpret_cast<const char*>(texts.raw_data()) + first,
                                   static_cast<std::size_t>(last - first));
      if (range.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) && is_ascii(range)) {
        std::string data(range.size(), '\0');
        char* to = data.data();
        for (char c : range) *to++ = ascii(c);
        for (int64_t i = 0; i <= n; ++i) at[i] = static_cast<int32_t>(texts.value_offset(i) - first);
        auto values = arrow::Buffer::FromString(std::move(data));
        auto array = arrow::ArrayData::Make(
            arrow::utf8(), n, {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*offsets)), std::move(values)},
            nulls);
        return arrow::MakeArray(std::move(array));
      }
    }
  }
  // Case mappings mostly keep a text's length.
  std::string data;
  if constexpr (requires { texts.total_values_length(); }) {
    data.resize(static_cast<std::size_t>(texts.total_values_length()) + 64);
  } else {
    data.resize(static_cast<std::size_t>(n) * 16 + 64);
  }
  std::size_t used = 0;
  auto room = [&](std::size_t more) {
    if (used + more > data.size()) data.resize(std::max(used + more, 2 * data.size()));
  };
  std::string wide;
  constexpr std::size_t kLimit = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  at[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (nulls == 0 || texts.IsValid(i)) {
      const auto view = texts.GetView(i);
      const std::string_view cell(view.data(), view.size());
      if (is_ascii(cell)) {
        room(cell.size());
        char* to = data.data() + used;
        for (char c : cell) *to++ = ascii(c);
        used += cell.size();
      } else {
        wide.clear();
        map(wide, cell);
        room(wide.size());
        std::memcpy(data.data() + used, wide.data(), wide.size());
        used += wide.size();
      }
      if (used > kLimit)
        return Error::invalid_record(Text::from_static("$"),
                                     Text::from_static("expected case-mapped text that fits the 2 GiB of a utf8 column"));
    }
    at[i + 1] = static_cast<int32_t>(used);
  }
  data.resize(used);
  auto values = arrow::Buffer::FromString(std::move(data));
  auto array = arrow::ArrayData::Make(arrow::utf8(), n,
                                      {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*offsets)), std::move(values)},
                                      nulls);
  return arrow::MakeArray(std::move(array));
}

template <class Map, class Ascii>
Result<std::shared_ptr<arrow::Array>> map_column(const arrow::Array& texts, Map map, Ascii ascii) {
  switch (texts.type_id()) {
    case arrow::Type::STRING:
      return map_cells(static_cast<const arrow::StringArray&>(texts), map, ascii);
    case arrow::Type::LARGE_STRING:
      return map_cells(static_cast<const arrow::LargeStringArray&>(texts), map, ascii);
    case arrow::Type::STRING_VIEW:
      return map_cells(static_cast<const arrow::StringViewArray&>(texts), map, ascii);
    default:
      return Error::invalid_record(Text::from_static("$"),
                                   Text::copy_unchecked("expected a text column to map, got " + texts.type()->ToString()));
  }
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> lower_column(const arrow::Array& texts) {
  return map_column(
      texts, [](std::string& out, std::string_view cell) { string::append_lowercase_full(out, cell); },
      [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

Result<std::shared_ptr<arrow::Array>> upper_column(const arrow::Array& texts) {
  return map_column(
      texts, [](std::string& out, std::string_view cell) { string::append_uppercase_full(out, cell); },
      [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

}  // namespace kestrum::expression
