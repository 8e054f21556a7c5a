/*
 * Translates between content codings and the encoding list of a media type, whose last entry is
 * the outermost coding. A location is reduced to its file name, then to a media type, then to that
 * last entry, so paths and media types end in the same MIME lookup. Functions that change the list
 * return a new value and leave their argument untouched.
 */
#include "kestrum/coded/media_coding.h"

#include <memory>
#include <vector>

#include "kestrum/error/panic.h"

namespace kestrum::coded {

namespace {

MediaType with_encodings(const MediaType& media, std::vector<media_type::MimeType> list) {
  media_type::EncodingChain chain;
  // An empty list leaves the chain null, so no empty vector is allocated; base type and charset
  // carry over either way.
  if (!list.empty()) chain = std::make_shared<const std::vector<media_type::MimeType>>(std::move(list));
  return MediaType(media.base(), std::move(chain), media.charset());
}

}  // namespace

ContentEncoding coding_of_mime(const media_type::MimeType& mime) noexcept {
  if (mime.text() == kRawDeflateMime) return ContentEncoding::Deflate;
  return coding::compression_of_mime_type(mime.text());
}

ContentEncoding coding_of_media_type(const MediaType* media) noexcept {
  if (media == nullptr || media->encodings().empty()) return ContentEncoding::Identity;
  return coding_of_mime(media->encodings().back());
}

ContentEncoding coding_of_location(std::string_view path) {
  if (path.empty() || path.back() == '/') return ContentEncoding::Identity;
  const std::size_t slash = path.rfind('/');
  // Only the last segment counts: "logs.gz/data.csv" is judged as "data.csv", whatever its folder
  // is called.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const MediaType media = media_type::media_type_from_filename(name);
  return coding_of_media_type(&media);
}

std::optional<media_type::MimeType> coding_label(ContentEncoding coding) {
  switch (coding) {
    case ContentEncoding::Identity: return std::nullopt;
    case ContentEncoding::Gzip: return media_type::MimeType(mime_type::KnownMime::Gzip);
    case ContentEncoding::Zlib: return media_type::MimeType(mime_type::KnownMime::Zlib);
    case ContentEncoding::Zstd: return media_type::MimeType(mime_type::KnownMime::Zstd);
    case ContentEncoding::Deflate: {
      auto mime = mime_type::parse_mime_type(kRawDeflateMime, "MIME type", 0);
      // The text parsed is a constant, so a failure here cannot come from a caller's input.
      if (!mime) panic("the raw DEFLATE label is a valid MIME type");
      return std::move(*mime);
    }
  }
  return std::nullopt;
}

MediaType presented_media_type(const MediaType& media, ContentEncoding coding) {
  if (coding == ContentEncoding::Identity || media.encodings().empty()) return media;
  // A label naming another coding stays: removing gzip from a list ending in zstd changes nothing.
  if (coding_of_mime(media.encodings().back()) != coding) return media;
  return media_type_without_last_encoding(media);
}

MediaType media_type_with_coding(const MediaType& media, ContentEncoding coding) {
  std::vector<media_type::MimeType> list;
  if (auto label = coding_label(coding)) list.push_back(std::move(*label));
  // The same list keeps the same shared value.
  if (media.encodings().size() == list.size() &&
      std::equal(list.begin(), list.end(), media.encodings().begin())) {
    return media;
  }
  return with_encodings(media, std::move(list));
}

MediaType media_type_without_last_encoding(const MediaType& media) {
  const auto encodings = media.encodings();
  if (encodings.empty()) return media;
  // Copies all but the last entry, since the shared list is const: gzip, zstd becomes gzip, and a
  // single entry becomes no encodings.
  return with_encodings(media, std::vector<media_type::MimeType>(encodings.begin(), encodings.end() - 1));
}

}  // namespace kestrum::coded
