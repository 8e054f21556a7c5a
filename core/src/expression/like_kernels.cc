#include "kestrum/expression/like_kernels.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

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

constexpr uint64_t kHighBits = 0x8080808080808080ULL;

// The eight bytes at `p` with ASCII capitals lowered; the other bytes as
// they stand.
inline uint64_t lowered_word(const char* p) noexcept {
  uint64_t w;
  std::memcpy(&w, p, 8);
  const uint64_t low = w & ~kHighBits;
  const uint64_t from_a = low + 0x3F3F3F3F3F3F3F3FULL;  // high bit set from 'A' on
  const uint64_t past_z = low + 0x2525252525252525ULL;  // high bit set past 'Z'
  const uint64_t capital = from_a & ~past_z & ~w & kHighBits;
  return w | (capital >> 2);
}

// Whether the n bytes at `p`, ASCII capitals lowered, are the n bytes of
// `lit`.
bool lowered_equals(const char* p, const char* lit, std::size_t n) noexcept {
  for (std::size_t k = 0; k < n; ++k) {
    char c = p[k];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lit[k]) return false;
  }
  return true;
}

// The cell folded whole, out of the loops' way.
[[gnu::noinline]] bool folded_match(const LikeMatcher& matcher, const char* cell, std::size_t len, std::string& scratch) {
  return matcher.matches(std::string_view(cell, len), scratch);
}

// An `ilike` column against a pattern of one literal. A character of ASCII
// lowers to one byte of ASCII, so where the bytes the shape compares are all
// ASCII, those bytes lowered are the folded text's own and decide the
// answer; any other cell (a character outside ASCII may lower to fewer
// bytes, or to ASCII) is folded whole by the matcher.
template <class Offset>
void folded_literal_bits(const Offset* offsets, const char* data, int64_t bytes, int64_t n, const LikeMatcher& matcher,
                         uint8_t* bits) {
  const std::string& lit = matcher.literal();
  const std::size_t size = lit.size();
  const WordPrefix word(lit);
  std::string scratch;
  auto folded = [&](const char* cell, std::size_t len) { return folded_match(matcher, cell, len, scratch); };
  using Shape = LikeMatcher::Shape;
  const Shape shape = matcher.shape();
  // A prefix decides on its first `size` bytes, an exact match on the whole
  // cell.
  auto leading = [&](auto exact) {
    fill_bits(bits, n, [&](int64_t i) {
      const char* cell = data + offsets[i];
      const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
      const std::size_t seen = exact ? len : std::min(len, size);
      const bool fits = exact ? len == size : len >= size;
      if (word.fits && seen <= 8 && offsets[i] + 8 <= bytes) {
        uint64_t raw;
        std::memcpy(&raw, cell, 8);
        const uint64_t mask = seen == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * seen)) - 1;
        if ((raw & mask & kHighBits) != 0) [[unlikely]] return folded(cell, len);
        return fits && ((lowered_word(cell) ^ word.value) & word.mask) == 0;
      }
      if (!is_ascii_bytes(cell, seen)) return folded(cell, len);
      return fits && lowered_equals(cell, lit.data(), size);
    });
  };
  switch (shape) {
    case Shape::Prefix: leading(std::false_type()); break;
    case Shape::Exact: leading(std::true_type()); break;
    case Shape::Suffix:
      fill_bits(bits, n, [&](int64_t i) {
        const char* cell = data + offsets[i];
        const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        if (len < size) return is_ascii_bytes(cell, len) ? false : folded(cell, len);
        if (!is_ascii_bytes(cell + len - size, size)) return folded(cell, len);
        return lowered_equals(cell + len - size, lit.data(), size);
      });
      break;
    default:
      fill_bits(bits, n, [&](int64_t i) {
        const char* cell = data + offsets[i];
        const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
        if (!is_ascii_bytes(cell, len)) return folded(cell, len);
        scratch.assign(cell, len);
        for (char& c : scratch) {
          if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        }
        return scratch.find(lit) != std::string::npos;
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
      const char* chars = reinterpret_cast<const char*>(texts.raw_data());
      if (matcher.fold_case()) {
        folded_literal_bits(texts.raw_value_offsets(), chars, bytes, n, matcher, bits);
      } else {
        literal_bits(texts.raw_value_offsets(), chars, bytes, n, matcher, bits);
      }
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
