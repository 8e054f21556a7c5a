#include "kestrum/expression/like_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <string>

#include "kestrum/arrow/errors.h"

namespace kestrum::expression {

namespace {

template <class ArrayType>
Result<std::shared_ptr<arrow::Array>> like_over(const ArrayType& texts, const LikeMatcher& matcher) {
  const int64_t n = texts.length();
  auto values = arrow::AllocateEmptyBitmap(n);
  if (!values.ok()) return arrow_bridge::error_from_arrow_status(values.status());
  uint8_t* bits = (*values)->mutable_data();
  std::shared_ptr<arrow::Buffer> validity;
  const int64_t nulls = texts.null_count();
  if (nulls > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), texts.null_bitmap_data(), texts.offset(), n);
    if (!copied.ok()) return arrow_bridge::error_from_arrow_status(copied.status());
    validity = std::move(*copied);
  }
  std::string scratch;
  for (int64_t i = 0; i < n; ++i) {
    if (nulls > 0 && texts.IsNull(i)) continue;
    const auto cell = texts.GetView(i);
    if (matcher.matches(std::string_view(cell.data(), cell.size()), scratch)) arrow::bit_util::SetBit(bits, i);
  }
  auto data = arrow::ArrayData::Make(arrow::boolean(), n, {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*values))}, nulls);
  return arrow::MakeArray(std::move(data));
}

}  // namespace

Result<std::shared_ptr<arrow::Array>> like_column(const arrow::Array& texts, const LikeMatcher& matcher) {
  switch (texts.type_id()) {
    case arrow::Type::STRING:
      return like_over(static_cast<const arrow::StringArray&>(texts), matcher);
    case arrow::Type::LARGE_STRING:
      return like_over(static_cast<const arrow::LargeStringArray&>(texts), matcher);
    case arrow::Type::STRING_VIEW:
      return like_over(static_cast<const arrow::StringViewArray&>(texts), matcher);
    default:
      return Error::invalid_record(Text::from_static("$"),
                                   Text::copy_unchecked("expected a text column to match, got " + texts.type()->ToString()));
  }
}

}  // namespace kestrum::expression
