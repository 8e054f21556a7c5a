#pragma once
// Member names and paths inside an archive: the decoding of stored name
// bytes into text, the normalisation of a path into a member key, and the
// joining of paths.
//
// A key is "/"-separated text with no leading "/" and no empty, "." or ".."
// segment; a key ending in "/" is an explicit directory entry. The archive
// root is the empty path. Pure functions.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/zip/format.h"

namespace kestrum::zip {

// The bytes as UTF-8 when they are valid UTF-8, else read as IBM437.
std::string decode_zip_text(std::string_view bytes);

// The name a Unicode path field gives, when its CRC-32 matches the raw name
// and its bytes are valid UTF-8.
std::optional<std::string> unicode_path_name(std::string_view raw_name, const std::optional<UnicodePath>& field);

// `path` resolved under `base`: empty and "." segments dropped, ".." steps
// up one segment. A ".." above the archive root is refused with a Parse
// error of target "zip member path".
Result<std::string> normalize_member_path(std::string_view base, std::string_view path);

std::string append_slash(std::string_view text);
std::string join_archive_path(std::string_view parent, std::string_view child);

// The key of a stored member name: its normalised path, with "/" appended
// when the name ends with "/" and the path is not empty.
Result<std::string> member_key(std::string_view name);

// The path without its trailing "/" characters.
std::string_view trim_trailing_slashes(std::string_view path) noexcept;

}  // namespace kestrum::zip
