#pragma once
// Checked arithmetic of two scalars: addition, subtraction, multiplication,
// division and remainder. A null operand gives null; addition joins two
// texts, two byte strings or two sequences; every other pairing is promoted
// to one class (an integer width and signedness, a float width, a decimal
// width and scale, or a temporal data type) and computed there by the checked
// kernels of decimal/arithmetic.h. Nothing wraps, saturates or rounds.
//
// Pure functions; callable from any thread. Only joining and error texts
// allocate.
#include <optional>

#include "kestrum/decimal/arithmetic.h"
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

using decimal::ArithmeticOperation;
using decimal::ArithmeticPromotion;

// The number a scalar of an integer, float or decimal kind holds.
std::optional<decimal::Number> scalar_number(const Scalar& s) noexcept;
// The scalar of a number, of the number's own kind.
Scalar number_scalar(const decimal::Number& n);
// A scalar as an arithmetic operand: its number, its temporal value (the
// seven temporal kinds), or only its kind name.
decimal::Operand scalar_operand(const Scalar& s);
// The scalar of a temporal value, of the value's own kind.
Scalar temporal_scalar(const temporal::TemporalValue& v);

// Computes `left operation right` in the class of `promotion`; the operands
// are read as they are, not trusted to match it.
Result<Scalar> evaluate_arithmetic(const Scalar& left, ArithmeticOperation operation, const Scalar& right,
                                   const ArithmeticPromotion& promotion);

// The whole operation: nulls, joining, promotion, evaluation.
Result<Scalar> scalar_arithmetic(const Scalar& left, const Scalar& right, ArithmeticOperation operation);

inline Result<Scalar> add(const Scalar& l, const Scalar& r) {
  return scalar_arithmetic(l, r, ArithmeticOperation::Addition);
}
inline Result<Scalar> subtract(const Scalar& l, const Scalar& r) {
  return scalar_arithmetic(l, r, ArithmeticOperation::Subtraction);
}
inline Result<Scalar> multiply(const Scalar& l, const Scalar& r) {
  return scalar_arithmetic(l, r, ArithmeticOperation::Multiplication);
}
// Two integers divide with truncation toward zero.
inline Result<Scalar> divide(const Scalar& l, const Scalar& r) {
  return scalar_arithmetic(l, r, ArithmeticOperation::Division);
}
inline Result<Scalar> remainder(const Scalar& l, const Scalar& r) {
  return scalar_arithmetic(l, r, ArithmeticOperation::Remainder);
}

}  // namespace kestrum::scalar
