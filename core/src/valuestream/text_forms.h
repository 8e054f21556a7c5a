#pragma once
// The text forms through which the stream carries the values that are held
// as text: versions, URLs, URNs, time zones, MIME types, media types and the
// thirteen codes. The writer renders the text; the reader turns it back into
// a value of the tag's kind, refusing text that names no such value.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::valuestream {

// The text form of a version, url, urn, timezone, mimetype, mediatype or
// code value. A code without text is a broken invariant.
std::string value_text_form(const Scalar& value);

// The value a text form names, for one of the tags 0x63 to 0x68 and 0x71 to
// 0x7D. Refusals are the readers' errors (Parse "version", Parse
// "timezone") or InvalidRecord at "$".
Result<Scalar> value_from_text_form(uint8_t tag, std::string_view text);

}  // namespace kestrum::valuestream
