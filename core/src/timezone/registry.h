#pragma once
// The process time-zone registry: every zone name that is neither built in
// nor an alias is retained here for the life of the process and answered
// with the same handle ever after (2955 upward, in order of first sighting).
// At most 65,536 names are retained, so that a process reading zone names
// from outside keeps a finite handle space.
//
// One reader-writer lock guards a registry: a name already retained resolves
// under the shared lock with one hash look-up; only a new name takes the
// exclusive lock, looks again (another thread may have added it meanwhile)
// and appends. Names are kept byte for byte, case kept. Safe from any thread.
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/once/tables.h"
#include "kestrum/hash/siphash.h"

namespace kestrum::timezone {

inline constexpr std::size_t kZoneRegistryCapacity = 65536;
// The longest name retained: real zone names stay under 32 bytes, so the
// registry holds names, never payloads.
inline constexpr std::size_t kZoneNameMaxBytes = 64;

// A name index over a list of retained names. The process has one
// (process_zone_registry), over the list that zone naming reads; tests build
// their own over a list of their own.
class ZoneNameRegistry {
 public:
  ZoneNameRegistry(once::ZoneRegistry& names, std::size_t capacity);
  ZoneNameRegistry(const ZoneNameRegistry&) = delete;
  ZoneNameRegistry& operator=(const ZoneNameRegistry&) = delete;

  // The handle of `name` (valid UTF-8), retaining it when it is new. A full
  // registry refuses a new name with Parse "timezone" at 0 and retains
  // nothing; so is a name longer than kZoneNameMaxBytes. Built-in names are not looked at here (see retain_zone_name).
  Result<uint32_t> retain(std::string_view name);

  // The name retained under `handle`; a handle no retained name has is a
  // broken invariant.
  Text name(uint32_t handle) const;

  std::size_t size() const;

 private:
  once::ZoneRegistry& names_;
  std::size_t capacity_;
  mutable std::shared_mutex mutex_;
  // Keys view the retained bytes, which never move and are never freed
  // while the registry lives (the process registry lives forever).
  std::unordered_map<std::string_view, uint32_t, hash::KeyedTextHash> index_;
  std::vector<std::unique_ptr<char[]>> storage_;
};

ZoneNameRegistry& process_zone_registry();

// The handle of a zone name: a built-in name (exact) answers its built-in
// handle (2 for "UTC"); any other name is retained in the process registry.
Result<uint32_t> retain_zone_name(std::string_view name);

// The retained name of a registered handle (2955 and above).
Text registered_zone_name(uint32_t handle);

}  // namespace kestrum::timezone
