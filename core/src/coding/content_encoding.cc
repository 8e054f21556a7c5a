#include "kestrum/coding/content_encoding.h"

#include <array>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::coding {

namespace {

constexpr std::array<std::string_view, kContentEncodingCount> kNames = {"identity", "gzip", "zlib", "deflate",
                                                                         "zstd"};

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

std::optional<std::string_view> content_encoding_mime_text(ContentEncoding coding) noexcept {
  switch (coding) {
    case ContentEncoding::Gzip: return "application/gzip";
    case ContentEncoding::Zlib: return "application/zlib";
    case ContentEncoding::Zstd: return "application/zstd";
    case ContentEncoding::Identity:
    case ContentEncoding::Deflate: return std::nullopt;
  }
  return std::nullopt;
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

}  // namespace kestrum::coding
