#pragma once
// Binary arrays from row ends: the bytes of every row laid end to end in one
// value buffer, the position where each row ends, and the rows' validity
// become an Arrow binary array (32-bit offsets) or large binary array (64-bit
// offsets). The value buffer and the validity move into the array; only the
// offsets are written, once, at their final width.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <span>

#include "kestrum/error/record_error.h"

namespace kestrum::serie {

// An optional validity bitmap of `bits` rows with its null count.
struct RowValidity {
  std::shared_ptr<arrow::Buffer> bitmap;  // null: every row valid
  int64_t bits = 0;
  int64_t null_count = 0;
};

// `ends` are running totals (they never decrease). An end past the offset
// width's bound fails InvalidValue at "$", expected "a string column within
// its offset width", got the end; a last end beyond the value bytes or a
// validity of another row count fails with the Arrow library's refusal.
// Offset is int32_t (binary) or int64_t (large binary).
template <class Offset>
ArrowResult<std::shared_ptr<arrow::Array>> binary_array_from_offsets(std::span<const uint64_t> ends,
                                                                     std::shared_ptr<arrow::Buffer> values,
                                                                     RowValidity validity);

}  // namespace kestrum::serie
