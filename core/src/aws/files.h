#pragma once
// Whole-file reads of the credential sources (profile files, token files,
// credentials documents).
#include <optional>
#include <string>

namespace kestrum::aws {

// The whole content of a file; none when it cannot be opened or read
// (errno then tells why).
std::optional<std::string> read_whole_file(const std::string& path);

}  // namespace kestrum::aws
