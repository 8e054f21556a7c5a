#pragma once
// MediaType: what a stored byte sequence is: a base MimeType, the content
// codings wrapped around it in the order written (a shared, immutable list;
// none when empty) and the declared charset, if any. Its text form is the
// base, then ";charset=" and the charset name, then ";encodings=" and the
// codings' texts joined by ",". Values are immutable and copy cheaply.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/charset/charset.h"
#include "kestrum/error/error.h"
#include "kestrum/mime_type/mime_type.h"

namespace kestrum::media_type {

using mime_type::MimeType;
using EncodingChain = std::shared_ptr<const std::vector<MimeType>>;

class MediaType {
 public:
  MediaType(MimeType base, EncodingChain encodings = nullptr,  // NOLINT: a MIME type is a media type
            std::optional<charset::Charset> charset = std::nullopt)
      : base_(std::move(base)), encodings_(std::move(encodings)), charset_(charset) {}

  const MimeType& base() const noexcept { return base_; }
  std::span<const MimeType> encodings() const noexcept {
    return encodings_ ? std::span<const MimeType>(*encodings_) : std::span<const MimeType>();
  }
  const EncodingChain& encoding_chain() const noexcept { return encodings_; }
  std::optional<charset::Charset> charset() const noexcept { return charset_; }

  std::string to_string() const;

  friend bool operator==(const MediaType& a, const MediaType& b) noexcept;

 private:
  MimeType base_;
  EncodingChain encodings_;
  std::optional<charset::Charset> charset_;
};

// The total order of media types, -1, 0 or 1: the base by its canonical
// text; then the charset, none first, then by its code; then the codings,
// none first, coding by coding by their canonical texts, the shorter list
// first.
int compare_media_types(const MediaType& a, const MediaType& b) noexcept;

// The shared list of `codings`, none when empty; Parse error of target
// "media type encoding" at the index of the first entry that is no encoding.
Result<EncodingChain> build_encoding_chain(std::vector<MimeType> codings);

// Media text ("text/csv;charset=utf-8;encodings=gzip", "csv") or, when the
// text looks like a path, a file name. Positions are in `text`.
Result<MediaType> parse_media_type(std::string_view text);

// The media type of a compound extension ("tgz", ".TZST", "svgz", ...): its
// base with its one encoding; nothing for any other text.
std::optional<MediaType> compound_extension_media_type(std::string_view extension);

// The media type of one file name extension: a compound extension gives its
// base and encoding, an encoding's extension that encoding over
// OCTET_STREAM, any other known extension its type alone; an unknown, empty
// or malformed extension OCTET_STREAM. Never fails.
MediaType media_type_from_extension(std::string_view extension);

// The media type a file name or path spells by its extensions; never fails.
MediaType media_type_from_filename(std::string_view name);

// The charset parameter of a Content-Type value, read as a charset name.
Result<std::optional<charset::Charset>> content_type_charset(std::string_view content_type);

// A media type from HTTP Content-Type and Content-Encoding values.
Result<MediaType> media_type_from_content_headers(std::optional<std::string_view> content_type,
                                                  std::optional<std::string_view> content_encoding);

}  // namespace kestrum::media_type
