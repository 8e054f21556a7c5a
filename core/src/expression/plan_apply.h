#pragma once
// Plans and expressions over streams of record batches. A stream's root is
// the struct root "row" of its schema; every binding is against it, once per
// stream, before the first batch is pulled. Everything is lazy except a sort,
// which collects its whole input into one batch when the plan is applied.
//
// The read sections run in this order: `where` (before `select` unless it
// reads a column only the selector publishes), `order by` (before `select`
// when every key reads input columns), `select`, the late `where`, the late
// `order by`, then `offset` and `limit` across batch boundaries.
//
// Writing to a target needs storage, which sits above this layer: the
// storage layer registers a host at start-up (set_plan_target_host); without
// one, a plan that writes to a target is refused.
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/expression/plan.h"

namespace kestrum::expression {

using BatchStream = std::shared_ptr<arrow::RecordBatchReader>;

Result<BatchStream> apply_filter_to_stream(const Term& filter, BatchStream stream);
Result<BatchStream> apply_selector_to_stream(const Selector& s, BatchStream stream);
// The whole stream collected into one batch and ordered by the keys.
Result<BatchStream> sort_stream(const std::vector<Ordering>& keys, BatchStream stream);
// Skips `offset` rows, then keeps at most `limit`; stops pulling once the
// limit is used up; drops batches of no rows; passes whole batches unchanged.
BatchStream slice_stream(BatchStream stream, uint64_t offset, std::optional<uint64_t> limit);
Result<BatchStream> apply_read_sections(const Plan& p, BatchStream stream);
// The create and write part: the stream reshaped by a target-less `create`
// schema, written through the target host, or handed back.
Result<BatchStream> write_plan_output(const Plan& p, BatchStream stream);
Result<BatchStream> apply_plan_to_stream(const Plan& p, BatchStream stream);
Result<BatchStream> apply_expression_to_stream(const Expression& e, BatchStream stream);
// Runs the plan from its own `from` source.
Result<BatchStream> execute_plan(const Plan& p);

// A stream of no batch under the schema of a root (no root: no column).
Result<BatchStream> empty_stream(const Field* root);

// The storage side of plans: reading a target with the pushdown plan carried
// in its record options, and writing a stream to a target by the plan's
// write verb (answering the root written).
struct PlanTargetHost {
  Result<BatchStream> (*read)(const Target& target, const Plan& pushdown) = nullptr;
  Result<Field> (*write)(const Target& target, const Plan& plan, BatchStream stream) = nullptr;
};
void set_plan_target_host(PlanTargetHost host) noexcept;

}  // namespace kestrum::expression
