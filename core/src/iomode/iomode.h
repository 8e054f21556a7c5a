#pragma once
// Write modes: what a record write does to what is already stored.
// Pure functions, safe on any thread.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/word.h"

namespace kestrum::iomode {

enum class WriteMode : uint8_t { Overwrite, Append, Merge, ReadOnly, Random };
inline constexpr int kWriteModeCount = 5;

// "overwrite", "append", "merge", "readonly", "random".
Word write_mode_name(WriteMode mode) noexcept;

// Unicode white space trimmed, then one of the five names ignoring the case
// of ASCII letters. Parse error of target "mode" at 0 otherwise, quoting the
// text as given.
Result<WriteMode> parse_write_mode(std::string_view text);

}  // namespace kestrum::iomode
