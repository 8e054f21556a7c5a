#pragma once
// Bound selectors: a selector resolved once against one struct root, then
// applied to many rows, record batches or streams under that root. Binding
// resolves names, types every projection and computes the published root;
// application evaluates the projections, casts each answer to its column's
// data type, holds the columns to their nullability and assembles the row or
// batch.
//
// A bound selector is immutable apart from its cast caches: each column's
// cache is filled by the first batch whose answer needs a cast and reused
// after; copies share the caches, so any thread may apply one copy.
#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <optional>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/selector.h"

namespace kestrum::cast {
class CastPlanCache;
}

namespace kestrum::expression {

struct BoundSelector {
  Field schema{Text(), DataType(), true};
  Field output{Text(), DataType(), true};
  std::vector<Bound> projections;
  std::shared_ptr<std::vector<cast::CastPlanCache>> caches;
  // The selector changes nothing: every input column published unchanged,
  // in order.
  bool identity = false;
};

Result<BoundSelector> bind_selector(const Selector& s, const Field& root, std::optional<ParameterValues> parameters);
// One row (a serie of the column values) as the row the selector publishes.
Result<Scalar> apply_bound_selector_to_row(const BoundSelector& b, const Scalar& row);
// One batch projected; the input's row count kept, even with no column.
Result<std::shared_ptr<arrow::RecordBatch>> apply_bound_selector_to_batch(const BoundSelector& b,
                                                                          const std::shared_ptr<arrow::RecordBatch>& batch);
// Every batch projected as it is pulled; an identity hands the reader back.
Result<std::shared_ptr<arrow::RecordBatchReader>> apply_bound_selector_to_stream(
    const BoundSelector& b, std::shared_ptr<arrow::RecordBatchReader> reader);

// The drawn tree of what the selector publishes: one branch per column with
// its name, data type and nullability over the tree of the term computing
// it; an identity is the one line "select * (identity, skipped)".
std::string explain_bound_selector(const BoundSelector& b);

// "expected a value for the required column {name}, got null" at "$.name".
Error required_column_error(const Text& name);

}  // namespace kestrum::expression
