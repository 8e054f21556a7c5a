#pragma once
// `like` and `ilike` over a whole text column: one pattern, read once,
// matched against every valid cell of a utf8, large_utf8 or utf8_view array
// (a null cell answers null), by the same matcher the values use. The loop
// runs over the array's own layout, with no per-cell allocation.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/error/error.h"
#include "kestrum/expression/like.h"

namespace kestrum::expression {

// The boolean column of `matcher` over `texts`; any other array type is
// InvalidRecord at "$": "expected a text column to match, got {type}".
Result<std::shared_ptr<arrow::Array>> like_column(const arrow::Array& texts, const LikeMatcher& matcher);

}  // namespace kestrum::expression
