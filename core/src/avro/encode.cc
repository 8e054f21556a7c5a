// Encoding one value as one Avro datum under a schema node.
#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "kestrum/avro/datum.h"
#include "kestrum/avro/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/int256/int256.h"
#include "kestrum/once/tables.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/views.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::avro {

namespace {

using datatype::TimeUnit;
using scalar::ScalarKind;

// A value past 64 bits comes back as nothing, just like a value that is no integer, so callers
// report both as a kind mismatch. The bounds are checked before the cast because narrowing first
// would wrap silently.
std::optional<int64_t> integer_i64(const Scalar& v) {
  auto i = scalar::scalar_signed_integer(v);
  if (!i || *i < std::numeric_limits<int64_t>::min() || *i > std::numeric_limits<int64_t>::max()) return std::nullopt;
  return static_cast<int64_t>(*i);
}

// Geometry and geography values carry their payload as bytes, so they may stand wherever the
// schema takes raw bytes: bytes, fixed and decimal.
bool is_binary_like(const Scalar& v) {
  return scalar::is_byte_kind(v.kind()) || v.kind() == ScalarKind::Geometry || v.kind() == ScalarKind::Geography;
}

// Two refusals are kept apart: a value with no 64-bit integer reading is a mismatch of kind, while
// an integer such as 3000000000 is named in a 32-bit range error.
Result<int32_t> avro_int_of_value(const Scalar& value, std::string_view name) {
  auto v = integer_i64(value);
  if (!v) return avro_value_mismatch(name, value);
  if (*v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return avro_error(0, fmt::format("expected an Avro {} within 32 bits, got {}", name, *v));
  }
  return static_cast<int32_t>(*v);
}

// Which scalar kinds may feed a temporal schema node. Zoned and Naive keep instants apart from
// local date-times, so that in a union of timestamp and local-timestamp branches a naive value
// skips the first and lands in the second.
enum class TemporalSelector : uint8_t { Time, Zoned, Naive };

bool selects(TemporalSelector selector, const Scalar& v) {
  switch (selector) {
    case TemporalSelector::Time: return v.kind() == ScalarKind::Time32 || v.kind() == ScalarKind::Time64;
    case TemporalSelector::Zoned:
      return v.kind() == ScalarKind::DateTime64 && v.temporal().timezone != once::kNaiveZoneId;
    case TemporalSelector::Naive:
      return v.kind() == ScalarKind::DateTime64 && v.temporal().timezone == once::kNaiveZoneId;
  }
  return false;
}

// Neighbouring ranks differ by a factor of 1000, which lets avro_temporal_count convert by
// stepping from one rank to the next. Any other unit gets -1, and the conversion is refused.
int unit_rank(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return 0;
    case TimeUnit::Millisecond: return 1;
    case TimeUnit::Microsecond: return 2;
    case TimeUnit::Nanosecond: return 3;
    default: return -1;
  }
}

// Converts a temporal value to the schema's unit without loss. Going finer multiplies by 1000 per
// step: 5 s to microseconds is 5, 5000, 5000000. Going coarser must divide evenly at each step:
// 2000000 ns becomes 2 ms, while 1500000 ns stops at 1500 us and is refused rather than rounded.
Result<int64_t> avro_temporal_count(const Scalar& value, std::string_view name, TimeUnit target,
                                    TemporalSelector selector) {
  if (selects(selector, value)) {
    scalar::TemporalValue t = value.temporal();
    int from = unit_rank(t.unit);
    int to = unit_rank(target);
    auto refuse = [&] {
      return avro_error(0, fmt::format("expected an Avro {} count convertible from {} to {}, got {}", name,
                                       datatype::time_unit_short_name(t.unit), datatype::time_unit_short_name(target),
                                       t.count));
    };
    if (from < 0 || to < 0) return refuse();
    int64_t count = t.count;
    // At most one of the two loops runs, since from < to and to < from exclude each other; with
    // equal units neither does and the count passes unchanged.
    for (int step = from; step < to; ++step) {
      if (__builtin_mul_overflow(count, int64_t{1000}, &count)) return refuse();
    }
    for (int step = to; step < from; ++step) {
      if (count % 1000 != 0) return refuse();
      count /= 1000;
    }
    return count;
  }
  // A plain integer is taken as a count already in the target unit, so no scaling is applied to
  // it.
  if (auto v = integer_i64(value)) return *v;
  return avro_value_mismatch(name, value);
}

// Parse failures come back as a failed Result, and Encoder::accepts depends on that: a text that
// is no UUID makes a uuid branch decline, leaving the value to a later string branch.
Result<uuid::UuidBytes> avro_uuid_of_value(const Scalar& value) {
  if (value.kind() == ScalarKind::Uuid) return value.uuid_bytes();
  if (auto text = scalar::scalar_text(value)) return uuid::parse_uuid(*text);
  if (scalar::is_byte_kind(value.kind())) return uuid::parse_uuid(value.byte_payload());
  return avro_value_mismatch("uuid", value);
}

// Counts the decimal digits of the magnitude; zero has one digit.
int decimal_digits(int128 v) {
  // Negating the lowest 128-bit value directly would overflow, so one is added before the negation
  // and put back in unsigned arithmetic: -128 goes to -127, then 127, then 128.
  scalar::uint128 m = v < 0 ? static_cast<scalar::uint128>(-(v + 1)) + 1 : static_cast<scalar::uint128>(v);
  int digits = 1;
  while (m >= 10) {
    m /= 10;
    ++digits;
  }
  return digits;
}

// Yields the integer that the schema's scale turns into the value, from one of three sources. A
// decimal is rescaled exactly (1.50 at scale 1 gives 15, 1.55 is refused), bytes are read as an
// already unscaled number, and an integer is multiplied up (7 at scale 2 gives 700). The schema's
// precision is not looked at here; encode_decimal checks it afterwards.
Result<int128> decimal_unscaled(const Scalar& value, uint32_t scale) {
  if (scalar::is_decimal_kind(value.kind())) {
    std::optional<int256::I256> rescaled;
    // The rescale takes a signed 8-bit scale. A larger one would change value in the cast, so it
    // skips the call and ends in the refusal below.
    if (scale <= 127) {
      rescaled = int256::rescale_exact(value.decimal_coefficient(), value.decimal_scale(), static_cast<int8_t>(scale));
    }
    // The rescaled number may be exact and still need more than 128 bits; that case shares the
    // refusal of an inexact one.
    std::optional<int128> narrow = rescaled ? rescaled->to_i128() : std::nullopt;
    if (!narrow) return avro_error(0, fmt::format("expected a decimal exactly representable at scale {}", scale));
    return *narrow;
  }
  if (is_binary_like(value)) {
    std::string_view bytes = value.byte_payload();
    auto v = avro_decimal_bytes_to_i128(bytes);
    if (!v) return avro_error(0, fmt::format("expected a decimal of at most 38 digits, got {} bytes", bytes.size()));
    return *v;
  }
  if (auto i = integer_i64(value)) {
    // 10^38 still fits a signed 128-bit integer and 10^39 does not, so from scale 39 on only zero
    // could be scaled. The check also caps the loop at 38 rounds.
    if (scale >= 39) return avro_error(0, fmt::format("expected a decimal scale below 39, got {}", scale));
    int128 acc = *i;
    for (uint32_t k = 0; k < scale; ++k) {
      if (__builtin_mul_overflow(acc, static_cast<int128>(10), &acc)) return error_avro_decimal_rescale(*i, scale);
    }
    return acc;
  }
  return avro_value_mismatch("decimal", value);
}

// The unscaled value of a decimal of more than 38 digits, in 256 bits.
Result<int256::I256> wide_decimal_unscaled(const Scalar& value, uint32_t scale) {
  if (scalar::is_decimal_kind(value.kind())) {
    std::optional<int256::I256> rescaled;
    if (scale <= 127) {
      rescaled = int256::rescale_exact(value.decimal_coefficient(), value.decimal_scale(), static_cast<int8_t>(scale));
    }
    if (!rescaled) return avro_error(0, fmt::format("expected a decimal exactly representable at scale {}", scale));
    return *rescaled;
  }
  if (is_binary_like(value)) {
    std::string_view bytes = value.byte_payload();
    auto v = avro_decimal_bytes_to_i256(bytes);
    if (!v) return error_avro_wide_decimal_bytes(0, bytes.size());
    return *v;
  }
  if (auto i = integer_i64(value)) {
    std::optional<int256::I256> acc = int256::I256::from_i64(*i);
    // An overflow empties acc, which ends the loop at once and leads to the refusal below.
    for (uint32_t k = 0; k < scale && acc; ++k) acc = int256::mul10(*acc);
    if (!acc) return error_avro_decimal_rescale(*i, scale);
    return *acc;
  }
  return avro_value_mismatch("decimal", value);
}

// Whether |v| < 10^digits.
bool within_digits(const int256::I256& v, uint32_t digits) {
  std::optional<int256::I256> bound = int256::I256::from_i64(1);
  for (uint32_t k = 0; k < digits && bound; ++k) bound = int256::mul10(*bound);
  // A power of ten that overflows 256 bits lies above the magnitude of every value the type can
  // hold, since 10^77 exceeds 2^255. No value can then have too many digits.
  if (!bound) return true;
  const std::optional<int256::I256> below = int256::checked_neg(*bound);
  return v < *bound && (!below || v > *below);
}

// Appends the bytes as they lie in memory without swapping them, so the little-endian order Avro
// wants for floats is the host's own order.
void write_fixed_le(std::string& out, const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }

// One walk over a value and its schema. encode dispatches on the schema kind and calls itself
// through encode_record, encode_union and the array and map cases. Output is only appended, except
// where encode_union cuts a failed branch back off. ctx is a reference, so the context must
// outlive the encoder.
struct Encoder {
  const AvroDatumContext& ctx;

  Result<uint64_t> level(uint64_t depth) { return enter_datum_level(ctx.limits.max_depth, depth); }

  // Whether a union branch takes values of this kind at all.
  bool accepts(const AvroNode& branch, const Scalar& v) {
    ScalarKind k = v.kind();
    switch (branch.kind()) {
      case AvroKind::Null: return k == ScalarKind::Null;
      case AvroKind::Boolean: return k == ScalarKind::Boolean;
      // The range is tested here as well as in encode, so under a union of int and long the value
      // 5000000000 passes over int and is written as long.
      case AvroKind::Int: {
        auto i = integer_i64(v);
        return i && *i >= std::numeric_limits<int32_t>::min() && *i <= std::numeric_limits<int32_t>::max();
      }
      case AvroKind::Long: return integer_i64(v).has_value();
      // Either branch takes either float width, so with float listed before double a 64-bit value
      // is tried as float first. 1e300 is then refused by encode, and the union moves on to
      // double.
      case AvroKind::Float:
      case AvroKind::Double: return scalar::is_float_kind(k);
      case AvroKind::Bytes: return is_binary_like(v);
      case AvroKind::String: return scalar::scalar_text(v).has_value();
      // Any 64-bit integer is let through; the 32-bit limit is left to encode, whose refusal sends
      // the union to its next branch.
      case AvroKind::Date: return k == ScalarKind::Date32 || integer_i64(v).has_value();
      case AvroKind::TimeMillis:
      case AvroKind::TimeMicros: return selects(TemporalSelector::Time, v) || integer_i64(v).has_value();
      case AvroKind::TimestampMillis:
      case AvroKind::TimestampMicros:
      case AvroKind::TimestampNanos: return selects(TemporalSelector::Zoned, v) || integer_i64(v).has_value();
      case AvroKind::LocalTimestampMillis:
      case AvroKind::LocalTimestampMicros:
      case AvroKind::LocalTimestampNanos: return selects(TemporalSelector::Naive, v) || integer_i64(v).has_value();
      case AvroKind::Uuid: return avro_uuid_of_value(v).has_value();
      case AvroKind::FixedUuid: return branch.as_fixed().size == 16 && avro_uuid_of_value(v).has_value();
      // Only the kind of the value is judged. Scale, precision and fixed size are tested when
      // encode_decimal runs, and a refusal there makes the union go on.
      case AvroKind::Decimal:
        return scalar::is_decimal_kind(k) || integer_i64(v).has_value() || is_binary_like(v);
      case AvroKind::Duration: return k == ScalarKind::Interval && v.interval_value().unit == TimeUnit::MonthDayNano;
      // The length has to match exactly, which lets a union of several fixed types pick the branch
      // by payload size.
      case AvroKind::Fixed:
        return (is_binary_like(v) && v.byte_payload().size() == branch.as_fixed().size) ||
               (k == ScalarKind::Uuid && branch.as_fixed().size == 16);
      case AvroKind::Record:
        if (branch.as_record().variant) return k == ScalarKind::Variant;
        return k == ScalarKind::Struct || scalar::is_mapping_kind(k);
      case AvroKind::Enum: return scalar::scalar_text(v).has_value();
      case AvroKind::Array: return scalar::is_serie_kind(k);
      case AvroKind::Map: return scalar::is_mapping_kind(k) || k == ScalarKind::Struct;
      // A union directly inside a union never matches, also when it is reached through a named
      // reference.
      case AvroKind::Union: return false;
      // A missing table or an unknown name just means that the branch does not match, so the
      // remaining branches still get their turn.
      case AvroKind::Named: {
        const AvroNode* def =
            ctx.named_types == nullptr ? nullptr : find_avro_named_type(*ctx.named_types, branch.reference().view());
        return def != nullptr && accepts(*def, v);
      }
    }
    return false;
  }

  // The first branch that accepts the value and encodes it wins. A branch
  // whose kind fits but whose encoding refuses the value (a text that is no
  // symbol of an enum, a long past 32 bits under a date) leaves its bytes
  // unwritten and the next branch is tried; when none writes, the first
  // refusal is the answer.
  Status encode_union(const AvroNode& schema, const Scalar& v, std::string& out, uint64_t depth) {
    KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
    const AvroBranches& branches = schema.branches();
    std::optional<Error> first;
    for (std::size_t i = 0; i < branches.size(); ++i) {
      if (!accepts(branches[i], v)) continue;
      std::size_t mark = out.size();
      // The branch index comes before the datum, as a zig-zag varint: branch 1 is the byte 02. It
      // has to be written before the attempt, so mark is taken first and a refusal removes the
      // index together with any partial datum.
      write_avro_long(out, static_cast<int64_t>(i));
      Status done = encode(branches[i], v, out, inner);
      if (done) return ok();
      out.resize(mark);
      // Only the first refusal is kept; later ones are dropped, so the error speaks of the
      // earliest branch whose kind fitted.
      if (!first) first.emplace(std::move(done).error());
    }
    if (first) return std::move(*first);
    return avro_error(0, fmt::format("expected a value matching one Avro union branch, got {}",
                                     scalar::scalar_kind_name(v)));
  }

  // Writes the fields one after another in schema order, with no header or separator, as Avro
  // records have none. Members of the value that the schema does not name are ignored. The caller
  // has already entered the record's level, so depth goes on to the fields unchanged.
  Status encode_record(const AvroRecord& r, const Scalar& v, std::string& out, uint64_t depth) {
    if (r.variant) {
      if (v.kind() != ScalarKind::Variant) return avro_value_mismatch("variant", v);
      // The schema's field order decides which part comes first. A field named metadata gets the
      // metadata bytes, and a field of any other name gets the value bytes.
      for (const AvroField& f : r.fields) {
        write_avro_bytes(out, f.name.view() == "metadata" ? v.variant_metadata() : v.variant_value());
      }
      return ok();
    }
    if (v.kind() != ScalarKind::Struct && !scalar::is_mapping_kind(v.kind())) {
      return avro_error(0, fmt::format("expected an Avro record {} value, got {}", r.name.view(),
                                       scalar::scalar_kind_name(v)));
    }
    static const Scalar kNull;
    for (const AvroField& f : r.fields) {
      const Scalar* member = scalar::scalar_member(v, f.name.view());
      // An absent member is encoded as null. That succeeds under a null type or a union with a
      // null branch; elsewhere the field's own type refuses it, and the error names the field.
      Status done = encode(f.type, member ? *member : kNull, out, depth);
      if (!done) return prefix_avro_error(std::move(done).error(), fmt::format("{}.{}", r.name.view(), f.name.view()));
    }
    return ok();
  }

  // Up to 38 digits fit a signed 128-bit integer, so the 256-bit path is taken only for greater
  // precisions. Both paths check the digits before writing. For 12.34 at scale 2 the unscaled
  // value 1234 is 04 D2: as bytes it is written 04 04 D2, the first byte being the length, and in
  // a fixed of 4 it is 00 00 04 D2 with no length.
  Status encode_decimal(const AvroDecimal& d, const Scalar& v, std::string& out) {
    if (d.precision > 38) {
      KS_ASSIGN_OR_RETURN(int256::I256 wide, wide_decimal_unscaled(v, d.scale));
      if (!within_digits(wide, d.precision)) {
        return avro_error(0, fmt::format("expected a decimal of at most {} digits, got {}", d.precision,
                                         int256::i256_text(wide)));
      }
      if (d.fixed) {
        auto bytes = avro_decimal_fixed_bytes(wide, d.fixed->size);
        if (!bytes) return error_avro_decimal_fixed(d.fixed->size, wide);
        out += *bytes;
      } else {
        write_avro_bytes(out, avro_decimal_min_bytes(wide));
      }
      return ok();
    }
    KS_ASSIGN_OR_RETURN(int128 unscaled, decimal_unscaled(v, d.scale));
    // Raw bytes and scaled integers can carry more digits than the schema allows, so the precision
    // is tested on the final number: 12345 is refused at precision 4.
    if (static_cast<uint32_t>(decimal_digits(unscaled)) > d.precision) {
      return avro_error(0, fmt::format("expected a decimal of at most {} digits, got {}", d.precision,
                                       int256::i256_text(int256::I256::from_i128(unscaled))));
    }
    if (d.fixed) {
      auto bytes = avro_decimal_fixed_bytes(unscaled, d.fixed->size);
      if (!bytes) return error_avro_decimal_fixed(d.fixed->size, unscaled);
      out += *bytes;
    } else {
      write_avro_bytes(out, avro_decimal_min_bytes(unscaled));
    }
    return ok();
  }

  // Appends one datum to out. A failure may leave earlier parts behind, such as a block count or
  // the first fields of a record; only encode_union removes them, so other callers must discard
  // the output after an error.
  Status encode(const AvroNode& schema_in, const Scalar& v, std::string& out, uint64_t depth) {
    const AvroNode* schema = &schema_in;
    // Follows references until a real definition is reached. Each hop costs a level, so names that
    // refer to each other in a circle end at the depth limit instead of looping forever. A schema
    // with references needs a context whose named_types is set.
    while (schema->kind() == AvroKind::Named) {
      KS_ASSIGN_OR_RETURN(const AvroNode* def, lookup_named_type(*ctx.named_types, schema->reference()));
      KS_ASSIGN_OR_RETURN(depth, level(depth));
      schema = def;
    }
    ScalarKind k = v.kind();
    AvroKind kind = schema->kind();
    switch (kind) {
      case AvroKind::Null:
        if (k != ScalarKind::Null) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        return ok();
      case AvroKind::Boolean:
        if (k != ScalarKind::Boolean) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        out += v.as_bool() ? '\x01' : '\x00';
        return ok();
      case AvroKind::Int: {
        KS_ASSIGN_OR_RETURN(int32_t i, avro_int_of_value(v, "int"));
        // Int and long share one varint form in Avro, so the long writer serves both: 1 becomes 02
        // and -1 becomes 01.
        write_avro_long(out, i);
        return ok();
      }
      case AvroKind::Long: {
        auto i = integer_i64(v);
        if (!i) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        write_avro_long(out, *i);
        return ok();
      }
      case AvroKind::Float: {
        if (!scalar::is_float_kind(k)) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        float f = 0;
        // A 32-bit value is copied as it is, without a round trip through double.
        if (k == ScalarKind::Float32) {
          f = v.as_f32();
        } else {
          // A finite value past the float range is refused, never written as an infinity.
          std::optional<float> narrow = scalar::f64_to_f32(v.float_value());
          if (!narrow) return avro_error(0, scalar::f32_range_refusal(v.float_value()));
          f = *narrow;
        }
        write_fixed_le(out, &f, 4);
        return ok();
      }
      case AvroKind::Double: {
        if (!scalar::is_float_kind(k)) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        double f = v.float_value();
        write_fixed_le(out, &f, 8);
        return ok();
      }
      case AvroKind::Bytes:
        if (!is_binary_like(v)) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        write_avro_bytes(out, v.byte_payload());
        return ok();
      case AvroKind::String: {
        auto text = scalar::scalar_text(v);
        if (!text) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        write_avro_bytes(out, *text);
        return ok();
      }
      case AvroKind::Date: {
        int64_t days = 0;
        if (k == ScalarKind::Date32) {
          days = v.temporal().count;
        } else {
          KS_ASSIGN_OR_RETURN(days, avro_int_of_value(v, "date"));
        }
        write_avro_long(out, days);
        return ok();
      }
      case AvroKind::TimeMillis: {
        KS_ASSIGN_OR_RETURN(int64_t c, avro_temporal_count(v, "time-millis", TimeUnit::Millisecond, TemporalSelector::Time));
        // time-millis annotates an int while the other time and timestamp kinds annotate a long,
        // so it needs this extra bound and cannot go through temporal().
        if (c < std::numeric_limits<int32_t>::min() || c > std::numeric_limits<int32_t>::max()) {
          return error_avro_time_millis(c);
        }
        write_avro_long(out, c);
        return ok();
      }
      case AvroKind::TimeMicros: return temporal(v, out, kind, TimeUnit::Microsecond, TemporalSelector::Time);
      case AvroKind::TimestampMillis: return temporal(v, out, kind, TimeUnit::Millisecond, TemporalSelector::Zoned);
      case AvroKind::TimestampMicros: return temporal(v, out, kind, TimeUnit::Microsecond, TemporalSelector::Zoned);
      case AvroKind::TimestampNanos: return temporal(v, out, kind, TimeUnit::Nanosecond, TemporalSelector::Zoned);
      case AvroKind::LocalTimestampMillis:
        return temporal(v, out, kind, TimeUnit::Millisecond, TemporalSelector::Naive);
      case AvroKind::LocalTimestampMicros:
        return temporal(v, out, kind, TimeUnit::Microsecond, TemporalSelector::Naive);
      case AvroKind::LocalTimestampNanos: return temporal(v, out, kind, TimeUnit::Nanosecond, TemporalSelector::Naive);
      case AvroKind::Uuid: {
        KS_ASSIGN_OR_RETURN(uuid::UuidBytes u, avro_uuid_of_value(v));
        char buf[uuid::kUuidTextLength];
        write_avro_bytes(out, uuid::format_uuid(u, buf));
        return ok();
      }
      case AvroKind::FixedUuid: {
        KS_ASSIGN_OR_RETURN(uuid::UuidBytes u, avro_uuid_of_value(v));
        // A fixed datum carries no length, so a reader takes exactly the size its schema states. A
        // size other than 16 would shift everything that follows.
        if (schema->as_fixed().size != 16) {
          return avro_error(0, fmt::format("expected {} bytes for an Avro uuid, got 16", schema->as_fixed().size));
        }
        out.append(reinterpret_cast<const char*>(u.data()), 16);
        return ok();
      }
      case AvroKind::Decimal: return encode_decimal(schema->as_decimal(), v, out);
      case AvroKind::Duration: {
        if (k != ScalarKind::Interval) return avro_value_mismatch("duration", v);
        scalar::Interval iv = v.interval_value();
        if (iv.unit != TimeUnit::MonthDayNano) {
          return avro_error(0, fmt::format("expected an Avro duration as interval(month_day_nano), got interval({})",
                                           datatype::time_unit_name(iv.unit)));
        }
        KS_ASSIGN_OR_RETURN(auto bytes, encode_avro_duration(iv.months, iv.days, iv.nanoseconds));
        if (schema->as_fixed().size != 12) {
          return avro_error(0, fmt::format("expected {} bytes for an Avro duration, got 12", schema->as_fixed().size));
        }
        out.append(bytes.data(), bytes.size());
        return ok();
      }
      case AvroKind::Fixed: {
        uint64_t size = schema->as_fixed().size;
        // A UUID fits a plain fixed of 16 bytes as its raw bytes. With any other size it falls
        // through to the checks for byte payloads.
        if (k == ScalarKind::Uuid && size == 16) {
          auto u = v.uuid_bytes();
          out.append(reinterpret_cast<const char*>(u.data()), 16);
          return ok();
        }
        if (!is_binary_like(v)) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        std::string_view bytes = v.byte_payload();
        if (bytes.size() != size) {
          return avro_error(0, fmt::format("expected {} bytes for an Avro fixed value, got {}", size, bytes.size()));
        }
        out += bytes;
        return ok();
      }
      case AvroKind::Enum: {
        auto text = scalar::scalar_text(v);
        if (!text) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        const auto& symbols = schema->as_enum().symbols;
        // An enum is written as the position of its symbol: under A, B, C the text B is index 1,
        // the byte 02. The comparison is exact.
        for (std::size_t i = 0; i < symbols.size(); ++i) {
          if (symbols[i].view() == *text) {
            write_avro_long(out, static_cast<int64_t>(i));
            return ok();
          }
        }
        return error_avro_enum_symbol(symbols, *text);
      }
      case AvroKind::Record: {
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        return encode_record(schema->as_record(), v, out, inner);
      }
      case AvroKind::Array: {
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        if (!scalar::is_serie_kind(k)) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        auto items = v.serie_items();
        // All items go into one block with a positive count, so no byte size follows it. The long
        // array 1, 2 is 04 02 04 00. An empty array writes just the closing zero: a zero count
        // already ends the array, and a second zero would be read as part of the next datum.
        if (!items.empty()) {
          write_avro_long(out, static_cast<int64_t>(items.size()));
          for (const Scalar& item : items) KS_TRY(encode(schema->inner(), item, out, inner));
        }
        out += '\x00';
        return ok();
      }
      case AvroKind::Map: {
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        // A struct can stand for a map, its field names becoming the keys. With long values, a = 1
        // gives 02 02 61 02 00: one entry, key length 1, the letter a, the value 1, the end.
        if (k == ScalarKind::Struct) {
          auto entries = v.record_entries();
          if (!entries.empty()) {
            write_avro_long(out, static_cast<int64_t>(entries.size()));
            for (const auto& [name, item] : entries) {
              write_avro_bytes(out, name.view());
              KS_TRY(encode(schema->inner(), item, out, inner));
            }
          }
          out += '\x00';
          return ok();
        }
        if (!scalar::is_mapping_kind(k)) return error_avro_value_of_kind(kind, scalar::scalar_kind_name(v));
        auto pairs = v.mapping_pairs();
        if (!pairs.empty()) {
          write_avro_long(out, static_cast<int64_t>(pairs.size()));
          for (const auto& [key, item] : pairs) {
            // Avro map keys are strings, so each key needs a text reading. The check comes entry
            // by entry, after the count and earlier entries are already in out.
            auto text = scalar::scalar_text(key);
            if (!text) return avro_value_mismatch("map key string", key);
            write_avro_bytes(out, *text);
            KS_TRY(encode(schema->inner(), item, out, inner));
          }
        }
        out += '\x00';
        return ok();
      }
      // depth is passed as it came because encode_union enters the level itself, unlike
      // encode_record.
      case AvroKind::Union: return encode_union(*schema, v, out, depth);
      // The loop at the top has already replaced references, so this case is there only to cover
      // every kind.
      case AvroKind::Named: break;
    }
    return ok();
  }

  // Shared by the temporal kinds stored as a long, which need no bound beyond the 64 bits that
  // avro_temporal_count ensures.
  Status temporal(const Scalar& v, std::string& out, AvroKind kind, TimeUnit unit, TemporalSelector selector) {
    KS_ASSIGN_OR_RETURN(int64_t c, avro_temporal_count(v, avro_kind_name(kind), unit, selector));
    write_avro_long(out, c);
    return ok();
  }
};

}  // namespace

// Appends to whatever out already holds. depth is the level the caller has reached, so a datum
// nested in an outer walk counts against the same limit.
Status encode_avro_datum(const AvroDatumContext& context, const AvroNode& schema, const Scalar& value,
                         std::string& out, uint64_t depth) {
  Encoder encoder{context};
  return encoder.encode(schema, value, out, depth);
}

}  // namespace kestrum::avro
