/*
 * Supplies the name and width tables of the numeric kinds, the half-precision conversions and the
 * float side of Number. Floats are widened to double on construction, and float_bits narrows them
 * back to the width of their kind before exposing the bits.
 */
#include "kestrum/decimal/number.h"

#include <bit>
#include <cstring>

namespace kestrum::decimal {

Word numeric_kind_name(NumericKind kind) noexcept {
  // Indexed by the enumerator's number, as is the width table: a new kind needs an entry at the
  // same position in both.
  static constexpr Word kNames[] = {"i8",  "i16", "i32", "i64", "i128", "u8",  "u16",
                                    "u32", "u64", "u128", "f16", "f32", "f64", "d32",
                                    "d64", "d128", "d256"};
  return kNames[static_cast<int>(kind)];
}

int numeric_kind_width(NumericKind kind) noexcept {
  static constexpr int kWidths[] = {8, 16, 32, 64, 128, 8, 16, 32, 64, 128, 16, 32, 64, 32, 64, 128, 256};
  return kWidths[static_cast<int>(kind)];
}

uint16_t f32_to_f16_bits(float v) noexcept {
  const _Float16 h = static_cast<_Float16>(v);
  uint16_t bits;
  // The cast above has already rounded; memcpy only moves the bit pattern, without the undefined
  // behaviour of a pointer cast.
  std::memcpy(&bits, &h, sizeof bits);
  return bits;
}

float f16_bits_to_f32(uint16_t bits) noexcept {
  _Float16 h;
  std::memcpy(&h, &bits, sizeof bits);
  return static_cast<float>(h);
}

Number Number::f16_bits(uint16_t bits) noexcept {
  return Number(NumericKind::F16, I256(), 0, static_cast<double>(f16_bits_to_f32(bits)));
}
Number Number::f32(float v) noexcept { return Number(NumericKind::F32, I256(), 0, static_cast<double>(v)); }
Number Number::f64(double v) noexcept { return Number(NumericKind::F64, I256(), 0, v); }

uint64_t Number::float_bits() const noexcept {
  switch (kind_) {
    case NumericKind::F16:
      // The double came from an f16, so narrowing in two steps does not round its value.
      return f32_to_f16_bits(static_cast<float>(float_));
    case NumericKind::F32:
      return std::bit_cast<uint32_t>(static_cast<float>(float_));
    default:
      return std::bit_cast<uint64_t>(float_);
  }
}

std::optional<ExactNumber> exact_number(const Number& value) noexcept {
  if (is_float_kind(value.kind())) return std::nullopt;
  return ExactNumber{value.integer_value(), value.scale()};
}

}  // namespace kestrum::decimal
