/*
 * Computes partition values from the bytes of single values and writes them as folder names. A
 * value's transform is checked against its source type first, then its byte length, and only then
 * is it decoded, because the decoders rely on that length. Integers, dates and timestamps are
 * decoded to int64 and stored back as little-endian bytes; days and times before 1970 are
 * negative, so divisions on that path round down. Null travels as an empty optional through the
 * transform and becomes text only when a path is built. A path is the segments of all fields in
 * order, each built from the value's text or, failing that, its raw bytes.
 */
#include "kestrum/iceberg/transform_values.h"

#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "kestrum/error/try.h"
#include "kestrum/iceberg/binding.h"
#include "kestrum/iceberg/errors.h"
#include "kestrum/iceberg/single_value.h"

namespace kestrum::iceberg {

namespace {

using int128 = __int128;

// Puts the bytes together by shifts, so the host's byte order does not matter. Four bytes FF FF FF
// FF give -1, not 4294967295. More than 8 bytes would shift past the word, so callers check the
// width first.
int64_t load_le(std::string_view bytes) {
  uint64_t v = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  // Sign-extend a 4-byte value.
  if (bytes.size() == 4) return static_cast<int32_t>(static_cast<uint32_t>(v));
  return static_cast<int64_t>(v);
}

// Keeps the low `width` bytes of the two's complement form and drops the rest, so the caller must
// know that the value fits. `width` may be at most 8. For example, -1 at width 4 gives four FF
// bytes.
std::string store_le(int64_t v, std::size_t width) {
  std::string out(width, '\0');
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return out;
}

// Integer division in C++ rounds toward zero, which would put moments just before 1970 into the
// period that starts there. With a = -1 and b = 86400 the quotient is 0 and the remainder is not,
// so the result is corrected to -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Civil date of days since 1970-01-01 (proleptic Gregorian).
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Moves day 0 to 0000-03-01, so that a leap day comes last in its year and the month arithmetic
  // needs no leap-year case. The days are then split into eras of 400 years, which all have 146097
  // days. Day 0 (1970-01-01) gives era 4, day of era 135080, year of era 369 and day of year 306.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months are counted from March here: day of year 306 gives month index 10, which is January,
  // and day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the March-based year before, so 1969 becomes 1970 in the example
  // above.
  if (m <= 2) ++y;
}

bool is_nanos(IcebergKind k) { return k == IcebergKind::TimestampNs || k == IcebergKind::TimestamptzNs; }

Error value_error(const IcebergPrimitiveType& type, std::size_t size) {
  return iceberg_codec_error(
      fmt::format("expected a single value of {}, got {} bytes", iceberg_primitive_text(type), size));
}

// The width a single value of a fixed-width kind takes.
std::optional<std::size_t> fixed_width(const IcebergPrimitiveType& type) {
  switch (type.kind) {
    case IcebergKind::Boolean: return 1;
    case IcebergKind::Int:
    case IcebergKind::Date:
    case IcebergKind::Float: return 4;
    case IcebergKind::Long:
    case IcebergKind::Double:
    case IcebergKind::Time:
    case IcebergKind::Timestamp:
    case IcebergKind::Timestamptz:
    case IcebergKind::TimestampNs:
    case IcebergKind::TimestamptzNs: return 8;
    case IcebergKind::Uuid: return 16;
    case IcebergKind::Fixed: return type.length;
    // Decimals, strings, binary values and the remaining kinds have no set width; of these,
    // check_width tests only decimals further.
    default: return std::nullopt;
  }
}

Status check_width(const IcebergPrimitiveType& type, std::string_view value) {
  std::optional<std::size_t> width = fixed_width(type);
  if (width && value.size() != *width) return value_error(type, value.size());
  // A decimal is checked by decoding it. Later code dereferences decimal_unscaled_value without a
  // test and relies on this check having run.
  if (type.kind == IcebergKind::Decimal && !decimal_unscaled_value(value)) return value_error(type, value.size());
  return ok();
}

// The micros of a timestamp value of either unit.
int64_t timestamp_micros(const IcebergPrimitiveType& type, std::string_view value) {
  int64_t v = load_le(value);
  // Rounds down, so -1 nanosecond becomes microsecond -1 and stays in 1969.
  return is_nanos(type.kind) ? floor_div(v, 1000) : v;
}

// "%" itself is escaped, so an escape sequence in the output cannot be confused with the same
// characters in the input. "=" is escaped only in names, which makes the first "=" of a segment
// the end of the name. Other bytes of 0x80 and above pass through as they are.
std::string percent_encode(std::string_view text, bool name) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // "?" and "#" too: readers that take a data file's location as a URL
    // would end its path there. A backslash is a separator to some stores
    // and file systems, and the C1 controls (U+0080 to U+009F, C2 80 to
    // C2 9F) are refused in local paths: both are escaped, so a value stays
    // one segment whatever it holds.
    const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    bool escape = c == '%' || c == '/' || c == '\\' || c == '?' || c == '#' || c < 0x20 || c == 0x7F ||
                  (name && c == '=');
    if (c1) {
      // The increment consumes the second byte of the pair, so the loop does not visit it again.
      out += fmt::format("%C2%{:02X}", static_cast<unsigned char>(text[++i]));
    } else if (escape) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses overlong forms, values past U+10FFFF and surrogates. C0 80 has the right bit pattern
    // but decodes to 0, which is below the two-byte minimum of 0x80.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

int32_t murmur3_32(std::string_view bytes, uint32_t seed) noexcept {
  const uint32_t c1 = 0xcc9e2d51, c2 = 0x1b873593;
  uint32_t h = seed;
  std::size_t blocks = bytes.size() / 4;
  for (std::size_t i = 0; i < blocks; ++i) {
    uint32_t k;
    // The data may start at any address, so the word is copied instead of read through a cast
    // pointer.
    std::memcpy(&k, bytes.data() + 4 * i, 4);
    k *= c1;
    k = std::rotl(k, 15);
    k *= c2;
    h ^= k;
    h = std::rotl(h, 13);
    h = h * 5 + 0xe6546b64;
  }
  uint32_t k = 0;
  const unsigned char* tail = reinterpret_cast<const unsigned char*>(bytes.data()) + 4 * blocks;
  // One to three bytes may remain after the full words; the cases fall through to gather them into
  // one word, and with none left the hash is untouched.
  switch (bytes.size() & 3) {
    case 3: k ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
    case 2: k ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
    case 1:
      k ^= tail[0];
      k *= c1;
      k = std::rotl(k, 15);
      k *= c2;
      h ^= k;
  }
  // A zero tail byte leaves the hash unchanged, so it is the length that separates one zero byte
  // from empty input under the same seed.
  h ^= static_cast<uint32_t>(bytes.size());
  h ^= h >> 16;
  h *= 0x85ebca6b;
  h ^= h >> 13;
  h *= 0xc2b2ae35;
  h ^= h >> 16;
  return static_cast<int32_t>(h);
}

Result<int32_t> iceberg_bucket_hash(const IcebergPrimitiveType& type, std::string_view value) {
  KS_TRY(check_width(type, value));
  switch (type.kind) {
    case IcebergKind::Int:
    case IcebergKind::Long:
    case IcebergKind::Date:
    // Widened to 8 bytes before hashing, so an int 34 and a long 34 fall into the same bucket.
    case IcebergKind::Time: return murmur3_32(store_le(load_le(value), 8));
    case IcebergKind::Timestamp:
    case IcebergKind::Timestamptz:
    case IcebergKind::TimestampNs:
    // Nanosecond values are hashed as microseconds, so both units give one hash for the same
    // microsecond.
    case IcebergKind::TimestamptzNs: return murmur3_32(store_le(timestamp_micros(type, value), 8));
    // Decoded and encoded again, so the hash is taken over the form decimal_single_value writes,
    // not over the bytes as they came in.
    case IcebergKind::Decimal: return murmur3_32(decimal_single_value(*decimal_unscaled_value(value)));
    case IcebergKind::String:
    case IcebergKind::Uuid:
    case IcebergKind::Fixed:
    case IcebergKind::Binary: return murmur3_32(value);
    default:
      return iceberg_codec_error(fmt::format("expected a type the bucket transform hashes, got {}",
                                             iceberg_primitive_text(type)));
  }
}

Result<IcebergPrimitiveType> transform_result_primitive(const Transform& t, const IcebergPrimitiveType& source) {
  KS_TRY(check_transform(t));
  // Unknown and void return before transform_applies is asked, so they accept any source type.
  if (t.kind == TransformKind::Unknown) return IcebergPrimitiveType{IcebergKind::Unknown};
  if (t.kind == TransformKind::Void) return source;
  if (!transform_applies(t, source)) {
    return Error::iceberg(Text::copy_unchecked(fmt::format("DataInvalid => Invalid source type {} for transform: {}",
                                                           iceberg_primitive_text(source), transform_text(t))));
  }
  switch (t.kind) {
    case TransformKind::Bucket:
    case TransformKind::Year:
    case TransformKind::Month:
    case TransformKind::Hour: return IcebergPrimitiveType{IcebergKind::Int};
    // Day results are typed as dates while year, month and hour are ints; apply_transform stores
    // all four in 4 bytes.
    case TransformKind::Day: return IcebergPrimitiveType{IcebergKind::Date};
    default: return source;
  }
}

namespace {

// A signed 128-bit integer in decimal, with `scale` digits after the point.
std::string signed_text(int128 n, int scale) {
  const bool negative = n < 0;
  // The smallest 128-bit integer has no positive counterpart, so 1 is added before negating and
  // given back in unsigned arithmetic.
  unsigned __int128 mag = negative ? static_cast<unsigned __int128>(-(n + 1)) + 1 : static_cast<unsigned __int128>(n);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(mag % 10)));
    mag /= 10;
  } while (mag != 0);
  // Pads with zeros until a digit stands before the point: -5 at scale 2 becomes "005", then
  // "0.05", then "-0.05".
  if (scale > 0) {
    while (digits.size() <= static_cast<std::size_t>(scale)) digits.insert(digits.begin(), '0');
    digits.insert(digits.end() - scale, '.');
  }
  return (negative ? "-" : "") + digits;
}

Error truncate_out_of_range(const Transform& t, const IcebergPrimitiveType& source, std::string_view value,
                            const std::string& result) {
  const std::string type = iceberg_primitive_text(source);
  return iceberg_codec_error(fmt::format("expected {} of the {} value {} to stay within {}, got {}", transform_text(t),
                                         type, partition_value_text(source, value).value_or("?"), type, result));
}

}  // namespace

Result<std::optional<std::string>> apply_transform(const Transform& t, const IcebergPrimitiveType& source,
                                                   std::optional<std::string_view> value) {
  // Called for its refusals, not its result: past this line a bucket count or truncate width is
  // not 0, so the remainders below are defined.
  KS_ASSIGN_OR_RETURN(IcebergPrimitiveType result, transform_result_primitive(t, source));
  (void)result;
  // Comes after the type checks, so a transform that does not fit its source is refused even for
  // null. Void returns before the width check, whatever the bytes.
  if (!value || t.kind == TransformKind::Void) return std::optional<std::string>();
  if (t.kind == TransformKind::Unknown) {
    return iceberg_codec_error("expected a supported partition transform to place a value, got unknown");
  }
  KS_TRY(check_width(source, *value));
  std::string_view v = *value;
  IcebergKind k = source.kind;
  switch (t.kind) {
    case TransformKind::Identity: return std::optional<std::string>(std::string(v));
    case TransformKind::Bucket: {
      KS_ASSIGN_OR_RETURN(int32_t hash, iceberg_bucket_hash(source, v));
      // Clearing the sign bit keeps the bucket number from being negative. A hash of -1 becomes
      // 2147483647, which is bucket 15 of 16.
      int64_t bucket = (static_cast<int64_t>(hash) & 0x7FFFFFFF) % t.parameter;
      return std::optional<std::string>(store_le(bucket, 4));
    }
    case TransformKind::Truncate: {
      int64_t width = t.parameter;
      if (k == IcebergKind::Int || k == IcebergKind::Long) {
        const int64_t n = load_le(v);
        // The remainder is brought into 0 to width - 1 for negative values too. With n = -1 and
        // width 10 it is 9, so the result is -10 and not 0.
        const int64_t r = ((n % width) + width) % width;
        // The multiple of the width at or below the value may lie below the
        // type's range; it is refused, never wrapped.
        const int128 out = static_cast<int128>(n) - r;
        const int128 lowest = k == IcebergKind::Int ? INT32_MIN : INT64_MIN;
        // An int of -2147483648 at width 10 would give -2147483650 and ends here. Only the lower
        // bound needs a test, because the result never exceeds the value.
        if (out < lowest) return truncate_out_of_range(t, source, v, signed_text(out, 0));
        return std::optional<std::string>(store_le(static_cast<int64_t>(out), k == IcebergKind::Int ? 4 : 8));
      }
      if (k == IcebergKind::Decimal) {
        // The width counts units of the last decimal place: 10.65 at scale 2 is 1065, and width 50
        // gives 1050, or 10.50.
        int128 n = *decimal_unscaled_value(v);
        int128 w = width;
        int128 r = ((n % w) + w) % w;
        // A result one digit past the precision is kept, as the format's
        // peers write and read it.
        return std::optional<std::string>(decimal_single_value(n - r));
      }
      if (k == IcebergKind::String) {
        // The first W code points.
        std::size_t at = 0;
        int64_t taken = 0;
        // Each round takes one byte and the continuation bytes after it, so a code point is never
        // cut in half. A text shorter than the width is returned whole.
        while (at < v.size() && taken < width) {
          ++at;
          while (at < v.size() && (static_cast<unsigned char>(v[at]) & 0xC0) == 0x80) ++at;
          ++taken;
        }
        return std::optional<std::string>(std::string(v.substr(0, at)));
      }
      // The remaining kinds are cut by bytes, without regard to characters.
      return std::optional<std::string>(std::string(v.substr(0, std::min<std::size_t>(v.size(), width))));
    }
    case TransformKind::Year:
    case TransformKind::Month:
    case TransformKind::Day:
    case TransformKind::Hour: {
      int64_t days = 0;
      int64_t micros = 0;
      // A date fills only `days`; `micros`, which the hour transform reads, is set in the
      // timestamp branch alone.
      if (k == IcebergKind::Date) {
        days = load_le(v);
      } else {
        micros = timestamp_micros(source, v);
        days = floor_div(micros, 86'400'000'000LL);
      }
      if (t.kind == TransformKind::Hour) return std::optional<std::string>(store_le(floor_div(micros, 3'600'000'000LL), 4));
      if (t.kind == TransformKind::Day) return std::optional<std::string>(store_le(days, 4));
      int64_t y = 0;
      unsigned m = 0, d = 0;
      civil_from_days(days, y, m, d);
      // Counts from 1970-01 as 0: December 1969 gives -12 + 11 = -1, and March 1971 gives 12 + 2 =
      // 14.
      int64_t out = t.kind == TransformKind::Year ? y - 1970 : (y - 1970) * 12 + (static_cast<int64_t>(m) - 1);
      return std::optional<std::string>(store_le(out, 4));
    }
    default: break;
  }
  return std::optional<std::string>();
}

std::optional<std::string> partition_value_text(const IcebergPrimitiveType& type, std::optional<std::string_view> value) {
  if (!value) return std::string("null");
  // A value of the wrong length has no text. An empty optional returned from here means "no text",
  // while null has the text "null".
  if (!check_width(type, *value)) return std::nullopt;
  std::string_view v = *value;
  switch (type.kind) {
    case IcebergKind::Boolean: return std::string(v[0] ? "true" : "false");
    case IcebergKind::Int:
    case IcebergKind::Long: return fmt::format("{}", load_le(v));
    // The cast to uint32 drops the sign extension that load_le adds, leaving the four stored bytes
    // for the float.
    case IcebergKind::Float: return fmt::format("{}", std::bit_cast<float>(static_cast<uint32_t>(load_le(v))));
    case IcebergKind::Double: return fmt::format("{}", std::bit_cast<double>(static_cast<uint64_t>(load_le(v))));
    case IcebergKind::Decimal: return signed_text(*decimal_unscaled_value(v), type.scale);
    case IcebergKind::Date: {
      int64_t y = 0;
      unsigned m = 0, d = 0;
      civil_from_days(load_le(v), y, m, d);
      return fmt::format("{:04}-{:02}-{:02}", y, m, d);
    }
    case IcebergKind::Time: {
      int64_t us = load_le(v);
      // The value is microseconds since midnight: 3723000004 is written as 01:02:03.000004.
      return fmt::format("{:02}:{:02}:{:02}.{:06}", us / 3'600'000'000LL, (us / 60'000'000) % 60, (us / 1'000'000) % 60,
                         us % 1'000'000);
    }
    case IcebergKind::Timestamp:
    case IcebergKind::Timestamptz:
    case IcebergKind::TimestampNs:
    case IcebergKind::TimestamptzNs: {
      int64_t raw = load_le(v);
      int64_t per_second = is_nanos(type.kind) ? 1'000'000'000LL : 1'000'000LL;
      // Rounding down keeps the fraction and the second of the day from going negative. A raw
      // value of -1 microsecond gives second -1, fraction 999999 and day -1, written as
      // 1969-12-31T23:59:59.999999.
      int64_t seconds = floor_div(raw, per_second);
      int64_t fraction = raw - seconds * per_second;
      int64_t days = floor_div(seconds, 86400);
      int64_t in_day = seconds - days * 86400;
      int64_t y = 0;
      unsigned m = 0, d = 0;
      civil_from_days(days, y, m, d);
      return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:0{}}{}", y, m, d, in_day / 3600, (in_day / 60) % 60,
                         in_day % 60, fraction, is_nanos(type.kind) ? 9 : 6,
                         type.kind == IcebergKind::Timestamptz || type.kind == IcebergKind::TimestamptzNs ? "+00:00" : "");
    }
    case IcebergKind::Uuid: {
      std::string hex;
      for (unsigned char c : v) hex += fmt::format("{:02x}", c);
      // The width check has settled on 16 bytes, so there are 32 hex digits to cut into groups of
      // 8, 4, 4, 4 and 12.
      return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                         hex.substr(20));
    }
    default:
      if (!valid_utf8(v)) return std::nullopt;
      return std::string(v);
  }
}

std::string partition_segment(std::string_view name, const IcebergPrimitiveType& type,
                              std::optional<std::string_view> value) {
  std::string out = percent_encode(name, true);
  out.push_back('=');
  // Null gives a text, so when the text is missing there is a value, and the fallback below may
  // dereference it.
  std::optional<std::string> text = partition_value_text(type, value);
  if (text) {
    out += percent_encode(*text, false);
  } else {
    // No usable text: every byte percent-encoded, so the segment can never
    // read as another value or as the null partition.
    for (unsigned char c : *value) out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<std::string> partition_path(const PartitionSpec& spec, std::span<const IcebergPrimitiveType> types,
                                   std::span<const std::optional<std::string>> values) {
  if (values.size() != spec.fields.size() || types.size() != spec.fields.size()) {
    return iceberg_codec_error(fmt::format("expected {} partition values for spec {}, got {}", spec.fields.size(),
                                           spec.spec_id, values.size()));
  }
  std::string out;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // A segment holds at least its "=", so `out` is empty only before the first one. A spec
    // without fields gives an empty path.
    if (!out.empty()) out.push_back('/');
    std::optional<std::string_view> v;
    if (values[i]) v = *values[i];
    out += partition_segment(spec.fields[i].name.view(), types[i], v);
  }
  return out;
}

}  // namespace kestrum::iceberg
