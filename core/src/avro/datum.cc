/*
 * Reads and writes single values of the Avro binary encoding and turns them into scalars. Small
 * cursor readers sit at the bottom: each checks its input against the bytes left and moves the
 * shared position forward. Leaf decoding picks a reader by how the value was written and a scalar
 * by the schema it is read into, while a recursive walk handles enums, records, arrays, maps,
 * unions and named references. The walk can also skip a value, taking the same path without
 * building scalars. Caller-owned state runs through it: the cursor position and a node budget that
 * entries draw down, next to a depth limit that bounds recursion.
 */
#include "kestrum/avro/datum.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "kestrum/avro/errors.h"
#include "kestrum/error/try.h"
#include "kestrum/once/tables.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/variant/variant.h"
#include "kestrum/string/text.h"

namespace kestrum::avro {

using scalar::ScalarKind;
using datatype::TimeUnit;
using int256::I256;

// ---- Cursor reads ------------------------------------------------------------------

Result<std::string_view> take_avro_bytes(AvroCursor& cursor, uint64_t n) {
  // The end is computed with an overflow check because n may be a length taken from the data; a
  // wrapped sum could look smaller than the buffer. The position moves only after both checks, so
  // a refused read leaves the cursor where it was.
  uint64_t end = 0;
  if (__builtin_add_overflow(cursor.position, n, &end)) return error_avro_byte_count_overflow(cursor.position, n);
  if (end > cursor.bytes.size()) {
    return error_avro_expected_got(cursor.position, fmt::format("{} bytes", n),
                                   fmt::format("{} bytes", cursor.remaining()));
  }
  std::string_view out = cursor.bytes.substr(cursor.position, n);
  cursor.position = end;
  return out;
}

Result<int64_t> read_avro_long(AvroCursor& cursor) {
  const AvroLong read =
      decode_avro_long(cursor.bytes.substr(cursor.position, std::min<uint64_t>(cursor.remaining(), kAvroLongWindow)));
  // The position advances before the outcome is looked at, so the errors below report the place
  // after the bytes the decoder used, and a failed read does not rewind the cursor.
  cursor.position += read.used;
  switch (read.end) {
    case AvroLongEnd::Complete: return read.value;
    case AvroLongEnd::Truncated: return error_avro_expected_got(cursor.position, "1 bytes", "0 bytes");
    case AvroLongEnd::TooLong: break;
  }
  return avro_error(cursor.position, "expected a variable-length integer of at most 10 bytes");
}

Result<int32_t> read_avro_int(AvroCursor& cursor) {
  KS_ASSIGN_OR_RETURN(int64_t v, read_avro_long(cursor));
  // Int and long share one varint encoding, so the value is read at full width and then narrowed.
  // 2147483648 is a well-formed varint but is refused here, since the cast would change its value.
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) {
    return avro_error(cursor.position, fmt::format("expected an Avro int within 32 bits, got {}", v));
  }
  return static_cast<int32_t>(v);
}

Result<std::string_view> read_avro_bytes(AvroCursor& cursor) {
  KS_ASSIGN_OR_RETURN(int64_t length, read_avro_long(cursor));
  // The sign has to be tested before the cast: a length of -1 would become 2^64-1 as unsigned and
  // be reported as an oversized read instead of a bad length.
  if (length < 0) return avro_error(cursor.position, fmt::format("expected a non-negative byte length, got {}", length));
  return take_avro_bytes(cursor, static_cast<uint64_t>(length));
}

Result<std::string_view> read_avro_string(AvroCursor& cursor) {
  KS_ASSIGN_OR_RETURN(std::string_view bytes, read_avro_bytes(cursor));
  // The check runs after the bytes are taken, so the reported position is the end of the string.
  // Callers rely on it when they build text with copy_unchecked.
  if (!is_valid_utf8(bytes)) {
    return avro_error(cursor.position, fmt::format("expected UTF-8 in an Avro string, got {}", utf8_fault_detail(bytes)));
  }
  return bytes;
}

Result<float> read_avro_float(AvroCursor& cursor) {
  // Testing the remaining bytes first gives an error that names the float; the take that follows
  // then has its four bytes.
  if (cursor.remaining() < 4) return avro_error(cursor.position, "expected four bytes of an Avro float");
  KS_ASSIGN_OR_RETURN(std::string_view b, take_avro_bytes(cursor, 4));
  uint32_t bits = 0;
  std::memcpy(&bits, b.data(), 4);
  return std::bit_cast<float>(bits);
}

Result<double> read_avro_double(AvroCursor& cursor) {
  if (cursor.remaining() < 8) return avro_error(cursor.position, "expected eight bytes of an Avro double");
  KS_ASSIGN_OR_RETURN(std::string_view b, take_avro_bytes(cursor, 8));
  uint64_t bits = 0;
  std::memcpy(&bits, b.data(), 8);
  return std::bit_cast<double>(bits);
}

Result<AvroBlockCount> read_avro_block_count(AvroCursor& cursor) {
  KS_ASSIGN_OR_RETURN(int64_t count, read_avro_long(cursor));
  AvroBlockCount out;
  // A count of zero or more stands alone and leaves byte_size unset, which is how skip knows it
  // must walk the entries. A negative count is followed by the block's size in bytes: -3 then 40
  // gives count 3, computed as -(-3 + 1) + 1, and byte_size 40. Zero marks the end of an array or
  // map.
  if (count >= 0) {
    out.count = static_cast<uint64_t>(count);
    return out;
  }
  KS_ASSIGN_OR_RETURN(int64_t size, read_avro_long(cursor));
  if (size < 0) return error_avro_block_byte_size(cursor.position, size);
  // The magnitude as unsigned, so -2^63 announces 2^63 entries; the node budget of the walk ends such a block.
  out.count = static_cast<uint64_t>(-(count + 1)) + 1;
  out.byte_size = static_cast<uint64_t>(size);
  return out;
}

// ---- Budget steps --------------------------------------------------------------------

Status take_datum_node(uint64_t limit, uint64_t& remaining) {
  // The budget is decremented through the reference, so sibling and nested values all draw on one
  // total. The limit appears only in the message.
  if (remaining == 0) return avro_error(0, fmt::format("expected an Avro datum of at most {} nodes", limit));
  --remaining;
  return ok();
}

Result<uint64_t> enter_datum_level(uint64_t limit, uint64_t depth) {
  // The new depth is returned rather than stored, so siblings start from the same level. With a
  // limit of 64, depth 63 may enter level 64, and depth 64 is refused.
  if (depth < limit) return depth + 1;
  return avro_error(0, fmt::format("expected an Avro datum at most {} levels deep", limit));
}

// ---- Helpers ----------------------------------------------------------------------------

void write_avro_long(std::string& out, int64_t value) {
  // Zig-zag keeps small magnitudes short: 0, -1, 1, -2 become 0, 1, 2, 3. The left shift is done
  // unsigned so the top bit drops out without signed overflow, and the arithmetic right shift
  // yields all ones for a negative value, which flips the bits.
  uint64_t n = (static_cast<uint64_t>(value) << 1) ^ static_cast<uint64_t>(value >> 63);
  // Ten bytes hold the longest case, 64 bits in groups of seven. The value 150 zig-zags to 300 and
  // is written as AC 02: the low seven bits with the continuation bit set, then the rest.
  char buf[10];
  int len = 0;
  while (n >= 0x80) {
    buf[len++] = static_cast<char>((n & 0x7F) | 0x80);
    n >>= 7;
  }
  buf[len++] = static_cast<char>(n);
  out.append(buf, len);
}

void write_avro_bytes(std::string& out, std::string_view bytes) {
  write_avro_long(out, static_cast<int64_t>(bytes.size()));
  out.append(bytes);
}

// Reads a big-endian two's complement integer of any length. Empty input counts as zero, and
// nullopt means the value does not fit 128 bits, not that the bytes are malformed.
std::optional<int128> avro_decimal_bytes_to_i128(std::string_view bytes) noexcept {
  if (bytes.empty()) return 0;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  bool negative = (p[0] & 0x80) != 0;
  if (n > 16) {
    uint8_t fill = negative ? 0xFF : 0x00;
    for (std::size_t i = 0; i < n - 16; ++i) {
      if (p[i] != fill) return std::nullopt;
    }
    // Dropping the padding must not change the sign. The 17 bytes 00 80 00 ... pass the fill test,
    // but the 16 kept bytes begin with 80 and would read as a negative number, so the value is
    // refused.
    if (((p[n - 16] & 0x80) != 0) != negative) return std::nullopt;
    p += n - 16;
    n = 16;
  }
  // Starting from all ones sign-extends short negative input: the single byte 80 gives -128, while
  // 00 80 gives 128.
  scalar::uint128 acc = negative ? ~scalar::uint128{0} : 0;
  for (std::size_t i = 0; i < n; ++i) acc = (acc << 8) | p[i];
  return static_cast<int128>(acc);
}

std::string avro_decimal_min_bytes(int128 value) {
  std::string out;
  for (int i = 15; i >= 0; --i) out += static_cast<char>(static_cast<uint8_t>(static_cast<scalar::uint128>(value) >> (8 * i)));
  // Drop leading bytes that only repeat the sign of the next one.
  std::size_t start = 0;
  // Stopping at index 15 keeps at least one byte, so 0 is written as 00 and -1 as FF. The value
  // 128 stays 00 80, because dropping the 00 would leave a byte whose top bit reads as negative.
  while (start < 15) {
    uint8_t b = static_cast<uint8_t>(out[start]);
    uint8_t next = static_cast<uint8_t>(out[start + 1]);
    if ((b == 0x00 && (next & 0x80) == 0) || (b == 0xFF && (next & 0x80) != 0)) {
      ++start;
    } else {
      break;
    }
  }
  return out.substr(start);
}

// Widens the shortest form to the fixed size by repeating the sign on the left: -2 in four bytes
// is FF FF FF FE. A value whose shortest form is longer than the size gives nullopt instead of
// being cut.
std::optional<std::string> avro_decimal_fixed_bytes(int128 value, uint64_t size) {
  std::string shortest = avro_decimal_min_bytes(value);
  if (shortest.size() > size) return std::nullopt;
  char fill = value < 0 ? static_cast<char>(0xFF) : 0;
  return std::string(size - shortest.size(), fill) + shortest;
}

std::optional<I256> avro_decimal_bytes_to_i256(std::string_view bytes) noexcept {
  if (bytes.empty()) return I256();
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  std::size_t n = bytes.size();
  const bool negative = (p[0] & 0x80) != 0;
  const uint8_t fill = negative ? 0xFF : 0x00;
  // The same rule as in the 128-bit reader: surplus leading bytes must be pure sign padding, and
  // the first byte kept must still carry that sign.
  if (n > 32) {
    for (std::size_t i = 0; i < n - 32; ++i) {
      if (p[i] != fill) return std::nullopt;
    }
    if (((p[n - 32] & 0x80) != 0) != negative) return std::nullopt;
    p += n - 32;
    n = 32;
  }
  // Shorter input is right-aligned in a buffer already filled with the sign byte, so the word loop
  // can treat every length as exactly 32 bytes.
  std::array<uint8_t, 32> wide;
  wide.fill(fill);
  std::memcpy(wide.data() + (32 - n), p, n);
  std::array<uint64_t, 4> words{};
  for (std::size_t w = 0; w < 4; ++w) {
    uint64_t word = 0;
    // Word 0 is the least significant, so it is built from bytes 24 to 31 of the big-endian
    // buffer, and word 3 from bytes 0 to 7.
    for (std::size_t b = 0; b < 8; ++b) word = (word << 8) | wide[(3 - w) * 8 + b];
    words[w] = word;
  }
  return I256::from_words(words);
}

std::string avro_decimal_min_bytes(const I256& value) {
  std::string out(32, '\0');
  for (std::size_t w = 0; w < 4; ++w) {
    for (std::size_t b = 0; b < 8; ++b) {
      // The inverse of the word order used when reading: word 0 fills the last eight bytes, and
      // its lowest byte (b = 7, shift 0) lands at index 31.
      out[(3 - w) * 8 + b] = static_cast<char>(static_cast<uint8_t>(value.words()[w] >> (8 * (7 - b))));
    }
  }
  std::size_t start = 0;
  while (start < 31) {
    const auto b = static_cast<uint8_t>(out[start]);
    const auto next = static_cast<uint8_t>(out[start + 1]);
    if ((b == 0x00 && (next & 0x80) == 0) || (b == 0xFF && (next & 0x80) != 0)) {
      ++start;
    } else {
      break;
    }
  }
  return out.substr(start);
}

std::optional<std::string> avro_decimal_fixed_bytes(const I256& value, uint64_t size) {
  std::string shortest = avro_decimal_min_bytes(value);
  if (shortest.size() > size) return std::nullopt;
  const char fill = value.is_negative() ? static_cast<char>(0xFF) : 0;
  return std::string(size - shortest.size(), fill) + shortest;
}

Result<AvroDurationParts> read_avro_duration(std::string_view bytes, uint64_t position) {
  if (bytes.size() != 12) {
    return avro_error(position, fmt::format("expected 12 bytes for an Avro duration, got {}", bytes.size()));
  }
  uint32_t parts[3];
  for (int i = 0; i < 3; ++i) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data()) + 4 * i;
    // The parts are little-endian, unlike decimals. The top byte is made unsigned before its
    // shift, since a value of 0x80 or more moved up by 24 bits does not fit a signed int.
    parts[i] = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
  }
  // Months and days are unsigned on the wire but signed in the result, so the upper half of their
  // range is refused rather than turned negative. Milliseconds use the full 32 bits: they are
  // widened to 64 bits before the multiplication, and the largest product, about 4.3e15, fits.
  if (parts[0] > 0x7FFFFFFFu) return error_avro_duration_component(position, "months", parts[0]);
  if (parts[1] > 0x7FFFFFFFu) return error_avro_duration_component(position, "days", parts[1]);
  return AvroDurationParts{static_cast<int32_t>(parts[0]), static_cast<int32_t>(parts[1]),
                           static_cast<int64_t>(parts[2]) * 1'000'000};
}

Result<Scalar> decode_avro_duration(std::string_view bytes, uint64_t position) {
  KS_ASSIGN_OR_RETURN(const AvroDurationParts parts, read_avro_duration(bytes, position));
  scalar::Interval v;
  v.months = parts.months;
  v.days = parts.days;
  v.nanoseconds = parts.nanoseconds;
  v.unit = TimeUnit::MonthDayNano;
  return Scalar::interval(v);
}

Result<std::array<char, 12>> encode_avro_duration(int32_t months, int32_t days, int64_t nanoseconds) {
  // Only whole milliseconds can be stored, so 1,500,000 ns is refused instead of rounded, and the
  // later division is exact. One month, two days and 3,000,000 ns come out as the little-endian
  // numbers 1, 2 and 3.
  if (nanoseconds % 1'000'000 != 0) {
    return avro_error(0, fmt::format("expected whole milliseconds for an Avro duration, got {} nanoseconds", nanoseconds));
  }
  if (months < 0) return avro_error(0, fmt::format("expected a non-negative duration months, got {}", months));
  if (days < 0) return avro_error(0, fmt::format("expected a non-negative duration days, got {}", days));
  int64_t millis = nanoseconds / 1'000'000;
  if (millis < 0 || millis > 0xFFFFFFFFll) {
    return avro_error(0, fmt::format("expected a duration within u32 milliseconds, got {} nanoseconds", nanoseconds));
  }
  std::array<char, 12> out{};
  uint32_t parts[3] = {static_cast<uint32_t>(months), static_cast<uint32_t>(days), static_cast<uint32_t>(millis)};
  for (int i = 0; i < 3; ++i) {
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((parts[i] >> (8 * b)) & 0xFF);
  }
  return out;
}

Result<Scalar> avro_logical_value(const AvroNode& node, Scalar raw) {
  // The schema decides the scalar type that the raw value is brought to. A node without one is an
  // error here, as is a failure to derive the type.
  KS_ASSIGN_OR_RETURN(std::optional<DataType> type, avro_scalar_data_type(node));
  if (!type) return avro_error(0, fmt::format("expected an Avro scalar value, got {}", node.kind_name()));
  // Not the empty-text-as-null gate: a present datum never becomes a null.
  return value::canonicalize_for_datatype(*type, std::move(raw));
}

// ---- Leaf values ------

Scalar avro_float_value(float v) {
  // Only a NaN differs from itself. Every NaN is replaced by one fixed quiet pattern, so the sign
  // and payload bits of the input do not reach the scalar.
  if (v != v) return Scalar::f32(std::bit_cast<float>(uint32_t{0x7FC00000}));
  return Scalar::f32(v);
}

Scalar avro_double_value(double v) {
  if (v != v) return Scalar::f64(std::bit_cast<double>(uint64_t{0x7FF8000000000000ull}));
  return Scalar::f64(v);
}

Scalar avro_temporal_value(AvroKind kind, int64_t v) {
    // Plain timestamps carry the UTC zone, while dates, times and local timestamps carry the naive
    // one. The default branch serves local nanoseconds but would accept any other kind too, so
    // callers must pass temporal kinds only.
    switch (kind) {
      case AvroKind::Date: return Scalar::temporal(ScalarKind::Date32, v, TimeUnit::Day, once::kNaiveZoneId);
    case AvroKind::TimeMillis: return Scalar::temporal(ScalarKind::Time32, v, TimeUnit::Millisecond, once::kNaiveZoneId);
    case AvroKind::TimeMicros: return Scalar::temporal(ScalarKind::Time64, v, TimeUnit::Microsecond, once::kNaiveZoneId);
      case AvroKind::TimestampMillis: return Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Millisecond, once::kUtcZoneId);
      case AvroKind::TimestampMicros: return Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Microsecond, once::kUtcZoneId);
      case AvroKind::TimestampNanos: return Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Nanosecond, once::kUtcZoneId);
      case AvroKind::LocalTimestampMillis:
        return Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Millisecond, once::kNaiveZoneId);
      case AvroKind::LocalTimestampMicros:
        return Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Microsecond, once::kNaiveZoneId);
      default: return Scalar::temporal(ScalarKind::DateTime64, v, TimeUnit::Nanosecond, once::kNaiveZoneId);
    }
  }

Result<Scalar> avro_decimal_value(const AvroNode& schema, std::string_view bytes, uint64_t position) {
    // A signed 128-bit integer holds every number of 38 digits but not every one of 39, so a
    // larger precision takes the 256-bit path. The declared precision picks the path, not the
    // length of the bytes.
    if (schema.as_decimal().precision > 38) {
      const std::optional<I256> wide = avro_decimal_bytes_to_i256(bytes);
      if (!wide) return error_avro_wide_decimal_bytes(position, bytes.size());
      // Called for its error alone, ahead of the cast that narrows the scale to eight bits, where
      // 300 would turn into 44.
      KS_TRY(avro_scalar_data_type(schema));
      return avro_logical_value(schema, Scalar::d256(*wide, static_cast<int8_t>(schema.as_decimal().scale)));
    }
    auto unscaled = avro_decimal_bytes_to_i128(bytes);
    if (!unscaled) return error_avro_decimal_bytes(position, bytes.size());
    // The data type check comes first so that a scale past i8 is refused by it.
    KS_TRY(avro_scalar_data_type(schema));
    return avro_logical_value(schema, Scalar::d128(*unscaled, static_cast<int8_t>(schema.as_decimal().scale)));
  }


// ---- Leaves ------------------------------------------------------------------------------

std::optional<AvroWireClass> avro_wire_class(const AvroNode& node) {
  // Sorts leaf kinds by how their bytes are laid out, so logical types share the class of the type
  // beneath them. A decimal is fixed or length-prefixed depending on its schema. An empty result
  // means the node is not a leaf, and decode uses that to choose its path.
  switch (node.kind()) {
    case AvroKind::Null: return AvroWireClass{AvroWireKind::Null};
    case AvroKind::Boolean: return AvroWireClass{AvroWireKind::Boolean};
    case AvroKind::Int:
    case AvroKind::Date:
    case AvroKind::TimeMillis: return AvroWireClass{AvroWireKind::Int};
    case AvroKind::Long:
    case AvroKind::TimeMicros:
    case AvroKind::TimestampMillis:
    case AvroKind::TimestampMicros:
    case AvroKind::TimestampNanos:
    case AvroKind::LocalTimestampMillis:
    case AvroKind::LocalTimestampMicros:
    case AvroKind::LocalTimestampNanos: return AvroWireClass{AvroWireKind::Long};
    case AvroKind::Float: return AvroWireClass{AvroWireKind::Float};
    case AvroKind::Double: return AvroWireClass{AvroWireKind::Double};
    case AvroKind::Bytes: return AvroWireClass{AvroWireKind::Bytes};
    case AvroKind::String:
    case AvroKind::Uuid: return AvroWireClass{AvroWireKind::String};
    case AvroKind::Decimal:
      if (node.as_decimal().fixed) return AvroWireClass{AvroWireKind::Fixed, node.as_decimal().fixed->size};
      return AvroWireClass{AvroWireKind::Bytes};
    case AvroKind::Fixed:
    case AvroKind::Duration:
    case AvroKind::FixedUuid: return AvroWireClass{AvroWireKind::Fixed, node.as_fixed().size};
    default: return std::nullopt;
  }
}

namespace {

Result<int64_t> read_int_or_long(AvroCursor& cur, AvroWireKind kind) {
  // The bytes look the same for both kinds; the int route only adds the 32-bit range check.
  if (kind == AvroWireKind::Int) {
    KS_ASSIGN_OR_RETURN(int32_t v, read_avro_int(cur));
    return v;
  }
  return read_avro_long(cur);
}

}  // namespace

Result<Scalar> decode_avro_leaf(AvroCursor& cur, const AvroWireClass& wire, const AvroNode& reader) {
  // The reader's kind selects the resulting scalar and the wire class says how to consume the
  // bytes. They may differ where a value is widened: an int read as long, float or double, or a
  // float read as double.
  AvroKind kind = reader.kind();
  switch (kind) {
    case AvroKind::Null: return Scalar::null();
    case AvroKind::Boolean: {
      KS_ASSIGN_OR_RETURN(std::string_view b, take_avro_bytes(cur, 1));
      return Scalar::boolean(b[0] != 0);
    }
    case AvroKind::Int: {
      KS_ASSIGN_OR_RETURN(int32_t v, read_avro_int(cur));
      return Scalar::i32(v);
    }
    case AvroKind::Long: {
      KS_ASSIGN_OR_RETURN(int64_t v, read_int_or_long(cur, wire.kind));
      return Scalar::i64(v);
    }
    case AvroKind::Float:
      if (wire.kind == AvroWireKind::Float) {
        KS_ASSIGN_OR_RETURN(float v, read_avro_float(cur));
        return avro_float_value(v);
      } else {
        KS_ASSIGN_OR_RETURN(int64_t v, read_int_or_long(cur, wire.kind));
        // Integers beyond 24 bits may be rounded here: 16777217 becomes 16777216.
        return avro_float_value(static_cast<float>(v));
      }
    case AvroKind::Double:
      if (wire.kind == AvroWireKind::Float) {
        KS_ASSIGN_OR_RETURN(float v, read_avro_float(cur));
        return avro_double_value(v);
      } else if (wire.kind == AvroWireKind::Double) {
        KS_ASSIGN_OR_RETURN(double v, read_avro_double(cur));
        return avro_double_value(v);
      } else {
        KS_ASSIGN_OR_RETURN(int64_t v, read_int_or_long(cur, wire.kind));
        return avro_double_value(static_cast<double>(v));
      }
    case AvroKind::Bytes: {
      KS_ASSIGN_OR_RETURN(std::string_view b, read_avro_bytes(cur));
      return Scalar::bytes(b);
    }
    case AvroKind::String: {
      KS_ASSIGN_OR_RETURN(std::string_view s, read_avro_string(cur));
      // The copy skips validation because read_avro_string has already checked the UTF-8.
      return Scalar::string(Text::copy_unchecked(s));
    }
    case AvroKind::Date:
    case AvroKind::TimeMillis: {
      KS_ASSIGN_OR_RETURN(int32_t v, read_avro_int(cur));
      return avro_temporal_value(kind, v);
    }
    case AvroKind::TimeMicros:
    case AvroKind::TimestampMillis:
    case AvroKind::TimestampMicros:
    case AvroKind::TimestampNanos:
    case AvroKind::LocalTimestampMillis:
    case AvroKind::LocalTimestampMicros:
    case AvroKind::LocalTimestampNanos: {
      KS_ASSIGN_OR_RETURN(int64_t v, read_int_or_long(cur, wire.kind));
      return avro_temporal_value(kind, v);
    }
    case AvroKind::Uuid: {
      KS_ASSIGN_OR_RETURN(std::string_view s, read_avro_string(cur));
      return avro_logical_value(reader, Scalar::string(Text::copy_unchecked(s)));
    }
    case AvroKind::Decimal: {
      std::string_view b;
      if (wire.kind == AvroWireKind::Fixed) {
        KS_ASSIGN_OR_RETURN(b, take_avro_bytes(cur, wire.size));
      } else {
        KS_ASSIGN_OR_RETURN(b, read_avro_bytes(cur));
      }
      // The position passed on is the one after the decimal's bytes, so errors about the value
      // point past it.
      return avro_decimal_value(reader, b, cur.position);
    }
    case AvroKind::Duration: {
      KS_ASSIGN_OR_RETURN(std::string_view b, take_avro_bytes(cur, wire.size));
      KS_ASSIGN_OR_RETURN(Scalar v, decode_avro_duration(b, cur.position));
      return avro_logical_value(reader, std::move(v));
    }
    case AvroKind::Fixed:
    case AvroKind::FixedUuid: {
      KS_ASSIGN_OR_RETURN(std::string_view b, take_avro_bytes(cur, wire.size));
      return avro_logical_value(reader, Scalar::bytes(b));
    }
    default: break;
  }
  return avro_error(0, fmt::format("expected a leaf reader schema, got {}", reader.kind_name()));
}

// ---- Decoding ------------------------------------------------------------------------------

namespace {


template <class T>
Status drop(Result<T> r) {
  if (!r) return std::move(r).error();
  return ok();
}

// Holds references only, so the context, cursor and budget must outlive it. Progress made in a
// walk is visible to the caller even when the walk fails.
struct Walk {
  const AvroDatumContext& ctx;
  AvroCursor& cur;
  uint64_t& remaining;

  Status node() { return take_datum_node(ctx.limits.max_nodes, remaining); }
  Result<uint64_t> level(uint64_t depth) { return enter_datum_level(ctx.limits.max_depth, depth); }

  // Follows unions and references in place; the node and depth change.
  Status settle(const AvroNode*& schema, uint64_t& depth) {
    // Each hop costs one level and one node. A named reference consumes no input, so without that
    // cost a chain of references leading back to itself would never end. The depth is the caller's
    // own copy, so the extra levels apply to this value and what lies below it, not to its
    // siblings.
    while (true) {
      if (schema->kind() == AvroKind::Union) {
        KS_ASSIGN_OR_RETURN(depth, level(depth));
        KS_ASSIGN_OR_RETURN(int64_t index, read_avro_long(cur));
        const AvroBranches& branches = schema->branches();
        if (index < 0 || static_cast<uint64_t>(index) >= branches.size()) {
          return error_avro_union_branch(cur.position, branches.size(), index);
        }
        KS_TRY(node());
        schema = &branches[static_cast<std::size_t>(index)];
      } else if (schema->kind() == AvroKind::Named) {
        KS_ASSIGN_OR_RETURN(const AvroNode* def, lookup_named_type(*ctx.named_types, schema->reference()));
        KS_ASSIGN_OR_RETURN(depth, level(depth));
        KS_TRY(node());
        schema = def;
      } else {
        return ok();
      }
    }
  }

  Result<Scalar> decode(const AvroNode* schema, uint64_t depth) {
    // One node is charged on entry and settle adds one per hop, so a nullable int written as a
    // union costs two. Settling must come before the leaf test, since neither a union nor a
    // reference has a wire class.
    KS_TRY(node());
    KS_TRY(settle(schema, depth));
    if (const std::optional<AvroWireClass> wire = avro_wire_class(*schema)) {
      return decode_avro_leaf(cur, *wire, *schema);
    }
    switch (schema->kind()) {
      case AvroKind::Enum: {
        KS_ASSIGN_OR_RETURN(int64_t index, read_avro_long(cur));
        const auto& symbols = schema->as_enum().symbols;
        if (index < 0 || static_cast<uint64_t>(index) >= symbols.size()) {
          return error_avro_enum_index(cur.position, symbols.size(), index);
        }
        return Scalar::string(symbols[static_cast<std::size_t>(index)]);
      }
      case AvroKind::Record: return record(schema->as_record(), depth);
      case AvroKind::Array:
      case AvroKind::Map: return blocks(*schema, depth);
      default: break;
    }
    return Scalar::null();
  }

  Result<Scalar> record(const AvroRecord& r, uint64_t depth) {
    // The level is taken before the variant branch, so a variant record obeys the depth limit as
    // well, although its fields are read in place.
    KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
    if (r.variant) {
      std::string_view metadata;
      std::string_view value;
      for (const AvroField& f : r.fields) {
        KS_TRY(node());
        // Fields are told apart by name, so metadata may come before or after the value. Both
        // views point into the cursor's bytes.
        KS_ASSIGN_OR_RETURN(std::string_view b, read_avro_bytes(cur));
        (f.name.view() == "metadata" ? metadata : value) = b;
      }
      // Called for its error only, so a payload that does not parse is refused before the scalar
      // is built.
      KS_TRY(variant::variant_value_payload(metadata, value));
      return Scalar::variant(metadata, value);
    }
    std::vector<scalar::OwnedNamedValue> entries;
    entries.reserve(r.fields.size());
    for (const AvroField& f : r.fields) {
      KS_ASSIGN_OR_RETURN(Scalar v, decode(&f.type, inner));
      entries.emplace_back(f.name, std::move(v));
    }
    return scalar::record_scalar_from_fields(std::move(entries));
  }

  Result<Scalar> blocks(const AvroNode& schema, uint64_t depth) {
    KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
    bool is_map = schema.kind() == AvroKind::Map;
    std::vector<Scalar> items;
    std::vector<std::pair<Scalar, Scalar>> pairs;
    // Blocks are read until one has count 0. An array of longs with bytes 04 02 06 00 is a block
    // of two entries, 1 and 3, followed by the end. A byte size, if present, is not used here.
    while (true) {
      KS_ASSIGN_OR_RETURN(AvroBlockCount block, read_avro_block_count(cur));
      if (block.count == 0) break;
      // The count comes from the data, so nothing is reserved from it. Entries such as nulls take
      // no bytes, and then only the node charge inside decode stops a huge count.
      for (uint64_t i = 0; i < block.count; ++i) {
        if (is_map) {
          // The key is charged separately, so a map entry costs at least two nodes. It is read as
          // raw bytes and checked here so that bad UTF-8 gets an error naming the map key.
          KS_TRY(node());
          KS_ASSIGN_OR_RETURN(std::string_view key, read_avro_bytes(cur));
          if (!is_valid_utf8(key)) return error_avro_map_key_utf8(cur.position, utf8_fault_detail(key));
          KS_ASSIGN_OR_RETURN(Scalar v, decode(&schema.inner(), inner));
          pairs.emplace_back(Scalar::string(Text::copy_unchecked(key)), std::move(v));
        } else {
          KS_ASSIGN_OR_RETURN(Scalar v, decode(&schema.inner(), inner));
          items.push_back(std::move(v));
        }
      }
    }
    if (is_map) return scalar::mapping_scalar_from_pairs(std::move(pairs));
    if (items.empty()) return scalar::empty_serie_scalar();
    return scalar::serie_scalar_from_values(std::move(items));
  }

  // Must consume exactly the bytes that decode would, or whatever follows is read from the wrong
  // place. It checks only what is needed to find the end of the value: UTF-8, enum indexes and the
  // 32-bit range are not looked at.
  Status skip(const AvroNode* schema, uint64_t depth) {
    KS_TRY(node());
    KS_TRY(settle(schema, depth));
    switch (schema->kind()) {
      case AvroKind::Null: return ok();
      case AvroKind::Boolean: return drop(take_avro_bytes(cur, 1));
      case AvroKind::Float: return drop(read_avro_float(cur));
      case AvroKind::Double: return drop(read_avro_double(cur));
      case AvroKind::Int:
      case AvroKind::Long:
      case AvroKind::Date:
      case AvroKind::TimeMillis:
      case AvroKind::TimeMicros:
      case AvroKind::TimestampMillis:
      case AvroKind::TimestampMicros:
      case AvroKind::TimestampNanos:
      case AvroKind::LocalTimestampMillis:
      case AvroKind::LocalTimestampMicros:
      case AvroKind::LocalTimestampNanos:
      case AvroKind::Enum: return drop(read_avro_long(cur));
      case AvroKind::Bytes:
      case AvroKind::String:
      case AvroKind::Uuid: return drop(read_avro_bytes(cur));
      case AvroKind::Decimal:
        if (schema->as_decimal().fixed) return drop(take_avro_bytes(cur, schema->as_decimal().fixed->size));
        return drop(read_avro_bytes(cur));
      case AvroKind::Fixed:
      case AvroKind::Duration:
      case AvroKind::FixedUuid: return drop(take_avro_bytes(cur, schema->as_fixed().size));
      case AvroKind::Record: {
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        for (const AvroField& f : schema->as_record().fields) KS_TRY(skip(&f.type, inner));
        return ok();
      }
      case AvroKind::Array:
      case AvroKind::Map: {
        KS_ASSIGN_OR_RETURN(uint64_t inner, level(depth));
        bool is_map = schema->kind() == AvroKind::Map;
        while (true) {
          KS_ASSIGN_OR_RETURN(AvroBlockCount block, read_avro_block_count(cur));
          if (block.count == 0) return ok();
          // A sized block is jumped over in one bounds-checked step, and its entries cost no
          // nodes. The loop still makes progress when the size is 0, because the count and the
          // size each took at least one byte.
          if (block.byte_size) {
            KS_TRY(take_avro_bytes(cur, *block.byte_size));
            continue;
          }
          for (uint64_t i = 0; i < block.count; ++i) {
            if (is_map) {
              KS_TRY(node());
              // Keys have no schema node of their own, so the key is passed over here and skip
              // handles the value alone.
              KS_TRY(read_avro_bytes(cur));
            }
            KS_TRY(skip(&schema->inner(), inner));
          }
        }
      }
      // settle returns only when the node is neither of these, so the cases just complete the
      // switch.
      case AvroKind::Union:
      case AvroKind::Named: break;
    }
    return ok();
  }
};

}  // namespace

Result<Scalar> decode_avro_datum(const AvroDatumContext& context, const AvroNode& schema, AvroCursor& cursor,
                                 uint64_t depth, uint64_t& remaining) {
  // The walk starts at the caller's depth and spends the caller's budget. Passing the same budget
  // to several calls, decoding or skipping, puts them under one total.
  Walk walk{context, cursor, remaining};
  return walk.decode(&schema, depth);
}

Status skip_avro_datum(const AvroDatumContext& context, const AvroNode& schema, AvroCursor& cursor, uint64_t depth,
                       uint64_t& remaining) {
  Walk walk{context, cursor, remaining};
  return walk.skip(&schema, depth);
}

}  // namespace kestrum::avro
