#pragma once
// The InvalidRecord builders whose reason reads "expected {expected}, got
// {actual}", used by the error texts and the wire forms of data types.
// They never fail.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum {

Error expected_got_text(std::string_view path, std::string_view expected, std::string_view actual);

}  // namespace kestrum
