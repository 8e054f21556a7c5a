/*
 * Maps row columns to tags or group counters, and a tag back to its column, without keeping state.
 * Both column readers give an alias nothing, then take what the field itself states, and only then
 * look its name up through one shared helper. A name resolving to a group definition yields a
 * counter but no tag, so the two readers must stay in step.
 */
#include "kestrum/fix/row_tags.h"

#include <algorithm>
#include <string_view>

#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix {

namespace {

// The definition a column names when it states neither tag nor counter
// itself (a peer that drops field metadata leaves only the name).
const Field* named_definition(const FixRegistry* registry, const Field& child) {
  if (registry == nullptr) return nullptr;
  std::string_view name = child.name().view();
  // Keeps a numeric name such as "35" or "+35" from gaining a counter through a registry member of
  // that name.
  if (parse_tag(name.starts_with('+') ? name.substr(1) : name)) return nullptr;
  return registry->member_by_name(name);
}

bool counts_a_group(const Field& definition) {
  Result<std::optional<int32_t>> counter = fix_counter(definition);
  return counter && *counter;
}

}  // namespace

Result<std::optional<int32_t>> row_child_tag(const FixRegistry* registry, const Field& child) {
  if (fix_entry(child, "alias")) return std::optional<int32_t>();
  Result<std::optional<int32_t>> stated = fix_tag(child);
  if (!stated || *stated) return stated;
  std::string_view name = child.name().view();
  if (std::optional<int32_t> number = parse_tag(name.starts_with('+') ? name.substr(1) : name)) return number;
  const Field* known = named_definition(registry, child);
  // A group's definition tag is its identity in the dictionary, never a
  // wire tag: the group is found by its counter.
  if (known == nullptr || counts_a_group(*known)) return std::optional<int32_t>();
  Result<std::optional<int32_t>> tag = fix_tag(*known);
  // An unreadable tag in the registry's definition gives none, while the column's own unreadable
  // tag is returned as an error above.
  return tag ? *tag : std::optional<int32_t>();
}

Result<std::optional<int32_t>> row_child_counter(const FixRegistry* registry, const Field& child) {
  if (fix_entry(child, "alias")) return std::optional<int32_t>();
  Result<std::optional<int32_t>> stated = fix_counter(child);
  if (!stated || *stated) return stated;
  // A stated tag settles the column as no group, whatever its name resolves to; a tag that fails
  // to read also ends here, its error left to row_child_tag.
  if (Result<std::optional<int32_t>> tag = fix_tag(child); !tag || *tag) return std::optional<int32_t>();
  const Field* known = named_definition(registry, child);
  if (known == nullptr) return std::optional<int32_t>();
  Result<std::optional<int32_t>> counter = fix_counter(*known);
  return counter ? *counter : std::optional<int32_t>();
}

std::optional<std::size_t> column_of_tag(const Field& root, std::span<const std::pair<int32_t, std::size_t>> index,
                                         int32_t tag, const FixRegistry* registry) {
  // With pairs (35, 0), (52, 3), (52, 7), tag 52 gives column 3; tag 40 lands on 52, fails the
  // equality test and falls through to the name.
  auto at = std::ranges::lower_bound(index, tag, {}, &std::pair<int32_t, std::size_t>::first);
  if (at != index.end() && at->first == tag) return at->second;
  const Field* known = registry != nullptr ? registry->field_by_tag(tag) : nullptr;
  if (known == nullptr || root.dtype().tag() != datatype::DataTypeKindTag::Struct) return std::nullopt;
  std::span<const Field> columns = root.dtype().struct_fields();
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i].name().view() == known->name().view()) return i;
  return std::nullopt;
}

}  // namespace kestrum::fix
