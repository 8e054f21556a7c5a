#pragma once
// Instrument codes a message's facts are read with: an option's CFI code
// refined by its put/call side, and the check of a market identifier code.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// The CFI code with its second letter replaced by `group` when the code
// begins "OM" and the group is a letter other than "M"; otherwise as given.
std::string option_cfi_with_group(std::string cfi, std::optional<char> group);

// The group letter PutOrCall(201) states: 0 put "P", 1 call "C", 2 "M";
// nothing for any other value.
std::optional<char> put_or_call_group(const std::optional<Scalar>& value);

// The text when it is a MIC: exactly four ASCII capitals or digits.
std::optional<std::string> mic_code_from_text(std::string_view text);

}  // namespace kestrum::fix
