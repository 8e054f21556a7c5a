#pragma once
// The last path segment as a file name: stem and dot-separated extensions,
// read and rewritten in the manner of pathlib. Every new segment text is
// checked to be exactly one segment of permitted characters, so a rename
// never moves a location to another directory. Writers answer the new path
// text and leave the input alone. Pure functions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"
#include "kestrum/string/word.h"

namespace kestrum::mime_type {
class MimeType;
}
namespace kestrum::media_type {
class MediaType;
}

namespace kestrum::uri {

class Uri;
class Url;

std::optional<std::string_view> path_file_name(std::string_view path) noexcept;
std::optional<std::string_view> path_stem(std::string_view path) noexcept;
std::optional<std::string_view> path_extension(std::string_view path) noexcept;
std::vector<std::string_view> path_extensions(std::string_view path);

// One segment value, pre-escaped; answers it with upper-case escape digits.
Result<Text> check_resource_segment(std::string_view value, Word target, Word empty_message);
// The path with its file name replaced by `text` (appended when there is none).
std::string replace_file_name(std::string_view path, std::string_view text);

Result<std::string> set_file_name(std::string_view path, std::string_view value);
Result<std::string> set_stem(std::string_view path, std::string_view value);
Result<std::string> set_extension(std::string_view path, std::string_view value);
Result<std::string> set_extensions(std::string_view path, std::span<const std::string_view> values);
Result<std::string> set_mime_type(std::string_view path, const mime_type::MimeType& type);
Result<std::string> set_media_type(std::string_view path, const media_type::MediaType& type);
// The new path, or nothing when there is nothing to remove.
std::optional<std::string> remove_extension(std::string_view path);
std::optional<std::string> clear_extensions(std::string_view path);

// The MIME type of what a Url names: for a local path a directory's
// DIRECTORY, else the type of the last extension of its name or FILE; for
// any other Url the type of the path's last extension or OCTET_STREAM.
mime_type::MimeType url_local_mime_type(const Url& url);

// `uri` with an edited path, checked as a whole; a file name set on a value
// with the authority marker gets a leading "/".
Result<Uri> uri_with_edited_path(const Uri& uri, std::string path);

}  // namespace kestrum::uri
