/*
 * Finds the kind by comparing the text with storage_kind_name of each code from 0 to
 * kStorageKindCount - 1, so parsing has no word table of its own, and the failure message lists
 * its words from the same source.
 */
#include "kestrum/iobase/storage_kind_text.h"

#include <string>

#include "kestrum/error/quoted.h"
#include "kestrum/string/fold.h"

namespace kestrum::iobase {

Result<StorageKind> parse_storage_kind(std::string_view text) {
  for (int i = 0; i < kStorageKindCount; ++i) {
    const auto kind = static_cast<StorageKind>(i);
    if (string::equal_ignoring_ascii_case(text, storage_kind_name(kind).view())) return kind;
  }
  std::string reason = "expected one of ";
  for (int i = 0; i < kStorageKindCount; ++i) {
    if (i > 0) reason.append(", ");
    reason.append(storage_kind_name(static_cast<StorageKind>(i)).view());
  }
  reason.append(", got ");
  write_quoted(reason, text);
  return Error::parse("io kind", 0, Text::copy_unchecked(reason));
}

}  // namespace kestrum::iobase
