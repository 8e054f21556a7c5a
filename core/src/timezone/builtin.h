#pragma once
// The 73 built-in zones whose offset rules the system knows: one record each,
// sorted by name in byte order (the last is "UTC"), and the look-ups by name.
// The table is immutable and read without a lock from any thread.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kestrum::timezone {

// One zone of the table. A zone without daylight saving has an empty
// daylight abbreviation, saving 0, a zero start rule and an end rule whose
// reference is absent (temporal::kNoZoneRule).
struct BuiltinZone {
  std::string_view daylight_abbreviation;
  std::string_view name;
  std::string_view standard_abbreviation;
  int32_t standard_offset;  // seconds east of UTC
  int32_t saving;           // seconds added while daylight saving is in force
  uint64_t start_rule;      // temporal::zone_rule_word
  uint64_t end_rule;

  bool observes_saving() const noexcept;
};

inline constexpr std::size_t kBuiltinZoneCount = 73;
extern const std::array<BuiltinZone, kBuiltinZoneCount> BUILTIN_ZONES;

// The index of the zone named exactly `name` (bisection by byte order).
std::optional<uint32_t> find_builtin_zone(std::string_view name) noexcept;

// The handle of the zone named `name` exactly, else of the first zone in
// table order whose name equals it ignoring ASCII letter case; 0 when none
// does. "UTC" answers 2, any other index i 2882 + i.
uint32_t lookup_builtin_zone(std::string_view name) noexcept;

// The handle of table entry `index`.
uint32_t builtin_zone_handle(uint32_t index) noexcept;

// The saving in force at `instant` (seconds since 1970-01-01 UTC): 0 for a
// zone without daylight saving; otherwise the rules of the instant's UTC
// year decide, and a start later than the end (southern zones) means the
// saving holds outside the end-to-start span.
int32_t dst_saving_at(const BuiltinZone& zone, int64_t instant) noexcept;

// The zone's offset east of UTC at `instant`: standard offset plus saving.
int32_t builtin_offset_at(const BuiltinZone& zone, int64_t instant) noexcept;

// The abbreviation in use at `instant`.
std::string_view builtin_abbreviation_at(const BuiltinZone& zone, int64_t instant) noexcept;

}  // namespace kestrum::timezone
