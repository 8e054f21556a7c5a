#pragma once
// Column loops of the batch tier for `substring` and `concat` over utf8
// columns: each cell is cut or joined straight from the Arrow buffers into
// one output buffer, with the row evaluator's rules (characters counted from
// 1, a negative start counted from the end, a null argument answering null).
// A kernel answers no array (nullptr) when the output outgrows what a utf8
// column addresses; the caller then answers the node by rows.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kestrum/error/record_error.h"

namespace kestrum::expression {

// `substring(texts, start[, length])` with the same start and length for
// every row; the length is not negative.
ArrowResult<std::shared_ptr<arrow::Array>> substring_column(const arrow::StringArray& texts, int64_t start,
                                                            std::optional<int64_t> length);

// One argument of `concat`: a utf8 column of the batch's length, or one
// value for every row.
struct TextOperand {
  const arrow::StringArray* array = nullptr;
  bool constant = false;
};
ArrowResult<std::shared_ptr<arrow::Array>> concat_column(std::span<const TextOperand> parts, int64_t rows);

}  // namespace kestrum::expression
