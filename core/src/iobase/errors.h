#pragma once
// The errors the handle interface and its defaults build. Locations in
// messages are masked first.
#include <cstdint>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/iobase/fwd.h"
#include "kestrum/iobase/types.h"
#include "kestrum/string/word.h"

namespace kestrum::iobase {

// The handle's location as messages show it: its Uri text, masked.
std::string handle_location_text(const IOBase& handle);

// Io, unexpected end of file: "expected {length} bytes at offset {offset},
// got {read}".
Error error_short_read(uint64_t length, uint64_t offset, uint64_t read);
// Io, write zero: "expected to write {length} bytes at offset {offset},
// stalled after {written}".
Error error_write_stalled(uint64_t length, uint64_t offset, uint64_t written);
// Io, not a directory: "expected a container to resolve {name} against, got
// {location}".
Error error_not_a_container(std::string_view name, std::string_view location);
// NotAtomic: `operation` needs one byte value; the handle is a container.
Error error_not_atomic(Word operation, StorageKind kind, std::string_view path);
// Unsupported: the handle offers no such operation yet (or at all).
Error error_operation_unavailable(Word operation, std::string_view location);

}  // namespace kestrum::iobase
