/*
 * Decodes one value stream into a Scalar. read_value_stream checks the version byte, has
 * decode_stream_value read the top value and then requires the input to be used up.
 * decode_stream_value reads a tag and hands the payload to the helper for that range of tags;
 * sequences, structs and maps come back to it for their children, one level deeper. All of them
 * move the one cursor in ValueStreamReader, so parts must be read in the order they were written.
 * The first failure ends the whole decode, and no partial value is returned.
 */
#include "kestrum/valuestream/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "kestrum/datatype/kinds.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/leaf/string_value.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/valuestream/format.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/valuestream/value_rules.h"
#include "kestrum/variant/variant.h"
#include "kestrum/wkb/wkb.h"

namespace kestrum::valuestream {

using scalar::ScalarKind;
using scalar::TimeUnit;

namespace {

constexpr std::string_view kEndsEarly = "the stream ends before its value does";

Error stream_error(uint64_t position, std::string_view reason) {
  return Error::codec("value", position, Text::copy_unchecked(reason));
}
// The position is that of the cursor when the check fails, usually just past the bytes in
// question: an out-of-range unit byte at offset 5 is reported at 6.
Error stream_error(const ValueStreamReader& r, std::string_view reason) { return stream_error(r.position, reason); }

template <class T>
Result<T> read_le(ValueStreamReader& r) {
  // The bytes are copied without swapping, so a big-endian build has to stop here. memcpy is used
  // because the value may start at any offset, aligned or not.
  static_assert(std::endian::native == std::endian::little, "the stream's fixed-width numbers are little-endian");
  KS_ASSIGN_OR_RETURN(std::string_view bytes, read_stream_bytes(r, sizeof(T)));
  T value;
  std::memcpy(&value, bytes.data(), sizeof(T));
  return value;
}

// Any NaN becomes the one quiet NaN of its width, sign cleared, so that
// equal values read from the stream are equal bit for bit.
uint16_t canonical_f16(uint16_t bits) {
  // All exponent bits set with a nonzero fraction is a NaN: 0xFE01 becomes 0x7E00. Infinity,
  // 0x7C00, has a zero fraction and keeps its bits, as does its negative.
  return (bits & 0x7C00) == 0x7C00 && (bits & 0x03FF) != 0 ? uint16_t{0x7E00} : bits;
}
uint32_t canonical_f32(uint32_t bits) {
  return (bits & 0x7F800000u) == 0x7F800000u && (bits & 0x007FFFFFu) != 0 ? 0x7FC00000u : bits;
}
uint64_t canonical_f64(uint64_t bits) {
  constexpr uint64_t kExponent = 0x7FF0000000000000ull;
  return (bits & kExponent) == kExponent && (bits & 0x000FFFFFFFFFFFFFull) != 0 ? 0x7FF8000000000000ull : bits;
}

// The scalar kind whose data type id is the tag, for the tags that are a
// kind's own id.
ScalarKind kind_of_tag(uint8_t t) {
  static const auto table = [] {
    std::array<uint8_t, 256> kinds{};
    // 0xFF marks a tag that is no kind's id. The lookup returns it unchecked, so callers must pass
    // only tags that do have a kind.
    kinds.fill(0xFF);
    for (int k = 0; k < scalar::kScalarKindCount; ++k) {
      kinds[static_cast<uint8_t>(scalar::scalar_kind_datatype_id(static_cast<ScalarKind>(k)))] =
          static_cast<uint8_t>(k);
    }
    return kinds;
  }();
  return static_cast<ScalarKind>(table[t]);
}

// The payload differs by kind: dates hold only a count, with the unit implied; datetimes and times
// hold unit, zone and count; durations, the default case, hold unit and count. 32-bit counts are
// widened to int64_t with their sign.
Result<Scalar> read_temporal(ValueStreamReader& r, uint8_t t) {
  const ScalarKind kind = kind_of_tag(t);
  TimeUnit unit = TimeUnit::Day;
  uint32_t zone = once::kNaiveZoneId;
  int64_t count = 0;
  switch (kind) {
    case ScalarKind::Date32: {
      KS_ASSIGN_OR_RETURN(count, read_le<int32_t>(r));
      break;
    }
    case ScalarKind::Date64: {
      unit = TimeUnit::Millisecond;
      KS_ASSIGN_OR_RETURN(count, read_le<int64_t>(r));
      break;
    }
    case ScalarKind::DateTime64:
    case ScalarKind::Time32:
    case ScalarKind::Time64: {
      KS_ASSIGN_OR_RETURN(unit, read_stream_unit(r));
      KS_ASSIGN_OR_RETURN(zone, read_stream_zone(r));
      if (kind == ScalarKind::Time32) {
        KS_ASSIGN_OR_RETURN(count, read_le<int32_t>(r));
      } else {
        KS_ASSIGN_OR_RETURN(count, read_le<int64_t>(r));
      }
      break;
    }
    default: {
      KS_ASSIGN_OR_RETURN(unit, read_stream_unit(r));
      if (kind == ScalarKind::Duration32) {
        KS_ASSIGN_OR_RETURN(count, read_le<int32_t>(r));
      } else {
        KS_ASSIGN_OR_RETURN(count, read_le<int64_t>(r));
      }
      break;
    }
  }
  // read_stream_unit and read_stream_zone only establish that the unit and the zone exist; whether
  // they suit this kind is decided here, before the scalar is built.
  KS_TRY(check_temporal_payload(kind, unit, zone));
  return Scalar::temporal(kind, count, unit, zone);
}

// The payload is a fixed 17 bytes: unit 1, months 4, days 4, nanoseconds 8.
Result<Scalar> read_interval(ValueStreamReader& r) {
  scalar::Interval v;
  KS_ASSIGN_OR_RETURN(v.unit, read_stream_unit(r));
  KS_ASSIGN_OR_RETURN(v.months, read_le<int32_t>(r));
  KS_ASSIGN_OR_RETURN(v.days, read_le<int32_t>(r));
  KS_ASSIGN_OR_RETURN(v.nanoseconds, read_le<int64_t>(r));
  KS_TRY(check_interval_payload(v));
  return Scalar::interval(v);
}

Result<Scalar> read_decimal(ValueStreamReader& r, uint8_t t) {
  KS_ASSIGN_OR_RETURN(uint8_t scale_byte, read_stream_byte(r));
  // The scale is signed and comes before the coefficient: byte 0xFE is scale -2.
  const auto scale = static_cast<int8_t>(scale_byte);
  switch (t) {
    case tag::kDecimal32: {
      KS_ASSIGN_OR_RETURN(int32_t c, read_le<int32_t>(r));
      return Scalar::d32(c, scale);
    }
    case tag::kDecimal64: {
      KS_ASSIGN_OR_RETURN(int64_t c, read_le<int64_t>(r));
      return Scalar::d64(c, scale);
    }
    case tag::kDecimal128: {
      KS_ASSIGN_OR_RETURN(int256::int128 c, read_le<int256::int128>(r));
      return Scalar::d128(c, scale);
    }
    default: {
      KS_ASSIGN_OR_RETURN(std::string_view bytes, read_stream_bytes(r, 32));
      std::array<uint64_t, 4> words{};
      std::memcpy(words.data(), bytes.data(), 32);
      return Scalar::d256(int256::I256::from_words(words), scale);
    }
  }
}

Result<Scalar> read_number(ValueStreamReader& r, uint8_t t) {
  switch (t) {
    case tag::kInt8: {
      KS_ASSIGN_OR_RETURN(int8_t v, read_le<int8_t>(r));
      return Scalar::i8(v);
    }
    case tag::kInt16: {
      KS_ASSIGN_OR_RETURN(int16_t v, read_le<int16_t>(r));
      return Scalar::i16(v);
    }
    case tag::kInt32: {
      KS_ASSIGN_OR_RETURN(int32_t v, read_le<int32_t>(r));
      return Scalar::i32(v);
    }
    case tag::kInt64: {
      KS_ASSIGN_OR_RETURN(int64_t v, read_le<int64_t>(r));
      return Scalar::i64(v);
    }
    case tag::kInt128: {
      KS_ASSIGN_OR_RETURN(int256::int128 v, read_le<int256::int128>(r));
      return Scalar::i128(v);
    }
    case tag::kUInt8: {
      KS_ASSIGN_OR_RETURN(uint8_t v, read_le<uint8_t>(r));
      return Scalar::u8(v);
    }
    case tag::kUInt16: {
      KS_ASSIGN_OR_RETURN(uint16_t v, read_le<uint16_t>(r));
      return Scalar::u16(v);
    }
    case tag::kUInt32: {
      KS_ASSIGN_OR_RETURN(uint32_t v, read_le<uint32_t>(r));
      return Scalar::u32(v);
    }
    case tag::kUInt64: {
      KS_ASSIGN_OR_RETURN(uint64_t v, read_le<uint64_t>(r));
      return Scalar::u64(v);
    }
    case tag::kUInt128: {
      KS_ASSIGN_OR_RETURN(int256::uint128 v, read_le<int256::uint128>(r));
      return Scalar::u128(v);
    }
    case tag::kFloat16: {
      KS_ASSIGN_OR_RETURN(uint16_t bits, read_le<uint16_t>(r));
      return Scalar::f16_bits(canonical_f16(bits));
    }
    case tag::kFloat32: {
      KS_ASSIGN_OR_RETURN(uint32_t bits, read_le<uint32_t>(r));
      return Scalar::f32(std::bit_cast<float>(canonical_f32(bits)));
    }
    // Reached by kFloat64 only, since decode_stream_value passes on tags from kInt8 to kFloat64
    // and refuses unnamed bytes first. A NaN is normalized as an integer, before the bits become a
    // double.
    default: {
      KS_ASSIGN_OR_RETURN(uint64_t bits, read_le<uint64_t>(r));
      return Scalar::f64(std::bit_cast<double>(canonical_f64(bits)));
    }
  }
}

Result<Scalar> read_bytes_value(ValueStreamReader& r, uint8_t t) {
  // Tag 0x45 gives layout 4, which has a width before its block; tag 0x43 gives layout 2, and
  // width stays 0.
  const int layout = t - tag::kFirstBytes;
  uint32_t width = 0;
  if (byte_layout_has_width(layout)) {
    KS_ASSIGN_OR_RETURN(width, read_stream_width(r));
  }
  KS_ASSIGN_OR_RETURN(BlockContent block, read_stream_block(r));
  return scalar::binary_scalar_of_layout(layout, width, block.bytes());
}

Result<Scalar> read_text_value(ValueStreamReader& r, uint8_t t) {
  // Tag 0x5B gives layout 10: 10 / 6 = 1 picks the second text family and 10 % 6 = 4 a layout with
  // a width.
  const int layout = t - tag::kFirstText;
  const bool has_width = text_layout_has_width(layout);
  uint32_t width = 0;
  if (has_width) {
    KS_ASSIGN_OR_RETURN(width, read_stream_width(r));
  }
  KS_ASSIGN_OR_RETURN(BlockContent block, read_stream_text(r));
  // Without a width the check gets kPlaceholderBound, while the scalar below still gets 0. The
  // text is copied because the block, which may own a decompressed buffer, ends with this
  // function; the copy can be unchecked as read_stream_text has verified the UTF-8.
  KS_ASSIGN_OR_RETURN(Text text, string::check_string_value(static_cast<string::StringLayout>(layout),
                                                            has_width ? width : string::kPlaceholderBound,
                                                            Text::copy_unchecked(block.bytes())));
  return Scalar::string_of(scalar::string_kind_of(layout / 6, layout % 6), std::move(text), width);
}

Result<Scalar> read_serie(ValueStreamReader& r, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(uint64_t count, read_stream_varint(r));
  std::vector<Scalar> values;
  // A count of 2^60 reserves 65,536 entries and then fails at the first element the input lacks,
  // because every element takes at least its tag byte.
  values.reserve(static_cast<std::size_t>(std::min(count, kReserveCap)));
  for (uint64_t i = 0; i < count; ++i) {
    KS_ASSIGN_OR_RETURN(Scalar element, decode_stream_value(r, depth + 1));
    values.push_back(std::move(element));
  }
  return scalar::serie_scalar_from_values(std::move(values));
}

Result<Scalar> read_struct(ValueStreamReader& r, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(uint64_t count, read_stream_varint(r));
  // The keys are views into the input, which outlives this map. The map detects repeats and sorts
  // by name bytes, so fields streamed as b, a reach the record as a, b.
  std::map<std::string_view, Scalar> fields;
  for (uint64_t i = 0; i < count; ++i) {
    KS_ASSIGN_OR_RETURN(std::string_view name, read_stream_name(r));
    KS_ASSIGN_OR_RETURN(Scalar value, decode_stream_value(r, depth + 1));
    if (!fields.emplace(name, std::move(value)).second) {
      return stream_error(r, fmt::format("a struct naming {} twice", name));
    }
  }
  std::vector<scalar::OwnedNamedValue> entries;
  entries.reserve(fields.size());
  // Names are copied now, because the scalar may outlive the input that the views point into.
  for (auto& [name, value] : fields) entries.emplace_back(Text::copy_unchecked(name), std::move(value));
  return scalar::record_scalar_from_fields(std::move(entries));
}

Result<Scalar> read_map(ValueStreamReader& r, uint32_t depth) {
  KS_ASSIGN_OR_RETURN(uint64_t count, read_stream_varint(r));
  std::vector<std::pair<Scalar, Scalar>> pairs;
  pairs.reserve(static_cast<std::size_t>(std::min(count, kReserveCap)));
  for (uint64_t i = 0; i < count; ++i) {
    // A key can be any encoded value, not only text, and it counts as one level deeper just as its
    // value does. Repeated keys are left to the duplicate check in the mapping builder.
    KS_ASSIGN_OR_RETURN(Scalar key, decode_stream_value(r, depth + 1));
    KS_ASSIGN_OR_RETURN(Scalar value, decode_stream_value(r, depth + 1));
    pairs.emplace_back(std::move(key), std::move(value));
  }
  return scalar::mapping_scalar_from_pairs(std::move(pairs));
}

Result<Scalar> read_variant(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(BlockContent metadata, read_stream_block(r));
  KS_ASSIGN_OR_RETURN(BlockContent value, read_stream_block(r));
  KS_TRY(variant::variant_value_payload(metadata.bytes(), value.bytes()));
  return Scalar::variant(metadata.bytes(), value.bytes());
}

Error no_value_of_its_own(const ValueStreamReader& r, uint8_t t) {
  return stream_error(r, fmt::format("{} holds no value of its own",
                                     datatype::datatype_id_name(static_cast<datatype::DataTypeId>(t))));
}

}  // namespace

Result<uint8_t> read_stream_byte(ValueStreamReader& r) {
  if (r.remaining() == 0) return stream_error(r, kEndsEarly);
  return static_cast<uint8_t>(r.input[r.position++]);
}

// Each byte gives seven bits, lowest group first, and its high bit means that more follow: 0xAC
// 0x02 is 44 + (2 << 7) = 300.
Result<uint64_t> read_stream_varint(ValueStreamReader& r) {
  uint64_t value = 0;
  for (std::size_t i = 0; i < kMaxVarintBytes; ++i) {
    if (r.remaining() == 0) return stream_error(r, kEndsEarly);
    const auto byte = static_cast<uint8_t>(r.input[r.position++]);
    if (i + 1 == kMaxVarintBytes) {
      if ((byte & 0x80) != 0) return stream_error(r, "a size of more than ten bytes");
      // The tenth byte carries bit 63 only; any other bit set would be a
      // number past 64 bits, which no reading can hold exactly.
      if (byte > 1) return stream_error(r, "a size past 64 bits");
      return value | (uint64_t{byte} << 63);
    }
    value |= uint64_t{byte & 0x7Fu} << (7 * i);
    if ((byte & 0x80) == 0) return value;
  }
  return value;  // not reached: the tenth byte always returns
}

Result<std::string_view> read_stream_bytes(ValueStreamReader& r, uint64_t count) {
  // Compared with what remains, not as position + count, since a count near 2^64 would wrap around
  // and pass.
  if (count > r.remaining()) return stream_error(r, fmt::format("{} bytes announced, fewer held", count));
  std::string_view bytes = r.input.substr(r.position, count);
  r.position += count;
  return bytes;
}

// A name is a bare length and its bytes, with no compression byte, so the result is a view into
// the input; read_struct relies on that when it keeps names as map keys.
Result<std::string_view> read_stream_name(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(uint64_t length, read_stream_varint(r));
  KS_ASSIGN_OR_RETURN(std::string_view name, read_stream_bytes(r, length));
  if (!is_valid_utf8(name)) return stream_error(r, "a name that is not UTF-8");
  return name;
}

Result<uint32_t> read_stream_zone(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(uint64_t length, read_stream_varint(r));
  KS_ASSIGN_OR_RETURN(std::string_view name, read_stream_bytes(r, length));
  if (!is_valid_utf8(name)) return stream_error(r, "a zone that is not UTF-8");
  KS_ASSIGN_OR_RETURN(timezone::Timezone zone, timezone::parse_timezone(name));
  return zone.id();
}

Result<TimeUnit> read_stream_unit(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(uint8_t byte, read_stream_byte(r));
  // The cast below relies on MonthDayNano being the last unit and on the units being numbered from
  // 0 without gaps.
  if (byte > static_cast<uint8_t>(TimeUnit::MonthDayNano)) {
    return stream_error(r, fmt::format("unit {} is not one a clock states", byte));
  }
  return static_cast<TimeUnit>(byte);
}

Result<BlockContent> read_stream_block(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(uint8_t compression, read_stream_byte(r));
  KS_ASSIGN_OR_RETURN(uint64_t length, read_stream_varint(r));
  // The length counts the stored bytes, not what they decode to. The compression byte is judged
  // only after this read, so an unknown one is reported at the end of the block.
  KS_ASSIGN_OR_RETURN(std::string_view stored, read_stream_bytes(r, length));
  if (compression == kBlockStored) return BlockContent::borrowed(stored);
  if (compression == kBlockZstd) {
    // The budget belongs to the reader and not to the block, so many small blocks cannot each
    // decode to the full limit.
    KS_ASSIGN_OR_RETURN(std::string content, coding::decode_capped(coding::Codec::Zstd, stored, r.decoded));
    return BlockContent::owned(std::move(content));
  }
  return stream_error(r, fmt::format("compression {} is not one this reads", compression));
}

Result<BlockContent> read_stream_text(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(BlockContent block, read_stream_block(r));
  if (!is_valid_utf8(block.bytes())) return stream_error(r, "text that is not UTF-8");
  return block;
}

Result<uint32_t> read_stream_width(ValueStreamReader& r) {
  KS_ASSIGN_OR_RETURN(uint64_t width, read_stream_varint(r));
  // 4294967295 is the largest width accepted; without this test the cast would turn 4294967296
  // into 0.
  if ((width >> 32) != 0) return stream_error(r, "a width past what a column states");
  return static_cast<uint32_t>(width);
}

Result<Scalar> decode_stream_value(ValueStreamReader& r, uint32_t depth) {
  // This bounds the recursion through read_serie, read_struct and read_map, and with it the call
  // stack: depth 63 is read, depth 64 refused.
  if (depth >= kMaxDepth) return stream_error(r, "a value nested deeper than the parse limit");
  KS_ASSIGN_OR_RETURN(uint8_t t, read_stream_byte(r));
  const auto id = static_cast<datatype::DataTypeId>(t);
  // Unnamed bytes have to go first, because the range tests below would take them: 0x16 is no tag
  // in format.h, yet it lies between kInt8 and kFloat64. From 0xC0 up, tag_family_name has no
  // family to put in the message.
  if (!datatype::is_named_id(id)) {
    if (t >= 0xC0) return stream_error(r, fmt::format("byte 0x{:02x} names no datatype", t));
    return stream_error(r, fmt::format("byte 0x{:02x} is a placeholder of the {} family", t, tag_family_name(t)));
  }
  if (t == tag::kNull) return Scalar::null();
  if (t == tag::kBoolean) {
    KS_ASSIGN_OR_RETURN(uint8_t b, read_stream_byte(r));
    return Scalar::boolean(b != 0);
  }
  if (t >= tag::kInt8 && t <= tag::kFloat64) return read_number(r, t);
  if (t >= tag::kDecimal32 && t <= tag::kDecimal256) return read_decimal(r, t);
  if (t == tag::kInterval) return read_interval(r);
  if (t >= tag::kDateTime64 && t <= tag::kDuration64) return read_temporal(r, t);
  if (t >= tag::kFirstBytes && t <= tag::kLastBytes) return read_bytes_value(r, t);
  if (t >= tag::kFirstText && t <= tag::kLastText) return read_text_value(r, t);
  if ((t >= tag::kVersion && t <= tag::kMediaType) || (t >= tag::kFirstCode && t <= tag::kLastCode)) {
    KS_ASSIGN_OR_RETURN(BlockContent text, read_stream_text(r));
    KS_ASSIGN_OR_RETURN(Scalar value, value_from_text_form(t, text.bytes()));
    // Only the text the writer writes for the value is read: anything else
    // (a code padded with NUL bytes, a zone alias, a short version) would be
    // written back as other bytes than were read.
    if (value_text_form(value) != text.bytes()) {
      std::string reason = "a text form the writer does not write: ";
      write_quoted(reason, text.bytes());
      reason += " stands for ";
      write_quoted(reason, value_text_form(value));
      return stream_error(r, reason);
    }
    return value;
  }
  switch (t) {
    case tag::kUuid: {
      KS_ASSIGN_OR_RETURN(std::string_view bytes, read_stream_bytes(r, 16));
      uuid::UuidBytes value;
      std::memcpy(value.data(), bytes.data(), value.size());
      return Scalar::uuid(value);
    }
    case tag::kSerie:
      return read_serie(r, depth);
    case tag::kStruct:
      return read_struct(r, depth);
    case tag::kMap:
      return read_map(r, depth);
    case tag::kVariant:
      return read_variant(r);
    case tag::kGeometry:
    case tag::kGeography: {
      KS_ASSIGN_OR_RETURN(BlockContent wkb, read_stream_block(r));
      // A geometry is read only when its bytes hold one whole well-formed
      // geometry, as every other road that makes one checks.
      KS_TRY(wkb::read_wkb(wkb.bytes()));
      return t == tag::kGeometry ? Scalar::geometry(wkb.bytes()) : Scalar::geography(wkb.bytes());
    }
    default:
      // Named data types that no branch above reads end here, among them the other sequence
      // layouts, as format.h has them all written as kSerie.
      return no_value_of_its_own(r, t);
  }
}

Result<Scalar> read_value_stream(std::string_view bytes) {
  ValueStreamReader r{bytes, 0};
  if (bytes.empty()) return stream_error(r, kEndsEarly);
  const auto version = static_cast<uint8_t>(bytes[0]);
  // The cursor moves past the version byte first, so a wrong version is reported at position 1.
  // The shortest stream that reads is two zero bytes: version 0 and the null tag.
  r.position = 1;
  if (version != kStreamVersion) {
    return stream_error(r, fmt::format("version {} is not the {} this reads", version, kStreamVersion));
  }
  KS_ASSIGN_OR_RETURN(Scalar value, decode_stream_value(r, 0));
  // Leftover bytes fail the whole read even when the value itself decoded, so a caller with
  // several streams in one buffer has to split them first.
  if (r.remaining() != 0) return stream_error(r, fmt::format("{} bytes left after the value", r.remaining()));
  return value;
}

}  // namespace kestrum::valuestream
