#pragma once
// The case mappings of `lower` and `upper` over a whole text column: a
// utf8, large_utf8 or utf8_view array in, a utf8 array out (a null cell stays
// null), each cell mapped by the same full Unicode mappings as the values.
// The loop runs over the array's own layout and writes into one growing
// buffer, with no per-cell allocation.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/error/error.h"

namespace kestrum::expression {

// Any other array type is InvalidRecord at "$": "expected a text column to
// map, got {type}"; a column whose mapped text outgrows the 2 GiB a utf8
// column addresses is InvalidRecord too.
Result<std::shared_ptr<arrow::Array>> lower_column(const arrow::Array& texts);
Result<std::shared_ptr<arrow::Array>> upper_column(const arrow::Array& texts);

}  // namespace kestrum::expression
