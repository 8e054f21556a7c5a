#include "kestrum/expression/text_kernels.h"

#include <arrow/api.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::expression {

namespace {

using ArrayPtr = std::shared_ptr<arrow::Array>;

constexpr std::size_t kMostBytes = static_cast<std::size_t>(std::numeric_limits<int32_t>::max());

bool is_continuation(char c) noexcept { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The byte offset of the 0-based character `index` (the size past the last).
std::size_t char_offset(std::string_view text, uint64_t index) noexcept {
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    if (is_continuation(text[pos])) continue;
    if (index == 0) return pos;
    --index;
  }
  return text.size();
}

int64_t characters(std::string_view text) noexcept {
  int64_t n = 0;
  for (char c : text) n += !is_continuation(c);
  return n;
}

// Output cells appended one at a time, with their validity.
class TextBuilder {
 public:
  explicit TextBuilder(int64_t rows) : rows_(rows), offsets_(static_cast<std::size_t>(rows) + 1, 0) {}

  std::string& bytes() noexcept { return bytes_; }
  void end_cell(int64_t i) { offsets_[static_cast<std::size_t>(i) + 1] = static_cast<int32_t>(bytes_.size()); }
  void null_cell(int64_t i) {
    if (validity_.empty()) validity_.assign(static_cast<std::size_t>(arrow::bit_util::BytesForBits(rows_)), 0xFF);
    arrow::bit_util::ClearBit(validity_.data(), i);
    ++nulls_;
    end_cell(i);
  }
  bool too_long() const noexcept { return bytes_.size() > kMostBytes; }

  ArrayPtr finish() {
    std::shared_ptr<arrow::Buffer> validity;
    if (nulls_ > 0) validity = arrow::Buffer::FromVector(std::move(validity_));
    auto offsets = arrow::Buffer::FromVector(std::move(offsets_));
    auto data = arrow::Buffer::FromString(std::move(bytes_));
    return arrow::MakeArray(arrow::ArrayData::Make(arrow::utf8(), rows_, {validity, offsets, data}, nulls_));
  }

 private:
  int64_t rows_;
  std::vector<int32_t> offsets_;
  std::vector<uint8_t> validity_;
  std::string bytes_;
  int64_t nulls_ = 0;
};

}  // namespace

ArrowResult<ArrayPtr> substring_column(const arrow::StringArray& texts, int64_t start_at, std::optional<int64_t> length) {
  const int64_t rows = texts.length();
  TextBuilder out(rows);
  out.bytes().reserve(static_cast<std::size_t>(texts.total_values_length()));
  const bool nulls = texts.null_count() > 0;
  for (int64_t i = 0; i < rows; ++i) {
    if (nulls && texts.IsNull(i)) {
      out.null_cell(i);
      continue;
    }
    const std::string_view s = texts.GetView(i);
    const int64_t n = characters(s);
    const int64_t start = start_at < 0 ? start_at + n + 1 : start_at;
    const int64_t first = std::max<int64_t>(start, 1);
    int64_t last = n;
    if (length) {
      int64_t end;
      if (__builtin_add_overflow(start, *length, &end)) end = std::numeric_limits<int64_t>::max();
      last = std::min<int64_t>(n, std::max<int64_t>(end, 1) - 1);
    }
    if (last >= first) {
      const std::size_t from = char_offset(s, static_cast<uint64_t>(first - 1));
      const std::size_t to = char_offset(s, static_cast<uint64_t>(last));
      out.bytes().append(s.substr(from, to - from));
    }
    out.end_cell(i);
  }
  if (out.too_long()) return ArrayPtr();
  return out.finish();
}

ArrowResult<ArrayPtr> concat_column(std::span<const TextOperand> parts, int64_t rows) {
  TextBuilder out(rows);
  std::size_t guess = 0;
  for (const TextOperand& p : parts) {
    guess += p.constant ? static_cast<std::size_t>(p.array->GetView(0).size()) * static_cast<std::size_t>(rows)
                        : static_cast<std::size_t>(p.array->total_values_length());
  }
  out.bytes().reserve(std::min(guess, kMostBytes));
  for (int64_t i = 0; i < rows; ++i) {
    bool null = false;
    for (const TextOperand& p : parts) null |= p.array->IsNull(p.constant ? 0 : i);
    if (null) {
      out.null_cell(i);
      continue;
    }
    for (const TextOperand& p : parts) out.bytes().append(p.array->GetView(p.constant ? 0 : i));
    if (out.too_long()) return ArrayPtr();
    out.end_cell(i);
  }
  return out.finish();
}

ArrowResult<ArrayPtr> compare_text_column(const arrow::StringArray& texts, int order, std::string_view text,
                                          bool column_right) {
  const int64_t n = texts.length();
  auto values = arrow::AllocateEmptyBitmap(n);
  if (!values.ok()) return ArrowRecordError::arrow(values.status());
  uint8_t* bits = (*values)->mutable_data();
  const int32_t* offsets = texts.raw_value_offsets();
  const char* data = reinterpret_cast<const char*>(texts.raw_data());
  const std::size_t size = text.size();
  auto run = [&](auto keep) {
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint8_t byte = 0;
      for (int k = 0; k < 8; ++k) byte |= static_cast<uint8_t>(keep(i + k)) << k;
      bits[i / 8] = byte;
    }
    for (; i < n; ++i) {
      if (keep(i)) arrow::bit_util::SetBit(bits, i);
    }
  };
  const int64_t bytes = texts.value_data() ? texts.value_data()->size() : 0;
  const WordPrefix word(text);
  auto equal = [&](int64_t i) {
    const auto len = static_cast<std::size_t>(offsets[i + 1] - offsets[i]);
    if (word.fits && offsets[i] + 8 <= bytes) return static_cast<bool>((len == size) & word.starts(data + offsets[i]));
    return len == size && std::string_view(data + offsets[i], len) == text;
  };
  // The cell against the text: negative, zero or positive.
  auto ordered = [&](int64_t i) {
    const std::string_view cell(data + offsets[i], static_cast<std::size_t>(offsets[i + 1] - offsets[i]));
    const int c = cell.compare(text);
    return column_right ? -c : c;
  };
  switch (order) {
    case 0: run(equal); break;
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
