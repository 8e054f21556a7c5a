#pragma once
// Whole-file reads of the credential sources (profile files, token files,
// credentials documents).
#include <optional>
#include <string>

namespace kestrum::aws {

// The whole content of a file; none when it cannot be opened or read
// (errno then tells why).
std::optional<std::string> read_whole_file(const std::string& path);

// Writes a private file: missing folders are created with mode 0700, the file
// is created or truncated with mode 0600 and written in full; false when any
// step fails.
bool write_private_file(const std::string& path, std::string_view content);

}  // namespace kestrum::aws
