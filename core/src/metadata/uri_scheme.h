#pragma once
// The protocol of a metadata key: a URI scheme, as the key families see it.
// Only what keys need lives here: the key word of each scheme.
// Thread-safety: values are immutable and may be shared freely.
#include "kestrum/string/text.h"
#include "kestrum/uri/scheme.h"

namespace kestrum::metadata {

using uri::KnownScheme;
using uri::parse_uri_scheme;
using uri::read_uri_scheme;
using uri::UriScheme;

// The protocol key word of a scheme: a fixed upper-case word for each known
// scheme (http and https both give "HTTP"), the custom word in upper case
// otherwise. Known words are static texts.
Text scheme_prefix_word(const UriScheme& scheme);

}  // namespace kestrum::metadata
