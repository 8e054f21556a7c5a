#pragma once
// Glob patterns over URI paths, matched segment by segment: "*" any run of
// characters, "?" one character, "[...]" a class ("!" or "^" first negates,
// c-d ranges by code point), "**" as a whole segment any number of whole
// segments. No escape character; a leading "." is not special. Pure
// functions, safe on any thread.
#include <string_view>
#include <vector>

namespace kestrum::uri {

// One text against one pattern segment, as Unicode scalar values, case
// sensitive. A "[" whose class never closes matches its own text literally.
bool glob_segment_match(std::string_view text, std::string_view pattern);

// Path segments against pattern segments, anchored at both ends.
bool match_path_segments(const std::vector<std::string_view>& path, const std::vector<std::string_view>& pattern);

// The non-empty segments of `text` cut at "/" ("." and ".." included).
std::vector<std::string_view> split_segments(std::string_view text);

}  // namespace kestrum::uri
