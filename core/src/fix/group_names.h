#pragma once
// The names a repeating group takes in rows, paths and documents: the list
// (the group as a whole) and one entry (an occurrence), each folded (small
// letters, for columns and paths) and for display. The standard FIX group
// components answer from a built-in table; every other group derives its
// names from its counter and the component name it was declared under.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/field/field.h"

namespace kestrum::fix {

struct GroupNames {
  std::string list;
  std::string list_display;
  std::string entry;
  std::string entry_display;
  friend bool operator==(const GroupNames&, const GroupNames&) = default;
};

// The names of the group `definition` (its counter, or the group field)
// declared under `component` when one is given.
GroupNames group_names(const Field& definition, std::optional<std::string_view> component = std::nullopt);
// The English singular an entry name takes (Parties gives Party).
std::string singular_of(std::string_view word);
// Whether the word, less its trailing digits, reads as a plural.
bool is_plural(std::string_view word);

// One row of the standard group table: the key (a component name in small
// letters), the folded list and entry names, and the display names of the
// rows whose spelling does not follow from the component's own.
struct StandardGroup {
  std::string_view key;
  std::string_view list;
  std::string_view entry;
  bool entry_component = false;  // the folded entry name ends in "component"
  std::string_view list_display;
  std::string_view entry_display;
};
// The row of a key in small letters; nothing for a group the table does not know.
const StandardGroup* find_standard_group(std::string_view key) noexcept;

}  // namespace kestrum::fix
