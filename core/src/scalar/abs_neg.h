#pragma once
// The two sign operations on one Scalar: the absolute value and the
// negation. Signed numbers keep their kind, decimals their scale, durations
// their unit; unsigned integers are negated in the next wider signed kind.
// The smallest value of a signed width has no absolute value or negation in
// that width: ArithmeticOverflow, never a wrapped result. Floats flip or
// clear the sign bit; a NaN always becomes the canonical quiet NaN.
// Pure functions; safe on any thread.
#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// null gives null; signed integers, decimals and durations their magnitude;
// unsigned integers themselves; every other kind is InvalidArithmetic
// "expected a number or duration".
Result<Scalar> scalar_absolute(const Scalar& value);

// null gives null; u8, u16, u32, u64 become i16, i32, i64, i128; u128 is
// refused (no lossless signed promotion); every other non-number kind is
// InvalidArithmetic "expected a signed number or duration".
Result<Scalar> scalar_negate(const Scalar& value);

}  // namespace kestrum::scalar
