#pragma once
// MimeType: a validated, canonical MIME "type/subtype" (no parameters),
// either one of the 64 types the system knows by name or a custom lower-case
// text. Values are immutable, compare and order by their canonical texts,
// and copy without allocating. The readers of MIME text, filename
// extensions, HTTP content codings and Content-Type values answer Parse
// errors with positions in the caller's text. Pure functions.
#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::mime_type {

enum class KnownMime : uint8_t {
  OctetStream, Json, JsonLines, Yaml, Toml, Csv, Tsv, Parquet, ArrowFile, ArrowStream, Avro, Orc, Puffin,
  PlainText, KeyValue, Ullink, Fix, FixUl, FixMl, Markdown, Html, Css, JavaScript, Xml, Pdf, Cbor, MessagePack,
  Protobuf, Sqlite3, Png, Jpeg, Gif, Webp, Svg, Mp3, Wav, Ogg, Flac, Mp4, Webm, Woff, Woff2, Ttf, Otf, Xls, Xlsx,
  Ods, Doc, Docx, Gzip, Zstd, Brotli, Zlib, Compress, Bzip2, Xz, Lz4, Snappy, Zip, SevenZip, Rar, Tar, Directory,
  File,
};
inline constexpr int kKnownMimeCount = 64;

class MimeType {
 public:
  MimeType(KnownMime known) noexcept : known_(known) {}  // NOLINT: a known type is a type

  bool is_known() const noexcept { return known_.has_value(); }
  std::optional<KnownMime> known() const noexcept { return known_; }
  bool is(KnownMime known) const noexcept { return known_ == known; }
  // The constant name of a known type ("OCTET_STREAM"); nothing for a custom one.
  std::optional<Word> name() const noexcept;

  // The canonical "type/subtype" text.
  std::string_view text() const noexcept;
  std::string_view top_level() const noexcept;
  std::string_view subtype() const noexcept;
  // The text after the last "+" of the subtype; nothing without one or when
  // the subtype ends with it.
  std::optional<std::string_view> structured_suffix() const noexcept;
  // The preferred filename extension ("csv", "Z" for COMPRESS).
  std::optional<std::string_view> extension() const noexcept;
  // The HTTP content-coding token: gzip, zstd, br, deflate (ZLIB), compress.
  std::optional<std::string_view> content_coding() const noexcept;
  // The structured text format: json, json_lines, yaml, toml.
  std::optional<std::string_view> format() const noexcept;

  bool is_filesystem() const noexcept;
  bool is_directory() const noexcept { return is(KnownMime::Directory); }
  bool is_io() const noexcept { return !is_directory(); }
  bool is_application() const noexcept { return top_level() == "application"; }
  bool is_audio() const noexcept { return top_level() == "audio"; }
  bool is_font() const noexcept { return top_level() == "font"; }
  bool is_haptics() const noexcept { return top_level() == "haptics"; }
  bool is_image() const noexcept { return top_level() == "image"; }
  bool is_message() const noexcept { return top_level() == "message"; }
  bool is_model() const noexcept { return top_level() == "model"; }
  bool is_multipart() const noexcept { return top_level() == "multipart"; }
  bool is_text() const noexcept { return top_level() == "text"; }
  bool is_video() const noexcept { return top_level() == "video"; }
  bool is_textual() const noexcept;
  bool is_structured() const noexcept;
  bool is_tabular() const noexcept;
  bool is_encoding() const noexcept;
  bool is_archive() const noexcept;
  bool is_binary() const noexcept;

  friend bool operator==(const MimeType& a, const MimeType& b) noexcept { return a.text() == b.text(); }
  friend std::strong_ordering operator<=>(const MimeType& a, const MimeType& b) noexcept {
    return a.text() <=> b.text();
  }

 private:
  friend Result<MimeType> parse_mime_type(std::string_view text, Word target, uint64_t base);
  explicit MimeType(Text custom) : custom_(std::move(custom)) {}
  std::optional<KnownMime> known_;
  Text custom_;
};

// The text without leading and trailing blanks (space, tab) and the offset
// where it starts.
std::pair<std::string_view, std::size_t> trim_blanks(std::string_view text) noexcept;

// "type/subtype" text, no blanks trimmed; errors of `target` at `base` plus
// the offset.
Result<MimeType> parse_mime_type(std::string_view text, Word target, uint64_t base);
// A "type/subtype" text (target "MIME type") or a filename extension.
Result<MimeType> mime_type_from_value(std::string_view text);
// One filename extension, with or without its dot (target "MIME extension").
Result<MimeType> mime_type_from_extension(std::string_view text);
// One HTTP content-coding token (target "content coding").
Result<MimeType> mime_type_from_content_coding(std::string_view text);
// An HTTP Content-Type value; its parameters are checked and dropped
// (target "content type").
Result<MimeType> parse_content_type(std::string_view text);

// The MIME type of a compound extension (tgz, tbz, tbz2, txz, tzst, svgz)
// with its one encoding: the text after one leading "." matches one of them
// byte for byte, ASCII letters in any case.
std::optional<std::pair<MimeType, MimeType>> compound_extension(std::string_view extension) noexcept;

}  // namespace kestrum::mime_type
