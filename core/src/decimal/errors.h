#pragma once
// Error constructors of decimal reading and of checked arithmetic.
#include "kestrum/error/error.h"

namespace kestrum::decimal {

// Malformed decimal text: Parse of target "decimal" at position 0.
[[nodiscard]] Error error_decimal_syntax(Text reason);
// A well-formed decimal text that the target cannot hold: InvalidRecord at "$".
[[nodiscard]] Error error_decimal_value(Text reason);

// InvalidArithmetic naming both operand kinds.
[[nodiscard]] Error error_invalid_arithmetic(Word operation, Word left, Word right, Text reason);
[[nodiscard]] Error error_arithmetic_overflow(Word operation, Word target);
[[nodiscard]] Error error_division_by_zero(Word operation);
[[nodiscard]] Error error_inexact_arithmetic(Word operation, Word target);

}  // namespace kestrum::decimal
