#include "kestrum/coding/content_encoding.h"

#include <array>

#include <zlib.h>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::coding {

namespace {

constexpr std::array<std::string_view, kContentEncodingCount> kNames = {"identity", "gzip", "zlib", "deflate",
                                                                         "zstd"};

// Whether the bytes are characters of a text: tab, line feed, carriage
// return, printable ASCII and well-formed UTF-8 sequences (the last one may
// be cut short by the end of the bytes).
bool reads_as_text(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  for (std::size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) return false;
      ++i;
      continue;
    }
    const std::size_t width = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (width == 0) return false;
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= n) return true;
      if ((p[i + k] & 0xc0) != 0x80) return false;
    }
    i += width;
  }
  return true;
}

}  // namespace

std::string_view content_encoding_name(ContentEncoding coding) noexcept {
  return kNames[static_cast<std::size_t>(coding)];
}

Result<ContentEncoding> parse_content_encoding(std::string_view text) {
  const std::string_view t = string::trim_unicode_white_space(text);
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (string::equal_ignoring_ascii_case(t, kNames[i])) return static_cast<ContentEncoding>(i);
  }
  std::string reason = "expected one of identity, gzip, zlib, deflate, zstd, got ";
  write_quoted(reason, text);
  return Error::parse("content coding", 0, Text::copy_unchecked(reason));
}

ContentEncoding compression_of_mime_type(std::string_view mime_text) noexcept {
  if (mime_text == "application/gzip") return ContentEncoding::Gzip;
  if (mime_text == "application/zlib") return ContentEncoding::Zlib;
  if (mime_text == "application/zstd") return ContentEncoding::Zstd;
  return ContentEncoding::Identity;
}

int deflate_level(uint8_t level) noexcept { return clamp_level(level); }

int zstd_level(uint8_t level) noexcept {
  const int l = clamp_level(level);
  return l == 0 ? 1 : (19 * l + 8) / 9;
}

bool opens_zlib_stream(std::string_view head) noexcept {
  if (head.size() < 2) return false;
  const auto b0 = static_cast<uint8_t>(head[0]);
  const auto b1 = static_cast<uint8_t>(head[1]);
  if ((b0 & 0x8f) != 8 || ((b0 << 8) | b1) % 31 != 0) return false;
  if ((b1 & 0x20) != 0) return false;  // a preset dictionary this system never has
  // Compressed bytes are text by chance only for a few bytes; text that
  // goes on after the header is text.
  if (head.size() > 2 && reads_as_text(head.substr(2))) return false;
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return true;  // no verdict: the header rule stands
  std::array<unsigned char, 1024> out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
  z.avail_in = static_cast<uInt>(head.size());
  int status = Z_OK;
  while (status == Z_OK && z.avail_in > 0) {
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    status = inflate(&z, Z_SYNC_FLUSH);
    if (status == Z_BUF_ERROR) status = Z_OK;
    if (status == Z_OK && z.avail_out == out.size() && z.avail_in > 0) break;  // no progress: more input needed
  }
  inflateEnd(&z);
  return status == Z_OK || status == Z_STREAM_END;
}

}  // namespace kestrum::coding
