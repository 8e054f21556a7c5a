#pragma once
// A whole Zstandard byte string decoded in memory, within the shared cap of
// 64 MiB on what one input may decode to.
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::arrow_bridge {

// The decoded bytes; data that is not a Zstandard frame, a truncated frame and
// output past the cap are Io errors.
Result<std::string> zstd_decode_all(std::string_view bytes);

}  // namespace kestrum::arrow_bridge
