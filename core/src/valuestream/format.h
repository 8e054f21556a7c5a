#pragma once
// The value stream: the system's own binary form of one Scalar, nested values
// included. Pickles, stored documents and FIX message pickles hold these
// bytes, so every constant here is fixed for good.
//
// A stream is the version byte 0 followed by one encoded value and nothing
// else. An encoded value is a tag byte (the DataTypeId of the value's kind)
// and the payload that tag prescribes. Fixed-width numbers are little-endian;
// sizes are unsigned LEB128 varints of at most ten bytes; a block is a
// compression byte (0 stored, 1 Zstandard), a varint length and the stored
// bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::valuestream {

inline constexpr uint8_t kStreamVersion = 0;

// A value at depth kMaxDepth or deeper is refused: the top value is at depth
// 0, so 64 levels (0 to 63) read.
inline constexpr uint32_t kMaxDepth = 64;

inline constexpr std::size_t kMaxVarintBytes = 10;

// Room reserved up front for a sequence or mapping, whatever its count says;
// a forged count cannot claim memory the input cannot fill.
inline constexpr uint64_t kReserveCap = 65536;

// Blocks longer than this are tried under Zstandard at kCompressionLevel and
// kept compressed only when strictly shorter.
inline constexpr std::size_t kCompressThreshold = 4096;
inline constexpr int kCompressionLevel = 6;

inline constexpr uint8_t kBlockStored = 0;
inline constexpr uint8_t kBlockZstd = 1;

// Tags (DataTypeId numbers) with a payload of their own shape.
namespace tag {
inline constexpr uint8_t kNull = 0x00;
inline constexpr uint8_t kBoolean = 0x09;
inline constexpr uint8_t kInt8 = 0x11;
inline constexpr uint8_t kInt16 = 0x12;
inline constexpr uint8_t kInt32 = 0x13;
inline constexpr uint8_t kInt64 = 0x14;
inline constexpr uint8_t kInt128 = 0x15;
inline constexpr uint8_t kUInt8 = 0x19;
inline constexpr uint8_t kUInt16 = 0x1A;
inline constexpr uint8_t kUInt32 = 0x1B;
inline constexpr uint8_t kUInt64 = 0x1C;
inline constexpr uint8_t kUInt128 = 0x1D;
inline constexpr uint8_t kFloat16 = 0x21;
inline constexpr uint8_t kFloat32 = 0x22;
inline constexpr uint8_t kFloat64 = 0x23;
inline constexpr uint8_t kDecimal32 = 0x29;
inline constexpr uint8_t kDecimal64 = 0x2A;
inline constexpr uint8_t kDecimal128 = 0x2B;
inline constexpr uint8_t kDecimal256 = 0x2C;
inline constexpr uint8_t kDateTime64 = 0x31;
inline constexpr uint8_t kDate32 = 0x32;
inline constexpr uint8_t kDate64 = 0x33;
inline constexpr uint8_t kTime32 = 0x34;
inline constexpr uint8_t kTime64 = 0x35;
inline constexpr uint8_t kDuration32 = 0x36;
inline constexpr uint8_t kDuration64 = 0x37;
inline constexpr uint8_t kInterval = 0x38;
// binary, large_binary, binary_view, large_binary_view, fixed_binary,
// sized_binary: kFirstBytes + layout.
inline constexpr uint8_t kFirstBytes = 0x41;
inline constexpr uint8_t kLastBytes = 0x46;
// The 18 text layouts: kFirstText + layout (utf8 … sized_cp1252).
inline constexpr uint8_t kFirstText = 0x51;
inline constexpr uint8_t kLastText = 0x62;
// version, url, urn, timezone, mimetype, mediatype: a text block of the
// value's text form.
inline constexpr uint8_t kVersion = 0x63;
inline constexpr uint8_t kUrl = 0x64;
inline constexpr uint8_t kUrn = 0x65;
inline constexpr uint8_t kTimezone = 0x66;
inline constexpr uint8_t kMimeType = 0x67;
inline constexpr uint8_t kMediaType = 0x68;
// The thirteen code ids, country … unit: a text block of the code.
inline constexpr uint8_t kFirstCode = 0x71;
inline constexpr uint8_t kSide = 0x75;
inline constexpr uint8_t kLastCode = 0x7D;
inline constexpr uint8_t kUuid = 0x81;
// Every sequence layout is written with this one tag.
inline constexpr uint8_t kSerie = 0x91;
inline constexpr uint8_t kStruct = 0x96;
// map and sorted_map.
inline constexpr uint8_t kMap = 0x97;
inline constexpr uint8_t kVariant = 0x9C;
inline constexpr uint8_t kGeometry = 0xB1;
inline constexpr uint8_t kGeography = 0xB2;
}  // namespace tag

// Whether a text layout (0 to 17) or byte layout (0 to 5) carries a width.
constexpr bool text_layout_has_width(int layout) noexcept { return layout % 6 >= 4; }
constexpr bool byte_layout_has_width(int layout) noexcept { return layout >= 4; }

// The family a byte that names no DataTypeId is placed in for messages, by
// the range it falls in; nothing from 0xC0 up.
constexpr std::string_view tag_family_name(uint8_t byte) noexcept {
  if (byte <= 0x07) return "null";
  if (byte <= 0x0F) return "boolean";
  if (byte <= 0x1F) return "integer";
  if (byte <= 0x27) return "floating";
  if (byte <= 0x2F) return "decimal";
  if (byte <= 0x3F) return "temporal";
  if (byte <= 0x4F) return "bytes";
  if (byte <= 0x6F) return "text";
  if (byte <= 0x7F) return "code";
  if (byte <= 0x8F) return "uuid";
  if (byte <= 0xAF) return "nested";
  if (byte <= 0xBF) return "geospatial";
  return {};
}

}  // namespace kestrum::valuestream
