/*
 * Builds the handle interface's errors from numbers, names and locations, so that the same failure
 * reads alike wherever it arises. Messages made only of numbers are copied unchecked, being plain
 * ASCII; those carrying a name or path go through the lossy conversion, since such text may not be
 * valid UTF-8.
 */
#include "kestrum/iobase/errors.h"

#include <fmt/format.h>

#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/location.h"

namespace kestrum::iobase {

std::string handle_location_text(const IOBase& handle) { return mask_secrets(handle.uri().to_string()); }

Error error_short_read(uint64_t length, uint64_t offset, uint64_t read) {
  return Error::io(IoError::custom(
      IoKind::UnexpectedEof,
      Text::copy_unchecked(fmt::format("expected {} bytes at offset {}, got {}", length, offset, read))));
}

Error error_write_stalled(uint64_t length, uint64_t offset, uint64_t written) {
  return Error::io(IoError::custom(
      IoKind::WriteZero, Text::copy_unchecked(fmt::format("expected to write {} bytes at offset {}, stalled after {}",
                                                          length, offset, written))));
}

// `location` goes in as given, so it must arrive masked, as handle_location_text returns it.
Error error_not_a_container(std::string_view name, std::string_view location) {
  return Error::io(IoError::custom(
      IoKind::NotADirectory,
      Text::from_lossy(fmt::format("expected a container to resolve {} against, got {}", name, location))));
}

// Masks `path` itself, so callers may pass a raw URL text.
Error error_not_atomic(Word operation, StorageKind kind, std::string_view path) {
  return Error::not_atomic(operation, storage_kind_name(kind), Text::from_lossy(mask_secrets(path)));
}

Error error_operation_unavailable(Word operation, std::string_view location) {
  return Error::unsupported(operation, Text::from_lossy(mask_secrets(location)));
}

}  // namespace kestrum::iobase
