#pragma once
// The process-wide tables whose builders need nothing but this area: the Avro
// fingerprint table and the time-zone names. Each comes into being on first
// use and lives until the process ends. Safe to call from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string_view>
#include <vector>

#include "kestrum/string/text.h"

namespace kestrum::once {

// The 64-bit Rabin fingerprint table of Avro schemas (CRC-64-AVRO): entry i is
// i shifted right 8 times, XOR-ing the polynomial after each shift that drops
// a 1 bit. The empty fingerprint equals the polynomial.
inline constexpr uint64_t kAvroFingerprintEmpty = 0xC15D213AA4D7A795ULL;
const std::array<uint64_t, 256>& avro_fingerprint_table();

// ---- Time-zone names by id ---------------------------------------------------------
//
//   1           "NAIVE"
//   2           "UTC"
//   3 .. 2881   the fixed offsets id - 1442 minutes: "-23:59" .. "+00:00" .. "+23:59"
//   2882 .. 2954  the 73 built-in named zones, in the order of builtin_zone_names()
//   2955 ..     the names retained in the zone registry, in order

inline constexpr uint32_t kNaiveZoneId = 1;
inline constexpr uint32_t kUtcZoneId = 2;
inline constexpr uint32_t kFirstFixedOffsetZoneId = 3;
inline constexpr uint32_t kLastFixedOffsetZoneId = 2881;
inline constexpr uint32_t kFirstNamedZoneId = 2882;
inline constexpr uint32_t kLastNamedZoneId = 2954;
inline constexpr uint32_t kFirstRegisteredZoneId = 2955;

// The names of the built-in named zones, in id order from kFirstNamedZoneId.
std::span<const std::string_view, 73> builtin_zone_names() noexcept;

// The name of the fixed-offset zone `id` (3 to 2881), made on first request.
const Text& fixed_offset_zone_name(uint32_t id);
// The name of the built-in named zone `id` (2882 to 2954); the text refers to
// static storage.
const Text& named_zone_name(uint32_t id);

// The names of zones beyond the built-in ones, retained while the process
// runs: a reader-writer lock over the list of names, position p holding the
// zone of id kFirstRegisteredZoneId + p. Built empty; the time-zone subsystem
// decides which names it retains (and looks them up before retaining).
class ZoneRegistry {
 public:
  ZoneRegistry() = default;
  ZoneRegistry(const ZoneRegistry&) = delete;
  ZoneRegistry& operator=(const ZoneRegistry&) = delete;

  // The name held for `id`, or nothing when the registry holds no such id.
  std::optional<Text> name_of(uint32_t id) const;
  // Appends `name` and returns the id it is known by from now on.
  uint32_t append(Text name);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mutex_;
  std::vector<Text> names_;
};

ZoneRegistry& zone_registry();

// The name of the zone `id`. Ids from kFirstRegisteredZoneId read the zone
// registry; an id that it does not hold is a broken invariant (the handles are
// minted only after their names are retained).
Text zone_name(uint32_t id);

}  // namespace kestrum::once
