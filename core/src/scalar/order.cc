// The total order of values. Kinds are first grouped by their value rank, and
// the rank decides between values of different ranks: every integer sorts
// before every float and every float before every decimal (i64 1000 before
// f32 0.5), the ranks the hash feed writes first. Values of one rank compare
// by what they mean (numbers by value, temporal values by the instant or
// length, texts by their bytes), whatever width, scale, layout or storage
// form holds them.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "kestrum/error/panic.h"
#include "kestrum/once/tables.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

namespace {

// Reduces a result of unknown size to -1, 0 or 1, so callers may negate it or return it as an
// order.
int sign_of(int c) noexcept { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Characters compare as unsigned bytes, so 0x80 and above sort after ASCII, and a text sorts
// before any longer text it begins.
int compare_bytes(std::string_view a, std::string_view b) noexcept { return sign_of(a.compare(b)); }

// Uses nothing but "less than", so two values where neither is less count as equal. A NaN would
// equal everything here, which is why floats are turned into integer keys first.
template <class T>
int compare_plain(const T& a, const T& b) noexcept {
  return a < b ? -1 : b < a ? 1 : 0;
}

// ---- Integers -------------------------------------------------------------------

struct SignMagnitude {
  bool negative;
  uint128 magnitude;
};

// UInt128 is read apart because its upper half does not fit a signed 128-bit integer. For a
// negative value the subtraction is done unsigned: -5 becomes 5, and the smallest int128 becomes
// 2^127 without signed overflow.
SignMagnitude integer_reading(const Scalar& s) noexcept {
  if (s.kind() == ScalarKind::UInt128) return {false, s.as_u128()};
  int128 v = s.as_i128();
  if (v < 0) return {true, static_cast<uint128>(0) - static_cast<uint128>(v)};
  return {false, static_cast<uint128>(v)};
}

int compare_integers(const Scalar& a, const Scalar& b) noexcept {
  SignMagnitude x = integer_reading(a);
  SignMagnitude y = integer_reading(b);
  if (x.negative != y.negative) return x.negative ? -1 : 1;
  int c = compare_plain(x.magnitude, y.magnitude);
  // Between two negatives the larger magnitude is the smaller value: for -5 and -3 the magnitudes
  // give 1, and the answer is -1.
  return x.negative ? -c : c;
}

// ---- Floats ---------------------------------------------------------------------

int64_t float_order_key(const Scalar& s) noexcept {
  double v = s.float_value();
  // Every NaN, whatever its sign or payload bits, becomes one positive pattern. NaNs are therefore
  // equal to each other and sort above positive infinity.
  if (std::isnan(v)) v = std::bit_cast<double>(uint64_t{0x7FF8000000000000});
  int64_t bits = std::bit_cast<int64_t>(v);
  // Negative doubles have bit patterns that grow with magnitude; flipping the lower 63 bits
  // reverses that, so -2.0 gets a smaller key than -1.0. Negative zero gets key -1 and positive
  // zero key 0, so the two are adjacent but not equal.
  if (bits < 0) bits ^= INT64_MAX;
  return bits;
}

int compare_floats(const Scalar& a, const Scalar& b) noexcept {
  return compare_plain(float_order_key(a), float_order_key(b));
}

// ---- Decimals -------------------------------------------------------------------

struct Normalised {
  I256 unscaled;
  int scale;
};

// Strips trailing decimal zeros so that equal values share one form: 1500 at scale 2 becomes 150
// at scale 1, then 15 at scale 0. The scale may go below zero: 1200 at scale 1 ends as 12 at scale
// -1.
Normalised normalise(const I256& unscaled, int scale) noexcept {
  // Zero takes scale 0 whatever scale it came with, so zeros of different scales are equal.
  if (unscaled.is_zero()) return {unscaled, 0};
  Normalised n{unscaled, scale};
  // A value that reaches scale -128 may keep trailing zeros. The comparison still holds, because
  // it aligns the two scales itself.
  while (n.scale > -128) {
    std::optional<I256> q = int256::div10_exact(n.unscaled);
    if (!q) break;
    n.unscaled = *q;
    --n.scale;
  }
  return n;
}

int signum(const I256& v) noexcept { return v.is_zero() ? 0 : v.is_negative() ? -1 : 1; }

int compare_decimal_values(const I256& ua, int sa, const I256& ub, int sb) noexcept {
  Normalised x = normalise(ua, sa);
  Normalised y = normalise(ub, sb);
  auto order_of = [](const I256& p, const I256& q) {
    auto c = p <=> q;
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  };
  if (x.scale == y.scale) return order_of(x.unscaled, y.unscaled);
  int gx = signum(x.unscaled);
  int gy = signum(y.unscaled);
  // Two zeros cannot get this far, as both have scale 0 and were compared above. Past this line
  // both values are non-zero, which the overflow answer below depends on.
  if (gx != gy) return compare_plain(gx, gy);
  // Same non-zero sign: raise the one with the smaller scale.
  bool raise_x = x.scale < y.scale;
  // A reference, so the loop changes x or y in place and the last comparison sees the raised
  // coefficient.
  Normalised& low = raise_x ? x : y;
  int steps = raise_x ? y.scale - x.scale : x.scale - y.scale;
  for (int i = 0; i < steps; ++i) {
    std::optional<I256> m = int256::mul10(low.unscaled);
    if (!m) {
      // The raised value's magnitude exceeds the other's.
      int raised_order = gx > 0 ? 1 : -1;
      // raised_order places the raised value against the other one, so it is negated when y was
      // raised. With two negatives and y overflowing, raised_order is -1 and x is the greater: 1.
      return raise_x ? raised_order : -raised_order;
    }
    low.unscaled = *m;
  }
  return order_of(x.unscaled, y.unscaled);
}

int compare_decimals(const Scalar& a, const Scalar& b) noexcept {
  return compare_decimal_values(a.decimal_coefficient(), a.decimal_scale(), b.decimal_coefficient(),
                                b.decimal_scale());
}

// ---- Temporal values ---------------------------------------------------------------

struct TemporalKey {
  int family;
  int unit_class;
  int128 count;
  uint32_t zone;
};

int128 nanoseconds_per(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Day: return static_cast<int128>(86'400'000'000'000);
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    default: return 1;
  }
}

TemporalKey temporal_key(const Scalar& s) noexcept {
  TemporalValue t = s.temporal();
  TemporalKey k{scalar_value_rank(s.kind()), 0, t.count, t.timezone};
  if (datatype::is_interval_layout(t.unit)) {
    // An interval layout has no fixed length in nanoseconds, so its count stays as it is and the
    // class keeps it apart from plain units. YearMonth gives 1; 0 is left for the plain units.
    k.unit_class = static_cast<int>(t.unit) - static_cast<int>(TimeUnit::YearMonth) + 1;
  } else {
    // Plain units become nanoseconds in 128 bits, so 1 second and 1000 milliseconds both give
    // 1,000,000,000. In 64 bits a count of 106,752 days would already overflow.
    k.count = static_cast<int128>(t.count) * nanoseconds_per(t.unit);
  }
  return k;
}

// The zone is compared last and breaks ties only: one instant held in two differently named zones
// is ordered by the zone names, not equal.
int compare_temporal(const Scalar& a, const Scalar& b) noexcept {
  TemporalKey x = temporal_key(a);
  TemporalKey y = temporal_key(b);
  if (int c = compare_plain(x.unit_class, y.unit_class)) return c;
  if (int c = compare_plain(x.count, y.count)) return c;
  return timezone_order(x.zone, y.zone);
}

// ---- Other ranks -------------------------------------------------------------------

int code_kind_position(ScalarKind k) noexcept {
  if (k == ScalarKind::FIGICode) return 11;
  if (k == ScalarKind::Unit) return 12;
  return static_cast<int>(k) - static_cast<int>(ScalarKind::Country);
}

template <class T>
int compare_optional(const std::optional<T>& a, const std::optional<T>& b, auto&& compare_present) noexcept {
  // An absent value sorts before any present one, even an empty text or list.
  if (a.has_value() != b.has_value()) return a.has_value() ? 1 : -1;
  if (!a) return 0;
  return compare_present(*a, *b);
}

int compare_uris(const UriParts& a, const UriParts& b) noexcept {
  auto texts = [](const Text& x, const Text& y) { return compare_bytes(x.view(), y.view()); };
  if (int c = texts(a.scheme, b.scheme)) return c;
  if (int c = texts(a.authority, b.authority)) return c;
  if (int c = texts(a.path, b.path)) return c;
  // Separates two URIs whose authority texts are both empty when just one of them has an authority
  // part.
  if (int c = compare_plain(a.has_authority, b.has_authority)) return c;
  if (int c = compare_optional(a.query, b.query, texts)) return c;
  return compare_optional(a.fragment, b.fragment, texts);
}

int compare_media_types(const MediaTypeParts& a, const MediaTypeParts& b) noexcept {
  if (int c = compare_bytes(a.base.view(), b.base.view())) return c;
  if (int c = compare_optional(a.charset, b.charset, [](uint8_t x, uint8_t y) { return compare_plain(x, y); }))
    return c;
  // Encodings compare in order, and a list sorts before a longer one that begins with it.
  return compare_optional(a.encodings, b.encodings, [](const std::vector<Text>& x, const std::vector<Text>& y) {
    std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
      if (int c = compare_bytes(x[i].view(), y[i].view())) return c;
    }
    return compare_plain(x.size(), y.size());
  });
}

// Expects equal ranks, and expects compare_scalars to have answered the ranks that panic here.
// Items of containers go back through compare_scalars, so nested values of different ranks are
// ordered by rank.
int compare_same_rank(const Scalar& a, const Scalar& b, uint8_t rank) noexcept {
  switch (rank) {
    case 0:
      return 0;
    case 1:
      return compare_plain(a.as_bool(), b.as_bool());
    case 2:
      panic("internal error: entered unreachable code: every integer width returned above");
    case 3:
      panic("internal error: entered unreachable code: all float widths returned above");
    case 4:
      panic("internal error: entered unreachable code: all decimal widths returned above");
    case 5:
      return compare_bytes(a.text_payload().view(), b.text_payload().view());
    case 6:
      return compare_bytes(a.byte_payload(), b.byte_payload());
    case 7:
    case 8:
    case 9:
    case 10:
      panic("internal error: entered unreachable code: every temporal width returned above");
    case 11: {
      std::span<const Scalar> x = a.serie_items();
      std::span<const Scalar> y = b.serie_items();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_scalars(x[i], y[i])) return c;
      }
      return compare_plain(x.size(), y.size());
    }
    case 12: {
      auto x = a.mapping_pairs();
      auto y = b.mapping_pairs();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        // Pairs meet by position in the order mapping_pairs gives, not by looking up keys. The
        // first differing key or value decides.
        if (int c = compare_scalars(x[i].first, y[i].first)) return c;
        if (int c = compare_scalars(x[i].second, y[i].second)) return c;
      }
      return compare_plain(x.size(), y.size());
    }
    case 13: {
      auto x = a.record_entries();
      auto y = b.record_entries();
      std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = compare_bytes(x[i].first.view(), y[i].first.view())) return c;
        if (int c = compare_scalars(x[i].second, y[i].second)) return c;
      }
      return compare_plain(x.size(), y.size());
    }
    case 14:
      panic("internal error: entered unreachable code: both geospatial readings returned above");
    case 16: {
      Interval x = a.interval_value();
      Interval y = b.interval_value();
      // Parts are not converted into each other: 1 month sorts after 0 months and 40 days. The
      // unit decides only when all three amounts agree.
      if (int c = compare_plain(x.months, y.months)) return c;
      if (int c = compare_plain(x.days, y.days)) return c;
      if (int c = compare_plain(x.nanoseconds, y.nanoseconds)) return c;
      return compare_plain(static_cast<int>(x.unit), static_cast<int>(y.unit));
    }
    case 17: {
      uuid::UuidBytes x = a.uuid_bytes();
      uuid::UuidBytes y = b.uuid_bytes();
      return sign_of(std::memcmp(x.data(), y.data(), 16));
    }
    case 18: {
      // The kind decides before the text, so any Country code sorts before any Ccy code.
      if (int c = compare_plain(code_kind_position(a.kind()), code_kind_position(b.kind()))) return c;
      return compare_bytes(*scalar_text(a), *scalar_text(b));
    }
    case 19: {
      Version x = a.version_value();
      Version y = b.version_value();
      // Parts compare as numbers, so 1.10.0 sorts after 1.9.0.
      if (int c = compare_plain(x.major, y.major)) return c;
      if (int c = compare_plain(x.minor, y.minor)) return c;
      return compare_plain(x.patch, y.patch);
    }
    case 20:
    case 25:
      return compare_uris(a.uri(), b.uri());
    case 21:
      return timezone_order(a.timezone_id(), b.timezone_id());
    case 22:
      return compare_bytes(a.text_payload().view(), b.text_payload().view());
    case 23:
      return compare_media_types(a.media_type_parts(), b.media_type_parts());
    case 26:
      if (int c = compare_bytes(a.variant_metadata(), b.variant_metadata())) return c;
      return compare_bytes(a.variant_value(), b.variant_value());
    default:
      panic("internal error: entered unreachable code: an equal value rank holds an equal kind");
  }
}

}  // namespace

// Different ids are ordered by zone name; the numeric order of ids plays no part.
int timezone_order(uint32_t a, uint32_t b) noexcept {
  if (a == b) return 0;
  Text x = once::zone_name(a);
  Text y = once::zone_name(b);
  return compare_bytes(x.view(), y.view());
}

// Ranks whose kinds need a common reading are answered first, then unequal ranks, and the rest go
// to compare_same_rank. A new rank needs a branch here or a case there, or it ends in a panic.
int compare_scalars(const Scalar& a, const Scalar& b) noexcept {
  ScalarKind ka = a.kind();
  ScalarKind kb = b.kind();
  uint8_t ra = scalar_value_rank(ka);
  uint8_t rb = scalar_value_rank(kb);
  if (ra == 2 && rb == 2) return compare_integers(a, b);
  if (ra == 3 && rb == 3) return compare_floats(a, b);
  if (ra == 4 && rb == 4) return compare_decimals(a, b);
  if (ra == rb && ra >= 7 && ra <= 10) return compare_temporal(a, b);
  if (ra == 14 && rb == 14) return compare_bytes(a.byte_payload(), b.byte_payload());
  if (ra != rb) return compare_plain(ra, rb);
  return compare_same_rank(a, b, ra);
}

}  // namespace kestrum::scalar
