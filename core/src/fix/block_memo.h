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

// The kept blocks of one call site on one thread: the blocks met last, one
// slot per few mixed address bits, in front of the map (a message's fields
// come back at the same slots message after message). A slot points into
// the map's node (nodes never move) and is emptied when the map is.
template <class T>
struct BlockMemoHeld {
  struct Kept {
    Field field;
    T value;
  };
  static constexpr std::size_t kKeptBound = 4096;
  static constexpr std::size_t kRecent = 256;  // the top eight bits of the mix
  std::unordered_map<const void*, Kept> kept;
  std::array<std::pair<const void*, const T*>, kRecent> recent{};

  static std::size_t slot_of(const void* key) noexcept {
    // A Fibonacci multiply: blocks a fixed stride apart spread over the slots.
    return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(key) * 0x9E3779B97F4A7C15ull) >> 56);
  }

  // The map's answer, read first when it holds none; the slot then points to it.
  template <class Read>
  [[gnu::noinline]] const T& find_or_read(const Field& f, const void* key, Read& read) {
    std::pair<const void*, const T*>& slot = recent[slot_of(key)];
    if (auto it = kept.find(key); it != kept.end()) {
      slot = {key, &it->second.value};
      return it->second.value;
    }
    if (kept.size() >= kKeptBound) {
      kept.clear();
      recent.fill({nullptr, nullptr});
    }
    T value = read(f);
    const T& stored = kept.emplace(key, Kept{f, std::move(value)}).first->second.value;
    recent[slot_of(key)] = {key, &stored};
    return stored;
  }
};

template <class T, class Read>
[[gnu::always_inline]] inline const T& block_memo(const Field& f, Read&& read) {
  // Held through a pointer: the module's thread-local block is small and
  // fixed when the module is loaded.
  thread_local std::unique_ptr<BlockMemoHeld<T>> held;
  if (!held) [[unlikely]]
    held = std::make_unique<BlockMemoHeld<T>>();
  const void* key = &f.name();
  const std::pair<const void*, const T*>& slot = held->recent[BlockMemoHeld<T>::slot_of(key)];
  if (slot.first == key) [[likely]]
    return *slot.second;
  return held->find_or_read(f, key, read);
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
