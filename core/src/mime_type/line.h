#pragma once
// Field separators of captured tag=value lines (FIX frames in log text): one
// given byte, SOH spelled out in printable characters, or white space.
// Offsets are byte offsets into the line. Pure functions.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace kestrum::mime_type {

// What stands for SOH where a capture did not keep the byte, in the order
// they are tried: its spellings in printable characters, then the EOT ETX
// pair and the doubled bullet and white rectangle some captures cut at.
inline constexpr std::array<std::string_view, 7> kSohSpellings = {
    "^A", "\\x01", "<SOH>", "{SOH}", "\x04\x03", "\xE2\x80\xA2\xE2\x80\xA2", "\xE2\x96\xAF\xE2\x96\xAF"};

// The first byte in [from, limit) where a spelled-out SOH may start ("^",
// "\\", "<", "{", EOT or the lead byte of U+2022 and U+25AF), or npos.
inline std::size_t next_soh_lead(std::string_view line, std::size_t from, std::size_t limit) noexcept {
  if (limit > line.size()) limit = line.size();
  for (std::size_t at = from; at < limit; ++at) {
    char c = line[at];
    if (c == '^' || c == '\\' || c == '<' || c == '{' || c == '\x04' || c == '\xE2') return at;
  }
  return std::string_view::npos;
}

struct FieldSeparator {
  enum class Kind : uint8_t { Byte, SpelledSoh, WhiteSpace };
  Kind kind = Kind::Byte;
  char byte = '\x01';  // Kind::Byte
};

// The same for a separator other than one byte.
std::pair<std::size_t, std::size_t> next_spread_separator(FieldSeparator separator, std::string_view line,
                                                          std::size_t from) noexcept;

// The start and end of the first separator starting at or after `from`;
// (length, length) when there is none. One byte, the common kind, is found
// here.
inline std::pair<std::size_t, std::size_t> next_field_separator(FieldSeparator separator, std::string_view line,
                                                                std::size_t from) noexcept {
  const std::size_t n = line.size();
  if (from >= n) return {n, n};
  if (separator.kind != FieldSeparator::Kind::Byte) return next_spread_separator(separator, line, from);
  const void* found = __builtin_memchr(line.data() + from, separator.byte, n - from);
  if (found == nullptr) return {n, n};
  const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(found) - line.data());
  return {at, at + 1};
}

// The start and length of the last separator lying wholly before `before`.
std::optional<std::pair<std::size_t, std::size_t>> last_field_separator(FieldSeparator separator,
                                                                        std::string_view line,
                                                                        std::size_t before) noexcept;

}  // namespace kestrum::mime_type
