#pragma once
// Field path lists: the values of "DIGEST:sources", "PARTITION:sources" and
// "TRANSFORM:sources", naming other columns of the same record. A value is
// the JSON text of an array of strings, each a non-empty dotted field path
// present once; the path "*" (all columns) may only stand alone. The
// canonical value is the array written back by the JSON writer, so spacing
// and escapes of the given text do not survive. Paths are not resolved here.
// Every refusal is InvalidMetadataValue naming the caller's key.
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::metadata {

Result<std::vector<Text>> parse_field_path_list(const Text& key, std::string_view value);
Result<Text> encode_field_path_list(const Text& key, const std::vector<Text>& paths);
// Refuses "*" beside named paths.
Status check_lone_star(const Text& key, const std::vector<Text>& paths);
// The check and canonical form of a sources value: read, then written back.
Result<Text> check_sources_value(const Text& key, std::string_view value);

}  // namespace kestrum::metadata
