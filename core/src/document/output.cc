/*
 * Checks at the edge of reading and writing: encodings become a media type, and a finished buffer
 * passes only if it is valid UTF-8.
 */
#include "kestrum/document/output.h"

#include <utility>

#include "kestrum/xml/element.h"

namespace kestrum::document {

media_type::MediaType media_type_with_encodings(mime_type::MimeType base, std::vector<mime_type::MimeType> encodings) {
  Result<media_type::EncodingChain> chain = media_type::build_encoding_chain(std::move(encodings));
  // A failed chain drops the base too, so callers get a neutral type, not an error.
  if (!chain) return media_type::MediaType(mime_type::MimeType(mime_type::KnownMime::OctetStream));
  return media_type::MediaType(std::move(base), std::move(*chain));
}

Result<std::string> text_output_string(std::string buffer) {
  std::string fault = xml::utf8_fault_detail(buffer);
  if (fault.empty()) return buffer;
  return Error::codec(Word::from_static("text"), 0, Text::copy_unchecked("expected UTF-8 output, got " + fault));
}

}  // namespace kestrum::document
