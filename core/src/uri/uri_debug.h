#pragma once
// The debug form of a Uri, for logs and test failures.
#include <string>

#include "kestrum/uri/uri.h"

namespace kestrum::uri {

// Uri { scheme: Https, authority: "host", path: "/a", has_authority: true,
// query: None, fragment: Some("f") }: the fields in declared order, a custom
// scheme as Custom("word"), texts quoted. User information shows as "***",
// as in every text logs and tracebacks may hold.
std::string uri_debug(const Uri& uri);

}  // namespace kestrum::uri
