#pragma once
// Positional checks of child names against names a caller holds.
// Thread-safety: pure reads of immutable values.
#include <span>
#include <string_view>

#include "kestrum/field/field.h"

namespace kestrum::field {

// Whether, walking both lists in order, some field's name and the name at
// the same position differ in length or under ASCII case folding (other
// bytes compare as they are). The first difference ends the walk; lists of
// different lengths differ.
bool names_differ_loosely(std::span<const Field> fields, std::span<const std::string_view> names) noexcept;

}  // namespace kestrum::field
