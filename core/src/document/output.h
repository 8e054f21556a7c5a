#pragma once
// Small conversions at the edges of the document readers and writers: the
// media type a sniffed content reports, and a writer's finished buffer as
// text.
//
// Thread-safety: pure functions.
#include <string>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/media_type/media_type.h"

namespace kestrum::document {

// The base with the compressions peeled off on the way, outermost first, and
// no charset; a list holding anything but encodings gives the neutral
// "application/octet-stream".
media_type::MediaType media_type_with_encodings(mime_type::MimeType base, std::vector<mime_type::MimeType> encodings);

// The buffer as text, unchanged; a buffer that is not UTF-8 is refused
// (Codec "text" at 0: "expected UTF-8 output, got {why}").
Result<std::string> text_output_string(std::string buffer);

}  // namespace kestrum::document
