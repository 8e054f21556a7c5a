#pragma once
// Columns for values a source cannot give: a target field the source lacks,
// and the missing rows of a required field.
//
// A nullable field missing from the source is all null. A required one holds
// its default in every row the caller shows and null in every hidden row
// (for a struct child: where the parent struct is null). Filling a required
// column replaces each shown, logically null row by the field's default and
// keeps every other row; a column with nothing to fill, or a field whose
// default is itself null, comes back as the very same array. The default is
// built once as a one-row array; rows are made by one take of the Arrow
// library, never value by value.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"

namespace kestrum::cast {

// The one-row array of the field's default value.
ArrowResult<std::shared_ptr<arrow::Array>> default_row(const Field& field);

// The one row a required field holds where its row is hidden (under a null
// parent, outside every exposed row): the empty value of its type (zero,
// empty text, a struct of its children's placeholders), since Arrow's
// writers refuse a null in a required column even where a parent hides it.
// Nothing for a nullable field, and for a type holding a dictionary, which
// keeps null keys there.
ArrowResult<std::optional<std::shared_ptr<arrow::Array>>> hidden_row(const Field& field);

// `count` copies of the first row of `row` (the array itself for one copy
// of a one-row array).
ArrowResult<std::shared_ptr<arrow::Array>> repeat_single_row(const std::shared_ptr<arrow::Array>& row, int64_t count);

// The column of `rows` rows for a field the source does not carry; `default`
// (one row of the field's Arrow type) replaces the field's own default.
ArrowResult<std::shared_ptr<arrow::Array>> missing_field_array(const Field& field,
                                                               std::optional<std::shared_ptr<arrow::Array>> fallback,
                                                               int64_t rows, const Exposure& mask,
                                                               budget::SizeBudget& budget);

// The shown, logically null rows of `array` replaced by the node's target
// field's default.
ArrowResult<std::shared_ptr<arrow::Array>> fill_required_defaults(const PlanNode& node,
                                                                  const std::shared_ptr<arrow::Array>& array,
                                                                  const Exposure& mask, budget::SizeBudget& budget);

}  // namespace kestrum::cast
