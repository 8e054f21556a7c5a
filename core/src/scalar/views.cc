#include "kestrum/scalar/views.h"

#include <bit>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "kestrum/error/panic.h"

namespace kestrum::scalar {

namespace {

int128 unit_nanoseconds(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Day:
      return int128{86'400'000'000'000};
    case TimeUnit::Second:
      return 1'000'000'000;
    case TimeUnit::Millisecond:
      return 1'000'000;
    case TimeUnit::Microsecond:
      return 1'000;
    case TimeUnit::Nanosecond:
      return 1;
    default:
      panic("a temporal scalar carries a resolution, never an interval layout");
  }
}

constexpr uint16_t kF16QuietNan = 0x7E00;
constexpr uint32_t kF32QuietNan = 0x7FC00000;
constexpr uint64_t kF64QuietNan = 0x7FF8000000000000;

}  // namespace

std::optional<TemporalView> temporal_scalar_view(const Scalar& value) noexcept {
  TemporalClass cls;
  switch (value.kind()) {
    case ScalarKind::Date32:
    case ScalarKind::Date64:
      cls = TemporalClass::Date;
      break;
    case ScalarKind::Time32:
    case ScalarKind::Time64:
      cls = TemporalClass::TimeOfDay;
      break;
    case ScalarKind::DateTime64:
      cls = TemporalClass::DateTime;
      break;
    case ScalarKind::Duration32:
    case ScalarKind::Duration64:
      cls = TemporalClass::Duration;
      break;
    default:
      return std::nullopt;
  }
  TemporalValue t = value.temporal();
  // |count| < 2^63 and the longest unit < 2^47, so the product fits 128 bits.
  return TemporalView{cls, int128{t.count} * unit_nanoseconds(t.unit), t.timezone};
}

uint16_t f64_to_f16_bits(double value) noexcept {
  uint16_t sign = std::signbit(value) ? 0x8000 : 0;
  if (std::isnan(value)) return static_cast<uint16_t>(sign | kF16QuietNan);
  double a = std::fabs(value);
  // 65520 is halfway between the largest finite binary16 (65504, odd
  // significand) and 65536: ties to even send it to infinity.
  if (a >= 65520.0) return static_cast<uint16_t>(sign | 0x7C00);
  if (a < 0x1p-14) {
    // Subnormal: a multiple of 2^-24. Scaling by a power of two is exact;
    // nearbyint rounds ties to even in the default mode. A result of 1024 is
    // the smallest normal, whose bits follow on.
    return static_cast<uint16_t>(sign | static_cast<uint16_t>(std::nearbyint(a * 0x1p24)));
  }
  int exp2 = 0;
  std::frexp(a, &exp2);  // a = f * 2^exp2, f in [0.5, 1)
  int e = exp2 - 1;      // a in [2^e, 2^(e+1)), e in -14 .. 15
  double m = std::nearbyint(std::ldexp(a, 10 - e));  // 1024 .. 2048
  if (m >= 2048.0) {
    m = 1024.0;
    ++e;
  }
  // e + 1 > 15 cannot happen: a < 65520 rounds to at most 65504.
  return static_cast<uint16_t>(sign | ((e + 15) << 10) | (static_cast<uint16_t>(m) - 1024));
}

std::optional<float> f64_to_f32(double value) noexcept {
  const float narrow = static_cast<float>(value);
  if (std::isinf(narrow) && std::isfinite(value)) return std::nullopt;
  return narrow;
}

std::string f32_range_refusal(double value) {
  return fmt::format("Float value {} not in range: {} to {}", value, std::numeric_limits<float>::lowest(),
                     std::numeric_limits<float>::max());
}

Result<CanonicalFloat> canonical_float_of_width(const Scalar& value, FloatWidth width) {
  if (!is_float_kind(value.kind())) {
    return Error::invalid_record(Text::from_static("$"),
                                 Text::from_static("validated float value could not be canonicalized"));
  }
  double wide = value.float_value();
  Scalar out;
  switch (width) {
    case FloatWidth::Binary64:
      out = std::isnan(wide) ? Scalar::f64(std::bit_cast<double>(kF64QuietNan)) : Scalar::f64(wide);
      break;
    case FloatWidth::Binary32:
      out = std::isnan(wide) ? Scalar::f32(std::bit_cast<float>(kF32QuietNan))
                             : Scalar::f32(static_cast<float>(wide));
      break;
    case FloatWidth::Binary16:
      out = Scalar::f16_bits(std::isnan(wide) ? kF16QuietNan : f64_to_f16_bits(wide));
      break;
  }
  bool changed = out.kind() != value.kind();
  if (!changed) {
    switch (out.kind()) {
      case ScalarKind::Float16:
        changed = out.f16_bits() != value.f16_bits();
        break;
      case ScalarKind::Float32:
        changed = std::bit_cast<uint32_t>(out.as_f32()) != std::bit_cast<uint32_t>(value.as_f32());
        break;
      default:
        changed = std::bit_cast<uint64_t>(out.as_f64()) != std::bit_cast<uint64_t>(value.as_f64());
        break;
    }
  }
  return CanonicalFloat{std::move(out), changed};
}

std::optional<double> scalar_as_f64(const Scalar& value) noexcept {
  ScalarKind k = value.kind();
  if (is_float_kind(k)) return value.float_value();
  if (!is_integer_kind(k)) return std::nullopt;
  // The 128-bit conversions round to nearest, ties to even.
  if (k == ScalarKind::UInt64 || k == ScalarKind::UInt128 || k == ScalarKind::UInt8 ||
      k == ScalarKind::UInt16 || k == ScalarKind::UInt32) {
    return static_cast<double>(value.as_u128());
  }
  return static_cast<double>(value.as_i128());
}

}  // namespace kestrum::scalar
