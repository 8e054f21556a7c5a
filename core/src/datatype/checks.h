#pragma once
// Small checks that guard the shapes of short texts, always reported in
// the same words: the names and members of a string enumeration, the length
// of an identifier-map key or value, and the characters of number text.
// (The run-ends check of a run-end-encoded type is check_run_end_fields in
// datatype.h.)
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::datatype {

// A boolean kept as one stored byte: 0 is false, 1 is true; any other byte
// is InvalidDataType "Boolean" naming it.
Result<bool> boolean_storage(uint8_t byte);

// Non-empty and free of control characters (below U+0020, U+007F to
// U+009F); InvalidDataType "string-enum" naming `what` and, for a control
// character, its character index.
Status check_enum_text(std::string_view what, std::string_view text);

// InvalidRecord at `path`: "expected {what} of 1 to {maximum} ASCII bytes,
// got {value}", the value quoted and cut at 64 bytes.
Error ascii_length_error(std::string_view path, std::string_view what, uint64_t maximum, std::string_view value);

// ASCII digits, "+", "-", ".", "E" and "e".
constexpr bool is_number_text_char(char32_t c) noexcept {
  return (c >= U'0' && c <= U'9') || c == U'+' || c == U'-' || c == U'.' || c == U'E' || c == U'e';
}

}  // namespace kestrum::datatype
