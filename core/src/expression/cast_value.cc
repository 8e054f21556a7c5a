/*
 * Converts one scalar to a declared data type. cast_value unwraps encoded types, settles variants,
 * nulls and empty text, and then hands the value to one converter per target family;
 * cast_by_family takes what no other branch claimed. Each converter brings its source to a common
 * form first (a 128-bit integer, a double, a count in a unit or a text), checks that form against
 * the target and only then builds the result. Refusals pass through cast_refusal or cast_built, so
 * the try flag has to be handed down every path. No state is kept between calls.
 */
#include "kestrum/expression/cast_value.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "kestrum/decimal/decimal.h"
#include "kestrum/expression/coerce.h"
#include "kestrum/expression/compare.h"
#include "kestrum/expression/text.h"
#include "kestrum/scalar/arithmetic.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/scalar/views.h"
#include "kestrum/temporal/text.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::expression {

using int256::I256;
using int256::int128;
using int256::uint128;
using scalar::ScalarKind;
using Tag = datatype::DataTypeKindTag;

namespace {

// All 128 bits set and shifted right once give 2^127 - 1. The minimum negates that and then
// subtracts one, because 2^127 itself does not fit in the signed type.
constexpr int128 kCastI128Max = static_cast<int128>(~uint128{0} >> 1);
constexpr int128 kCastI128Min = -kCastI128Max - 1;

Error temporal_count_error(std::string_view reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// A refusal: null under try_cast, else "expected {what}, got {kind}".
Result<Scalar> cast_refusal(std::string_view what, const Scalar& value, bool try_cast) {
  if (try_cast) return Scalar::null();
  std::string reason = "expected ";
  reason.append(what);
  reason.append(", got ");
  reason.append(scalar::scalar_kind_name(value.kind()));
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// A builder's answer, its refusal turned into null under try_cast.
Result<Scalar> cast_built(Result<Scalar> result, bool try_cast) {
  // Only a failed result is replaced; a success passes through unchanged, and a strict cast keeps
  // the builder's own error instead of the "expected ..., got ..." wording.
  if (!result && try_cast) return Scalar::null();
  return result;
}

// The first test is a range over the enumerators, so it depends on their order: a tag placed
// between Utf8String and SizedCp1252String becomes a text target without any change here.
bool is_text_like_target(Tag tag) noexcept {
  return (tag >= Tag::Utf8String && tag <= Tag::SizedCp1252String) || tag == Tag::Url || tag == Tag::Urn ||
         tag == Tag::Timezone || tag == Tag::MimeType || tag == Tag::MediaType;
}

// A float truncated toward zero into 128 bits, saturating; nothing for NaN,
// which no whole number stands for.
std::optional<int128> truncate_float(double v) noexcept {
  if (std::isnan(v)) return std::nullopt;
  // 2^127 is a power of two and so exact as a double, while 2^127 - 1 is not. The upper test
  // therefore uses >= against 2^127. The lower test is a strict <, since -2^127 is itself a valid
  // int128. Without both tests the final cast would be undefined for large values and infinities.
  constexpr double kTwo127 = 170141183460469231731687303715884105728.0;
  v = std::trunc(v);
  if (v >= kTwo127) return kCastI128Max;
  if (v < -kTwo127) return kCastI128Min;
  return static_cast<int128>(v);
}

// Whether a text is an optional sign and one or more ASCII digits.
bool spells_whole_number(std::string_view text) noexcept {
  // A sign alone leaves nothing to read, so "+" and the empty text both fail the next test.
  std::size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

// Brings every source to one int128 and lets fit_integer_width decide on the width. Two refusals
// are kept apart: "a whole number" when the value does not stand for one, and kTooWide when it
// does but is too large.
Result<Scalar> cast_to_integer(Tag tag, const Scalar& value, bool try_cast) {
  constexpr std::string_view kTooWide = "a whole number the declared width can hold";
  std::optional<int128> whole;
  const ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
    // The upper half of the u128 range has no int128 reading, so it is refused before as_i128 is
    // called.
    if (kind == ScalarKind::UInt128 && value.as_u128() > static_cast<uint128>(kCastI128Max))
      return cast_refusal(kTooWide, value, try_cast);
    whole = value.as_i128();
  } else if (scalar::is_decimal_kind(kind)) {
    // No exact result at scale 0 leaves whole unset and ends in the "a whole number" refusal
    // below. An exact result that does not fit 128 bits is refused as too wide instead.
    const auto exact = int256::rescale_exact(value.decimal_coefficient(), value.decimal_scale(), 0);
    if (exact) {
      whole = exact->to_i128();
      if (!whole) return cast_refusal(kTooWide, value, try_cast);
    }
  } else if (scalar::is_float_kind(kind)) {
    // Fractions are dropped, so 2.9 gives 2 and -2.9 gives -2. Infinities saturate to a 128-bit
    // limit, which no target width of 64 bits or less can hold, so they end as too wide.
    whole = truncate_float(value.float_value());
  } else if (const auto text = scalar::scalar_text(value)) {
    whole = parse_whole_number(*text);
    // parse_whole_number answers nothing both for overflow and for text that is no number.
    // Checking the spelling again picks the reason: forty nines are too wide, "12a" is not a whole
    // number.
    if (!whole && spells_whole_number(*text)) return cast_refusal(kTooWide, value, try_cast);
  }
  if (!whole) return cast_refusal("a whole number", value, try_cast);
  Scalar fitted = fit_integer_width(tag, *whole);
  // A null here means out of range, not a null value: 300 for Int8 comes back null and has to
  // become a refusal, or a strict cast would silently lose the value.
  if (fitted.is_null()) return cast_refusal(kTooWide, value, try_cast);
  return fitted;
}

// Takes only what number_as_f64 can read, so text is refused here even when it spells a number,
// unlike in cast_to_integer. Every NaN is replaced by one quiet NaN of the target width, which
// drops the sign and payload of the source.
Result<Scalar> cast_to_float(Tag tag, const Scalar& value, bool try_cast) {
  const auto number = number_as_f64(value);
  if (!number) return cast_refusal("a number", value, try_cast);
  const double v = *number;
  switch (tag) {
    case Tag::Float16:
      return Scalar::f16_bits(std::isnan(v) ? uint16_t{0x7E00} : scalar::f64_to_f16_bits(v));
    case Tag::Float32:
      return Scalar::f32(std::isnan(v) ? std::numeric_limits<float>::quiet_NaN() : static_cast<float>(v));
    default:
      return Scalar::f64(std::isnan(v) ? std::numeric_limits<double>::quiet_NaN() : v);
  }
}

// Finds the coefficient at the target's scale, checks its digit count and then builds the width
// the target names. The coefficient is held in 128 bits for every width, the 256-bit one included.
Result<Scalar> cast_to_decimal(const DataType& target, const Scalar& value, bool try_cast) {
  const int8_t scale = target.scale();
  const uint8_t precision = target.precision();
  std::optional<int128> coefficient;
  const ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind) || scalar::is_decimal_kind(kind)) {
    // Integers and decimals must reach the scale exactly: 3 at scale 2 becomes 300. The float
    // branch below truncates instead, so 1.239 at scale 2 becomes 123, which is 1.23.
    coefficient = scaled_integer(value, scale);
  } else if (scalar::is_float_kind(kind)) {
    // NaN has no decimal value: refused like any other non-number.
    coefficient = truncate_float(value.float_value() * std::pow(10.0, scale));
  }
  if (!coefficient) return cast_refusal("a number an exact decimal can hold", value, try_cast);
  // At most `precision` digits: |coefficient| < 10^precision.
  const uint128 magnitude = *coefficient < 0 ? uint128(0) - static_cast<uint128>(*coefficient)
                                             : static_cast<uint128>(*coefficient);
  // The limit 10^38 still fits in 128 bits but 10^39 would overflow. From 39 digits on no check is
  // needed, as an int128 magnitude is at most 2^127, which has 39 digits.
  if (precision < 39) {
    uint128 limit = 1;
    for (uint8_t i = 0; i < precision; ++i) limit *= 10;
    if (magnitude >= limit) return cast_refusal("a number within the declared precision", value, try_cast);
  }
  Scalar made;
  // The narrowing casts depend on the digit check above: with a precision of 9 the magnitude stays
  // below 10^9 and fits an int32, and with 18 it stays below 10^18 and fits an int64.
  switch (target.tag()) {
    case Tag::Decimal32:
      made = Scalar::d32(static_cast<int32_t>(*coefficient), scale);
      break;
    case Tag::Decimal64:
      made = Scalar::d64(static_cast<int64_t>(*coefficient), scale);
      break;
    case Tag::Decimal128:
      made = Scalar::d128(*coefficient, scale);
      break;
    default:
      made = Scalar::d256(I256::from_i128(*coefficient), scale);
      break;
  }
  return cast_built(value::scalar_for_datatype(target, std::move(made)), try_cast);
}

// Text is read by the target's own spelling rules; any other value goes through a count. The
// caller passes the unit the target stores, because temporal_from_count refuses a different one
// instead of converting.
Result<Scalar> cast_to_temporal(const DataType& target, TimeUnit unit, const Scalar& value, bool try_cast) {
  if (const auto text = scalar::scalar_text(value)) {
    auto read = temporal::parse_temporal_text(target, *text);
    if (!read) return cast_refusal("a temporal in its classic text spelling", value, try_cast);
    return scalar::temporal_scalar(*read);
  }
  // A plain integer is taken as a count already in the unit, so 5 cast to date32 is day 5. A
  // temporal in another unit is restated first.
  const auto count = count_in_unit(value, unit);
  if (!count) return cast_refusal("a temporal of the same family", value, try_cast);
  auto made = temporal_from_count(target, *count, unit);
  if (!made) return cast_refusal("a temporal within the declared width and unit", value, try_cast);
  return made;
}

// Bytes and text both go to the same parser as raw characters. In a strict cast the parser's own
// error is returned, so a malformed UUID reads differently from a value of the wrong kind.
Result<Scalar> cast_to_uuid(const Scalar& value, bool try_cast) {
  if (value.kind() == ScalarKind::Uuid) return value;
  std::optional<std::string_view> source;
  if (scalar::is_byte_kind(value.kind())) {
    source = value.byte_payload();
  } else {
    source = scalar::scalar_text(value);
  }
  if (!source) return cast_refusal("a UUID", value, try_cast);
  auto parsed = uuid::parse_uuid(*source);
  if (!parsed) {
    if (try_cast) return Scalar::null();
    return std::move(parsed).error();
  }
  return Scalar::uuid(*parsed);
}

// The order of the tests matters: code, nested and geographic targets get the value untouched,
// before the text branch could turn it into its written form.
Result<Scalar> cast_by_family(const DataType& target, const Scalar& value, bool try_cast) {
  const Tag tag = target.tag();
  if (target.is_code() || target.is_nested() || tag == Tag::Geometry || tag == Tag::Geography)
    return cast_built(value::scalar_for_datatype(target, value), try_cast);
  // Values other than text and versions are turned away here, so a number never reaches the
  // builder for a version target.
  if (tag == Tag::Version) {
    if (!scalar::is_string_kind(value.kind()) && value.kind() != ScalarKind::Version)
      return cast_refusal("version text", value, try_cast);
    return cast_built(value::scalar_for_datatype(target, value), try_cast);
  }
  if (is_text_like_target(tag)) {
    Scalar text;
    // Text that the value already holds is used as it stands; only a value without any is written
    // out through cast_text_form. Both then become a plain string, which the builder shapes to the
    // target.
    if (const auto stored = scalar::scalar_text(value)) {
      text = Scalar::string(Text::copy_unchecked(*stored));
    } else if (auto written = cast_text_form(value)) {
      text = Scalar::string(Text::from_lossy(*written));
    } else {
      return cast_refusal("a value with a text form", value, try_cast);
    }
    return cast_built(value::scalar_for_datatype(target, std::move(text)), try_cast);
  }
  if (scalar::is_serie_kind(value.kind()) || scalar::is_mapping_kind(value.kind()) ||
      value.kind() == ScalarKind::Struct)
    return value;
  return cast_refusal("a value the target datatype can hold", value, try_cast);
}

}  // namespace

Scalar fit_integer_width(Tag kind, int128 v) noexcept {
  // Both limits and the value are int128, so a negative value compares below zero and UINT64_MAX
  // keeps its size. The range is inclusive: 255 fits UInt8 and 256 does not.
  auto in = [v](int128 lo, int128 hi) { return v >= lo && v <= hi; };
  switch (kind) {
    case Tag::Int8:
      return in(INT8_MIN, INT8_MAX) ? Scalar::i8(static_cast<int8_t>(v)) : Scalar::null();
    case Tag::Int16:
      return in(INT16_MIN, INT16_MAX) ? Scalar::i16(static_cast<int16_t>(v)) : Scalar::null();
    case Tag::Int32:
      return in(INT32_MIN, INT32_MAX) ? Scalar::i32(static_cast<int32_t>(v)) : Scalar::null();
    case Tag::UInt8:
      return in(0, UINT8_MAX) ? Scalar::u8(static_cast<uint8_t>(v)) : Scalar::null();
    case Tag::UInt16:
      return in(0, UINT16_MAX) ? Scalar::u16(static_cast<uint16_t>(v)) : Scalar::null();
    case Tag::UInt32:
      return in(0, UINT32_MAX) ? Scalar::u32(static_cast<uint32_t>(v)) : Scalar::null();
    case Tag::UInt64:
      return in(0, UINT64_MAX) ? Scalar::u64(static_cast<uint64_t>(v)) : Scalar::null();
    default:
      return in(INT64_MIN, INT64_MAX) ? Scalar::i64(static_cast<int64_t>(v)) : Scalar::null();
  }
}

std::optional<double> number_as_f64(const Scalar& value) noexcept {
  const ScalarKind kind = value.kind();
  if (scalar::is_float_kind(kind)) return value.float_value();
  if (scalar::is_decimal_kind(kind)) {
    // Read back from the exact digits, so the nearest binary64 is taken.
    const std::string digits = decimal::decimal_text(value.decimal_coefficient(), value.decimal_scale());
    double out = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    // from_chars leaves its output untouched when the result is out of range, so the infinity is
    // chosen here from the sign of the digits.
    if (ec == std::errc::result_out_of_range) return digits.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    // Stopping before the end would mean only part of the text was a number, so the whole text
    // must be consumed.
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return out;
  }
  if (!scalar::is_integer_kind(kind)) return std::nullopt;
  // The unsigned kinds are read as unsigned, since a u128 of 2^127 or more has no signed 128-bit
  // reading.
  if (kind == ScalarKind::UInt64 || kind == ScalarKind::UInt128) return static_cast<double>(value.as_u128());
  return static_cast<double>(value.as_i128());
}

// Checks the count and unit against the type and stores the count unscaled. Callers must restate
// it beforehand, as cast_to_temporal does; its units always match, so only the range and
// permitted-unit checks can refuse its calls.
Result<Scalar> temporal_from_count(const DataType& type, int64_t count, TimeUnit unit) {
  const Tag tag = type.tag();
  // Needed by the three types stored in 32 bits. A duration32 of 3,000,000,000 milliseconds is
  // refused, since the largest count is 2,147,483,647.
  const bool fits32 = count >= INT32_MIN && count <= INT32_MAX;
  switch (tag) {
    case Tag::DateTime64:
      if (unit != type.unit()) return temporal_count_error("expected a datetime64 count in its declared unit");
      if (!datatype::is_resolution(unit)) return temporal_count_error("datetime64 requires an Arrow time unit");
      // The timezone comes from the type alone and the count is not shifted for it.
      return Scalar::temporal(ScalarKind::DateTime64, count, unit, type.timezone());
    case Tag::Date32:
      if (!fits32) return temporal_count_error("expected a date32 count");
      if (unit != TimeUnit::Day) return temporal_count_error("date32 unit must be day");
      return Scalar::temporal(ScalarKind::Date32, count, unit);
    case Tag::Date64:
      if (unit != TimeUnit::Millisecond) return temporal_count_error("date64 unit must be millisecond");
      return Scalar::temporal(ScalarKind::Date64, count, unit);
    case Tag::Time32:
      if (unit != type.unit()) return temporal_count_error("expected a time32 count in its declared unit");
      if (!fits32) return temporal_count_error("expected a time32 count");
      if (unit != TimeUnit::Second && unit != TimeUnit::Millisecond)
        return temporal_count_error("time32 unit must be second or millisecond");
      return Scalar::temporal(ScalarKind::Time32, count, unit);
    case Tag::Time64:
      if (unit != type.unit()) return temporal_count_error("expected a time64 count in its declared unit");
      if (unit != TimeUnit::Microsecond && unit != TimeUnit::Nanosecond)
        return temporal_count_error("time64 unit must be microsecond or nanosecond");
      return Scalar::temporal(ScalarKind::Time64, count, unit);
    case Tag::Duration32:
      if (unit != type.unit()) return temporal_count_error("expected a duration32 count in its declared unit");
      if (!fits32) return temporal_count_error("expected a duration32 count");
      if (!temporal::is_fixed_unit(unit)) return temporal_count_error("duration32 requires a fixed temporal unit");
      return Scalar::temporal(ScalarKind::Duration32, count, unit);
    case Tag::Duration64:
      if (unit != type.unit()) return temporal_count_error("expected a duration64 count in its declared unit");
      if (!temporal::is_fixed_unit(unit)) return temporal_count_error("duration64 requires a fixed temporal unit");
      return Scalar::temporal(ScalarKind::Duration64, count, unit);
    default:
      return temporal_count_error("expected a temporal datatype");
  }
}

std::optional<std::string> cast_text_form(const Scalar& value) {
  if (scalar::is_float_kind(value.kind())) {
    std::string out;
    write_float_text(out, value.float_value());
    return out;
  }
  return value::scalar_text_form(value);
}

Result<Scalar> cast_value(const DataType& declared, const Scalar& value, bool try_cast) {
  const DataType& target = encoded_value_datatype(declared);
  const Tag tag = target.tag();
  // Variant targets come before the decoding step below, so a variant value cast to a variant is
  // handed to the builder without being unpacked.
  if (tag == Tag::Variant) {
    if (value.is_null()) return Scalar::null();
    return cast_built(value::scalar_for_datatype(target, value), try_cast);
  }
  // Nulls leave here, so the converters below never have to tell a null from a value of the wrong
  // kind.
  if (tag == Tag::Null || value.is_null()) return Scalar::null();
  // The decoded value runs through the whole conversion again, so a variant holding null or an
  // empty text follows the same rules as a plain value.
  if (value.kind() == ScalarKind::Variant) {
    auto decoded = value::decode_variant_exact(value.variant_metadata(), value.variant_value());
    if (!decoded) {
      if (try_cast) return Scalar::null();
      return std::move(decoded).error();
    }
    return cast_value(target, *decoded, try_cast);
  }
  // This must precede the dispatch: an empty text cast to Int32 would otherwise reach
  // parse_whole_number and be refused by a strict cast instead of answering null.
  if (scalar::is_string_kind(value.kind()) && value.text_payload().empty() && !value::keeps_empty_text(target))
    return Scalar::null();
  if (target.is_decimal()) return cast_to_decimal(target, value, try_cast);
  switch (tag) {
    case Tag::Boolean:
      if (value.kind() == ScalarKind::Boolean) return value;
      // Any integer but zero is true. Text is not read, so "true" is refused.
      if (scalar::is_integer_kind(value.kind())) return Scalar::boolean(value.as_u128() != 0);
      return cast_refusal("a boolean", value, try_cast);
    case Tag::Int8:
    case Tag::Int16:
    case Tag::Int32:
    case Tag::Int64:
    case Tag::UInt8:
    case Tag::UInt16:
    case Tag::UInt32:
    case Tag::UInt64:
      return cast_to_integer(tag, value, try_cast);
    case Tag::Float16:
    case Tag::Float32:
    case Tag::Float64:
      return cast_to_float(tag, value, try_cast);
    case Tag::Date32:
      return cast_to_temporal(target, TimeUnit::Day, value, try_cast);
    case Tag::Date64:
      return cast_to_temporal(target, TimeUnit::Millisecond, value, try_cast);
    case Tag::DateTime64:
    case Tag::Time32:
    case Tag::Time64:
    case Tag::Duration32:
    case Tag::Duration64:
      // A target whose unit is not fixed leaves the switch and ends in cast_by_family.
      if (temporal::is_fixed_unit(target.unit())) return cast_to_temporal(target, target.unit(), value, try_cast);
      break;
    case Tag::Uuid:
      return cast_to_uuid(value, try_cast);
    default:
      break;
  }
  // The original string value is passed on, whereas cast_by_family would first rebuild it as a
  // plain string.
  if (target.is_string() && scalar::is_string_kind(value.kind()))
    return cast_built(value::scalar_for_datatype(target, value), try_cast);
  if (target.is_binary()) {
    if (scalar::is_byte_kind(value.kind())) return cast_built(value::scalar_for_datatype(target, value), try_cast);
    // The bytes of the text are taken as they are; no hex or other encoding is read from them.
    if (const auto text = scalar::scalar_text(value))
      return cast_built(value::scalar_for_datatype(target, Scalar::bytes(*text)), try_cast);
    return cast_refusal("bytes", value, try_cast);
  }
  return cast_by_family(target, value, try_cast);
}

// Works on the written digits instead of multiplying. For 1.5 at scale 2 the text is 1.5e+00, the
// digits are 15, the shift is 0 - 1 + 2 = 1 and the coefficient 150. For -0.005 the digit is 5 and
// the shift -3 - 0 + 2 = -1, so there is no answer, where cast_to_decimal would truncate.
std::optional<Scalar> float_as_spelled_decimal(double v, int8_t scale) noexcept {
  if (!std::isfinite(v)) return std::nullopt;
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view text(buf, static_cast<size_t>(end - buf));
  const size_t e = text.find('e');
  if (e == std::string_view::npos) return std::nullopt;
  std::string digits;
  bool negative = false;
  for (const char c : text.substr(0, e)) {
    if (c == '-') negative = true;
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  int exponent = 0;
  const std::string_view exp_text = text.substr(e + 1);
  // to_chars writes a plus sign before the exponent, but from_chars does not accept one, so it is
  // skipped.
  const char* first = exp_text.data() + (exp_text.front() == '+' ? 1 : 0);
  if (std::from_chars(first, exp_text.data() + exp_text.size(), exponent).ec != std::errc()) return std::nullopt;
  // value = digits * 10^(exponent - (digits - 1)); at `scale` the
  // coefficient is digits * 10^shift, exact only for a shift of zero or more.
  const int shift = exponent - static_cast<int>(digits.size() - 1) + scale;
  if (shift < 0) return std::nullopt;
  // At most 38 digits keeps the multiplications below inside int128. For 1e37 at scale 1 the shift
  // is 38 and 1 + 38 = 39 digits is refused. Zero is exempt because shifting adds no digits to it.
  if (digits != "0" && digits.size() + static_cast<size_t>(shift) > 38) return std::nullopt;
  int128 coefficient = 0;
  for (const char c : digits) coefficient = coefficient * 10 + (c - '0');
  if (coefficient != 0) {
    for (int i = 0; i < shift; ++i) coefficient *= 10;
  }
  // Negative zero becomes plain zero, as an integer coefficient carries no sign for it.
  return Scalar::d128(negative ? -coefficient : coefficient, scale);
}

}  // namespace kestrum::expression
