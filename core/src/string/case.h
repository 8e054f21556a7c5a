#pragma once
// Letter case over whole texts: the full Unicode lower-case and upper-case
// mappings, without the context rules (a final capital sigma lowers to σ like
// any other, and no language tailoring applies). A character may map to
// several ("ß" upper-cases to "SS", U+0130 lower-cases to "i" and U+0307).
// Bytes that are not UTF-8 are kept as they stand. Pure; callable from any
// thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::string {

// The single-character lower-case mapping of `c`, or `c` itself when it has
// none (the one two-character lower-case mapping, U+0130, answers U+0069).
char32_t simple_lowercase(char32_t c) noexcept;

// Appends the full lower-case or upper-case mapping of one character.
void append_lowercase(std::string& out, char32_t c);
void append_uppercase(std::string& out, char32_t c);

// The whole text mapped; an ASCII text costs one pass and one allocation.
std::string lowercase_full(std::string_view text);
std::string uppercase_full(std::string_view text);

// Appends the mapped text to `out` (for writers that fill one buffer with
// many values).
void append_lowercase_full(std::string& out, std::string_view text);
void append_uppercase_full(std::string& out, std::string_view text);

}  // namespace kestrum::string
