#pragma once
// The JSON document form of a Uri: an object of its six parts (or the same
// six values as an array), read with the checks that make a document yield
// only a Uri its text would also give.
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::json {
class WireReader;
}

namespace kestrum::uri {

class Uri;

// {"scheme":…,"authority":…,"path":…,"has_authority":…,"query":…,"fragment":…},
// absent query and fragment written as null.
void write_uri_document(std::string& out, const Uri& uri);
std::string uri_into_json(const Uri& uri);

// One URI document at the reader's position; failures are the reader's.
Result<Uri> read_uri_document(json::WireReader& reader);
// A whole text holding one URI document and only JSON whitespace after it.
Result<Uri> uri_from_json(std::string_view text);

}  // namespace kestrum::uri
