#pragma once
// The one fold applied to every spelling of a layout, leaf, logical name or
// data type name before it is looked up: ASCII space, "-" and "_" are dropped
// and ASCII capitals are lowered, so "Large String View", "large_string_view"
// and "LARGESTRINGVIEW" all meet as "largestringview". Writers always emit the
// canonical snake_case names; only readers fold.
#include <string_view>

#include "kestrum/string/text.h"

namespace kestrum::string {

// Answers the folded copy of `spelling`; never fails. Bytes other than ASCII
// letters, space, "-" and "_" are kept as they stand, so the result is valid
// UTF-8 whenever the input is.
Text fold_spelling(std::string_view spelling);

// Whether two texts are equal when ASCII capitals are lowered (other bytes
// compare as they are).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

}  // namespace kestrum::string
