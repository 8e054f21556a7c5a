#pragma once
// Array cast application: one plan node over one Arrow array.
//
// The walk checks that the array has the layout the plan was compiled for,
// turns blank text into nulls where the node asks, runs the node's kernel,
// brings the result to the node's target Arrow type and enforces the null
// policy: a required position's nulls are filled from the field's default
// under nullability "default" and refused under "strict". Nested kernels
// call the walk again for their children, handing down the exposure of the
// child rows that exposed parent rows reach. A subtree with nothing to
// change hands back its very input.
#include <arrow/type_fwd.h>

#include <memory>
#include <string_view>

#include "kestrum/budget/budget.h"
#include "kestrum/cast/exposure.h"
#include "kestrum/cast/plan.h"

namespace kestrum::cast {

ArrowResult<std::shared_ptr<arrow::Array>> apply_array_cast(const PlanNode& node,
                                                            const std::shared_ptr<arrow::Array>& input,
                                                            const Exposure& mask, budget::SizeBudget& budget);

// Refuses `held` bytes that a cast would build from rows already in memory
// when they are more than this machine's memory, as an allocation failure
// of "cast column bytes"; `what` says what holds them.
ArrowStatus check_machine_memory(unsigned __int128 held, std::string_view what);

// A whole column cast from the root of a plan, under a budget of its own.
// The budget bounds what a cast expands (run ends, dictionaries, views,
// nested rows), yet its charges also count every row: a column of a plain
// layout on both sides (no list, map, union, dictionary, run-end or view
// anywhere) that the budget refuses is therefore cast in pieces, each under
// a fresh budget, and the pieces joined. A column that no piece changes is
// handed back as it came.
ArrowResult<std::shared_ptr<arrow::Array>> cast_column(const PlanNode& node,
                                                       const std::shared_ptr<arrow::Array>& input);

}  // namespace kestrum::cast
