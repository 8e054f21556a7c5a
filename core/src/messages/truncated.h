#pragma once
// Truncated display: a value the caller supplied, quoted in a message, cut
// to a byte limit at a character boundary and marked "…" when cut. The
// value's text form is written piece by piece through the excerpt writer, so
// a later piece that still fits the budget left by a cut is written.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "kestrum/messages/excerpt.h"
#include "kestrum/string/text.h"

namespace kestrum::messages {

// Items joined by ", " (a single text or an error's message goes through
// write_excerpt).
void write_truncated(std::string& out, std::span<const Text> items, std::size_t limit = kExcerptBudget);

}  // namespace kestrum::messages
