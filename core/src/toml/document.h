#pragma once
// TOML documents: one document read into a value tree, and value trees
// written as TOML text.
//
// Reading (toml++) builds the value tree the other structural readers take:
// tables as map values keyed by text, arrays as serie values, strings,
// 64-bit integers, floats and booleans as themselves, local dates as date32,
// local times as time64 nanoseconds, local date-times as naive datetime64
// microseconds and offset date-times as UTC datetime64 microseconds.
// Refusals are Codec errors of the format "toml" at the byte offset of the
// fault: the parser's own, "input byte limit exceeded", "decoded node limit
// exceeded", "TOML nesting exceeds the parser hard limit of 64" (a table or
// array more than 64 levels deep, the root table being level 1, whatever the
// limits allow) and "nesting depth limit exceeded" (deeper than max_depth).
//
// Writing checks the whole value first and writes nothing when it refuses:
// a root that is not a table, a root map among them when one of its keys is
// not text ("TOML document root must be a record"), keys below the root that
// are not text ("TOML table keys must be strings"), nulls ("TOML cannot
// represent null"), integers outside the signed 64-bit range ("TOML integer exceeds
// i64"), none of which TOML carries, and containers 64 levels below the root
// or deeper ("TOML nesting exceeds the parser limit"), which no reader would
// take back. It then writes one line per root entry: the key as a quoted
// string, " = " and the value. Tables below the root are inline tables,
// every key quoted; arrays are one line, or with an indentation (at most 16
// spaces, or the caller's unit) one item per line, each indented once per
// enclosing array and ended by ",".
//
// Thread-safety: pure functions; nothing shared is touched.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/json/parser.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::toml {

Result<Scalar> parse_toml_document(std::string_view text, const json::DocumentLimits& limits);

// `indent` spaces (at most 16), or `array_unit` when given, write every
// non-empty array one item per line, indented by that text once per array
// level.
Result<std::string> write_toml(const Scalar& tree, std::optional<uint8_t> indent,
                               std::optional<std::string> array_unit = std::nullopt);

// A field's document (value::field_value_tree) as TOML text.
Result<std::string> field_into_toml(const Field& field, std::optional<uint8_t> indent);

}  // namespace kestrum::toml
