#pragma once
// Small Unicode facts the system's messages and scanners need.
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrum::unicode {

// Whether the quoted form writes the character as an escape: the general
// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs other than the space, and the
// grapheme-extending characters.
bool is_hidden(char32_t c) noexcept;

// The White_Space property.
constexpr bool is_whitespace(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Appends the UTF-8 encoding of `c` (a Unicode scalar value).
void append_utf8(std::string& out, char32_t c);

// Decodes the character at `pos` of `text`; invalid or truncated sequences
// decode as U+FFFD and consume one byte. Returns the character and advances
// `pos`.
char32_t next_char(std::string_view text, std::size_t& pos) noexcept;

}  // namespace kestrum::unicode
