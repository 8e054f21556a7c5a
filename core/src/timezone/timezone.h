#pragma once
// Timezone: the 32-bit handle by which data types and values carry a zone,
// so that a zone costs four bytes and zones compare by number.
//   1            NAIVE, the zone-free marker
//   2            UTC
//   3 to 2881    a fixed offset of (handle - 1442) minutes east of UTC; 1442
//                (offset zero) is never minted, a zero offset is UTC
//   2882 to 2953 the built-in zones, entry (handle - 2882) of BUILTIN_ZONES
//                (the table's last entry, "UTC", answers 2)
//   2955 and up  names retained by the process registry (rules unknown)
// Handles above 2954 are process-local (registration order): persist or hash
// the name, never the handle. A Timezone is a plain value; use from any thread.
#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "kestrum/error/error.h"
#include "kestrum/once/tables.h"
#include "kestrum/timezone/builtin.h"

namespace kestrum::timezone {

inline constexpr uint32_t kFixedOffsetZeroHandle = 1442;

class Timezone {
 public:
  // The caller holds a handle that was minted (by the constructors and
  // parsers below, or the registry).
  constexpr explicit Timezone(uint32_t handle) noexcept : handle_(handle) {}

  constexpr uint32_t id() const noexcept { return handle_; }
  constexpr bool is_naive() const noexcept { return handle_ == once::kNaiveZoneId; }
  constexpr bool is_utc() const noexcept { return handle_ == once::kUtcZoneId; }
  constexpr bool is_fixed_offset() const noexcept {
    return handle_ >= once::kFirstFixedOffsetZoneId && handle_ <= once::kLastFixedOffsetZoneId;
  }
  constexpr bool is_builtin() const noexcept {
    return handle_ >= once::kFirstNamedZoneId && handle_ <= once::kLastNamedZoneId;
  }
  constexpr bool is_registered() const noexcept { return handle_ >= once::kFirstRegisteredZoneId; }

  // Minutes east of UTC of a fixed-offset zone.
  constexpr std::optional<int32_t> fixed_offset_minutes() const noexcept {
    if (!is_fixed_offset()) return std::nullopt;
    return static_cast<int32_t>(handle_) - static_cast<int32_t>(kFixedOffsetZeroHandle);
  }
  // The table record of a built-in zone.
  const BuiltinZone* builtin() const noexcept {
    return is_builtin() ? &BUILTIN_ZONES[handle_ - once::kFirstNamedZoneId] : nullptr;
  }

  friend constexpr auto operator<=>(Timezone, Timezone) = default;

 private:
  uint32_t handle_;
};

inline constexpr Timezone NAIVE{once::kNaiveZoneId};
inline constexpr Timezone UTC{once::kUtcZoneId};

// The zone of a fixed offset in seconds: zero is UTC; a magnitude of a day
// or more, or a part minute, is refused with Parse "timezone" at 0.
Result<Timezone> fixed_offset_timezone(int32_t offset_seconds);

// The zone's name: "NAIVE", "UTC", "-23:59" … "+23:59", the built-in name,
// or the retained name. The view stays valid for the life of the process.
std::string_view timezone_name(Timezone zone);
// The name as a shared text, the same bytes for every call with one zone.
Text timezone_name_shared(Timezone zone);

// Parse "timezone" at 0: "this build has no rules for the time zone " + name.
Error missing_rules_error(Timezone zone);

// Whether the rules of the zone are known: UTC, fixed offsets and built-in
// zones; not NAIVE nor a registered zone.
bool has_rules(Timezone zone) noexcept;
// Whether the zone observes daylight saving (a built-in zone with an end rule).
bool observes_saving(Timezone zone) noexcept;

// The offset east of UTC, in seconds, at `instant` (seconds since
// 1970-01-01 UTC); missing_rules_error for NAIVE and registered zones.
Result<int32_t> offset_at(Timezone zone, int64_t instant);
// The abbreviation at `instant`: the daylight one when saving is in force
// and the zone has one, else the standard one; "UTC" for UTC; none for
// every other zone.
std::optional<std::string_view> abbreviation_at(Timezone zone, int64_t instant);

// ---- Reading zone text ----------------------------------------------------------

// Reads the text that names a zone (UTF-8): "naive" in any case, a fixed
// offset ("+05:30", "UTC-0100", "utc+5"), or a zone name, which may be a
// legacy alias. A name that is neither built in nor an alias is retained by
// the process registry. Refusals are Parse with target "timezone".
Result<Timezone> parse_timezone(std::string_view text);

// The handle of a zone name, by the name steps of parse_timezone: exact
// built-in, exact alias, alias ignoring case, built-in ignoring case, then
// the registry.
Result<Timezone> resolve_zone_name(std::string_view name);

// Legacy names and the names they stand for, sorted by legacy name in byte order.
struct ZoneAlias {
  std::string_view legacy;
  std::string_view target;
};
std::span<const ZoneAlias> zone_aliases() noexcept;

}  // namespace kestrum::timezone
