#pragma once
// The loose comparison of names: kinds, keywords, layouts, leaves, logical
// names and data type aliases meet whatever their letter case and whatever
// spaces, "-" and "_" they carry, so "Large String View", "large_string_view"
// and "LARGESTRINGVIEW" are one name. Writers always emit the canonical
// snake_case names; only readers fold.
//
// The fold: " ", "-" and "_" are dropped; "A" to "Z" become "a" to "z"; every
// character from U+00C0 on goes through its Unicode lower-case mapping (one
// or two characters: U+0130 becomes "i" and U+0307, the Kelvin sign "k");
// every other character, U+0080 to U+00BF included, stays as it is. Bytes
// that are not UTF-8 are kept as they stand.
#include <string>
#include <string_view>

#include "kestrum/string/text.h"

namespace kestrum::string {

// The folded copy of `name`; never fails.
Text fold_spelling(std::string_view name);

// Whether the two names fold to the same text; allocates nothing.
bool compare_names_loosely(std::string_view a, std::string_view b) noexcept;

// Whether two texts are equal when ASCII capitals are lowered (other bytes
// compare as they are; separators count).
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept;

// A copy with "A" to "Z" made "a" to "z"; other bytes unchanged.
std::string ascii_lowercase(std::string_view text);

// The ASCII fold of a spelling: " ", "-" and "_" dropped and "A" to "Z"
// lowered; every other byte is kept, so a spelling holding a non-ASCII byte
// never meets an ASCII name (a Kelvin sign is not a "k").
std::string fold_ascii_spelling(std::string_view text);

}  // namespace kestrum::string
