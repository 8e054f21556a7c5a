#include "kestrum/scalar/abs_neg.h"

#include <bit>
#include <cstdint>
#include <limits>

#include "kestrum/temporal/arithmetic.h"

namespace kestrum::scalar {
namespace {

enum class Sign { Absolute, Negate };

Word operation_word(Sign op) noexcept { return op == Sign::Absolute ? Word("absolute value") : Word("negation"); }
Word kind_word(ScalarKind kind) noexcept { return Word::from_static(scalar_kind_name(kind)); }

Error overflow(Sign op, ScalarKind kind) { return Error::arithmetic_overflow(operation_word(op), kind_word(kind)); }

constexpr int128 int128_min() noexcept { return static_cast<int128>(static_cast<uint128>(1) << 127); }

// The smallest value of a signed integer, decimal or duration width.
int128 smallest_of(ScalarKind kind) noexcept {
  switch (kind) {
    case ScalarKind::Int8: return std::numeric_limits<int8_t>::min();
    case ScalarKind::Int16: return std::numeric_limits<int16_t>::min();
    case ScalarKind::Int32:
    case ScalarKind::Decimal32:
    case ScalarKind::Duration32: return std::numeric_limits<int32_t>::min();
    case ScalarKind::Int64:
    case ScalarKind::Decimal64:
    case ScalarKind::Duration64: return std::numeric_limits<int64_t>::min();
    default: return int128_min();
  }
}

Scalar signed_integer(ScalarKind kind, int128 v) noexcept {
  switch (kind) {
    case ScalarKind::Int8: return Scalar::i8(static_cast<int8_t>(v));
    case ScalarKind::Int16: return Scalar::i16(static_cast<int16_t>(v));
    case ScalarKind::Int32: return Scalar::i32(static_cast<int32_t>(v));
    case ScalarKind::Int64: return Scalar::i64(static_cast<int64_t>(v));
    default: return Scalar::i128(v);
  }
}

// A signed integer made non-negative or negated in its own width.
Result<Scalar> signed_integer_sign(const Scalar& value, Sign op) {
  const int128 v = value.as_i128();
  if (op == Sign::Absolute && v >= 0) return value;
  if (v == smallest_of(value.kind())) return overflow(op, value.kind());
  return signed_integer(value.kind(), -v);
}

Result<Scalar> decimal_sign(const Scalar& value, Sign op) {
  const ScalarKind kind = value.kind();
  const int8_t scale = value.decimal_scale();
  const I256 c = value.decimal_coefficient();
  if (op == Sign::Absolute && !c.is_negative()) return value;
  if (kind == ScalarKind::Decimal256) {
    auto negated = int256::checked_neg(c);
    if (!negated) return overflow(op, kind);
    return Scalar::d256(*negated, scale);
  }
  // The narrower coefficients fit 128 bits.
  const int128 v = *c.to_i128();
  if (v == smallest_of(kind)) return overflow(op, kind);
  switch (kind) {
    case ScalarKind::Decimal32: return Scalar::d32(static_cast<int32_t>(-v), scale);
    case ScalarKind::Decimal64: return Scalar::d64(static_cast<int64_t>(-v), scale);
    default: return Scalar::d128(-v, scale);
  }
}

Result<Scalar> duration_sign(const Scalar& value, Sign op) {
  const ScalarKind kind = value.kind();
  const TemporalValue t = value.temporal();
  int64_t count = t.count;
  if (op == Sign::Negate || count < 0) {
    if (count == smallest_of(kind)) return overflow(op, kind);
    count = -count;
  }
  if (!temporal::is_fixed_unit(t.unit)) {
    return Error::invalid_record(Text::from_static("$"),
                                 kind == ScalarKind::Duration32
                                     ? Text::from_static("duration32 requires a fixed temporal unit")
                                     : Text::from_static("duration64 requires a fixed temporal unit"));
  }
  return Scalar::temporal(kind, count, t.unit, t.timezone);
}

// Sign-bit work on floats: a NaN of any sign and payload becomes the
// canonical quiet NaN of its width.
Scalar float_sign(const Scalar& value, Sign op) {
  switch (value.kind()) {
    case ScalarKind::Float16: {
      const uint16_t bits = value.f16_bits();
      if ((bits & 0x7C00u) == 0x7C00u && (bits & 0x03FFu) != 0) return Scalar::f16_bits(0x7E00);
      return Scalar::f16_bits(op == Sign::Absolute ? bits & 0x7FFFu : bits ^ 0x8000u);
    }
    case ScalarKind::Float32: {
      const float f = value.as_f32();
      if (f != f) return Scalar::f32(std::bit_cast<float>(uint32_t{0x7FC00000}));
      const uint32_t bits = std::bit_cast<uint32_t>(f);
      return Scalar::f32(std::bit_cast<float>(op == Sign::Absolute ? bits & 0x7FFFFFFFu : bits ^ 0x80000000u));
    }
    default: {
      const double d = value.as_f64();
      if (d != d) return Scalar::f64(std::bit_cast<double>(uint64_t{0x7FF8000000000000}));
      const uint64_t bits = std::bit_cast<uint64_t>(d);
      const uint64_t sign = uint64_t{1} << 63;
      return Scalar::f64(std::bit_cast<double>(op == Sign::Absolute ? bits & ~sign : bits ^ sign));
    }
  }
}

bool is_signed_integer(ScalarKind k) noexcept {
  return k == ScalarKind::Int8 || k == ScalarKind::Int16 || k == ScalarKind::Int32 || k == ScalarKind::Int64 ||
         k == ScalarKind::Int128;
}

}  // namespace

Result<Scalar> scalar_absolute(const Scalar& value) {
  const ScalarKind kind = value.kind();
  if (kind == ScalarKind::Null) return value;
  if (is_signed_integer(kind)) return signed_integer_sign(value, Sign::Absolute);
  if (is_integer_kind(kind)) return value;
  if (is_decimal_kind(kind)) return decimal_sign(value, Sign::Absolute);
  if (is_float_kind(kind)) return float_sign(value, Sign::Absolute);
  if (kind == ScalarKind::Duration32 || kind == ScalarKind::Duration64) {
    return duration_sign(value, Sign::Absolute);
  }
  return Error::invalid_arithmetic("absolute value", kind_word(kind), std::nullopt,
                                   Text::from_static("expected a number or duration"));
}

Result<Scalar> scalar_negate(const Scalar& value) {
  const ScalarKind kind = value.kind();
  switch (kind) {
    case ScalarKind::Null: return value;
    case ScalarKind::UInt8: return Scalar::i16(static_cast<int16_t>(-static_cast<int16_t>(value.as_u128())));
    case ScalarKind::UInt16: return Scalar::i32(-static_cast<int32_t>(value.as_u128()));
    case ScalarKind::UInt32: return Scalar::i64(-static_cast<int64_t>(value.as_u128()));
    case ScalarKind::UInt64: return Scalar::i128(-static_cast<int128>(value.as_u128()));
    case ScalarKind::UInt128:
      return Error::invalid_arithmetic("negation", kind_word(kind), std::nullopt,
                                       Text::from_static("u128 has no lossless signed promotion"));
    default: break;
  }
  if (is_signed_integer(kind)) return signed_integer_sign(value, Sign::Negate);
  if (is_decimal_kind(kind)) return decimal_sign(value, Sign::Negate);
  if (is_float_kind(kind)) return float_sign(value, Sign::Negate);
  if (kind == ScalarKind::Duration32 || kind == ScalarKind::Duration64) return duration_sign(value, Sign::Negate);
  return Error::invalid_arithmetic("negation", kind_word(kind), std::nullopt,
                                   Text::from_static("expected a signed number or duration"));
}

}  // namespace kestrum::scalar
