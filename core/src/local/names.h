#pragma once
// Local names: platform paths as file locations and back, the user's home
// and configuration folders, and folder trees. Nothing here keeps state.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/uri/uri.h"

namespace kestrum::local {

// The file location of a platform path; a relative path is resolved
// against the current directory, an absolute one kept as it is.
Result<uri::Url> location_of_path(std::string_view path);
// The platform path a file location names.
Result<std::string> path_of_location(const uri::Url& location);
// The location itself when it names a platform path, else the conversion's
// error.
Result<uri::Url> require_local_location(uri::Url location);

// HOME, else USERPROFILE (an empty variable counts as unset); Absent
// ("home directory" at "HOME or USERPROFILE") when neither is set.
Result<uri::Url> user_home_dir();
// The home folder with ".config" appended; nothing is created.
Result<uri::Url> user_config_dir();

// The modification time of the entry at `path` (links followed) as
// nanoseconds since the Unix epoch; nothing when it cannot be read or does
// not fit.
std::optional<int64_t> modified_at(const std::string& path);

// Whether a regular file stands at `path` (links followed): false when
// nothing is there (ENOENT, ENOTDIR, EBADF, ELOOP: what pathlib's predicates
// read as nothing) or something else is; any other failure to ask (a
// permission, a name too long) is an Io error naming the path, never read as
// nothing there.
Result<bool> regular_file_at(const std::string& path);
// Whether anything stands at `path`, on the same terms.
Result<bool> entry_at(const std::string& path);

// Stored names ("/"-separated segments) as the location path text that
// decodes to them: "/" kept, path characters kept, every other byte ("%",
// spaces, "#", "?", "[", non-ASCII) escaped.
std::string names_as_location_text(std::string_view names);

// Creates the folder a location names and its missing ancestors.
Status create_local_folder(const uri::Url& location);

}  // namespace kestrum::local
