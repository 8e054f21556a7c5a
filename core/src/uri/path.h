#pragma once
// The path of a Uri as segments, and platform file paths as file URIs.
// Segments are the non-empty runs between "/"; "/a//b/" has two. Paths are
// read and written in their escaped form. Pure functions, safe on any thread.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::uri {

class Uri;

// A platform path (UTF-8, "/" or "\" as separators; drive and UNC forms) as
// a file URI, every byte kept through escapes. Parse errors of target
// "path", or the builder's.
Result<Uri> uri_from_path(std::string_view bytes);

// The platform path a file URI names. Escapes that would change the path's
// meaning on the way back (an encoded separator, a dot segment or drive made
// of escapes, escaped authority syntax) are refused. Parse errors of target
// "path", "file URI path" or "file URI authority".
Result<std::string> file_uri_to_path(const Uri& uri);

// Decodes the escapes of one component of a file URI; refuses NUL, "/" and
// "\" escapes, text that is not UTF-8 and control characters. The text
// itself when it holds no "%".
Result<Text> decode_file_path_escapes(const Text& text, Word target);

// The authority of a UNC server name found at `base` of the given path.
Result<Text> unc_server_authority(std::string_view server, uint64_t base);

std::size_t path_segment_count(std::string_view path) noexcept;
std::optional<std::string_view> path_segment_at(std::string_view path, std::size_t n) noexcept;
// The segment after any "/" from `offset`, and the offset just after it.
std::optional<std::pair<std::string_view, std::size_t>> next_path_segment(std::string_view path,
                                                                          std::size_t offset) noexcept;
bool path_contains_segment(std::string_view path, std::string_view segment) noexcept;

// The segments with "." dropped and ".." removing the part before it; a
// leading ".." stays in a relative path and is dropped in an absolute one.
std::vector<std::string_view> path_parts(std::string_view path);
// "/" when absolute, then the parts joined by "/".
std::string join_path_parts(const std::vector<std::string_view>& parts, bool absolute);
// The text with its dot segments resolved, `absolute` deciding a leading
// ".."; a trailing "/" of the text is kept.
std::string normalize_path_text(std::string_view text, bool absolute);

// Joins `text` onto the path of `uri`: a text starting with "/" replaces
// the path, any other is appended with one "/" between (none when the path
// is empty or ends with "/"); dot segments are resolved. The joined path is
// checked as path text and the value as a whole.
Result<Uri> join_path(const Uri& uri, std::string_view text);

// The text as path text: checked with the path characters (Parse errors of
// target "uri path") and its escapes in upper case.
Result<Text> check_uri_path_text(std::string_view text);

// The value whose path lacks its last part (dot segments resolved; query and
// fragment kept); nothing when the path has no parts.
std::optional<Uri> uri_parent(const Uri& uri);

}  // namespace kestrum::uri
