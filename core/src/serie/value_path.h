#pragma once
// Value paths: the place of one value inside a nested value, written "$"
// followed by its segments from the root outward ("$.price[3][]",
// "$.entries.key", "$<union:-1>", "$.dictionary_value"). Walkers that
// descend into values push one segment per step on their own stack; each
// segment points at its parent, the root has none.
#include <cstdint>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::serie {

enum class ValuePathKind : uint8_t {
  Root, Name, Index, AllItems, MapEntries, UnionMember, DictionaryValues, RunEnds, RunValues,
};

struct ValuePath {
  ValuePathKind kind = ValuePathKind::Root;
  const ValuePath* parent = nullptr;
  std::string_view name;  // Name
  uint64_t index = 0;     // Index
  int8_t type_id = 0;     // UnionMember

  static ValuePath root() noexcept { return {}; }
  ValuePath child_name(std::string_view n) const noexcept { return {ValuePathKind::Name, this, n, 0, 0}; }
  ValuePath child_index(uint64_t i) const noexcept { return {ValuePathKind::Index, this, {}, i, 0}; }
  ValuePath child(ValuePathKind k) const noexcept { return {k, this, {}, 0, 0}; }
  ValuePath union_member(int8_t id) const noexcept { return {ValuePathKind::UnionMember, this, {}, 0, id}; }
};

// Appends the text of one segment (the root appends nothing).
void write_value_path_segment(std::string& out, const ValuePath& segment);
// Appends the text of a name segment: "." and a plain name (an ASCII letter
// or "_", then letters, digits or "_", at most 32 bytes), else "[", the name
// in the quoted form of messages (cut at 32 bytes with an ellipsis), "]".
void needs_quoting(std::string& out, std::string_view name);
// A refused value met below a place: an InvalidRecord error's path put after
// `place` (a path text from "$"), its own leading "$" dropped; any other
// error unchanged.
Error refusal_under(Error error, std::string_view place);

}  // namespace kestrum::serie
