#pragma once
// The row evaluator: the value of a bound term for one row of values, with
// no Arrow machinery. It is the reference the batch tier is checked against:
// three-valued logic, null propagation, `and`/`or` stopping at the first
// deciding operand, and the first error ending the evaluation.
//
// Evaluation only reads the bound tree and the row; any number of threads
// may evaluate one tree at once.
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/bind.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {

// One row: a value per column of the root, in column order. Folding at
// binding evaluates over no row at all (`present` false).
struct RowView {
  std::span<const Scalar> values;
  bool present = false;

  static RowView none() noexcept { return RowView{}; }
  static RowView of(std::span<const Scalar> values) noexcept { return RowView{values, true}; }
};

Result<Scalar> eval_term(const BoundTerm& node, RowView row);

// Whether the tree reads the row (a column outside `where` steps).
bool reads_rows(const BoundTerm& node);
// The column positions the tree reads, ascending, each once.
std::vector<uint64_t> column_indices(const BoundTerm& node);

// A node whose operands are all literals, evaluated at once into a literal
// node (cost 0); a failed evaluation leaves the node as it was.
BoundTerm fold_constant_node(BoundTerm node);

// The values as a row of `root`: their count must equal its columns.
Status check_row_width(std::span<const Scalar> values, const Field& root);

// One path step over one value; shape mismatches answer null.
Result<Scalar> value_of_segment(const FieldSegment& segment, const Field& field, const Scalar& value);
// The elements of a serie value the bound predicate holds true for.
Result<Scalar> filter_serie_by_predicate(const Field& step_field, const BoundTerm& predicate, const Scalar& value);

// A row given as one serie value of the column values, evaluated.
Result<Scalar> eval_bound_row(const Bound& bound, const Scalar& row);
// The predicate for one row, unknown read as no; a term whose type is
// neither boolean nor null is refused as a `where` clause would be.
Result<bool> bound_matches(const Bound& bound, const Scalar& row);

// The host that runs user functions over one row of argument values (the
// Python layer registers itself at start-up). Without one, a user function
// call is refused.
using UserFunctionRowCaller = Result<Scalar> (*)(const UserFunction& function, std::span<const Scalar> arguments);
void set_user_function_row_caller(UserFunctionRowCaller caller) noexcept;

}  // namespace kestrum::expression
