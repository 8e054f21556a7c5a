/*
 * Converts scalars to nanosecond counts by multiplying a count with its unit's length, refusing
 * overflow, and wraps such counts as UTC datetimes again.
 */
#include "kestrum/fix/instants.h"

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

std::optional<int64_t> instant_ns(const Scalar& v) {
  if (v.is_null()) return std::nullopt;
  if (v.kind() == scalar::ScalarKind::DateTime64) {
    scalar::TemporalValue t = v.temporal();
    int64_t per = t.unit == datatype::TimeUnit::Second        ? 1'000'000'000
                  : t.unit == datatype::TimeUnit::Millisecond ? 1'000'000
                  : t.unit == datatype::TimeUnit::Microsecond ? 1'000
                                                              : 1;
    int64_t ns = 0;
    // 10,000,000,000 seconds would be 10^19 nanoseconds, past the largest int64 of about 9.22 *
    // 10^18, so it gives nothing, whereas 1,700,000,000 seconds give 1.7 * 10^18.
    if (__builtin_mul_overflow(t.count, per, &ns)) return std::nullopt;
    return ns;
  }
  // An integer is taken to be nanoseconds already, so no unit is applied.
  if (scalar::scalar_is_integer(v)) return static_cast<int64_t>(v.as_i128());
  return std::nullopt;
}

std::optional<int64_t> instant_fact(const FixMsg& m, int32_t tag) {
  auto it = m.event().other.find(tag);
  if (it == m.event().other.end()) return std::nullopt;
  return instant_ns(it->second);
}

// Unlike instant_ns, a plain integer gives nothing here, as it carries no unit; 2 days give
// 172,800,000,000,000.
std::optional<int64_t> temporal_nanos(const Scalar& v) {
  if (v.is_null() || !scalar::is_temporal_count_kind(v.kind())) return std::nullopt;
  scalar::TemporalValue t = v.temporal();
  int64_t per = 1;
  switch (t.unit) {
    case datatype::TimeUnit::Day: per = 86'400'000'000'000; break;
    case datatype::TimeUnit::Second: per = 1'000'000'000; break;
    case datatype::TimeUnit::Millisecond: per = 1'000'000; break;
    case datatype::TimeUnit::Microsecond: per = 1'000; break;
    default: per = 1;
  }
  int64_t out = 0;
  if (__builtin_mul_overflow(t.count, per, &out)) return std::nullopt;
  return out;
}

Scalar utc_instant(int64_t ns) {
  return Scalar::temporal(scalar::ScalarKind::DateTime64, ns, datatype::TimeUnit::Nanosecond, datatype::kUtcZoneId);
}

}  // namespace kestrum::fix
