#pragma once
// What a field's own entries say, read once per field block and thread: a
// stream's messages carry the same definitions message after message. The
// kept copy of the field holds its block, so no other field can take its
// address; at most 4096 blocks are kept per call site and thread.
#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "kestrum/field/field.h"

namespace kestrum::fix {

template <class T, class Read>
const T& block_memo(const Field& f, Read&& read) {
  struct Kept {
    Field field;
    T value;
  };
  constexpr std::size_t kKeptBound = 4096;
  // Held through a pointer: the module's thread-local block is small and
  // fixed when the module is loaded.
  thread_local std::unique_ptr<std::unordered_map<const void*, Kept>> held;
  if (!held) held = std::make_unique<std::unordered_map<const void*, Kept>>();
  std::unordered_map<const void*, Kept>& kept = *held;
  const void* key = &f.name();
  if (auto it = kept.find(key); it != kept.end()) return it->second.value;
  if (kept.size() >= kKeptBound) kept.clear();
  T value = read(f);
  return kept.emplace(key, Kept{f, std::move(value)}).first->second.value;
}

// What a field's metadata map says (`read` looks at nothing else), kept per
// thread for the last map read at the call site: fields built afresh for
// each message (its groups) still share their definition's map. The kept
// handle holds the map, so no other map takes its block.
template <class T, class Read>
T map_memo(const Field& f, Read&& read) {
  struct Kept {
    metadata::Metadata map;
    T value;
  };
  // Held through a pointer: the module's thread-local block is small.
  thread_local std::unique_ptr<Kept> held;
  const metadata::Metadata& map = f.metadata_map();
  if (held && held->map.same_map(map)) return held->value;
  T value = read(f);
  if (!held) held = std::make_unique<Kept>(Kept{map, value});
  else *held = Kept{map, value};
  return value;
}

}  // namespace kestrum::fix
