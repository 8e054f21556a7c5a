/*
 * Turns MIME types, media types and URLs into HTTP texts in a field's metadata, and back. Setters
 * edit a copy of the map and hand it to take_map, so the field sees one replacement even when two
 * keys change. Removers parse first and return a parse error before touching the map, so text that
 * does not read stays stored.
 */
#include "kestrum/field/http_metadata.h"

#include <string>

#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/metadata.h"

namespace kestrum::field {
namespace {

constexpr std::string_view kContentType = "HTTP:content-type";
constexpr std::string_view kContentEncoding = "HTTP:content-encoding";
constexpr std::string_view kLocation = "HTTP:location";

Text key(std::string_view k) { return Text::from_static_unchecked(k); }

// Without a change the edited copy is dropped, and the block and cached projection stay as they
// are. A real change goes through FieldEditor::change, which unshares the block and empties the
// projection before the map is stored.
void take_map(Field& field, Metadata map, bool changed) {
  if (changed) FieldEditor::change(field).metadata = std::move(map);
}

// The view points into the optional passed in, which must outlive it. An absent text stays nullopt
// instead of becoming an empty one.
std::optional<std::string_view> view_of(const std::optional<Text>& text) {
  return text ? std::optional<std::string_view>(text->view()) : std::nullopt;
}

}  // namespace

void set_field_mime_type(Field& field, const mime_type::MimeType& mime) {
  Metadata map = field.metadata_map();
  bool changed = metadata::metadata_insert(map, key(kContentType), Text::copy_unchecked(mime.text()));
  take_map(field, std::move(map), changed);
}

Status set_field_media_type(Field& field, const media_type::MediaType& media) {
  std::string content_type(media.base().text());
  if (auto charset = media.charset()) content_type.append("; charset=").append(charset::charset_name(*charset).view());
  std::string encoding;
  // Runs before the map is copied, so a coding without a token leaves the field untouched. Tokens
  // gzip and br, in that order, give "gzip, br".
  for (const mime_type::MimeType& coding : media.encodings()) {
    auto token = coding.content_coding();
    if (!token) {
      return Error::invalid_metadata_value(key(kContentEncoding),
                                           Text::from_static("media encoding has no registered HTTP Content-Encoding token"));
    }
    if (!encoding.empty()) encoding.append(", ");
    encoding.append(*token);
  }
  Metadata map = field.metadata_map();
  bool changed = metadata::metadata_insert(map, key(kContentType), Text::copy_unchecked(content_type));
  // Without codings an old encoding entry has to go, or it would describe the new type. The |=
  // runs its call even when changed is already true; a short-circuiting || would skip it.
  if (encoding.empty()) {
    changed |= metadata::metadata_remove(map, key(kContentEncoding)).has_value();
  } else {
    changed |= metadata::metadata_insert(map, key(kContentEncoding), Text::copy_unchecked(encoding));
  }
  take_map(field, std::move(map), changed);
  return ok();
}

Result<std::optional<mime_type::MimeType>> remove_field_mime_type(Field& field) {
  auto stored = metadata::metadata_get(field.metadata_map(), kContentType);
  if (!stored) return std::optional<mime_type::MimeType>();
  KS_ASSIGN_OR_RETURN(mime_type::MimeType mime, mime_type::parse_content_type(stored->view()));
  (void)remove_field_metadata(field, kContentType);
  return std::optional(std::move(mime));
}

Result<std::optional<media_type::MediaType>> remove_field_media_type(Field& field) {
  const Metadata& current = field.metadata_map();
  auto type = metadata::metadata_get(current, kContentType);
  auto encoding = metadata::metadata_get(current, kContentEncoding);
  if (!type && !encoding) return std::optional<media_type::MediaType>();
  KS_ASSIGN_OR_RETURN(media_type::MediaType media,
                      media_type::media_type_from_content_headers(view_of(type), view_of(encoding)));
  Metadata map = current;
  (void)metadata::metadata_remove(map, key(kContentType));
  (void)metadata::metadata_remove(map, key(kContentEncoding));
  // The early return above leaves at least one key present, so the map did change. `current`
  // refers to the map replaced here and must not be read afterwards.
  take_map(field, std::move(map), true);
  return std::optional(std::move(media));
}

Result<std::optional<uri::Url>> remove_field_http_location(Field& field) {
  auto stored = metadata::metadata_get(field.metadata_map(), kLocation);
  if (!stored) return std::optional<uri::Url>();
  KS_ASSIGN_OR_RETURN(uri::Url url, uri::Url::from_str(stored->view()));
  (void)remove_field_metadata(field, kLocation);
  return std::optional(std::move(url));
}

void set_field_http_location(Field& field, const uri::Url& url) {
  Metadata map = field.metadata_map();
  bool changed = metadata::metadata_insert(map, key(kLocation), Text::copy_unchecked(url.to_string()));
  take_map(field, std::move(map), changed);
}

}  // namespace kestrum::field
