#include "kestrum/expression/like_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <string>
#include <string_view>

#include "kestrum/arrow/errors.h"
#include "kestrum/expression/text_kernels.h"

namespace kestrum::expression {

namespace {

bool same_bytes(const char* a, const char* b, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    if (a[k] != b[k]) return false;
  }
  return true;
}

// A utf8 column against a pattern of one literal: the cells' bytes compared
// straight off the offsets, eight rows a byte of the answer.
template <class Offset>
void literal_bits(const Offset* offsets, const char* data, int64_t bytes, int64_t n, const LikeMatcher& matcher,
                  uint8_t* bits) {
  const std::string& lit = matcher.literal();
  const char* l = lit.data();
  const std::size_t size = lit.size();
  const WordPrefix word(lit);
  auto run = [&](auto keep) { fill_bits(bits, n, keep); };
  using Shape = LikeMatcher::Shape;
  switch (matcher.shape()) {
    case Shape::Exact:
      run([&](int64_t i) {
        const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        if (word.fits && offsets[i] + 8 <= bytes) return static_cast<bool>((len == size) & word.starts(data + offsets[i]));
        return len == size && same_bytes(data + offsets[i], l, size);
      });
      break;
    case Shape::Prefix:
      run([&](int64_t i) {
        const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        if (word.fits && offsets[i] + 8 <= bytes) return static_cast<bool>((len >= size) & word.starts(data + offsets[i]));
        return len >= size && same_bytes(data + offsets[i], l, size);
      });
      break;
    case Shape::Suffix:
      run([&](int64_t i) {
        const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        return len >= size && same_bytes(data + offsets[i + 1] - size, l, size);
      });
      break;
    default:
      run([&](int64_t i) {
        const std::string_view cell(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
        return cell.find(lit) != std::string_view::npos;
      });
      break;
  }
}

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
  if constexpr (requires { texts.raw_value_offsets(); }) {
    if (matcher.shape() != LikeMatcher::Shape::General) {
      // Null cells hold bytes too; their answer bits sit under the validity.
      const int64_t bytes = texts.value_data() ? texts.value_data()->size() : 0;
      literal_bits(texts.raw_value_offsets(), reinterpret_cast<const char*>(texts.raw_data()), bytes, n, matcher, bits);
      auto data = arrow::ArrayData::Make(arrow::boolean(), n,
                                         {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*values))}, nulls);
      return arrow::MakeArray(std::move(data));
    }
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
