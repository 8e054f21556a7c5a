#pragma once
// Comparing two values under one data type, as the comparisons of terms do:
// the data type (the common type binding gave both sides), not the values,
// chooses how the two are read, and a value that cannot be read that way
// makes the pair incomparable, which answers like null rather than failing.
//
// Floats follow the IEEE 754 total order, so NaN equals NaN and sorts above
// positive infinity, and -0.0 sorts below 0.0; text and bytes compare byte
// by byte. Pure functions; callable from any thread; nothing allocates.
#include <cstdint>
#include <optional>

#include "kestrum/datatype/datatype.h"
#include "kestrum/int256/int256.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {

// The operators of comparison terms, in the order of their one-byte codes.
enum class ValueCompareOp : uint8_t {
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  IsDistinctFrom,
  IsNotDistinctFrom,
};

enum class ValueOrder : uint8_t { Less, Equal, Greater, Incomparable };

// The data type whose values a column of `type` holds: dictionaries stand
// for their value type and run-end encoded types for their values type,
// looked through however deeply they nest.
// The answer lives as long as `type` does.
const DataType& encoded_value_datatype(const DataType& type) noexcept;

// The order of two non-null values read under `type`.
ValueOrder compare_values_as(const DataType& type, const Scalar& left, const Scalar& right) noexcept;

// `left op right` under `type`: a boolean, or null when an ordering
// operator meets a null or an incomparable pair. The two distinctness
// operators never answer null.
Scalar compare_under_op(const DataType& type, const Scalar& left, ValueCompareOp op, const Scalar& right) noexcept;

// The boolean answer of an operator for an order (Incomparable: nothing).
std::optional<bool> order_satisfies(ValueOrder order, ValueCompareOp op) noexcept;

// A value as a count of `unit`: an integer answers itself (when it fits 64
// bits), a temporal value its count restated exactly in `unit`. Nothing for
// any other value, an inexact restatement or a count beyond 64 bits.
std::optional<int64_t> count_in_unit(const Scalar& value, TimeUnit unit) noexcept;

// An integer or decimal value as a count of units of 10^-scale, exactly;
// nothing for other values, dropped digits or a count beyond 128 bits.
std::optional<int256::int128> scaled_integer(const Scalar& value, int8_t scale) noexcept;

// The order of two binary64 values in the IEEE 754 total order (every NaN
// of one sign equal to the others of that sign).
int compare_floats_total(double a, double b) noexcept;

}  // namespace kestrum::expression
