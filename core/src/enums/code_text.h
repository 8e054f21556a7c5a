#pragma once
// Readers of the code texts held by country and timeinforce values: short
// US-ASCII texts of at most 2 and 8 bytes. Trailing NUL bytes (the padding of
// fixed-width storage) are dropped; a NUL before them, a byte outside ASCII or
// a longer text is refused with the ASCII text check's own error. No lower
// bound: the empty text is a code text here.
// Pure functions; safe on any thread.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::enums {

inline constexpr std::size_t kCountryCodeMaxBytes = 2;
inline constexpr std::size_t kTimeInForceCodeMaxBytes = 8;

Result<Text> parse_country_text(std::string_view text);
Result<Text> parse_country_text(Text&& text);
Result<Text> parse_timeinforce_text(std::string_view text);
Result<Text> parse_timeinforce_text(Text&& text);

}  // namespace kestrum::enums
