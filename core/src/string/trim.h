#pragma once
// Trimming of white space at both ends of a text.
#include <string_view>

namespace kestrum::string {

// Drops Unicode White_Space characters from both ends; answers a view into
// `text`.
std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// Drops the ASCII white space of identifiers from both ends: tab, line feed,
// form feed, carriage return and space (not the vertical tab).
std::string_view trim_ascii_white_space(std::string_view text) noexcept;

}  // namespace kestrum::string
