#pragma once
// The plain JSON form of one value: numbers, booleans and null as JSON
// literals (128-bit integers too), floats in the shortest round-trip text,
// decimals, temporals, identifiers and media types as JSON strings, byte
// values and geometries as base64 strings, sequences as arrays, maps and
// records as objects, and a variant as the value it decodes to. (The typed
// value documents, which name each value's kind, are value_document.h's.)
//
// Compact (no white space) or pretty: a line break and one indent unit per
// nesting level, ": " between a key and its value, an empty container as
// "[]" or "{}" on its line, no line break after the top value. A value nested deeper than 128 levels is
// refused before anything is written. Failures are Codec "json" at 0 with
// the reason ("JSON cannot represent a non-finite float", "JSON object keys
// must be strings; use a record or string-key mapping", "time-of-day cannot
// carry a timezone; use DateTime64 for a zoned instant", "duration cannot
// carry a timezone", "invalid interval layout", a variant's decoding
// message); what was written before a failure stays in the buffer.
//
// Thread-safety: pure functions over the caller's buffer; the value is only
// read.
#include <cstdint>
#include <string>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::wire {

// The layout option: forms 0 and 1 compact; form 2 pretty with
// min(count, 16) spaces per level (0: line breaks without indentation);
// forms 3 and above pretty with one tab per level.
struct JsonIndent {
  uint8_t form = 0;
  uint8_t count = 0;
};

// Appends the JSON text of `value`, compact or laid out by `indent`.
Status write_json_value(std::string& out, const Scalar& value);
Status write_json_value(std::string& out, const Scalar& value, JsonIndent indent);

// The compact JSON text of `value` as a new string; beyond the failures
// above, text that is not UTF-8 is refused ("encoded JSON is not valid
// UTF-8").
Result<std::string> to_json_string(const Scalar& value);

}  // namespace kestrum::wire
