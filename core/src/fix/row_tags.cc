#include "kestrum/fix/row_tags.h"

#include <string_view>

#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix {

Result<std::optional<int32_t>> row_child_tag(const FixRegistry* registry, const Field& child) {
  if (fix_entry(child, "alias")) return std::optional<int32_t>();
  Result<std::optional<int32_t>> stated = fix_tag(child);
  if (!stated || *stated) return stated;
  std::string_view name = child.name().view();
  if (std::optional<int32_t> number = parse_tag(name.starts_with('+') ? name.substr(1) : name)) return number;
  if (registry == nullptr) return std::optional<int32_t>();
  const Field* known = registry->member_by_name(name);
  if (known == nullptr) return std::optional<int32_t>();
  Result<std::optional<int32_t>> tag = fix_tag(*known);
  return tag ? *tag : std::optional<int32_t>();
}

}  // namespace kestrum::fix
