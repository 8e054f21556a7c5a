#pragma once
// The 32-bit time zone id that a datetime64 carries, and the small lookups
// the data type code needs of it:
//   1            naive (no zone), named "NAIVE"
//   2            UTC, named "UTC"
//   3 to 2881    a fixed offset of (id - 1442) minutes, named "-23:59" … "+23:59"
//   2882 to 2954 the 73 built-in named zones, in table order (the last is "UTC")
//   2955 and up  names retained by the process time-zone registry
// The readers here are the time-zone area's own (kestrum/timezone), seen
// through the plain ids that the data type words hold.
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

// The id of a zone name: built in, a legacy alias, either ignoring ASCII
// case ("UTC" gives 2), else the id the process registry holds for it (a new
// name is retained). Only a full registry refuses, with Parse "timezone".
Result<uint32_t> lookup_named_timezone(std::string_view name);

// Reads time zone text: "naive" in any case, a fixed offset ("+05:30",
// "UTC-0100", "+5"), or a zone name (see lookup_named_timezone). Refusals are
// Parse with target "timezone".
Result<uint32_t> parse_timezone_id(std::string_view text);

// The name of an id ("NAIVE", "UTC", "+05:30", "Europe/Paris", or a retained
// name); the view stays valid for the life of the process.
std::string_view timezone_id_name(uint32_t id);

}  // namespace kestrum::datatype
