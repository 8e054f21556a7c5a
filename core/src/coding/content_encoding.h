#pragma once
// Content codings: the five ways stored bytes may be wrapped (identity, gzip,
// zlib, raw DEFLATE, Zstandard), their names, the reading of a coding name,
// the coding a MIME type stands for, and the one level scale every encoder
// of the system shares.
//
// Thread-safety: pure.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::coding {

// In the order of their codes (0 to 4). gzip, zlib and deflate share the
// DEFLATE compressor and differ in framing: gzip (RFC 1952) and zlib
// (RFC 1950) frame it, deflate is the raw stream (RFC 1951).
enum class ContentEncoding : uint8_t { Identity, Gzip, Zlib, Deflate, Zstd };
inline constexpr int kContentEncodingCount = 5;

// "identity", "gzip", "zlib", "deflate", "zstd".
std::string_view content_encoding_name(ContentEncoding coding) noexcept;

// A coding name, trimmed of white space and compared without ASCII case.
// Anything else is a Parse error of target "content coding" at byte 0 naming
// the five codings and the text as given.
Result<ContentEncoding> parse_content_encoding(std::string_view text);

// The coding a MIME type stands for, by its canonical text: gzip, zlib or
// zstd for the three MIME types above, identity for every other text.
ContentEncoding compression_of_mime_type(std::string_view mime_text) noexcept;

// The level scale: 0 to 9, 6 by default; larger levels are taken as 9.
inline constexpr uint8_t kDefaultLevel = 6;
inline constexpr uint8_t kMaxLevel = 9;
inline constexpr uint8_t clamp_level(uint8_t level) noexcept { return level > kMaxLevel ? kMaxLevel : level; }
// The DEFLATE level of a scale level (the level as is, at most 9).
int deflate_level(uint8_t level) noexcept;
// The Zstandard level of a scale level: 1 for 0, else (19 * L + 8) / 9.
int zstd_level(uint8_t level) noexcept;

// Whether the leading bytes of a content open a zlib stream (RFC 1950): a
// header of the DEFLATE method with a window of at most 32 KiB whose 16-bit
// value is a multiple of 31, asking for no preset dictionary, and bytes
// after it that inflate without a data error as far as they go. The header
// rule alone holds for one pair of ordinary characters in about 31 (text
// beginning "x = " among them); the inflation tells such text apart.
bool opens_zlib_stream(std::string_view head) noexcept;

}  // namespace kestrum::coding
