/*
 * Turns a Scalar tree into the two byte strings of a Variant in two passes. The first gathers the
 * object keys into a sorted set, because a field is written as its key's index in that list, and
 * no index is known until the list is complete. The second dispatches on the kind of each Scalar
 * and appends header and payload to a buffer, an object collecting its fields in a payload buffer
 * of its own first. Both passes must reach the same nested keys, or the lookup in the second fails
 * its assertion. A nested variant is decoded and written again against the shared list.
 */
#include "kestrum/variant/encode.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <memory>

#include <fmt/format.h>

#include "kestrum/charset/charset.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/temporal/text.h"
#include "kestrum/variant/array_writer.h"
#include "kestrum/variant/decode.h"

namespace kestrum::variant {
namespace {

using datatype::TimeUnit;
using scalar::ScalarKind;

constexpr std::string_view kTooDeep = "a value nested deeper than the parse limit";

// The exact binary16 to binary32 widening, NaN payloads included.
uint32_t half_to_float_bits(uint16_t h) noexcept {
  // The sign moves from bit 15 to bit 31, the exponent is five bits and the mantissa ten. The
  // three exponent cases below (zero, 31, the rest) need different treatment.
  const uint32_t sign = static_cast<uint32_t>(h >> 15) << 31;
  const uint32_t exponent = (h >> 10) & 0x1F;
  uint32_t mantissa = h & 0x3FF;
  if (exponent == 0) {
    if (mantissa == 0) return sign;
    // A subnormal half is a normal float: shift the leading one out.
    int32_t shift = -1;
    // Each turn doubles the mantissa until bit 10, the implicit one of a normal number, is set.
    // The smallest half, mantissa 1, takes ten turns and ends with shift 9, so its exponent field
    // is 112 - 9 = 103, which is 2^-24. The loop ends because a zero mantissa has returned above.
    do {
      mantissa <<= 1;
      ++shift;
    } while ((mantissa & 0x400) == 0);
    // The leading one is implicit in a normal float, so it must not stay in the stored mantissa.
    mantissa &= 0x3FF;
    return sign | (static_cast<uint32_t>(112 - shift) << 23) | (mantissa << 13);
  }
  // Infinity has a zero mantissa and a NaN a nonzero one; shifting the ten bits to the top of the
  // 23 keeps that difference and the quiet bit.
  if (exponent == 31) return sign | 0x7F800000u | (mantissa << 13);
  // The exponent biases are 15 and 127, hence the 112. For 1.0, the half 0x3C00, the field goes
  // from 15 to 127 and the result is 0x3F800000.
  return sign | ((exponent + 112) << 23) | (mantissa << 13);
}

// Appends the low `bytes` bytes, lowest first, and drops the rest unchecked, so the caller must
// know that the value fits. `bytes` is at most 16, since a shift by 128 or more is undefined.
void append_le(std::string& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(static_cast<uint8_t>(value >> (8 * i))));
}

// Trailing zero parts are left out, but a zero minor stays when a patch follows it: 1.0.0 gives
// "1", 1.2.0 gives "1.2" and 1.0.3 gives "1.0.3".
std::string version_text(const scalar::Version& v) {
  std::string out = fmt::format("{}", v.major);
  if (v.minor != 0 || v.patch != 0) out += fmt::format(".{}", v.minor);
  if (v.patch != 0) out += fmt::format(".{}", v.patch);
  return out;
}

std::string uri_text(const scalar::UriParts& uri) {
  std::string out(uri.scheme.view());
  out.push_back(':');
  if (uri.has_authority) {
    out.append("//");
    out.append(uri.authority.view());
  }
  out.append(uri.path.view());
  // Presence is tested, not length: an empty query that is present still writes its question mark,
  // and the fragment below works the same way.
  if (uri.query) {
    out.push_back('?');
    out.append(uri.query->view());
  }
  if (uri.fragment) {
    out.push_back('#');
    out.append(uri.fragment->view());
  }
  return out;
}

// Writes the base, then the charset, then the encodings, each parameter just when it is present.
// The encodings are joined by commas in their stored order.
std::string media_type_text(const scalar::MediaTypeParts& media) {
  std::string out(media.base.view());
  if (media.charset) {
    out.append(";charset=");
    out.append(charset::charset_name(static_cast<charset::Charset>(*media.charset)).view());
  }
  if (media.encodings) {
    out.append(";encodings=");
    for (std::size_t i = 0; i < media.encodings->size(); ++i) {
      if (i != 0) out.push_back(',');
      out.append((*media.encodings)[i].view());
    }
  }
  return out;
}

// Nanoseconds per unit of the date, time, datetime and duration kinds.
int64_t nanoseconds_per(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Day: return 86'400'000'000'000;
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    case TimeUnit::Nanosecond: return 1;
    default: panic("a temporal count is kept in days or a clock unit");
  }
}

Status write_sequence(const Scalar& value, const VariantDictionary& dictionary, uint64_t depth,
                      std::string& out) {
  return write_variant_array(value.serie_items(), dictionary, depth, out);
}

// An object's fields must be written in ascending key order, while a mapping may hold its pairs in
// another one; the map sorts them by unsigned bytes, the order of the dictionary. It holds views
// of the keys and pointers to the items, both of which `value` must keep alive until the write is
// done.
Status write_mapping(const Scalar& value, const VariantDictionary& dictionary, uint64_t depth,
                     std::string& out) {
  std::map<std::string_view, const Scalar*> by_key;
  for (const auto& [key, item] : value.mapping_pairs()) {
    KS_ASSIGN_OR_RETURN(std::string_view text, variant_key_text(key));
    // An object cannot hold one key twice, and two different key Scalars can have the same text,
    // so the clash is refused instead of letting one pair replace the other.
    if (!by_key.emplace(text, &item).second) {
      return variant_error(out.size(), "a mapping spelling the key " + quoted(text) + " twice");
    }
  }
  std::vector<VariantField> fields(by_key.begin(), by_key.end());
  return write_variant_object(fields, dictionary, depth, out);
}

Status write_record(const Scalar& value, const VariantDictionary& dictionary, uint64_t depth,
                    std::string& out) {
  std::vector<VariantField> fields;
  fields.reserve(value.record_entries().size());
  // A struct's members are kept ascending by name already.
  for (const auto& [name, item] : value.record_entries()) fields.emplace_back(name.view(), &item);
  return write_variant_object(fields, dictionary, depth, out);
}

// The unit decides the shape: year-month is one 32-bit count of months, day-time is the array of
// days and milliseconds, and the remaining units give the array of months, days and nanoseconds.
// The reader of the bytes gets plain integers, with no mark that they were an interval.
Status write_interval(const Scalar& value, const VariantDictionary& dictionary, uint64_t depth,
                      std::string& out) {
  const scalar::Interval v = value.interval_value();
  switch (v.unit) {
    case TimeUnit::YearMonth: {
      write_variant_primitive(VariantPrimitive::Int32, {}, out);
      append_le(out, static_cast<uint32_t>(v.months), 4);
      return ok();
    }
    case TimeUnit::DayTime: {
      // Two days and 1'500'000'000 nanoseconds become the array 2, 1500.
      const Scalar parts[] = {Scalar::i64(v.days), Scalar::i64(v.nanoseconds / 1'000'000)};
      return write_variant_array(parts, dictionary, depth, out);
    }
    default: {
      const Scalar parts[] = {Scalar::i64(v.months), Scalar::i64(v.days), Scalar::i64(v.nanoseconds)};
      return write_variant_array(parts, dictionary, depth, out);
    }
  }
}

// The value is sign-extended to 128 bits before the cut, so -2 in four bytes is FE FF FF FF.
// Nothing here checks the range; `type` and `bytes` must agree and `v` must fit them.
Status write_fixed_integer(VariantPrimitive type, int64_t v, int bytes, std::string& out) {
  write_variant_primitive(type, {}, out);
  append_le(out, static_cast<unsigned __int128>(static_cast<__int128>(v)), bytes);
  return ok();
}

// Chooses a type by kind, unit and zone. A count that cannot be restated exactly in the unit of
// the target type is refused, not rounded.
Status write_temporal(const Scalar& value, std::string& out) {
  const scalar::TemporalValue t = value.temporal();
  const timezone::Timezone zone(t.timezone);
  switch (value.kind()) {
    case ScalarKind::Date32:
    case ScalarKind::Date64: {
      KS_ASSIGN_OR_RETURN(int64_t days, variant_whole_units(value, TimeUnit::Day, out.size()));
      // The day count is 64 bits wide here but the payload is four bytes, and write_fixed_integer
      // would cut a larger count silently.
      if (days < INT32_MIN || days > INT32_MAX) {
        return variant_error(out.size(), "a date past what 32 bits of days hold");
      }
      return write_fixed_integer(VariantPrimitive::Date, days, 4, out);
    }
    case ScalarKind::Time32:
    case ScalarKind::Time64: {
      // The time type written here is a wall-clock one with no place for a zone, so a zoned time
      // is refused before its count is looked at.
      KS_TRY(check_variant_zone(zone, "time of day", out.size()));
      KS_ASSIGN_OR_RETURN(int64_t micros, variant_whole_units(value, TimeUnit::Microsecond, out.size()));
      return write_fixed_integer(VariantPrimitive::TimeNtz, micros, 8, out);
    }
    case ScalarKind::DateTime64: {
      // Every zone but naive gives the instant types, whose count is the
      // stored instant.
      if (t.unit == TimeUnit::Nanosecond) {
        // A nanosecond count has a type of its own and is written unchanged. Coarser units go to
        // microseconds below, so 5 seconds become 5'000'000.
        return write_fixed_integer(zone.is_naive() ? VariantPrimitive::TimestampNanosNtz
                                                   : VariantPrimitive::TimestampNanos,
                                   t.count, 8, out);
      }
      KS_ASSIGN_OR_RETURN(int64_t micros, variant_whole_units(value, TimeUnit::Microsecond, out.size()));
      return write_fixed_integer(zone.is_naive() ? VariantPrimitive::TimestampNtz : VariantPrimitive::Timestamp,
                                 micros, 8, out);
    }
    default: {
      KS_TRY(check_variant_zone(zone, "duration", out.size()));
      return write_variant_duration(t.count, t.unit, out);
    }
  }
}

std::string gibibyte_reason(std::string_view description) {
  std::string reason(description);
  reason.append(" past four gibibytes");
  return reason;
}

}  // namespace

// ---- Sizes, zones, units, keys --------------------------------------------------

Result<uint32_t> check_variant_size(uint64_t count, std::string_view description) {
  // Lengths and offsets take at most four bytes in the encoding, so 2^32 - 1 is the largest count
  // that passes and the cast below loses nothing.
  if (count >= (uint64_t{1} << 32)) return variant_error(0, gibibyte_reason(description));
  return static_cast<uint32_t>(count);
}

Status check_variant_zone(timezone::Timezone zone, std::string_view description, uint64_t position) {
  if (zone.is_naive()) return ok();
  return variant_error(position, fmt::format("a {} carries no zone in a variant; {} is one", description,
                                             timezone::timezone_name(zone)));
}

Result<int64_t> variant_whole_units(const Scalar& value, TimeUnit target, uint64_t position) {
  const scalar::TemporalValue t = value.temporal();
  // A count already in the target unit needs no arithmetic and cannot fail.
  if (t.unit == target) return t.count;
  // The product is taken in 128 bits: a 64-bit count times the nanoseconds of a day stays below
  // 10^33, far within range. From nanoseconds to microseconds, 2'000 gives 2, while 1'500 leaves a
  // remainder of 500 and is refused.
  const __int128 product = static_cast<__int128>(t.count) * nanoseconds_per(t.unit);
  const int64_t per_target = nanoseconds_per(target);
  const __int128 quotient = product / per_target;
  // Going to a finer unit can pass 64 bits, as a very large count of seconds does in microseconds;
  // the range test catches it before the cast.
  if (product % per_target != 0 || quotient < INT64_MIN || quotient > INT64_MAX) {
    return variant_error(position, fmt::format("a {} is not a whole {}", scalar::scalar_kind_name(value),
                                               datatype::time_unit_short_name(target)));
  }
  return static_cast<int64_t>(quotient);
}

// The text is a view, so the key Scalar must outlive its use.
Result<std::string_view> variant_key_text(const Scalar& key) {
  if (std::optional<std::string_view> text = scalar::scalar_text(key)) return *text;
  return variant_error(0, fmt::format("a variant object's keys are text; {} is not", scalar::scalar_kind_name(key)));
}

// ---- Key gathering ----------------------------------------------------------------

Status collect_variant_keys(const Scalar& value, uint64_t depth, VariantKeySet& keys) {
  // The walk is recursive, so the limit also bounds the stack. It is the same test that
  // encode_variant_value makes, and here it fails before a value byte has been written.
  if (depth >= VARIANT_NESTING_LIMIT) return variant_error(0, kTooDeep);
  const ScalarKind kind = value.kind();
  if (scalar::is_serie_kind(kind)) {
    for (const Scalar& item : value.serie_items()) KS_TRY(collect_variant_keys(item, depth + 1, keys));
  } else if (scalar::is_mapping_kind(kind)) {
    for (const auto& [key, item] : value.mapping_pairs()) {
      KS_ASSIGN_OR_RETURN(std::string_view text, variant_key_text(key));
      // The lookup takes a view, so a key seen before costs no string allocation. The set stores
      // copies, which matters for a decoded nested variant: its Scalar is gone once the call
      // returns.
      if (keys.find(text) == keys.end()) keys.emplace(text);
      KS_TRY(collect_variant_keys(item, depth + 1, keys));
    }
  } else if (kind == ScalarKind::Struct) {
    for (const auto& [name, item] : value.record_entries()) {
      if (keys.find(name.view()) == keys.end()) keys.emplace(name.view());
      KS_TRY(collect_variant_keys(item, depth + 1, keys));
    }
  } else if (kind == ScalarKind::Variant) {
    // The nested value's keys join this dictionary; its own metadata is not
    // kept. It stands at this depth, not one deeper.
    KS_ASSIGN_OR_RETURN(Scalar decoded, decode_variant_exact(value.variant_metadata(), value.variant_value()));
    KS_TRY(collect_variant_keys(decoded, depth, keys));
  }
  return ok();
}

// The views point into the strings of `keys`, so the set must outlive the list and keep its
// elements. The order of the set carries over, which the binary search in write_variant_object
// depends on.
VariantDictionary variant_dictionary(const VariantKeySet& keys) {
  return VariantDictionary(keys.begin(), keys.end());
}

// Lays out a header byte, the key count, one more offset than there are keys, and then the key
// bytes end to end. For the keys "a" and "bc" the bytes are 11 02 00 01 03 in hexadecimal, then
// "abc".
Result<std::string> write_variant_metadata(const VariantDictionary& dictionary) {
  uint64_t total = 0;
  for (std::string_view key : dictionary) total += key.size();
  KS_TRY(check_variant_size(total, "a key dictionary"));
  const uint64_t n = dictionary.size();
  // One width serves both the count and the offsets, so it must fit the larger of the two; the
  // largest offset is the total length.
  const uint8_t width = variant_width_of(std::max(total, n));
  std::string out;
  out.reserve(1 + (n + 2) * width + total);
  // The low four bits are version 1, bit 4 says that the keys are sorted and distinct, and the top
  // two bits hold the width less one.
  out.push_back(static_cast<char>(((width - 1) << 6) | 0x11));
  append_variant_le(out, n, width);
  uint64_t offset = 0;
  append_variant_le(out, 0, width);
  for (std::string_view key : dictionary) {
    offset += key.size();
    append_variant_le(out, offset, width);
  }
  for (std::string_view key : dictionary) out.append(key);
  return out;
}

// ---- Values -------------------------------------------------------------------------

void write_variant_primitive(VariantPrimitive type, std::string_view payload, std::string& out) {
  out.push_back(static_cast<char>(static_cast<uint8_t>(type) << 2));
  out.append(payload);
}

Status write_variant_text(std::string_view text, std::string& out) {
  KS_ASSIGN_OR_RETURN(uint32_t length, check_variant_size(text.size(), "a text payload"));
  // A short text keeps its length in the six upper header bits, so 63 bytes is the longest that
  // fits; three bytes of text give the header 0x0D. From 64 bytes on, the string primitive with a
  // four-byte length is used.
  if (length < 64) {
    out.push_back(static_cast<char>((length << 2) | 1));
  } else {
    write_variant_primitive(VariantPrimitive::String, {}, out);
    append_le(out, length, 4);
  }
  out.append(text);
  return ok();
}

Status write_variant_binary(std::string_view bytes, std::string& out) {
  KS_ASSIGN_OR_RETURN(uint32_t length, check_variant_size(bytes.size(), "a binary payload"));
  write_variant_primitive(VariantPrimitive::Binary, {}, out);
  append_le(out, length, 4);
  out.append(bytes);
  return ok();
}

// Brings the scale into the range 0 to 38, counts the digits, and picks the smallest width that is
// no narrower than `narrowest` and holds them. A decimal4 coefficient of 12 digits therefore goes
// out as decimal8.
Status write_variant_decimal(__int128 coefficient, int8_t scale, VariantPrimitive narrowest, std::string& out) {
  int scale_now = scale;
  // The encoding has no negative scale, so the coefficient is multiplied out instead: 12 at scale
  // -2 becomes 1200 at scale 0. The checked multiplication refuses a result past 128 bits.
  while (scale_now < 0) {
    if (__builtin_mul_overflow(coefficient, 10, &coefficient)) {
      return variant_error(out.size(),
                           fmt::format("a decimal of scale {} past what 128 bits hold at scale 0", scale_now));
    }
    ++scale_now;
  }
  if (scale_now > 38) {
    return variant_error(out.size(), fmt::format("a scale of {}, past the 38 digits a variant holds", scale_now));
  }
  // Negating in unsigned arithmetic keeps the smallest 128-bit value defined; its magnitude has no
  // signed counterpart.
  unsigned __int128 magnitude = coefficient < 0 ? -static_cast<unsigned __int128>(coefficient)
                                                : static_cast<unsigned __int128>(coefficient);
  // The count starts at one so that zero has one digit.
  int digits = 1;
  while (magnitude >= 10) {
    magnitude /= 10;
    ++digits;
  }
  if (digits > 38) return variant_error(out.size(), "a coefficient of more than the 38 digits a variant holds");
  VariantPrimitive type = VariantPrimitive::Decimal16;
  int bytes = 16;
  // The limits of 9, 18 and 38 digits are those that the reader enforces through
  // check_variant_digits. They also ensure that the coefficient fits its bytes: 999'999'999 is
  // below 2^31.
  if (narrowest == VariantPrimitive::Decimal4 && digits <= 9) {
    type = VariantPrimitive::Decimal4;
    bytes = 4;
  } else if (narrowest != VariantPrimitive::Decimal16 && digits <= 18) {
    type = VariantPrimitive::Decimal8;
    bytes = 8;
  }
  write_variant_primitive(type, {}, out);
  out.push_back(static_cast<char>(scale_now));
  append_le(out, static_cast<unsigned __int128>(coefficient), bytes);
  return ok();
}

// Values past 64 signed bits have no integer type to go to and become a decimal16 of scale 0, as
// the uint64 18446744073709551615 does with its 20 digits. A value of 39 digits is refused there.
Status write_variant_integer(__int128 value, std::string& out) {
  if (value >= INT64_MIN && value <= INT64_MAX) {
    return write_fixed_integer(VariantPrimitive::Int64, static_cast<int64_t>(value), 8, out);
  }
  return write_variant_decimal(value, 0, VariantPrimitive::Decimal16, out);
}

// A clock unit gives a duration text, which states its own unit. A count in another unit is
// written as a plain 64-bit integer.
Status write_variant_duration(int64_t count, TimeUnit unit, std::string& out) {
  if (unit == TimeUnit::Second || unit == TimeUnit::Millisecond || unit == TimeUnit::Microsecond ||
      unit == TimeUnit::Nanosecond) {
    std::optional<Text> text = temporal::format_duration_text(count, unit);
    KS_ASSERT(text.has_value(), "every count of a clock unit has a duration text");
    return write_variant_text(text->view(), out);
  }
  return write_fixed_integer(VariantPrimitive::Int64, count, 8, out);
}

// Children are encoded into a separate payload first, because the header, ids and offsets that
// precede them depend on their total length. A failing child therefore reports its position within
// this payload, and `out` is untouched until the children have succeeded.
Status write_variant_object(std::span<const VariantField> fields, const VariantDictionary& dictionary,
                            uint64_t depth, std::string& out) {
  const uint64_t n = fields.size();
  std::string payload;
  std::vector<uint64_t> ids;
  std::vector<uint64_t> offsets;
  ids.reserve(n);
  offsets.reserve(n + 1);
  uint64_t largest_id = 0;
  for (const auto& [key, value] : fields) {
    // Binary search gives the field id as the index of the key. It needs the dictionary in
    // ascending order and holding the key, which holds when both come from the same gathered tree.
    auto at = std::lower_bound(dictionary.begin(), dictionary.end(), key);
    KS_ASSERT(at != dictionary.end() && *at == key, "every object key was gathered into the dictionary");
    const auto id = static_cast<uint64_t>(at - dictionary.begin());
    ids.push_back(id);
    largest_id = std::max(largest_id, id);
    offsets.push_back(payload.size());
    KS_TRY(encode_variant_value(*value, dictionary, depth + 1, payload));
  }
  KS_ASSIGN_OR_RETURN(uint32_t total, check_variant_size(payload.size(), "an object payload"));
  // The final offset is the end of the payload, so there is one more offset than fields and an
  // empty object still writes a single zero.
  offsets.push_back(total);
  const uint8_t id_width = variant_width_of(largest_id);
  const uint8_t offset_width = variant_width_of(total);
  const bool large = n > 255;
  // From the low end the byte holds basic type 2, the offset width less one, the id width less
  // one, and the flag for a four-byte count. With 300 fields, two-byte ids and two-byte offsets
  // the value is ((16 + 4 + 1) << 2) | 2 = 86.
  out.push_back(static_cast<char>((((large ? 16 : 0) + (id_width - 1) * 4 + (offset_width - 1)) << 2) | 2));
  append_variant_le(out, n, large ? 4 : 1);
  for (uint64_t id : ids) append_variant_le(out, id, id_width);
  for (uint64_t offset : offsets) append_variant_le(out, offset, offset_width);
  out.append(payload);
  return ok();
}

Status encode_variant_value(const Scalar& value, const VariantDictionary& dictionary, uint64_t depth,
                            std::string& out) {
  // Containers pass depth + 1 for their children, so this one test bounds the recursion through
  // objects.
  if (depth >= VARIANT_NESTING_LIMIT) return variant_error(out.size(), kTooDeep);
  const ScalarKind kind = value.kind();
  // The kind families are tested before the switch, which then deals with the kinds that are left.
  // The test for text on the last of these lines sends a kind with a text of its own out as that
  // text.
  if (scalar::is_string_kind(kind)) return write_variant_text(value.text_payload().view(), out);
  if (scalar::is_byte_kind(kind)) return write_variant_binary(value.byte_payload(), out);
  if (scalar::is_serie_kind(kind)) return write_sequence(value, dictionary, depth, out);
  if (scalar::is_mapping_kind(kind)) return write_mapping(value, dictionary, depth, out);
  if (scalar::is_temporal_count_kind(kind)) return write_temporal(value, out);
  if (std::optional<std::string_view> code = scalar::scalar_text(value)) return write_variant_text(*code, out);
  switch (kind) {
    case ScalarKind::Null: write_variant_primitive(VariantPrimitive::Null, {}, out); return ok();
    case ScalarKind::Boolean:
      write_variant_primitive(value.as_bool() ? VariantPrimitive::True : VariantPrimitive::False, {}, out);
      return ok();
    case ScalarKind::Int8: return write_fixed_integer(VariantPrimitive::Int8, static_cast<int64_t>(value.as_i128()), 1, out);
    case ScalarKind::Int16: return write_fixed_integer(VariantPrimitive::Int16, static_cast<int64_t>(value.as_i128()), 2, out);
    case ScalarKind::Int32: return write_fixed_integer(VariantPrimitive::Int32, static_cast<int64_t>(value.as_i128()), 4, out);
    case ScalarKind::Int64: return write_fixed_integer(VariantPrimitive::Int64, static_cast<int64_t>(value.as_i128()), 8, out);
    // Unsigned integers take the next wider signed type.
    case ScalarKind::UInt8: return write_fixed_integer(VariantPrimitive::Int16, static_cast<int64_t>(value.as_i128()), 2, out);
    case ScalarKind::UInt16: return write_fixed_integer(VariantPrimitive::Int32, static_cast<int64_t>(value.as_i128()), 4, out);
    case ScalarKind::UInt32: return write_fixed_integer(VariantPrimitive::Int64, static_cast<int64_t>(value.as_i128()), 8, out);
    // Both kinds can pass 64 signed bits, so the value itself decides between int64 and decimal.
    case ScalarKind::UInt64:
    case ScalarKind::Int128: return write_variant_integer(value.as_i128(), out);
    case ScalarKind::UInt128: {
      const scalar::uint128 v = value.as_u128();
      // The top bit must be clear before the cast to a signed type, or the value would turn
      // negative.
      if (v >> 127 != 0) {
        return variant_error(out.size(), "a uint128 past what 128 signed bits, the widest a variant holds, state");
      }
      return write_variant_integer(static_cast<__int128>(v), out);
    }
    case ScalarKind::Float16: {
      // The float primitive is the narrowest floating type written, so a half is widened, which
      // loses nothing.
      write_variant_primitive(VariantPrimitive::Float, {}, out);
      append_le(out, half_to_float_bits(value.f16_bits()), 4);
      return ok();
    }
    case ScalarKind::Float32: {
      write_variant_primitive(VariantPrimitive::Float, {}, out);
      append_le(out, std::bit_cast<uint32_t>(value.as_f32()), 4);
      return ok();
    }
    case ScalarKind::Float64: {
      write_variant_primitive(VariantPrimitive::Double, {}, out);
      append_le(out, std::bit_cast<uint64_t>(value.as_f64()), 8);
      return ok();
    }
    case ScalarKind::Decimal32:
    case ScalarKind::Decimal64:
    case ScalarKind::Decimal128:
    case ScalarKind::Decimal256: {
      // The conversion has no value when a wide coefficient does not fit 128 bits.
      std::optional<__int128> coefficient = value.decimal_coefficient().to_i128();
      if (!coefficient) {
        return variant_error(out.size(),
                             "a decimal256 coefficient past what 128 bits, the widest a variant holds, state");
      }
      // The kind sets a lower bound on the width, so a decimal64 holding 5 is still written as
      // decimal8 and keeps its width when read back.
      const VariantPrimitive narrowest = kind == ScalarKind::Decimal32   ? VariantPrimitive::Decimal4
                                         : kind == ScalarKind::Decimal64 ? VariantPrimitive::Decimal8
                                                                         : VariantPrimitive::Decimal16;
      return write_variant_decimal(*coefficient, value.decimal_scale(), narrowest, out);
    }
    case ScalarKind::Interval: return write_interval(value, dictionary, depth, out);
    case ScalarKind::Uuid: {
      const uuid::UuidBytes b = value.uuid_bytes();
      // The sixteen bytes go out in their stored order with no length, since the type fixes it.
      write_variant_primitive(VariantPrimitive::Uuid,
                              std::string_view(reinterpret_cast<const char*>(b.data()), b.size()), out);
      return ok();
    }
    case ScalarKind::Version: return write_variant_text(version_text(value.version_value()), out);
    case ScalarKind::Url:
    case ScalarKind::Urn: return write_variant_text(uri_text(value.uri()), out);
    case ScalarKind::Timezone:
      return write_variant_text(timezone::timezone_name(timezone::Timezone(value.timezone_id())), out);
    case ScalarKind::MimeType: return write_variant_text(value.text_payload().view(), out);
    case ScalarKind::MediaType: return write_variant_text(media_type_text(value.media_type_parts()), out);
    case ScalarKind::Geometry:
    case ScalarKind::Geography: return write_variant_binary(value.byte_payload(), out);
    case ScalarKind::Struct: return write_record(value, dictionary, depth, out);
    case ScalarKind::Variant: {
      // The stored bytes cannot be copied in, because their field ids index the variant's own
      // dictionary. Decoding and encoding again gives ids of this one; the depth stays the same,
      // as it does in collect_variant_keys.
      KS_ASSIGN_OR_RETURN(Scalar decoded, decode_variant_exact(value.variant_metadata(), value.variant_value()));
      return encode_variant_value(decoded, dictionary, depth, out);
    }
    default: panic("every scalar kind has a variant encoding");
  }
}

// ---- Whole values ---------------------------------------------------------------------

Result<VariantBytes> encode_variant_bytes(const Scalar& value) {
  // `dictionary` holds views into `keys`, so the set is declared first and stays alive until the
  // metadata is written.
  VariantKeySet keys;
  KS_TRY(collect_variant_keys(value, 0, keys));
  const VariantDictionary dictionary = variant_dictionary(keys);
  VariantBytes bytes;
  KS_TRY(encode_variant_value(value, dictionary, 0, bytes.value));
  KS_ASSIGN_OR_RETURN(bytes.metadata, write_variant_metadata(dictionary));
  return bytes;
}

Result<Variant> encode_variant(const Scalar& value) {
  if (value.kind() == ScalarKind::Variant) {
    // A top-level variant keeps its own dictionary and bytes, and no decoding and encoding takes
    // place.
    return variant_value_payload(value.variant_metadata(), value.variant_value());
  }
  KS_ASSIGN_OR_RETURN(VariantBytes bytes, encode_variant_bytes(value));
  // The strings are moved into shared ownership, so the encoded bytes are not copied.
  return variant_from_shared(std::make_shared<const std::string>(std::move(bytes.metadata)),
                             std::make_shared<const std::string>(std::move(bytes.value)));
}

}  // namespace kestrum::variant
