#pragma once
// Kernels over text and byte columns: empty text read as missing, and UUIDs
// read from raw bytes or text.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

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
// a fixed binary source of another width is read without its trailing zero
// bytes. Hidden and null rows are null; the first present value that is no
// UUID fails the cast with "column {name} row {row}: {reason}", whatever the
// node's `safe` says.
ArrowResult<std::shared_ptr<arrow::Array>> cast_to_uuid(const std::shared_ptr<arrow::Array>& input,
                                                        const PlanNode& node, const Exposure& mask,
                                                        budget::SizeBudget& budget);

// The utf8 column of texts, null where a row has none; their bytes are
// charged to the budget first.
ArrowResult<std::shared_ptr<arrow::Array>> text_array(const std::vector<std::optional<std::string>>& texts,
                                                      budget::SizeBudget& budget);

// A node whose target is a nullable utf8 field named as `node`'s, for the
// casts to text that kernels run first.
PlanNode utf8_node(const PlanNode& node);

// The utf8 column of the canonical texts of the values the exposed rows
// spell (a source that is not utf8 is cast to it first). A text that does not
// read is null under the node's `safe`, otherwise it fails with "field {name}
// row {row}: {text} does not read as {what}: {reason}", the name and the text
// quoted. Time zones are written as their canonical names, versions as
// their canonical text (01.2 and 1.2 give one cell).
ArrowResult<std::shared_ptr<arrow::Array>> time_zone_text_cast(const std::shared_ptr<arrow::Array>& input,
                                                               const PlanNode& node, const Exposure& mask,
                                                               budget::SizeBudget& budget);
ArrowResult<std::shared_ptr<arrow::Array>> cast_to_version(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget);

// The column of the decimal or temporal values (the target seen through its
// dictionary and run-end layers) that the exposed rows spell as text, read by
// the system's own text readers; rows they cannot read take the Arrow
// library's reading when it has one. Under `safe` what neither reads is
// null; otherwise the first such row fails with
// "field {name} row {row}: {text} does not read as {datatype}: {reason}".
ArrowResult<std::shared_ptr<arrow::Array>> read_text_column(const std::shared_ptr<arrow::Array>& input,
                                                            const PlanNode& node, const Exposure& mask,
                                                            budget::SizeBudget& budget);

// The column of the target's values that the exposed rows hold, each row
// going through the system's own check and canonical form of the target data
// type (charset, width and bound of text kinds, byte bounds, market codes,
// URLs, URNs, MIME and media types). Text rows are read as text, binary rows
// as bytes, fixed binary rows as bytes without their trailing NUL padding
// when the target is text; any other source is cast to utf8 first. Under
// `safe` a value the target refuses is null; otherwise the first one fails
// with "field {name} row {row}: {value} does not read as {datatype}: {reason}".
ArrowResult<std::shared_ptr<arrow::Array>> checked_value_cast(const std::shared_ptr<arrow::Array>& input,
                                                              const PlanNode& node, const Exposure& mask,
                                                              budget::SizeBudget& budget);

// The bytes a fixed-width value stands for: every trailing zero byte is
// padding.
std::string_view unpadded_uuid_bytes(std::string_view value) noexcept;

}  // namespace kestrum::cast
