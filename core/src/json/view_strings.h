#pragma once
// The JSON string form of the texts that protocol views print: the escapes
// of write_json_string, and also every code point from U+007F to U+009F as
// \u00xx, so that a view's text never carries DEL or a C1 control raw.
//
// Thread-safety: a pure function over the caller's buffer.
#include <string>
#include <string_view>

namespace kestrum::json {

void write_json_string_escaping_c1(std::string& out, std::string_view text);

}  // namespace kestrum::json
