#pragma once
// The Iceberg refusals: one family of small constructors, each formatting the
// few values its message names into a Codec error of the format "iceberg" at
// position 0. Callers return the error as the failure of the work under way.
#include <cstddef>
#include <cstdint>
#include <span>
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

// A decimal type text whose scale does not fit 8 bits: a Parse error of the
// target "iceberg type".
Error error_iceberg_decimal_scale_i8(int64_t scale);

// A column path naming no column: the name and the location quoted and cut
// to 64 bytes, then the names found there as a bracketed list.
Error column_not_found_error(std::string_view name, std::span<const std::string_view> found, std::string_view at);

}  // namespace kestrum::iceberg

namespace kestrum::iceberg {

// The metadata commit gave up: its retries or its waiting budget are spent.
// A Conflict between an "Iceberg metadata commit" and a "concurrent Iceberg
// metadata commit", located by the version it tried to write, the conflicts
// it met and the last version it saw.
Error commit_gave_up_error(uint32_t target_version, uint32_t conflicts, uint32_t last_seen);

}  // namespace kestrum::iceberg
