#pragma once
// Number: one numeric value of the kinds that exact and checked arithmetic
// read (the ten integers, the three floats, the four decimals), each with its
// short kind name. A plain value; copy freely.
//
// Integers and decimal coefficients are held widened to I256 (a u128 keeps
// its value), floats as their 64-bit value (f16 and f32 values are exact in
// it), so one representation serves every width.
#include <cstdint>
#include <optional>

#include "kestrum/int256/int256.h"
#include "kestrum/string/word.h"

namespace kestrum::decimal {

using int256::I256;
using int256::int128;
using int256::uint128;

enum class NumericKind : uint8_t {
  I8, I16, I32, I64, I128,
  U8, U16, U32, U64, U128,
  F16, F32, F64,
  D32, D64, D128, D256,
};

// "i8" ... "u128", "f16", "f32", "f64", "d32" ... "d256".
Word numeric_kind_name(NumericKind kind) noexcept;

constexpr bool is_integer_kind(NumericKind k) noexcept { return k <= NumericKind::U128; }
constexpr bool is_signed_integer_kind(NumericKind k) noexcept { return k <= NumericKind::I128; }
constexpr bool is_float_kind(NumericKind k) noexcept {
  return k >= NumericKind::F16 && k <= NumericKind::F64;
}
constexpr bool is_decimal_kind(NumericKind k) noexcept { return k >= NumericKind::D32; }
// The bit width of an integer, float or decimal kind.
int numeric_kind_width(NumericKind kind) noexcept;

class Number {
 public:
  static Number i8(int8_t v) noexcept { return integer(NumericKind::I8, I256::from_i64(v)); }
  static Number i16(int16_t v) noexcept { return integer(NumericKind::I16, I256::from_i64(v)); }
  static Number i32(int32_t v) noexcept { return integer(NumericKind::I32, I256::from_i64(v)); }
  static Number i64(int64_t v) noexcept { return integer(NumericKind::I64, I256::from_i64(v)); }
  static Number i128(int128 v) noexcept { return integer(NumericKind::I128, I256::from_i128(v)); }
  static Number u8(uint8_t v) noexcept { return integer(NumericKind::U8, I256::from_u64(v)); }
  static Number u16(uint16_t v) noexcept { return integer(NumericKind::U16, I256::from_u64(v)); }
  static Number u32(uint32_t v) noexcept { return integer(NumericKind::U32, I256::from_u64(v)); }
  static Number u64(uint64_t v) noexcept { return integer(NumericKind::U64, I256::from_u64(v)); }
  static Number u128(uint128 v) noexcept { return integer(NumericKind::U128, I256::from_u128(v)); }
  // An integer of any integer kind, or a decimal of any decimal kind; the
  // caller has checked that the value fits the kind.
  static Number integer(NumericKind kind, const I256& v) noexcept { return Number(kind, v, 0, 0.0); }
  static Number decimal(NumericKind kind, const I256& c, int8_t scale) noexcept {
    return Number(kind, c, scale, 0.0);
  }
  // A 16-bit float from its bits.
  static Number f16_bits(uint16_t bits) noexcept;
  static Number f32(float v) noexcept;
  static Number f64(double v) noexcept;
  static Number d32(int32_t coefficient, int8_t scale) noexcept {
    return decimal(NumericKind::D32, I256::from_i64(coefficient), scale);
  }
  static Number d64(int64_t coefficient, int8_t scale) noexcept {
    return decimal(NumericKind::D64, I256::from_i64(coefficient), scale);
  }
  static Number d128(int128 coefficient, int8_t scale) noexcept {
    return decimal(NumericKind::D128, I256::from_i128(coefficient), scale);
  }
  static Number d256(const I256& coefficient, int8_t scale) noexcept {
    return decimal(NumericKind::D256, coefficient, scale);
  }

  NumericKind kind() const noexcept { return kind_; }
  Word kind_name() const noexcept { return numeric_kind_name(kind_); }
  // An integer's value or a decimal's coefficient (zero for floats).
  const I256& integer_value() const noexcept { return integer_; }
  // A decimal's scale (zero for the other kinds).
  int8_t scale() const noexcept { return scale_; }
  // A float's value (f16 and f32 widened exactly).
  double float_value() const noexcept { return float_; }
  // A float's bits at its own width (f16 in the low 16 bits, f32 in 32).
  uint64_t float_bits() const noexcept;

 private:
  Number(NumericKind kind, const I256& integer, int8_t scale, double f) noexcept
      : integer_(integer), float_(f), scale_(scale), kind_(kind) {}

  I256 integer_;
  double float_;
  int8_t scale_;
  NumericKind kind_;
};

// The exact-number view: an integer as (value, 0), a decimal as (coefficient,
// scale); none for floats.
struct ExactNumber {
  I256 coefficient;
  int8_t scale;
};
std::optional<ExactNumber> exact_number(const Number& value) noexcept;

// Half-precision conversions, rounding to nearest even.
uint16_t f32_to_f16_bits(float v) noexcept;
float f16_bits_to_f32(uint16_t bits) noexcept;

}  // namespace kestrum::decimal
