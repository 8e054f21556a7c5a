#pragma once
// Geometry and geography values in casts: bytes read as WKB into a geometry
// or geography column, and geometry or geography columns written as WKT
// text.
#include <arrow/type_fwd.h>

#include <memory>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"

namespace kestrum::cast {

// The column of the node's geometry or geography target over the exposed
// rows of a binary `input`: each present value must read as WKB. The bytes
// are kept as they are (no copy); hidden rows are null. Under `safe` a value
// that is no WKB is null; otherwise the first one fails with
// "field {name} row {row}: expected WKB bytes for a {kind} value, got {reason}".
ArrowResult<std::shared_ptr<arrow::Array>> read_wkb_column(const std::shared_ptr<arrow::Array>& input,
                                                           const PlanNode& node, const Exposure& mask,
                                                           budget::SizeBudget& budget);

// The text column, of the Arrow text layout `target`, of the WKT of the
// exposed values of a geometry or geography `input`; hidden rows are null.
// A stored value that is no WKB is null under `safe` and fails the cast
// otherwise with "field {name} row {row}: expected WKB bytes to render as
// WKT, got {reason}".
ArrowResult<std::shared_ptr<arrow::Array>> render_wkt_column(const std::shared_ptr<arrow::Array>& input,
                                                             const Exposure& mask,
                                                             const std::shared_ptr<arrow::DataType>& target,
                                                             const PlanNode& node, budget::SizeBudget& budget);

}  // namespace kestrum::cast
