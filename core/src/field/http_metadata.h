#pragma once
// The typed HTTP keys of a field's metadata: "HTTP:content-type",
// "HTTP:content-encoding", "HTTP:location" and "HTTP:content-length". The
// field's map is replaced in one step, and only when it changes.
#include <cstdint>
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/uri/uri.h"

namespace kestrum::field {

class Field;

void set_field_mime_type(Field& field, const mime_type::MimeType& mime);
// Content type with "; charset=" when one is declared; the codings' HTTP
// tokens joined by ", " (the key removed without codings). A coding without
// a token is an InvalidMetadataValue error and changes nothing.
Status set_field_media_type(Field& field, const media_type::MediaType& media);
// Each reads the stored text and removes it only when it reads.
Result<std::optional<mime_type::MimeType>> remove_field_mime_type(Field& field);
Result<std::optional<media_type::MediaType>> remove_field_media_type(Field& field);
Result<std::optional<uri::Url>> remove_field_http_location(Field& field);
// Stores the URL's text under "HTTP:location".
void set_field_http_location(Field& field, const uri::Url& url);

}  // namespace kestrum::field
