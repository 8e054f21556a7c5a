#pragma once
// Operations on time zone ids beyond reading zone text (timezone_id.h):
// building the id of a fixed offset, naming any id (registry ids included),
// a shared copy of the name, and the error of a zone without rules.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::datatype {

// The id of a fixed offset in seconds: 2 (UTC) for 0, else offset / 60 +
// 1442. Parse "timezone" for 24 hours or more, or a part of a minute.
Result<uint32_t> fixed_offset_timezone(int32_t offset_seconds);

// The zone's name; registry ids read the zone registry.
Text timezone_name(uint32_t id);

// The name as a shared text: every call for one id answers a text over the
// same bytes, built once.
Text timezone_name_shared(uint32_t id);

// Parse "timezone": "this build has no rules for the time zone {name}".
Error missing_rules_error(uint32_t id);

}  // namespace kestrum::datatype
