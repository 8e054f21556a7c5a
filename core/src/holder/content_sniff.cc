/*
 * Tells a content's type from its first bytes, looking through compression. sniff_media_type
 * drives the work: it tries the magic table, then the text prefixes, and when the answer is a
 * compression format it decodes a short head and repeats on that. The peeled layers become the
 * encodings, and the first answer that is not peeled becomes the base type. Nothing here keeps
 * state between calls.
 */
#include "kestrum/holder/content_sniff.h"

#include <algorithm>
#include <array>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/charset/charset.h"
#include "kestrum/coding/content_encoding.h"
#include "kestrum/coding/stream.h"
#include "kestrum/string/unicode.h"

namespace kestrum::holder {
namespace {

using mime_type::KnownMime;
using mime_type::MimeType;

// Bounds both the raw bytes looked at and the decoded bytes produced per layer, so a highly
// compressed content costs little output.
constexpr std::size_t kSniffWindow = 64;
constexpr std::size_t kSniffMaxLayers = 4;

// A row matches only when `bytes` stands exactly at `offset` and fits wholly inside the window.
struct MagicRow {
  std::string_view bytes;
  std::size_t offset;
  KnownMime mime;
};

using namespace std::string_view_literals;

// The sv suffix keeps embedded zero bytes, so the SQLite row is 16 bytes long with its final zero.
// WEBP and WAVE stand at offset 8 because a RIFF file opens with its four-letter tag and a
// four-byte size.
constexpr std::array kMagicTable{
    MagicRow{"PAR1"sv, 0, KnownMime::Parquet},
    MagicRow{"ARROW1"sv, 0, KnownMime::ArrowFile},
    MagicRow{"Obj\x01"sv, 0, KnownMime::Avro},
    MagicRow{"ORC"sv, 0, KnownMime::Orc},
    MagicRow{"PFA1"sv, 0, KnownMime::Puffin},
    MagicRow{"SQLite format 3\0"sv, 0, KnownMime::Sqlite3},
    MagicRow{"\x1f\x8b"sv, 0, KnownMime::Gzip},
    MagicRow{"\x28\xb5\x2f\xfd"sv, 0, KnownMime::Zstd},
    MagicRow{"%PDF-"sv, 0, KnownMime::Pdf},
    MagicRow{"\x89PNG\r\n\x1a\n"sv, 0, KnownMime::Png},
    MagicRow{"\xff\xd8\xff"sv, 0, KnownMime::Jpeg},
    MagicRow{"GIF87a"sv, 0, KnownMime::Gif},
    MagicRow{"GIF89a"sv, 0, KnownMime::Gif},
    MagicRow{"WEBP"sv, 8, KnownMime::Webp},
    MagicRow{"OggS"sv, 0, KnownMime::Ogg},
    MagicRow{"fLaC"sv, 0, KnownMime::Flac},
    MagicRow{"ID3"sv, 0, KnownMime::Mp3},
    MagicRow{"WAVE"sv, 8, KnownMime::Wav},
    MagicRow{"ftyp"sv, 4, KnownMime::Mp4},
    MagicRow{"wOFF"sv, 0, KnownMime::Woff},
    MagicRow{"wOF2"sv, 0, KnownMime::Woff2},
    MagicRow{"OTTO"sv, 0, KnownMime::Otf},
    MagicRow{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1"sv, 0, KnownMime::Xls},
};

bool sniffs_as_zlib(std::string_view bytes) { return coding::opens_zlib_stream(bytes); }

// Only these three types are peeled; another type ends the search as the base type.
bool is_compression_layer(const MimeType& mime) {
  return mime == MimeType(KnownMime::Gzip) || mime == MimeType(KnownMime::Zstd) || mime == MimeType(KnownMime::Zlib);
}

// Drops leading Unicode white space from UTF-8 text.
std::string_view drop_leading_white_space(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto lead = static_cast<uint8_t>(text[at]);
    // The lead byte gives the width, and the mask below keeps its payload bits. The ideographic
    // space E3 80 80 has width 3: 0xE3 & 0x0F is 3, and two shifts by 6 give U+3000.
    std::size_t width = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    // The window may cut a character in half; such a tail is kept as text rather than read past
    // the end.
    if (at + width > text.size()) break;
    char32_t c = width == 1 ? lead : lead & (0x7f >> width);
    for (std::size_t k = 1; k < width; ++k) c = (c << 6) | (static_cast<uint8_t>(text[at + k]) & 0x3f);
    if (!unicode::is_whitespace(c)) break;
    at += width;
  }
  return text.substr(at);
}

// The first 64 bytes of a content with its compression layers undone, in
// order, each decoder reading from the one before it over the whole
// content; empty when nothing decodes.
constexpr std::size_t kSniffFetch = 4096;

std::string decoded_head(std::string_view content, const std::vector<MimeType>& layers) {
  // Each decoder takes ownership of the source before it, so the layers must come outermost first.
  // With gzip inside zstd, the zstd decoder reads the content and the gzip decoder reads its
  // output.
  std::unique_ptr<coding::ByteSource> source = std::make_unique<coding::ViewSource>(content);
  for (const MimeType& layer : layers) {
    source = coding::make_decoder(coding::compression_of_mime_type(layer.text()), std::move(source), kSniffFetch);
  }
  std::string out;
  std::array<char, kSniffWindow> piece;
  while (out.size() < kSniffWindow) {
    // A read may give fewer bytes than asked, so the loop asks for the remainder. An error ends it
    // like the end of input, and the bytes decoded so far still count.
    auto got = source->read(std::span<char>(piece.data(), kSniffWindow - out.size()));
    if (!got || *got == 0) break;
    out.append(piece.data(), static_cast<std::size_t>(*got));
  }
  return out;
}

}  // namespace

std::optional<MimeType> sniff_magic_mime(std::string_view bytes) {
  const std::string_view window = bytes.substr(0, std::min(bytes.size(), kSniffWindow));
  const MagicRow* kept = nullptr;
  for (const MagicRow& row : kMagicTable) {
    if (row.offset + row.bytes.size() > window.size()) continue;
    if (window.substr(row.offset, row.bytes.size()) != row.bytes) continue;
    // The longest match wins, and >= lets a later row win a tie. If "ID3" at 0 and "WAVE" at 8
    // both match, the four-byte row replaces the three-byte one.
    if (kept == nullptr || row.bytes.size() >= kept->bytes.size()) kept = &row;
  }
  if (kept != nullptr) return MimeType(kept->mime);
  // Tried only when the table found nothing, so a magic number outranks a zlib header.
  if (sniffs_as_zlib(bytes)) return MimeType(KnownMime::Zlib);
  return std::nullopt;
}

std::optional<MimeType> sniff_text_mime(std::string_view bytes) {
  std::string decoded;
  std::string_view text;
  if (bytes.starts_with("\xFE\xFF") || bytes.starts_with("\xFF\xFE")) {
    const auto order = bytes[0] == '\xFE' ? charset::ByteOrder::Big : charset::ByteOrder::Little;
    bytes.remove_prefix(2);
    // Decodes at most 64 bytes, which is 32 UTF-16 units; `decoded` must outlive `text`, which
    // views it.
    charset::decode_utf16_lossy(order, bytes.substr(0, std::min(bytes.size(), kSniffWindow)), decoded);
    text = decoded;
  } else {
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    text = bytes.substr(0, std::min(bytes.size(), kSniffWindow));
  }
  const std::string_view start = drop_leading_white_space(text);
  auto starts = [&](std::string_view prefix) { return start.starts_with(prefix); };
  if (starts("%YAML") || starts("---")) return MimeType(KnownMime::Yaml);
  if (starts("<?xml") || starts("<!DOCTYPE")) return MimeType(KnownMime::Xml);
  if (starts("<svg")) return MimeType(KnownMime::Svg);
  if (starts("<html") || starts("<!doctype html")) return MimeType(KnownMime::Html);
  // The bare "<" has to come after the longer prefixes, or it would answer for "<svg" and "<html"
  // as well.
  if (starts("<")) return MimeType(KnownMime::Xml);
  if (starts("[") || starts("{")) return MimeType(KnownMime::Json);
  return std::nullopt;
}

// For gzipped JSON the first round finds gzip and decodes a head starting with "{", and the second
// round sets JSON as the base, giving JSON with a gzip encoding.
std::optional<media_type::MediaType> sniff_media_type(std::string_view bytes) {
  std::vector<MimeType> layers;
  std::string decoded;  // the decoded start of the innermost layer so far
  std::string_view current = bytes.substr(0, std::min(bytes.size(), kSniffWindow));
  std::optional<MimeType> base;
  while (true) {
    std::optional<MimeType> found = sniff_magic_mime(current);
    if (!found) found = sniff_text_mime(current);
    if (!found) break;
    // With four layers already peeled, a further compression type is taken as the base, which
    // bounds the loop.
    if (!is_compression_layer(*found) || layers.size() == kSniffMaxLayers) {
      base = std::move(found);
      break;
    }
    layers.push_back(*found);
    // Decoding restarts from the whole content each round, because the 64-byte head of a layer is
    // too short to feed the next decoder reliably.
    std::string inner = decoded_head(bytes, layers);
    if (inner.empty()) break;
    // `current` views `decoded`, so it is pointed anew after each replacement.
    decoded = std::move(inner);
    current = decoded;
  }
  if (!base && layers.empty()) {
    // An archive is told by its local header; it carries its own members.
    if (bytes.starts_with("PK\x03\x04") || bytes.starts_with("PK\x05\x06")) {
      return media_type::MediaType(KnownMime::Zip);
    }
    return std::nullopt;
  }
  if (layers.empty()) return media_type::MediaType(std::move(*base));
  // Peeled outermost first; a media type lists its outermost encoding last.
  std::reverse(layers.begin(), layers.end());
  // Content gzipped and then compressed with zstd was peeled as zstd, gzip, and is passed on as
  // gzip, zstd.
  auto chain = media_type::build_encoding_chain(layers);
  return media_type::MediaType(base ? std::move(*base) : MimeType(KnownMime::OctetStream),
                               chain ? std::move(*chain) : nullptr);
}

}  // namespace kestrum::holder
