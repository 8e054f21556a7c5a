/*
 * Maps the case of a whole Arrow text column in one loop. `lower_column` and `upper_column` each
 * supply two small mappings, one for a decoded character and one for an ASCII byte; `map_column`
 * picks the array class and `map_cells` builds the result. The result has 32-bit offsets whatever
 * the input layout, so lengths are checked before they are narrowed. An all-ASCII column takes a
 * short path that keeps its cell lengths; the rest is decoded character by character.
 */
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
#include "kestrum/expression/text_kernels.h"
#include "kestrum/string/case.h"
#include "kestrum/string/unicode.h"

namespace kestrum::expression {

namespace {

// The most bytes one character's case mapping takes: three characters of
// four bytes.
constexpr std::size_t kMostBytes = 12;

// Writes `c` as UTF-8 and answers the byte count, so 0xE9 becomes C3 A9 and answers 2. `to` needs
// up to four free bytes and `c` must be a Unicode scalar value; neither is checked here.
std::size_t put_utf8(char* to, char32_t c) noexcept {
  if (c < 0x80) {
    to[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    to[0] = static_cast<char>(0xC0 | (c >> 6));
    to[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    to[0] = static_cast<char>(0xE0 | (c >> 12));
    to[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    to[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  to[0] = static_cast<char>(0xF0 | (c >> 18));
  to[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  to[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  to[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

bool is_ascii(std::string_view cell) noexcept { return is_ascii_bytes(cell.data(), cell.size()); }

// `Map` writes one character's mapping (at most `kMostBytes`) and answers
// its length; `ascii` maps one ASCII byte. Both write straight into the
// column's buffer.
template <class ArrayType, class Map, class Ascii>
Result<std::shared_ptr<arrow::Array>> map_cells(const ArrayType& texts, Map map, Ascii ascii) {
  // The result needs n + 1 offsets: cell i runs from offset i to offset i + 1, so even an empty
  // column has one.
  const int64_t n = texts.length();
  auto offsets = arrow::AllocateBuffer((n + 1) * static_cast<int64_t>(sizeof(int32_t)));
  if (!offsets.ok()) return arrow_bridge::error_from_arrow_status(offsets.status());
  auto* at = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  std::shared_ptr<arrow::Buffer> validity;
  const int64_t nulls = texts.null_count();
  // The new array starts at offset 0 while the input may be a slice, so the bitmap is copied from
  // the slice's first bit rather than shared. Without nulls `validity` stays empty, which Arrow
  // reads as every cell valid.
  if (nulls > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), texts.null_bitmap_data(), texts.offset(), n);
    if (!copied.ok()) return arrow_bridge::error_from_arrow_status(copied.status());
    validity = std::move(*copied);
  }
  // A column whose bytes are all ASCII maps its whole value range in one
  // pass under offsets that keep their spacing.
  if constexpr (requires { texts.total_values_length(); }) {
    // An empty array may come without usable offsets, so none are read for it. View arrays skip
    // this block at compile time, because their cells do not lie in one contiguous range.
    if (n > 0) {
      const auto first = texts.value_offset(0);
      const auto last = texts.value_offset(n);
      const std::string_view range(reinterpret_cast<const char*>(texts.raw_data()) + first,
                                   static_cast<std::size_t>(last - first));
      // The size is tested first because large_utf8 offsets can pass what the result's 32-bit
      // offsets hold. ASCII case mapping turns one byte into one byte, which is what lets the old
      // spacing stand.
      if (range.size() <= static_cast<std::size_t>(std::numeric_limits<int32_t>::max()) && is_ascii(range)) {
        std::string data(range.size(), '\0');
        char* to = data.data();
        for (char c : range) *to++ = ascii(c);
        // Offsets are rebased to the slice's first byte: 5, 8, 8, 12 become 0, 3, 3, 7.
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
  // The extra 64 bytes keep the buffer from starting empty. A view array offers no total length
  // here, so 16 bytes a row serve as a first guess that `room` corrects.
  if constexpr (requires { texts.total_values_length(); }) {
    data.resize(static_cast<std::size_t>(texts.total_values_length()) + 64);
  } else {
    data.resize(static_cast<std::size_t>(n) * 16 + 64);
  }
  std::size_t used = 0;
  auto room = [&](std::size_t more) {
    // Growing at least twofold keeps the copying proportional to the output: with 90 of 100 bytes
    // used, asking for 20 more gives 200, not 110.
    if (used + more > data.size()) data.resize(std::max(used + more, 2 * data.size()));
  };
  constexpr std::size_t kLimit = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());
  at[0] = 0;
  for (int64_t i = 0; i < n; ++i) {
    // A null cell writes no bytes; its end offset below simply repeats the previous one.
    if (nulls == 0 || texts.IsValid(i)) {
      const auto view = texts.GetView(i);
      const std::string_view cell(view.data(), view.size());
      // Byte by byte: ASCII bytes through `ascii`, every other character
      // through `map` on that character alone (the mappings know no
      // context), so a cell costs one pass whatever it holds.
      room(cell.size());
      std::size_t pos = 0;
      while (pos < cell.size()) {
        const auto byte = static_cast<unsigned char>(cell[pos]);
        if (byte < 0x80) {
          if (used >= data.size()) room(cell.size() - pos);
          data[used++] = ascii(static_cast<char>(byte));
          ++pos;
          continue;
        }
        const std::size_t from = pos;
        char32_t c;
        // Lead bytes C0 and C1 are left out since they only begin overlong forms. For C3 89 the
        // bits give (3 << 6) | 9, which is 0xC9.
        if (byte >= 0xC2 && byte <= 0xDF && pos + 1 < cell.size() &&
            (static_cast<unsigned char>(cell[pos + 1]) & 0xC0) == 0x80) {
          // Two-byte characters (Latin, Greek, Cyrillic, ...) decoded here.
          c = (static_cast<char32_t>(byte & 0x1F) << 6) | (static_cast<unsigned char>(cell[pos + 1]) & 0x3F);
          pos += 2;
        } else {
          // This `at` is a byte position that hides the offsets pointer inside the block.
          // `next_char` moves it past the bytes it has read.
          std::size_t at = pos;
          c = unicode::next_char(cell, at);
          pos = at;
        }
        // Reserves the longest mapping plus one byte for each byte left in the cell, so a run of
        // ASCII after an expanding character still fits. The pointer for `map` is taken after this
        // call, because growing moves the buffer.
        room(kMostBytes + (cell.size() - pos));
        // Bytes that decode to no character stand as they are.
        if (c == 0xFFFD && cell.substr(from, pos - from) != "\xEF\xBF\xBD") {
          // A genuine U+FFFD is spelled EF BF BD and goes on to `map`; other bytes that decode to
          // it are copied, so malformed input is not rewritten.
          std::memcpy(data.data() + used, cell.data() + from, pos - from);
          used += pos - from;
        } else {
          used += map(data.data() + used, c);
        }
      }
      // Checked after each cell, before its end offset is narrowed to 32 bits, so a stored offset
      // cannot wrap.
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

// Tests the type once per column, so the cell loop is compiled for each layout and the casts match
// the array's real class.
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
      texts,
      [](char* to, char32_t c) -> std::size_t {
        // U+0130 lowers to two characters, as the row evaluator maps it.
        if (c == 0x130) {
          // These bytes are `i` followed by the combining dot U+0307. The simple mapping below
          // answers a single character and could not express the pair.
          std::memcpy(to, "i\xCC\x87", 3);
          return 3;
        }
        return put_utf8(to, string::simple_lowercase(c));
      },
      [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
}

Result<std::shared_ptr<arrow::Array>> upper_column(const arrow::Array& texts) {
  return map_column(
      texts,
      [](char* to, char32_t c) -> std::size_t {
        // An uppercase mapping can be several characters, as ß becomes SS, so it is collected
        // first and then copied. It must stay within `kMostBytes`, the room the caller reserved.
        std::string mapped;
        string::append_uppercase(mapped, c);
        std::memcpy(to, mapped.data(), mapped.size());
        return mapped.size();
      },
      [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
}

}  // namespace kestrum::expression
