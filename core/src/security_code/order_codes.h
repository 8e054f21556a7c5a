#pragma once
// Sides, order states and times in force: their stored values, the FIX codes
// that read as them (Side(54), OrdStatus(39) / ExecType(150), TimeInForce(59))
// and the folded names a person writes. Static tables; safe on any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::security_code {

inline constexpr int kSideCount = 18;

// A side's stored name ("BUY", "SSHORTEX", ...).
std::string_view side_name(uint8_t side) noexcept;
// A side's FIX Side(54) code ('1' to '9', 'A' to 'H'); none for UNKNOWN.
std::optional<char> side_fix_code(uint8_t side) noexcept;

// A stored name exactly, a FIX code "1" to "9" or "A" to "H", or a folded
// alias ("Sell Short Exempt", "b-u-y"); otherwise nothing.
std::optional<uint8_t> side_from_text(std::string_view text);
// InvalidDataType "side" "expected a side code, name or stored value, got ..."
Result<uint8_t> parse_side(std::string_view text);

// The 35 canonical state codes ("00UNKNOWN" ... "95TIMEOUT"), sorted by
// lifecycle.
inline constexpr int kStateCount = 35;
// A canonical code exactly, a FIX OrdStatus / ExecType code "0" to "9" or "A"
// to "L", or a folded alias; answers the static canonical code.
std::optional<std::string_view> state_from_text(std::string_view text);
// InvalidDataType "state" "expected a state code, name or stored value, got ..."
Result<std::string_view> parse_state(std::string_view text);

// The 13 TimeInForce codes "0" to "9", "A" to "C" and their names ("Day",
// "GoodTillCancel", ...).
inline constexpr int kTimeInForceCount = 13;
// A code, a folded name (answering its code), or any other ASCII text of at
// most 8 bytes kept as stated (trailing NULs dropped, borrowed from `text`).
std::optional<std::string_view> time_in_force_from_text(std::string_view text);

}  // namespace kestrum::security_code
