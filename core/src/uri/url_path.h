#pragma once
// What the path of a location says beyond its address: whether it is a
// glob, where a listing for it starts and which pattern it applies, whether
// it matches a pattern, what lies below another location, and the Hive
// partitions ("column=value" folders) it spells. Paths are compared as
// stored, escapes included; only url_with_partition can fail. Pure
// functions, safe on any thread.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::uri {

class Url;

using PartitionPair = std::pair<Text, Text>;

// The path holds "*", "?" or "[".
bool url_is_glob(const Url& location) noexcept;
// Some segment is exactly "**".
bool url_is_recursive_glob(const Url& location) noexcept;
// The location above the first glob segment and the pattern from it on;
// the location unchanged and nothing when the path holds no glob.
std::pair<Url, std::optional<std::string>> url_glob_parts(const Url& location);
// A one-segment pattern matches the name at any depth; any other pattern
// matches all segments from the root.
bool url_match(const Url& location, std::string_view pattern);
// The segments below `root` against the pattern, anchored at both ends.
bool url_full_match_under(const Url& location, const Url& root, std::string_view pattern);
// The segments of `location` below `base` (same scheme and authority, the
// base's segments a prefix); nothing otherwise.
std::optional<std::vector<std::string_view>> url_relative_to(const Url& location, const Url& base);

// "column=value" with a non-empty column holding no space.
std::optional<PartitionPair> partition_segment(std::string_view segment);
std::vector<PartitionPair> url_partitions(const Url& location);
std::optional<Text> url_partition(const Url& location, std::string_view column);
std::vector<PartitionPair> url_partitions_under(const Url& location, const Url& root);
// The location with "column=value" joined onto its path. The text is used as
// written (a "/" in it adds segments), but it may not start with "/" nor hold
// a "." or ".." segment: a partition never leaves the location it is added
// to.
Result<Url> url_with_partition(const Url& location, std::string_view column, std::string_view value);

}  // namespace kestrum::uri
