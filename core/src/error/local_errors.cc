/*
 * Sorts local storage failures into Absent, Conflict or Io; those without an OS error get a custom
 * message.
 */
#include "kestrum/error/local_errors.h"

#include <fmt/format.h>

namespace kestrum {

Error file_open_error(IoError error, std::string_view path) { return error_from_io_at(std::move(error), path); }

Error created_parent_error(std::string_view path, std::string_view parent, IoError error) {
  // Unlike in file_open_error, AlreadyExists stays Io here instead of becoming Conflict.
  if (error.kind() != IoKind::NotFound) return Error::io(std::move(error));
  // Path and parent are joined first, so masking covers both.
  return error_expected_at("file", fmt::format("{} (its parent {} was created)", path, parent));
}

Error unaddressable_size_error(uint64_t count) {
  // The text is ASCII for any count, so copying it unchecked keeps valid UTF-8.
  return Error::io(IoError::custom(IoKind::Other, Text::copy_unchecked(fmt::format("expected a value addressable by usize, got {} bytes", count))));
}

Error poisoned_lock_error(std::string_view text) { return Error::io(IoError::custom(IoKind::Other, Text::from_lossy(text))); }

Error map_length_error() {
  return Error::io(IoError::custom(IoKind::InvalidData, Text::from_static("memory map length overflows isize")));
}

}  // namespace kestrum
