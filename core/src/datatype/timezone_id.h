#pragma once
// The 32-bit time zone id that a datetime64 carries, and the small lookups
// the data type code needs of it:
//   1            naive (no zone), named "NAIVE"
//   2            UTC, named "UTC"
//   3 to 2881    a fixed offset of (id - 1442) minutes, named "-23:59" … "+23:59"
//   2882 to 2954 the 73 built-in named zones, in table order (the last is "UTC")
//   2955 and up  zones of the process registry (not known here)
// The readers here resolve the zone-free marker, UTC, fixed offsets and the
// built-in names; the process registry of further names plugs in behind
// lookup_named_timezone.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/once/tables.h"

namespace kestrum::datatype {

inline constexpr uint32_t kNaiveZoneId = once::kNaiveZoneId;
inline constexpr uint32_t kUtcZoneId = once::kUtcZoneId;
inline constexpr uint32_t kFirstNamedZoneId = once::kFirstNamedZoneId;
inline constexpr uint32_t kNamedZoneCount = 73;

// The id of a named zone: a built-in name compared exactly, then ignoring
// ASCII case ("UTC" gives 2). A name it does not know is refused with Parse
// target "timezone".
Result<uint32_t> lookup_named_timezone(std::string_view name);

// Reads time zone text: "naive" in any case, a fixed offset ("+05:30",
// "UTC-0100", "+5"), or a zone name. Refusals are Parse with target
// "timezone".
Result<uint32_t> parse_timezone_id(std::string_view text);

// The name of an id below 2955 ("NAIVE", "UTC", "+05:30", "Europe/Paris").
// Any other id is a broken invariant here.
std::string_view timezone_id_name(uint32_t id);

}  // namespace kestrum::datatype
