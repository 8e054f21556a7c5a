#pragma once
// The cast of a text or byte column to one of the thirteen code kinds. Every
// exposed, non-null row is held to the kind's code width as ASCII; the
// securities identifiers must already stand in their canonical spelling (a
// lower-case ISIN is refused, not rewritten), a side is rewritten to its
// stored value. A refused row is null under `safe`, otherwise the first one
// fails the cast naming its row. A utf8 column whose rows all stand as they
// are comes back as the very same array.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"
#include "kestrum/error/record_error.h"

namespace kestrum::cast {

ArrowResult<std::shared_ptr<arrow::Array>> cast_code_array(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget);

}  // namespace kestrum::cast
