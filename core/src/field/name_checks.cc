/*
 * Compares two name lists by position, ignoring ASCII case.
 */
#include "kestrum/field/name_checks.h"

#include "kestrum/string/fold.h"

namespace kestrum::field {

bool names_differ_loosely(std::span<const Field> fields, std::span<const std::string_view> names) noexcept {
  // Must come first, since the loop indexes names by the field count.
  if (fields.size() != names.size()) return true;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::string_view own = fields[i].name().view();
    if (!string::equal_ignoring_ascii_case(own, names[i])) return true;
  }
  return false;
}

}  // namespace kestrum::field
