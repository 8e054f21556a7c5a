#pragma once
// Errors of the local storage handles: opening files, created parents,
// sizes that cannot be addressed, and poisoned handle locks.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum {

// An open that failed at `path`: Conflict when something is in the way,
// Absent ("file") when nothing is there, else Io with the error unchanged.
Error file_open_error(IoError error, std::string_view path);

// An open that failed again after the parent folder was created: Io unless
// the error is NotFound, then Absent ("file") for
// "{path} (its parent {parent} was created)".
Error created_parent_error(std::string_view path, std::string_view parent, IoError error);

// Io of kind Other: "expected a value addressable by usize, got {n} bytes".
Error unaddressable_size_error(uint64_t count);

// Io of kind Other with the given text: a lock that a panicking holder left
// behind.
Error poisoned_lock_error(std::string_view text);

// Io of kind InvalidData: "memory map length overflows isize".
Error map_length_error();

}  // namespace kestrum
