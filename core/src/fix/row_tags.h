#pragma once
// The tag a column of a FIX row stands for: what its definition states, else
// what its name says (a tag number, or a name the registry defines).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::fix {

class FixRegistry;

// A column marked "FIX:alias" stands for no tag; one stating "FIX:tag"
// stands for that tag (a malformed one is its read error); else a name
// that is a decimal tag (a leading "+" allowed) is that tag; else the tag
// of the definition the registry resolves the name to inside a message;
// else none. Without a registry the name stands only for a tag number.
// A name the registry resolves to a group stands for no tag: the group's
// counter names it (row_child_counter).
Result<std::optional<int32_t>> row_child_tag(const FixRegistry* registry, const Field& child);
// The counter a column of a FIX row stands for: what its definition states,
// else, for a column stating no tag either, the counter of the group the
// registry resolves its name to; else none.
Result<std::optional<int32_t>> row_child_counter(const FixRegistry* registry, const Field& child);

// The column of a row (the children of `root`, a struct) holding a tag:
// the one `index` (pairs of tag and column, sorted by tag) lists first for
// it; else the first child named exactly, byte for byte, as the registry's
// field of the tag; else none.
std::optional<std::size_t> column_of_tag(const Field& root, std::span<const std::pair<int32_t, std::size_t>> index,
                                         int32_t tag, const FixRegistry* registry);

}  // namespace kestrum::fix
