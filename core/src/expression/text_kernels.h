#pragma once
// Column loops of the batch tier for `substring`, `length` and `concat` over utf8
// columns: each cell is cut or joined straight from the Arrow buffers into
// one output buffer, with the row evaluator's rules (characters counted from
// 1, a negative start counted from the end, a null argument answering null).
// A kernel answers no array (nullptr) when the output outgrows what a utf8
// column addresses; the caller then answers the node by rows.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "kestrum/error/record_error.h"
#include "kestrum/string/ascii.h"

namespace kestrum::expression {

// A text of at most eight bytes as one word, compared against the first
// bytes of a cell with one load and a mask, so a column of short texts
// compares without a branch per cell. The load may read past the cell into
// the column's bytes; the caller checks it stays inside them.
struct WordPrefix {
  explicit WordPrefix(std::string_view text) noexcept : fits(text.size() <= 8) {
    if (!fits) return;
    std::memcpy(&value, text.data(), text.size());
    mask = text.size() == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * text.size())) - 1;
  }
  bool starts(const char* cell) const noexcept {
    uint64_t w;
    std::memcpy(&w, cell, 8);
    return ((w ^ value) & mask) == 0;
  }
  bool fits;
  uint64_t value = 0;
  uint64_t mask = 0;
};

using string::is_ascii_bytes;

// Sets bit i of a zeroed bitmap of n bits where keep(i) holds, a byte of
// eight answers at a time.
template <class Keep>
void fill_bits(uint8_t* bits, int64_t n, Keep&& keep) {
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint8_t byte = 0;
    for (int k = 0; k < 8; ++k) byte |= static_cast<uint8_t>(keep(i + k)) << k;
    bits[i / 8] = byte;
  }
  for (; i < n; ++i) {
    if (keep(i)) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
}

// `substring(texts, start[, length])` with the same start and length for
// every row; the length is not negative.
ArrowResult<std::shared_ptr<arrow::Array>> substring_column(const arrow::StringArray& texts, int64_t start,
                                                            std::optional<int64_t> length);

// `length(texts)`: the characters of every cell, as int64; a null cell
// answers null.
ArrowResult<std::shared_ptr<arrow::Array>> length_column(const arrow::StringArray& texts);

// One argument of `concat`: a utf8 column of the batch's length, or one
// value for every row.
struct TextOperand {
  const arrow::StringArray* array = nullptr;
  bool constant = false;
};
ArrowResult<std::shared_ptr<arrow::Array>> concat_column(std::span<const TextOperand> parts, int64_t rows);

// The comparison of every cell of a utf8 column with one text, by bytes
// (the order of code points): `order` is 0 "=", 1 "<>", 2 "<", 3 "<=", 4 ">",
// 5 ">=", with the column on the left, or on the right when `column_right`.
// Null cells answer null.
ArrowResult<std::shared_ptr<arrow::Array>> compare_text_column(const arrow::StringArray& texts, int order,
                                                               std::string_view text, bool column_right);

}  // namespace kestrum::expression
