#pragma once
// Where a handle keeps its bytes on the local disk, for the writes that
// serialize or stage through the file system itself.
#include <optional>
#include <string>

#include "kestrum/iobase/iobase.h"

namespace kestrum::media {

// The storage beneath the handle's held-variant, record, text, coding and
// buffer wrappers: the handle that keeps the bytes.
const iobase::IOBase& storage_beneath_wrappers(const iobase::IOBase& handle);

// The platform path of the local file beneath the handle's record, text,
// coding and buffer wrappers; nothing for any other storage.
std::optional<std::string> local_file_path(const iobase::IOBase& handle);

// The platform path of the local folder the handle names, directly or
// behind a record handle (a wrapper that changes how its leaves are stored,
// such as a coding, gives nothing); nothing for any other storage.
std::optional<std::string> local_folder_path(const iobase::IOBase& handle);

}  // namespace kestrum::media
