/*
 * Ties the four document formats to their names and MIME types, and turns a media type into the
 * format, compression and charset for a document, refusing an unknown base type first.
 */
#include "kestrum/document/format.h"

#include <string>

#include "kestrum/messages/excerpt.h"

namespace kestrum::document {

std::string_view format_name(Format format) noexcept {
  switch (format) {
    case Format::Json: return "json";
    case Format::JsonLines: return "json_lines";
    case Format::Yaml: return "yaml";
    case Format::Toml: return "toml";
  }
  // Reached only by a value outside the enumerators, since each of the four returns from its own
  // case.
  return "json";
}

std::optional<Format> format_of_mime(const mime_type::MimeType& mime) noexcept {
  const std::string_view text = mime.text();
  // The comparison is exact, so "text/json" names no format.
  if (text == "application/json") return Format::Json;
  if (text == "application/x-ndjson") return Format::JsonLines;
  if (text == "application/yaml") return Format::Yaml;
  if (text == "application/toml") return Format::Toml;
  return std::nullopt;
}

Error unsupported_format_error(const media_type::MediaType& media) {
  // The media type is caller text: quoted as an excerpt, like every value a
  // message shows.
  std::string reason = "expected json, jsonl, yaml, or toml, got ";
  messages::write_excerpt(reason, media.to_string());
  return Error::codec(Word::from_static("text"), 0, Text::copy_unchecked(reason));
}

Result<StructuredFormatChoice> structured_format_and_charset(const media_type::MediaType& media) {
  std::optional<Format> format = format_of_mime(media.base());
  if (!format) return unsupported_format_error(media);
  StructuredFormatChoice choice;
  choice.format = *format;
  std::span<const mime_type::MimeType> encodings = media.encodings();
  // Encodings are listed in order of application, so the last is the outermost; with none, the
  // choice keeps its default, Identity.
  if (!encodings.empty()) choice.compression = coding::compression_of_mime_type(encodings.back().text());
  choice.charset = media.charset().value_or(charset::Charset::Utf8);
  return choice;
}

}  // namespace kestrum::document
