#pragma once
// Single-question walks over the children of container values: whether some
// child passes a per-value test, and the entries of a name-to-text map.
// Thread-safety: pure reads of immutable values.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// Whether some child of a nested value passes `test`: the items of a
// sequence, or the member values of a record. The nested cases of a
// per-value test call it back, so a container passes when one child does.
template <class Test>
bool some_child_matches(std::span<const Scalar> items, Test&& test) {
  for (const Scalar& item : items)
    if (test(item)) return true;
  return false;
}
template <class Test>
bool some_child_matches(std::span<const std::pair<Text, Scalar>> entries, Test&& test) {
  for (const auto& entry : entries)
    if (test(entry.second)) return true;
  return false;
}

// Whether some value of a mapping passes `test`; the keys are not asked.
template <class Test>
bool some_mapping_value_matches(std::span<const std::pair<Scalar, Scalar>> pairs, Test&& test) {
  for (const auto& pair : pairs)
    if (test(pair.second)) return true;
  return false;
}

// The entries of a name-to-text map as pairs of text values, in key order:
// what a mapping value built from such a map holds.
std::vector<std::pair<Scalar, Scalar>> metadata_to_entries(
    const std::map<std::string, std::string, std::less<>>& metadata);

}  // namespace kestrum::scalar
