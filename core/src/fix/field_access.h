#pragma once
// Small reads and writes of a message's fields for the instrument
// enrichment: a field by tag, read as a decimal or compared with codes; an
// alternative identifier by its source code; the CFI category; a derived
// field added where the message states none.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "kestrum/fix/message.h"
#include "kestrum/graph/element.h"

namespace kestrum::fix {

// Adds the value under `tag` as the registry defines the tag (a decimal
// field of 18 fractional digits reads the value as such a decimal first);
// nothing is added for an absent or null value, a tag the registry does not
// define, a value the field refuses, or a tag the message already states
// (its first statement is what every read answers). Whether it was added.
bool message_put_by_tag(FixMsg& message, int32_t tag, const std::optional<Scalar>& value);
std::optional<graph::int128> message_decimal_by_tag(const FixMsg& message, int32_t tag);
bool message_tag_is_one_of(const FixMsg& message, int32_t tag, std::span<const std::string_view> texts);
// By the first letter of CFICode(461): nothing when the message states none.
std::optional<bool> cfi_is_equity(const FixMsg& message);
std::optional<bool> cfi_is_financing(const FixMsg& message);

}  // namespace kestrum::fix
