#pragma once
// The URL a "location" metadata value holds. Reading checks what a URL
// needs (a scheme, the authority marker, a host unless the scheme is file)
// and writes the scheme in lower case, so two spellings of one location
// store the same text; the finer component checks belong to the URI model.
// Pure functions, safe on any thread.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::metadata {

// A location URL: its normalised display text.
struct LocationUrl {
  Text text;
};

// Parse errors: target "uri" for a bad scheme, "url" when the text is a URI
// but no URL ("URN values are not URLs", "ARN values are not URLs").
Result<LocationUrl> read_location_url(std::string_view text);

}  // namespace kestrum::metadata
