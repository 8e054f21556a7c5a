#pragma once
// Digit-level steps shared by the integer and decimal text readers.
#include <string_view>

#include "kestrum/int256/int256.h"

namespace kestrum::int256 {

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// magnitude = magnitude * 10 + digit; false when a carry leaves the top word.
bool accumulate_digit(U256& magnitude, unsigned digit) noexcept;

enum class DigitsResult { Ok, OutOfRange };
// The signed value of a magnitude read from text: 2^255 and above are out of
// range except exactly 2^255 with a minus sign. Minus zero is zero.
DigitsResult signed_from_magnitude(const U256& magnitude, bool negative, I256& out) noexcept;

}  // namespace kestrum::int256
