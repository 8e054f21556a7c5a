/*
 * Builds new Arrow arrays from whole utf8 columns: pieces cut by character, character counts,
 * joined texts and comparison bits. Each kernel sizes and allocates its output before its row
 * loop, from the row count or an upper bound on the bytes, then fills it row by row from the raw
 * offsets and wraps the buffers in an array. Cutting and counting have shortcuts for short and for
 * ASCII cells, which must answer exactly as the general walk over UTF-8 bytes does. Validity is
 * copied from the input column, except in the join, which works out its own because a null in one
 * argument nulls the row. A failed allocation comes back as an error, and the kernels share no
 * state between calls.
 */
#include "kestrum/expression/text_kernels.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <utility>

namespace kestrum::expression {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

// Offsets of a utf8 column are signed 32-bit numbers, so no more bytes than this can be addressed
// by one array.
constexpr std::size_t kMostBytes = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

// UTF-8 marks the second and later bytes of a character with the top bits 10, which sets them
// apart from ASCII bytes and lead bytes.
bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset of the 0-based character `index` (the size past the last).
std::size_t char_offset(std::string_view text, uint64_t index) noexcept {
  // Only bytes that start a character count the index down, so the answer is never in the middle
  // of one. In "añb" (four bytes) index 2 gives offset 3, and index 3 gives the size, 4.
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (is_continuation(text[pos])) continue;
    if (index == 0) return pos;
    --index;
  }
  return text.size();
}


// Counts the bytes that start a character: "añb" has four bytes, one of them a continuation byte,
// and so three characters.
int64_t characters(std::string_view text) noexcept {
  int64_t n = 0;
  for (char c : text) n += !is_continuation(c);
  return n;
}

}  // namespace

// Cuts one piece per row in a single pass and records where it ends in the new offsets. The window
// of characters to keep depends only on the cell's character count, so the three paths below
// differ just in how they count and copy. The new array starts at row 0 even when the input is a
// slice.
ArrowResult<ArrayPtr> substring_column(const arrow::StringArray& texts, int64_t start_at, std::optional<int64_t> length) {
  const int64_t rows = texts.length();
  // A piece is never longer than its cell: the output fits the input's
  // bytes, and eight more let a short piece be stored as one word.
  auto bytes = arrow::AllocateBuffer(texts.total_values_length() + 8);
  // A column of n rows has n + 1 offsets, the first being 0 and each later one the end of its row.
  auto offsets = arrow::AllocateBuffer((rows + 1) * static_cast<int64_t>(sizeof(int32_t)));
  if (!bytes.ok()) return ArrowRecordError::arrow(bytes.status());
  if (!offsets.ok()) return ArrowRecordError::arrow(offsets.status());
  char* to = reinterpret_cast<char*>((*bytes)->mutable_data());
  auto* at = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  int32_t used = 0;
  at[0] = 0;
  const bool nulls = texts.null_count() > 0;
  // A column whose bytes are all ASCII counts every cell in bytes.
  const char* base = reinterpret_cast<const char*>(texts.raw_data());
  // These offsets already allow for a slice, but they count from the start of the whole value
  // buffer, so cells[0] need not be 0.
  const int32_t* cells = texts.raw_value_offsets();
  // The first and last offsets are read only when there is a row, as an empty column may come
  // without offsets.
  const bool all_ascii = rows > 0 && is_ascii_bytes(base + cells[0], static_cast<std::size_t>(cells[rows] - cells[0]));
  // The first and last character (from 1) a cell of n characters keeps.
  auto window = [&](int64_t n) {
    // A negative start counts from the end: for five characters -2 becomes 4 and -1 becomes 5. It
    // can stay below 1, as -7 becomes -1.
    const int64_t start = start_at < 0 ? start_at + n + 1 : start_at;
    // The unclamped start is kept for the end computation, so positions before the first character
    // use up length. With five characters, start 0 and length 2 give first 1, end 2 and last 1:
    // one character, not two.
    const int64_t first = std::max<int64_t>(start, 1);
    int64_t last = n;
    if (length) {
      int64_t end;
      // A huge length may push the end past int64. It is then capped, which keeps everything up to
      // the cell's last character.
      if (__builtin_add_overflow(start, *length, &end)) end = std::numeric_limits<int64_t>::max();
      // The end is exclusive, hence the - 1. Raising it to at least 1 makes last 0 when the window
      // lies wholly before the cell, and last below first means an empty piece.
      last = std::min<int64_t>(n, std::max<int64_t>(end, 1) - 1);
    }
    return std::pair<int64_t, int64_t>{first, last};
  };
  // The size of the whole value buffer, in the same terms as the offsets, so it can bound an
  // eight-byte load from any cell.
  const int64_t stored = texts.value_data() ? texts.value_data()->size() : 0;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  for (int64_t i = 0; i < rows; ++i) {
    if (nulls && texts.IsNull(i)) {
      // A null row repeats the previous end, which gives it an empty range whatever bytes its
      // input slot covers.
      at[i + 1] = used;
      continue;
    }
    const std::string_view s(base + cells[i], static_cast<std::size_t>(cells[i + 1] - cells[i]));
    // The load always takes eight bytes, so a short cell near the end of the buffer has to go to
    // the byte paths instead.
    if (s.size() <= 8 && cells[i] + 8 <= stored) {
      // A cell of at most eight bytes is read as one word; when they are all
      // ASCII its piece is stored as one word too, the bytes past the piece
      // overwritten by the next one.
      uint64_t w;
      std::memcpy(&w, s.data(), 8);
      // Selects the cell's own bytes, since the rest of the word belongs to its neighbours. A full
      // cell is handled apart because shifting a 64-bit word by 64 is undefined.
      const uint64_t mask = s.size() == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * s.size())) - 1;
      if ((w & mask & kHigh) == 0) {
        const auto [first, last] = window(static_cast<int64_t>(s.size()));
        // This test also keeps the shift below 64: past it, first is at most last, and last is at
        // most 8.
        if (last >= first) {
          // Shifting right drops the characters before the piece, with the cell's first byte
          // lowest in the word as on a little-endian machine. For "hello" with first 2 and last 4,
          // one byte is shifted out and three are counted, leaving "ell".
          const uint64_t piece = w >> (8 * (first - 1));
          // Eight bytes are written even for a one-byte piece. The write fits because used never
          // exceeds the bytes of the cells already passed, and the buffer has eight spare bytes.
          std::memcpy(to + used, &piece, 8);
          used += static_cast<int32_t>(last - first + 1);
        }
        at[i + 1] = used;
        continue;
      }
    }
    if (all_ascii) {
      const auto [first, last] = window(static_cast<int64_t>(s.size()));
      // An empty window has last below first, so the loop does not run and needs no test of its
      // own.
      for (int64_t k = first - 1; k < last; ++k) to[used++] = s[static_cast<std::size_t>(k)];
      at[i + 1] = used;
      continue;
    }
    const int64_t n = characters(s);
    const auto [first, last] = window(n);
    if (last >= first) {
      // A cell of single-byte characters counts bytes.
      const bool ascii = n == static_cast<int64_t>(s.size());
      const std::size_t from = ascii ? static_cast<std::size_t>(first - 1) : char_offset(s, static_cast<uint64_t>(first - 1));
      // The 0-based index last names the character after the piece, so its offset is the piece's
      // exclusive end. For "añb" with first and last both 2, the range is bytes 1 to 3, the two
      // bytes of "ñ".
      const std::size_t upto = ascii ? static_cast<std::size_t>(last) : char_offset(s, static_cast<uint64_t>(last));
      if (upto > from) std::memcpy(to + used, s.data() + from, upto - from);
      used += static_cast<int32_t>(upto - from);
    }
    at[i + 1] = used;
  }
  std::shared_ptr<arrow::Buffer> validity;
  if (nulls) {
    // The copy moves the bits of a slice down to bit 0, because the new array has offset 0.
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), texts.null_bitmap_data(), texts.offset(), rows);
    if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
    validity = std::move(*copied);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), rows,
                                                 {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*offsets)),
                                                  std::shared_ptr<arrow::Buffer>(std::move(*bytes))},
                                                 texts.null_count()));
}

// Counts characters from the offsets alone when the column is all ASCII, and otherwise cell by
// cell as bytes minus continuation bytes.
ArrowResult<ArrayPtr> length_column(const arrow::StringArray& texts) {
  const int64_t rows = texts.length();
  auto made = arrow::AllocateBuffer(rows * static_cast<int64_t>(sizeof(int64_t)));
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  auto* out = reinterpret_cast<int64_t*>((*made)->mutable_data());
  const char* base = reinterpret_cast<const char*>(texts.raw_data());
  const int32_t* cells = texts.raw_value_offsets();
  const int64_t bytes = texts.value_data() ? texts.value_data()->size() : 0;
  if (rows > 0 && is_ascii_bytes(base + cells[0], static_cast<std::size_t>(cells[rows] - cells[0]))) {
    for (int64_t i = 0; i < rows; ++i) out[i] = cells[i + 1] - cells[i];
  } else {
    // Every byte but a continuation byte (10xxxxxx) starts a character; a
    // cell of at most eight bytes is counted in one load.
    constexpr uint64_t kHigh = 0x8080808080808080ULL;
    for (int64_t i = 0; i < rows; ++i) {
      const int64_t len = cells[i + 1] - cells[i];
      // The load must stay inside the value buffer, so a short cell too close to its end is
      // counted byte by byte.
      if (len <= 8 && cells[i] + 8 <= bytes) {
        uint64_t w;
        std::memcpy(&w, base + cells[i], 8);
        // Keeps the neighbours' bytes out of the count. An empty cell gets mask 0 and so counts 0.
        const uint64_t mask = len == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * len)) - 1;
        // The continuation bytes' top bits, one a byte, summed by a multiply.
        const uint64_t continuing = (w & ~(w << 1) & kHigh & mask) >> 7;
        // The multiply gathers the sum in the top byte; it is at most 8, so it cannot overflow
        // there. "ñ" is C3 B1: only B1 has its top bit set and the next one clear, so the count is
        // 2 - 1 = 1.
        out[i] = len - static_cast<int64_t>((continuing * 0x0101010101010101ULL) >> 56);
      } else {
        out[i] = characters(std::string_view(base + cells[i], static_cast<std::size_t>(len)));
      }
    }
  }
  std::shared_ptr<arrow::Buffer> validity;
  if (texts.null_count() > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), texts.null_bitmap_data(), texts.offset(), rows);
    if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
    validity = std::move(*copied);
    // A null cell's slot holds zero.
    for (int64_t i = 0; i < rows; ++i) {
      if (!arrow::bit_util::GetBit(validity->data(), i)) out[i] = 0;
    }
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::int64(), rows,
                                                 {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*made))},
                                                 texts.null_count()));
}

// Joins the parts row by row after sizing the output for the case that no row is null. A constant
// part is read at row 0 for every row, so its array needs at least one value even when rows is 0.
// With no parts each row is an empty text.
ArrowResult<ArrayPtr> concat_column(std::span<const TextOperand> parts, int64_t rows) {
  // At most every part's bytes: a constant's once per row.
  std::size_t most = 0;
  for (const TextOperand& p : parts) {
    most += p.constant ? static_cast<std::size_t>(p.array->GetView(0).size()) * static_cast<std::size_t>(rows)
                       : static_cast<std::size_t>(p.array->total_values_length());
  }
  // The bound is checked before anything is allocated, and it keeps used within int32 in the loop.
  // It can refuse a result that null rows would have made small enough.
  if (most > kMostBytes) return ArrayPtr();
  auto bytes = arrow::AllocateBuffer(std::max<int64_t>(static_cast<int64_t>(most), 1));
  auto offsets = arrow::AllocateBuffer((rows + 1) * static_cast<int64_t>(sizeof(int32_t)));
  auto validity = arrow::AllocateBitmap(rows);
  if (!bytes.ok()) return ArrowRecordError::arrow(bytes.status());
  if (!offsets.ok()) return ArrowRecordError::arrow(offsets.status());
  if (!validity.ok()) return ArrowRecordError::arrow(validity.status());
  char* to = reinterpret_cast<char*>((*bytes)->mutable_data());
  auto* at = reinterpret_cast<int32_t*>((*offsets)->mutable_data());
  uint8_t* valid = (*validity)->mutable_data();
  // Rows start out valid, and the loop clears the bit of each null one.
  if (rows > 0) std::memset(valid, 0xFF, static_cast<std::size_t>(arrow::bit_util::BytesForBits(rows)));
  const bool any_nulls = std::any_of(parts.begin(), parts.end(), [](const TextOperand& p) { return p.array->null_count() > 0; });
  int64_t nulls = 0;
  int32_t used = 0;
  at[0] = 0;
  for (int64_t i = 0; i < rows; ++i) {
    bool null = false;
    if (any_nulls) {
      // A null constant makes every row null, since its row 0 is looked at each time.
      for (const TextOperand& p : parts) null |= p.array->IsNull(p.constant ? 0 : i);
    }
    if (null) {
      arrow::bit_util::ClearBit(valid, i);
      ++nulls;
    } else {
      for (const TextOperand& p : parts) {
        const std::string_view cell = p.array->GetView(p.constant ? 0 : i);
        if (!cell.empty()) std::memcpy(to + used, cell.data(), cell.size());
        used += static_cast<int32_t>(cell.size());
      }
    }
    // A null row adds no bytes and so ends where it began. Joining the column ["a", null] with the
    // constant "-" gives offsets 0, 2, 2 and one null.
    at[i + 1] = used;
  }
  std::shared_ptr<arrow::Buffer> bitmap;
  // Without nulls the bitmap is left out, which Arrow reads as all rows valid.
  if (nulls > 0) bitmap = std::shared_ptr<arrow::Buffer>(std::move(*validity));
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), rows,
                                                 {std::move(bitmap), std::shared_ptr<arrow::Buffer>(std::move(*offsets)),
                                                  std::shared_ptr<arrow::Buffer>(std::move(*bytes))},
                                                 nulls));
}

// Picks one test per order outside the row loop and lets fill_bits pack the answers. Null cells
// are compared like the others, and the validity copied at the end hides their bits.
ArrowResult<ArrayPtr> compare_text_column(const arrow::StringArray& texts, int order, std::string_view text,
                                          bool column_right) {
  const int64_t n = texts.length();
  // The bitmap must start zeroed, because fill_bits only sets bits in the last, partial byte.
  auto values = arrow::AllocateEmptyBitmap(n);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  uint8_t* bits = (*values)->mutable_data();
  const int32_t* offsets = texts.raw_value_offsets();
  const char* data = reinterpret_cast<const char*>(texts.raw_data());
  const std::size_t size = text.size();
  auto run = [&](auto keep) { fill_bits(bits, n, keep); };
  const int64_t bytes = texts.value_data() ? texts.value_data()->size() : 0;
  const WordPrefix word(text);
  auto equal = [&](int64_t i) {
    const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
    // A prefix match alone would accept longer cells, so the lengths must agree too. The single &
    // evaluates both sides and avoids a branch; the load is allowed because eight bytes from the
    // cell's start lie inside the buffer.
    if (word.fits && offsets[i] + 8 <= bytes) return static_cast<bool>((len == size) & word.starts(data + offsets[i]));
    return len == size && std::string_view(data + offsets[i], len) == text;
  };
  // The cell against the text: negative, zero or positive.
  auto ordered = [&](int64_t i) {
    const std::string_view cell(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    const int c = cell.compare(text);
    // With the column on the right the question is text against cell, so the sign is turned. For
    // cell "b" and text "a", order 2 asks whether "a" < "b": the compare is positive, its negation
    // negative, and the answer true.
    return column_right ? -c : c;
  };
  switch (order) {
    case 0: run(equal); break;
    // Equality is symmetric, so orders 0 and 1 do not look at column_right.
    case 1: run([&](int64_t i) { return !equal(i); }); break;
    case 2: run([&](int64_t i) { return ordered(i) < 0; }); break;
    case 3: run([&](int64_t i) { return ordered(i) <= 0; }); break;
    case 4: run([&](int64_t i) { return ordered(i) > 0; }); break;
    default: run([&](int64_t i) { return ordered(i) >= 0; }); break;
  }
  std::shared_ptr<arrow::Buffer> validity;
  if (texts.null_count() > 0) {
    auto copied = arrow::internal::CopyBitmap(arrow::default_memory_pool(), texts.null_bitmap_data(), texts.offset(), n);
    if (!copied.ok()) return ArrowRecordError::arrow(copied.status());
    validity = std::move(*copied);
  }
  return arrow::MakeArray(arrow::ArrayData::Make(arrow::boolean(), n,
                                                 {std::move(validity), std::shared_ptr<arrow::Buffer>(std::move(*values))},
                                                 texts.null_count()));
}

}  // namespace kestrum::expression
