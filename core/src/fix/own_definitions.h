#pragma once
// The system's own FIX fields: facts about a message that no dictionary
// publishes (its clocks, identities, chain code, state, category, what a
// bridge's log stated), at tags 65003 to 65077 of the own range. Every new
// registry holds them; a stored copy never replaces them.
#include <cstdint>
#include <span>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::fix {

// The forty definitions in ascending tag order, built once per process; a
// failed build answers InvalidRecord at "crate" every time after.
Result<std::span<const Field>> own_definitions();

// The tags a message's content digest leaves out: BeginString, the standard
// header but MsgType, the trailer and every own tag; sorted, each once.
std::span<const int32_t> digest_excluded_tags();

}  // namespace kestrum::fix
