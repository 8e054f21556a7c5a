#pragma once
// Kernels over text and byte columns: empty text read as missing, and UUIDs
// read from raw bytes or text.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"

namespace kestrum::cast {

// The text array with every exposed, valid, empty value made null; the very
// same array when there is none. Utf8, LargeUtf8 and Utf8View only, else
// "expected a text column to blank, got {type}".
ArrowResult<std::shared_ptr<arrow::Array>> blank_to_null(const std::shared_ptr<arrow::Array>& input,
                                                         const Exposure& mask, budget::SizeBudget& budget);

// The fixed_size_binary(16) column of UUIDs the exposed rows of `input` hold:
// 16 raw bytes, 32 hexadecimal digits or the 36-character hyphenated text.
// A fixed_size_binary(16) source keeps its buffers (hidden rows made null);
// a wider fixed binary source drops the zero padding after its value, but
// never into the 16 bytes of a raw UUID. Hidden and null rows are null; the
// first present value that is no UUID fails the cast with
// "column {name} row {row}: {reason}".
ArrowResult<std::shared_ptr<arrow::Array>> cast_to_uuid(const std::shared_ptr<arrow::Array>& input,
                                                        const PlanNode& node, const Exposure& mask,
                                                        budget::SizeBudget& budget);

// The bytes a fixed-width value stands for: trailing zero bytes are padding,
// except that a value of at least 16 bytes keeps its first 16 (a raw UUID
// may end in zero bytes).
std::string_view unpadded_uuid_bytes(std::string_view value) noexcept;

}  // namespace kestrum::cast
