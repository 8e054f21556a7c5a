#pragma once
// Column loops of the batch tier for numbers: arithmetic under the node's
// data type (operands of mixed integer and float types included), unary
// minus, and the casts between numbers and from numbers to text. Each reads
// the Arrow buffers directly and writes one output buffer, with the row
// evaluator's rules: integers are checked against the node's width, a zero
// divisor is refused, float results carry the one canonical NaN, and a null
// on either side answers null.
//
// A kernel answers no array (nullptr) when it has no loop for the types at
// hand or when some valid row fails (an overflow, a zero divisor, a value a
// strict cast refuses): the caller then answers the node by rows, so the
// error is the one the row evaluator raises for the first failing row.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/expression/term.h"

namespace kestrum::expression {

// One operand: a column of the batch's length, or one value for every row.
struct NumericOperand {
  const arrow::Array* array = nullptr;
  bool constant = false;
};

ArrowResult<std::shared_ptr<arrow::Array>> arithmetic_column(const DataType& node, ArithmeticOperator op,
                                                             NumericOperand left, NumericOperand right, int64_t rows);

ArrowResult<std::shared_ptr<arrow::Array>> negate_column(const DataType& node, const arrow::Array& values);

// `cast` (or `try_cast`, which nulls what the target cannot hold) of a
// column to `target`.
ArrowResult<std::shared_ptr<arrow::Array>> cast_column(const DataType& target, bool try_cast,
                                                       const arrow::Array& values);

// `case when condition then X else Y end` over one fixed-width type of 1, 2,
// 4 or 8 bytes: each row takes X where the condition holds and Y where it is
// false or null, nulls included. Nothing (nullptr) for any other layout.
ArrowResult<std::shared_ptr<arrow::Array>> select_column(const arrow::BooleanArray& condition, NumericOperand then,
                                                         NumericOperand otherwise, int64_t rows);

}  // namespace kestrum::expression
