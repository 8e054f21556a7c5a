#pragma once
// Single-question walks over the children of container values: whether a
// record's entries line up with a struct's fields, whether some child passes
// a per-value test, the summed length of a mapping, and the entries of a
// name-to-text map. Thread-safety: pure reads of immutable values.
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::scalar {

// Whether the record entries and the struct's fields disagree: at some
// position the entry's name is not the field's name (exact bytes), or one
// list has a position the other lacks.
bool entry_names_differ(std::span<const std::pair<Text, Scalar>> entries, std::span<const field::Field> fields) noexcept;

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

// The byte length of a mapping key: the text of a text-like key, the bytes
// of a byte kind, 0 for any other kind.
uint64_t mapping_key_len(const Scalar& key) noexcept;

// The sum, over a mapping's entries, of the key's byte length and the
// length `value_len` gives its value. The sum saturates at the largest
// 64-bit count instead of wrapping.
template <class ValueLen>
uint64_t mapping_value_len(std::span<const std::pair<Scalar, Scalar>> pairs, ValueLen&& value_len) {
  uint64_t total = 0;
  auto add = [&total](uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
  for (const auto& [key, value] : pairs) {
    add(mapping_key_len(key));
    add(static_cast<uint64_t>(value_len(value)));
  }
  return total;
}

}  // namespace kestrum::scalar
