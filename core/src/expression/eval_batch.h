#pragma once
// The batch tier: a bound term over every row of one Arrow record batch.
//
// Column kernels answer the nodes whose meaning they share with the row
// evaluator: junctions, negation, null tests, comparisons, `in` over literal
// lists by one hash lookup, arithmetic and unary minus over integer and float
// columns (mixed types included), casts between numbers and to text, case,
// coalesce, like, lower, upper and the calendar fields. Every other node is
// answered by the row evaluator once per row, and so is a number node whose
// loop finds a failing row, so the error is the one that row raises.
//
// Every operand of `and` and `or` is evaluated over the whole batch, so an
// operand's error fails the batch even where an earlier operand settles
// every row; a `case` picks its branch row by row, and a branch that fails
// only on rows it does not select fails nothing.
//
// Batches come from outside: every column a term reads is checked against
// the bound field before it is read. Evaluation only reads the bound tree; it
// runs on the calling thread, except that `evaluate_bound_batch_sliced` may
// share a long batch out among threads of its own.
#include <arrow/type_fwd.h>

#include <memory>

#include <cstdint>
#include <span>

#include "kestrum/error/record_error.h"
#include "kestrum/expression/bind.h"

namespace kestrum::serie {
class Serie;
}

namespace kestrum::expression {

// The host that runs a user function once per batch over whole argument
// columns (the Python layer registers itself at start-up); it answers one
// value per row. Without one, user calls run once per row through the row
// evaluator's host.
using UserFunctionBatchCaller = Result<serie::Serie> (*)(const UserFunction& function,
                                                         std::span<const serie::Serie> arguments, uint64_t rows);
void set_user_function_batch_caller(UserFunctionBatchCaller caller) noexcept;

// Registers Arrow's compute kernels once per process; the batch tier calls
// it before its first kernel.
ArrowStatus ensure_compute_kernels();

// Whether the columns a term reads still need the full check of data from
// outside, or the caller has made it already (on their Arrow data).
enum class ColumnCheck : uint8_t { Full, Done };

// One value per row of the batch. The batch's columns are found by the bound
// root's column names (ASCII case ignored, the first match), in any order,
// extra columns ignored.
ArrowResult<std::shared_ptr<arrow::Array>> evaluate_bound_batch(const Bound& bound, const arrow::RecordBatch& batch,
                                                                ColumnCheck check = ColumnCheck::Full);
// The same, a batch of at least four slices of 2^16 rows evaluated slice by
// slice (a term's intermediate columns stay in cache), from 2^21 rows on as
// many threads of the call's own as the Arrow CPU pool holds (what pyarrow's
// set_cpu_count sets), the answers joined in row order; the first failing slice in row
// order fails the batch. A term calling a user function is evaluated whole on
// the calling thread.
ArrowResult<std::shared_ptr<arrow::Array>> evaluate_bound_batch_sliced(const Bound& bound,
                                                                       const arrow::RecordBatch& batch,
                                                                       ColumnCheck check = ColumnCheck::Full);
// Whether a term calls a user function anywhere in its tree (such a call may
// reach back into Python, which one thread at a time does).
bool calls_user_function(const BoundTerm& node);

// The predicate's answers with unknown read as false, without nulls.
ArrowResult<std::shared_ptr<arrow::BooleanArray>> filter_mask(const Bound& bound, const arrow::RecordBatch& batch,
                                                             ColumnCheck check = ColumnCheck::Full);
// The rows of a column that a mask without nulls keeps (`kept` of them).
// With `whole` the column was checked in full before; without, only for
// shape. String and binary views, nested or not, are kept too, which Arrow's
// filter kernel does not take.
ArrowResult<std::shared_ptr<arrow::Array>> gather_kept_rows(const std::shared_ptr<arrow::Array>& column,
                                                            const arrow::BooleanArray& mask, int64_t kept,
                                                            bool whole = true);
// The rows the predicate holds true for; a predicate of the literal true and
// a mask that keeps every row hand the caller's own batch back.
ArrowResult<std::shared_ptr<arrow::RecordBatch>> filter_batch(const Bound& bound,
                                                              const std::shared_ptr<arrow::RecordBatch>& batch);
// Every batch a reader yields, filtered as it is pulled.
std::shared_ptr<arrow::RecordBatchReader> filter_reader(const Bound& bound,
                                                        std::shared_ptr<arrow::RecordBatchReader> reader);
// The same of a reader of outside data not checked yet: each batch is checked
// for shape, the columns the predicate reads in full, and every other column
// as far as its kept rows are read (a batch kept whole is checked in full).
std::shared_ptr<arrow::RecordBatchReader> filter_unchecked_reader(const Bound& bound,
                                                                  std::shared_ptr<arrow::RecordBatchReader> reader);

}  // namespace kestrum::expression
