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
// Writing answers the plain entries of each table first and then its
// sub-tables under "[a.b]" headers and its arrays of tables under "[[a.b]]"
// headers; empty tables and tables inside arrays of other values are written
// inline. With an indentation (at most 16 spaces) every level of tables is
// indented and a blank line precedes each header; without one nothing is
// indented. It refuses a root that is not a table ("TOML document root must
// be a record"), keys that are not text ("TOML table keys must be strings"),
// nulls ("TOML cannot represent null"), integers outside the signed 64-bit
// range ("TOML integer exceeds i64"), none of which TOML
// carries, and tables or arrays more than 64 levels deep ("TOML nesting
// exceeds the parser limit"), which no reader would take back.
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

// `indent` indents tables under their headers; `array_unit`, when given,
// writes every non-empty array one item per line, indented by the unit once
// per array level.
Result<std::string> write_toml(const Scalar& tree, std::optional<uint8_t> indent,
                               std::optional<std::string> array_unit = std::nullopt);

// A field's document (value::field_value_tree) as TOML text.
Result<std::string> field_into_toml(const Field& field, std::optional<uint8_t> indent);

}  // namespace kestrum::toml
