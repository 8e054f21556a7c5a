// Leaf rules of the temporal kinds: every temporal value is a signed count
// of one unit with a zone marker, and moves between units only exactly.
#include <fmt/format.h>

#include "kestrum/temporal/arithmetic.h"
#include "kestrum/value/canonical/leaf.h"
#include "kestrum/value/canonical/temporal_leaf.h"
#include "kestrum/value/canonical/path.h"

namespace kestrum::value {

using datatype::DataTypeKindTag;
using int256::int128;
using scalar::ScalarKind;

namespace {

using Reason = std::optional<std::string>;

// Interval belongs to no family and gets an empty answer, which temporal_count handles as a case
// of its own.
std::optional<TemporalFamily> family_of(ScalarKind kind) {
  switch (kind) {
    case ScalarKind::Date32:
    case ScalarKind::Date64: return TemporalFamily::Date;
    case ScalarKind::Time32:
    case ScalarKind::Time64: return TemporalFamily::Time;
    case ScalarKind::DateTime64: return TemporalFamily::Instant;
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: return TemporalFamily::Duration;
    default: return std::nullopt;
  }
}

// The limit is computed in 128 bits so that a width of 64 can form 2^63 without overflow.
bool fits_bits(int128 v, int bits) {
  int128 limit = static_cast<int128>(1) << (bits - 1);
  return v >= -limit && v < limit;
}

// The number a validation rule checks: an integer value as it stands, a
// temporal value of the family and zone restated exactly in `unit` (then
// named i128). Anything else stays as it is and is refused by the rule.
struct Reading {
  // Empty when the value cannot be read as a count; kind then supplies the "got" part of the
  // refusal.
  std::optional<int128> number;
  std::string_view kind;
};

Reading read_count(const Scalar& value, TimeUnit unit, std::initializer_list<ScalarKind> kinds,
                   std::optional<uint32_t> zone) {
  ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
    // The top bit is tested before as_i128, which cannot represent such a value.
    if (kind == ScalarKind::UInt128 && (value.as_u128() >> 127) != 0) return {std::nullopt, scalar_kind_name(value)};
    return {value.as_i128(), scalar_kind_name(value)};
  }
  // A value's kind matches at most one entry, so a wrong zone or an inexact unit change breaks out
  // to the refusal instead of trying further kinds. A Date32 of 2 days read in milliseconds gives
  // 172800000, while 86400001 milliseconds is no whole number of days and is refused.
  for (ScalarKind k : kinds) {
    if (k != kind) continue;
    scalar::TemporalValue t = value.temporal();
    uint32_t expected_zone = zone.value_or(timezone::NAIVE.id());
    if (t.timezone != expected_zone) break;
    std::optional<int64_t> count = t.unit == unit ? std::optional<int64_t>(t.count)
                                                  : temporal::restate_exact(t.count, t.unit, unit);
    if (!count) break;
    // From here on the value goes by the name i128, so a later range refusal reads "got i128" and
    // not the original temporal kind.
    return {static_cast<int128>(*count), "i128"};
  }
  return {std::nullopt, scalar_kind_name(value)};
}

std::string kind_reason(std::string_view what, std::string_view kind) {
  return fmt::format("expected {}, got {}", what, kind);
}

// The default stands for Duration64, so this is only for tags that have passed
// is_temporal_value_kind.
ScalarKind temporal_kind_of(DataTypeKindTag tag) {
  switch (tag) {
    case DataTypeKindTag::DateTime64: return ScalarKind::DateTime64;
    case DataTypeKindTag::Date32: return ScalarKind::Date32;
    case DataTypeKindTag::Date64: return ScalarKind::Date64;
    case DataTypeKindTag::Time32: return ScalarKind::Time32;
    case DataTypeKindTag::Time64: return ScalarKind::Time64;
    case DataTypeKindTag::Duration32: return ScalarKind::Duration32;
    default: return ScalarKind::Duration64;
  }
}

}  // namespace

Result<int64_t> temporal_count(const Scalar& value, TimeUnit unit, TemporalFamily family,
                               std::optional<uint32_t> zone) {
  ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
    bool beyond = kind == ScalarKind::UInt128 && (value.as_u128() >> 127) != 0;
    // The order matters: as_i128 is asked only once the u128 case beyond its range is ruled out.
    if (beyond || !fits_bits(value.as_i128(), 64)) {
      return record_value_error("expected a signed 64-bit temporal count");
    }
    return static_cast<int64_t>(value.as_i128());
  }
  std::optional<TemporalFamily> value_family = family_of(kind);
  // An interval is let in here only to get the family mismatch reason. Its empty TemporalValue is
  // never examined, since the missing family decides the test below first.
  if (value_family || kind == ScalarKind::Interval) {
    scalar::TemporalValue t = value_family ? value.temporal() : scalar::TemporalValue{};
    // A zone counts for instants alone; the other families must carry the naive marker even if a
    // zone is passed.
    uint32_t expected_zone = family == TemporalFamily::Instant && zone ? *zone : timezone::NAIVE.id();
    if (!value_family || *value_family != family || t.timezone != expected_zone) {
      return record_value_error("temporal family or timezone does not match the declared datatype");
    }
    if (t.unit == unit) return t.count;
    // Nothing is rounded: 2 seconds become 2000 milliseconds, but 1500 milliseconds cannot be
    // given in seconds and are refused.
    std::optional<int64_t> count = temporal::restate_exact(t.count, t.unit, unit);
    if (!count) return record_value_error("temporal count cannot be represented in the declared unit");
    return *count;
  }
  return record_value_error("expected a signed 64-bit temporal count");
}

// The two levels of optional differ in meaning: std::nullopt says that the type is not temporal,
// while Reason() is a filled answer saying that the value is accepted. Swapping them would make
// the caller treat an accepted value as one not covered.
std::optional<Reason> validate_temporal_leaf(const DataType& type, const Scalar& value) {
  DataTypeKindTag tag = type.tag();
  switch (tag) {
    case DataTypeKindTag::DateTime64: {
      Reading r = read_count(value, type.unit(), {ScalarKind::DateTime64}, type.timezone());
      if (r.number && fits_bits(*r.number, 64)) return Reason();
      return Reason(kind_reason("datetime64", r.kind));
    }
    case DataTypeKindTag::Duration32:
    case DataTypeKindTag::Duration64: {
      Reading r = read_count(value, type.unit(), {ScalarKind::Duration32, ScalarKind::Duration64}, std::nullopt);
      if (r.number && fits_bits(*r.number, tag == DataTypeKindTag::Duration32 ? 32 : 64)) return Reason();
      return Reason(kind_reason(type.name(), r.kind));
    }
    case DataTypeKindTag::Date32: {
      // Either date kind is accepted as long as it restates to whole days, and the resulting count
      // must then fit 32 bits.
      Reading r = read_count(value, TimeUnit::Day, {ScalarKind::Date32, ScalarKind::Date64}, std::nullopt);
      if (r.number && fits_bits(*r.number, 32)) return Reason();
      return Reason(kind_reason("date32", r.kind));
    }
    case DataTypeKindTag::Date64: {
      Reading r = read_count(value, TimeUnit::Millisecond, {ScalarKind::Date32, ScalarKind::Date64}, std::nullopt);
      if (!r.number) return Reason(kind_reason("date64 whole-day milliseconds", r.kind));
      // A date64 is stored in milliseconds yet must fall on a day boundary: 86400000 passes,
      // 86400001 does not.
      if (!temporal::is_date64_whole_days(*r.number)) return Reason(std::string(temporal::kDate64WholeDaysReason));
      return Reason();
    }
    case DataTypeKindTag::Time32:
    case DataTypeKindTag::Time64: {
      TimeUnit unit = type.unit();
      std::optional<int64_t> per_day = temporal::counts_per_day(unit);
      // Tested before the value is read, because the range check below needs the number of counts
      // in a day and has none for an unsuitable unit.
      if (!datatype::is_resolution(unit) || !per_day) return Reason(std::string("invalid time-of-day unit"));
      Reading r = read_count(value, unit, {ScalarKind::Time32, ScalarKind::Time64}, std::nullopt);
      if (!r.number) return Reason(kind_reason("time-of-day integer", r.kind));
      // The upper end is excluded: in seconds the last accepted value is 86399, and 86400 is
      // refused.
      if (*r.number < 0 || *r.number >= *per_day) {
        return Reason(fmt::format("time-of-day value must be in 0..{} for {}", *per_day, temporal::unit_text(unit)));
      }
      return Reason();
    }
    default: return std::nullopt;
  }
}

// An empty outer optional means that the type is not temporal; otherwise the Result inside holds
// the canonical value or the refusal. Day range for times and whole days for date64 are not
// checked again here, so validate_temporal_leaf must have accepted the value first.
std::optional<Result<CanonicalValue>> canonicalize_temporal_leaf(const DataType& type, const Scalar& value) {
  using Out = std::optional<Result<CanonicalValue>>;
  DataTypeKindTag tag = type.tag();
  if (!temporal::is_temporal_value_kind(tag)) return std::nullopt;
  // These starting values already describe Date32, which is why its case below changes nothing.
  TimeUnit unit = TimeUnit::Day;
  TemporalFamily family = TemporalFamily::Date;
  std::optional<uint32_t> zone;
  switch (tag) {
    case DataTypeKindTag::DateTime64:
      unit = type.unit(), family = TemporalFamily::Instant, zone = type.timezone();
      break;
    case DataTypeKindTag::Date32: break;
    case DataTypeKindTag::Date64: unit = TimeUnit::Millisecond; break;
    case DataTypeKindTag::Time32:
    case DataTypeKindTag::Time64: unit = type.unit(), family = TemporalFamily::Time; break;
    default: unit = type.unit(), family = TemporalFamily::Duration; break;
  }
  Result<int64_t> counted = temporal_count(value, unit, family, zone);
  if (!counted) return Out(std::move(counted.error()));
  int64_t count = *counted;
  auto fits32 = [&] { return fits_bits(count, 32); };
  auto refuse = [](std::string_view reason) { return Out(record_value_error(reason)); };
  // The width checks concern the count, while the unit checks concern the declared type itself and
  // refuse whatever the value is. Date64 adds no check of its own.
  switch (tag) {
    case DataTypeKindTag::DateTime64:
      if (!datatype::is_resolution(unit)) return refuse("datetime64 requires an Arrow time unit");
      break;
    case DataTypeKindTag::Date32:
      if (!fits32()) return refuse("date32 count does not fit signed 32 bits");
      break;
    case DataTypeKindTag::Time32:
      if (!fits32()) return refuse("time32 count does not fit signed 32 bits");
      if (unit != TimeUnit::Second && unit != TimeUnit::Millisecond) {
        return refuse("time32 unit must be second or millisecond");
      }
      break;
    case DataTypeKindTag::Time64:
      if (unit != TimeUnit::Microsecond && unit != TimeUnit::Nanosecond) {
        return refuse("time64 unit must be microsecond or nanosecond");
      }
      break;
    case DataTypeKindTag::Duration32:
      if (!fits32()) return refuse("duration32 count does not fit signed 32 bits");
      if (!temporal::is_fixed_unit(unit)) return refuse("duration32 requires a fixed temporal unit");
      break;
    case DataTypeKindTag::Duration64:
      if (!temporal::is_fixed_unit(unit)) return refuse("duration64 requires a fixed temporal unit");
      break;
    default: break;
  }
  ScalarKind kind = temporal_kind_of(tag);
  uint32_t marker = zone.value_or(timezone::NAIVE.id());
  // The value is shared only if kind, count, unit and zone all match. A plain integer 5 under
  // Date32, or a Duration32 under Duration64 with an equal count, is rebuilt and reported as
  // changed. The kind goes first so that temporal() is not asked of an integer.
  if (value.kind() == kind) {
    scalar::TemporalValue t = value.temporal();
    if (t.count == count && t.unit == unit && t.timezone == marker) return Out(CanonicalValue{value, false});
  }
  return Out(CanonicalValue{Scalar::temporal(kind, count, unit, marker), true});
}

}  // namespace kestrum::value
