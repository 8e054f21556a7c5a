#pragma once
// What the first bytes of a content show of its type: magic numbers at fixed
// offsets, the leading characters of a text, and the compression layers that
// a content is wrapped in (looked through, a few bytes at a time).
#include <optional>
#include <string_view>

#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"

namespace kestrum::holder {

// The MIME type of the longest magic number found at its offset within the
// first 64 bytes (a later table row wins a tie), else application/zlib for a
// zlib stream header, else none.
std::optional<mime_type::MimeType> sniff_magic_mime(std::string_view bytes);

// The MIME type the start of a text shows after an optional byte-order mark
// and leading white space (YAML, XML, SVG, HTML, JSON), else none.
std::optional<mime_type::MimeType> sniff_text_mime(std::string_view bytes);

// The media type of a content: its magic number or text start, a
// compression layer decoded (from the whole content, up to 64 decoded bytes)
// and looked through, at most
// four deep, the layers becoming the encodings (outermost last; a fifth
// layer is answered as the base type). Content
// that is only compressed, or shows nothing under its layers, answers
// application/octet-stream with those encodings. Nothing recognised: none.
std::optional<media_type::MediaType> sniff_media_type(std::string_view bytes);

}  // namespace kestrum::holder
