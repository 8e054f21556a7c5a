#pragma once
// Reading a storage kind from its word. Pure; safe on any thread.
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iobase/types.h"

namespace kestrum::iobase {

// One of "memory", "file", "directory", "table", "namespace", "catalog",
// "unknown", ASCII letters compared without case. Anything else is Parse
// "io kind" at 0: "expected one of " the seven words ", got " and the text
// quoted as given.
Result<StorageKind> parse_storage_kind(std::string_view text);

}  // namespace kestrum::iobase
