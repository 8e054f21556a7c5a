#pragma once
// The Iceberg refusals: one family of small constructors, each formatting the
// few values its message names into a Codec error of the format "iceberg" at
// position 0. Callers return the error as the failure of the work under way.
#include <cstddef>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::iceberg {

// The Codec error of the format "iceberg" at position 0 with `reason`.
Error iceberg_codec_error(std::string_view reason);

// A list type of a schema document without its "element" type; `path` names
// the list field as the message shows it.
Error error_iceberg_list_element(std::string_view path);
// A map type without its "key" or "value" type.
Error error_iceberg_map_key(std::string_view path);
Error error_iceberg_map_value(std::string_view path);

}  // namespace kestrum::iceberg

namespace kestrum::iceberg {

// `text` in double quotes with the escapes of a debug rendering, cut to its
// first `limit` bytes at a character boundary with "…" before the closing
// quote when anything was cut.
std::string quoted_within(std::string_view text, std::size_t limit = 64);

}  // namespace kestrum::iceberg
