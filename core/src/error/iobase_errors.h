#pragma once
// The InvalidRecord builders whose reason reads "expected {expected}, got
// {actual}", used by the error texts and the wire forms of data types.
// They never fail.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum {

Error expected_got_text(std::string_view path, std::string_view expected, std::string_view actual);
// The actual part taken over from a text.
Error expected_got_compact(std::string_view path, std::string_view expected, Text actual);
// The actual part the number 0.
Error expected_got_zero(std::string_view path, std::string_view expected);
// The actual part an unsigned 32-bit number in decimal.
Error expected_got_u32(std::string_view path, std::string_view expected, uint32_t actual);

}  // namespace kestrum
