#pragma once
// What a field's own entries say, read once per field block and thread: a
// stream's messages carry the same definitions message after message. The
// kept copy of the field holds its block, so no other field can take its
// address; at most 4096 blocks are kept per call site and thread.
#include <array>
#include <cstddef>
#include <cstdint>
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
  // The blocks met last, one slot per few address bits, in front of the
  // map: a message's fields come back at the same slots message after
  // message. A slot points into the map's node (nodes never move) and is
  // emptied when the map is.
  constexpr std::size_t kRecent = 64;
  struct Held {
    std::unordered_map<const void*, Kept> kept;
    std::array<std::pair<const void*, const T*>, kRecent> recent{};
  };
  // Held through a pointer: the module's thread-local block is small and
  // fixed when the module is loaded.
  thread_local std::unique_ptr<Held> held;
  if (!held) held = std::make_unique<Held>();
  Held& memo = *held;
  const void* key = &f.name();
  std::pair<const void*, const T*>& slot = memo.recent[(reinterpret_cast<std::uintptr_t>(key) >> 4) % kRecent];
  if (slot.first == key) return *slot.second;
  std::unordered_map<const void*, Kept>& kept = memo.kept;
  if (auto it = kept.find(key); it != kept.end()) {
    slot = {key, &it->second.value};
    return it->second.value;
  }
  if (kept.size() >= kKeptBound) {
    kept.clear();
    memo.recent.fill({nullptr, nullptr});
  }
  T value = read(f);
  const T& stored = kept.emplace(key, Kept{f, std::move(value)}).first->second.value;
  slot = {key, &stored};
  return stored;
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
