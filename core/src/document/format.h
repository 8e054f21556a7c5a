#pragma once
// The four structured-text formats a document may be written in, and how a
// media type names one: its base MIME type the format ("application/json",
// "application/x-ndjson", "application/yaml", "application/toml"), its last
// content encoding the compression, its charset parameter the charset.
//
// Thread-safety: pure functions.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/charset/charset.h"
#include "kestrum/coding/content_encoding.h"
#include "kestrum/error/error.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/string/word.h"

namespace kestrum::document {

enum class Format : uint8_t { Json, JsonLines, Yaml, Toml };

// The canonical names: "json", "json_lines", "yaml", "toml".
std::string_view format_name(Format format) noexcept;

// The format the MIME type names by its canonical text, or nothing.
std::optional<Format> format_of_mime(const mime_type::MimeType& mime) noexcept;

// Codec "text" at 0: "expected json, jsonl, yaml, or toml, got {media type}".
Error unsupported_format_error(const media_type::MediaType& media);

struct StructuredFormatChoice {
  Format format = Format::Json;
  coding::ContentEncoding compression = coding::ContentEncoding::Identity;
  charset::Charset charset = charset::Charset::Utf8;
};

// How a document in `media` is read and written; a base that names no
// format is refused with unsupported_format_error before anything else.
Result<StructuredFormatChoice> structured_format_and_charset(const media_type::MediaType& media);

}  // namespace kestrum::document
