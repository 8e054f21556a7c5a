#pragma once
// Temporal columns written in their classic ISO spellings.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"

namespace kestrum::cast {

// The utf8 column of the classic spellings of a Timestamp, Date32, Date64,
// Time32, Time64 or Duration column; hidden and null rows are null. A value
// without a classic spelling takes the Arrow library's text; one without any
// text is null under `safe`, else the cast fails with
// "field {name} row {row}: this {datatype} reading has no classic spelling".
ArrowResult<std::shared_ptr<arrow::Array>> classic_text_cast(const std::shared_ptr<arrow::Array>& input,
                                                             const PlanNode& node, const Exposure& mask,
                                                             budget::SizeBudget& budget);

}  // namespace kestrum::cast
