#pragma once
// Checked arithmetic of single numbers: the class a result is computed in
// (its promotion), and the evaluation in that class. Nothing wraps,
// saturates or rounds: a result outside its class is ArithmeticOverflow, a
// zero divisor DivisionByZero, a quotient without an exact form
// InexactArithmetic, operands the operation cannot take InvalidArithmetic.
#include <cstdint>
#include <variant>

#include "kestrum/decimal/number.h"
#include "kestrum/error/error.h"

namespace kestrum::decimal {

enum class ArithmeticOperation : uint8_t { Addition, Subtraction, Multiplication, Division, Remainder };

// "addition", "subtraction", "multiplication", "division", "remainder".
Word arithmetic_operation_name(ArithmeticOperation operation) noexcept;

struct IntegerPromotion {
  int width;  // 8, 16, 32, 64 or 128
  bool is_signed;
  friend bool operator==(const IntegerPromotion&, const IntegerPromotion&) = default;
};
struct FloatPromotion {
  int width;  // 16, 32 or 64
  friend bool operator==(const FloatPromotion&, const FloatPromotion&) = default;
};
struct DecimalPromotion {
  bool wide;  // a 256-bit result (precision 76) rather than 128-bit (38)
  int8_t scale;
  friend bool operator==(const DecimalPromotion&, const DecimalPromotion&) = default;
};
using ArithmeticPromotion = std::variant<IntegerPromotion, FloatPromotion, DecimalPromotion>;

// Computes `left operation right` in the class of `promotion`. The operands
// are read as they are, not trusted to match the promotion.
Result<Number> evaluate_arithmetic(const Number& left, ArithmeticOperation operation, const Number& right,
                                   const ArithmeticPromotion& promotion);

// The class two numbers combine in under an operation: integers of a common
// lossless width, floats of the wider width (f64 with an integer), decimals
// of 128 or 256 bits at a scale fixed by the operation (for a division, by
// the operands' values).
Result<ArithmeticPromotion> promote_numbers(const Number& left, ArithmeticOperation operation,
                                            const Number& right);

// Promotion, then evaluation.
Result<Number> number_arithmetic(const Number& left, ArithmeticOperation operation, const Number& right);

}  // namespace kestrum::decimal
