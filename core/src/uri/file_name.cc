/*
 * Reads and rewrites the last segment of a path string. The readers return views into the caller's
 * path, so that text must outlive them. Setters check the new text, take what they keep from the
 * old name and finish in replace_file_name, which leaves the directory part as it is. Two ways of
 * splitting exist side by side: stem and extension part at the last dot, while the functions for
 * lists of extensions part at the first dot that does not open the name. MIME and media types are
 * turned into extension text and pass through the same checks.
 */
#include "kestrum/uri/file_name.h"

#include "kestrum/error/try.h"
#include "kestrum/media_type/media_type.h"
#include "kestrum/mime_type/mime_type.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/path.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

Error name_error(Word target, uint64_t position, std::string_view reason) {
  return Error::parse(target, position, Text::from_static_unchecked(reason));
}

// The bare stem's length within the file name.
std::size_t bare_stem_length(std::string_view name) noexcept {
  // A leading dot belongs to the stem, so the search starts after it: ".env.local" gives 4 and
  // "a.tar.gz" gives 1. With no further dot, or with that dot as the last byte, the whole name is
  // the stem.
  std::size_t skip = name.starts_with(".") ? 1 : 0;
  std::size_t dot = name.find('.', skip);
  if (dot == std::string_view::npos || dot + 1 == name.size()) return name.size();
  return dot;
}

// A dot is refused because the value would read back as two extensions: "tar.gz" fails at offset
// 3.
Result<Text> check_extension(std::string_view value) {
  if (value.empty()) return name_error("uri extension", 0, "filename extension must not be empty");
  if (std::size_t dot = value.find('.'); dot != std::string_view::npos) {
    return name_error("uri extension", dot, "filename extension must not contain a dot");
  }
  return check_resource_segment(value, "uri extension", "filename extension must not be empty");
}

// Expects texts that have passed check_extension. Everything after the bare stem is dropped first,
// so "d/a.tar.gz" with "zip" becomes "d/a.zip", and an empty list leaves "d/a".
Result<std::string> with_extensions(std::string_view path, const std::vector<Text>& checked) {
  auto name = path_file_name(path);
  if (!name) return name_error("uri extensions", 0, "filename extensions require an existing file name");
  std::string out(name->substr(0, bare_stem_length(*name)));
  for (const Text& e : checked) out.append(".").append(e.view());
  return replace_file_name(path, out);
}

}  // namespace

std::optional<std::string_view> path_file_name(std::string_view path) noexcept {
  if (path.empty() || path.back() == '/') return std::nullopt;
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Splits at the last dot, so "a.tar.gz" has the stem "a.tar". A dot that opens or ends the name
// does not split it: ".env" and "a." are their own stems.
std::optional<std::string_view> path_stem(std::string_view path) noexcept {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) return name;
  return name->substr(0, dot);
}

// Applies the same tests as path_stem, so when there is an extension, stem, dot and extension
// together spell the whole name.
std::optional<std::string_view> path_extension(std::string_view path) noexcept {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name->size()) return std::nullopt;
  return name->substr(dot + 1);
}

std::vector<std::string_view> path_extensions(std::string_view path) {
  std::vector<std::string_view> out;
  auto name = path_file_name(path);
  if (!name || bare_stem_length(*name) == name->size()) return out;
  // The stem's pieces are skipped. A leading dot makes an empty piece of its own, so ".env.tar.gz"
  // splits into "", "env", "tar" and "gz" and two are skipped, while "a.tar.gz" skips one.
  std::size_t skip_pieces = name->starts_with(".") ? 2 : 1;
  std::size_t start = 0, piece = 0;
  while (true) {
    std::size_t dot = name->find('.', start);
    std::size_t end = dot == std::string_view::npos ? name->size() : dot;
    if (piece++ >= skip_pieces) out.push_back(name->substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

Result<Text> check_resource_segment(std::string_view value, Word target, Word empty_message) {
  if (value.empty()) return Error::parse(target, 0, Text::from_static_unchecked(empty_message.view()));
  if (std::size_t slash = value.find('/'); slash != std::string_view::npos) {
    return name_error(target, slash, "resource path value must contain exactly one segment");
  }
  // Written as the last segment, either value would lead to a directory instead of naming a file
  // in it.
  if (value == "." || value == "..") {
    return name_error(target, 0, "a dot segment addresses a directory rather than naming a resource");
  }
  KS_TRY(scan_component(value, is_uri_char, target, 0));
  return normalize_escapes(Text::copy_unchecked(value));
}

// Keeps everything up to and including the last "/": "d/a" and "d/" with "b" both give "d/b", and
// a path without a slash is replaced whole. The text is not checked here, so callers must do that
// first.
std::string replace_file_name(std::string_view path, std::string_view text) {
  std::string out;
  if (path.empty() || path.back() == '/') {
    out.append(path);
  } else if (std::size_t slash = path.rfind('/'); slash != std::string_view::npos) {
    out.append(path.substr(0, slash + 1));
  }
  out.append(text);
  return out;
}

Result<std::string> set_file_name(std::string_view path, std::string_view value) {
  KS_ASSIGN_OR_RETURN(Text checked, check_resource_segment(value, "uri file name", "file name must not be empty"));
  return replace_file_name(path, checked.view());
}

Result<std::string> set_stem(std::string_view path, std::string_view value) {
  KS_ASSIGN_OR_RETURN(Text checked, check_resource_segment(value, "uri file stem", "file stem must not be empty"));
  if (!path_file_name(path)) return name_error("uri file stem", 0, "file stem requires an existing file name");
  std::string name(checked.view());
  // Only the last extension survives, since the old stem reaches up to the last dot: "a.tar.gz"
  // given the stem "b" becomes "b.gz".
  if (auto extension = path_extension(path)) name.append(".").append(*extension);
  return replace_file_name(path, name);
}

Result<std::string> set_extension(std::string_view path, std::string_view value) {
  KS_ASSIGN_OR_RETURN(Text checked, check_extension(value));
  auto stem = path_stem(path);
  if (!stem) return name_error("uri extension", 0, "filename extension requires an existing file name");
  // The old stem may hold dots of its own, so "a.tar.gz" with "zip" becomes "a.tar.zip"; "README"
  // with "md" gains a first extension.
  std::string name(*stem);
  name.append(".").append(checked.view());
  return replace_file_name(path, name);
}

Result<std::string> set_extensions(std::string_view path, std::span<const std::string_view> values) {
  std::vector<Text> checked;
  for (std::string_view value : values) {
    KS_ASSIGN_OR_RETURN(Text e, check_extension(value));
    checked.push_back(std::move(e));
  }
  return with_extensions(path, checked);
}

Result<std::string> set_mime_type(std::string_view path, const mime_type::MimeType& type) {
  auto extension = type.extension();
  if (!extension) return name_error("MIME type", 0, "MIME type has no preferred filename extension");
  return set_extension(path, *extension);
}

// Replaces the whole run of extensions, where set_mime_type replaces just the last. A base
// extension "tar" and a coding extension "gz" turn "a.txt" into "a.tar.gz".
Result<std::string> set_media_type(std::string_view path, const media_type::MediaType& type) {
  auto base = type.base().extension();
  if (!base) return name_error("MIME type", 0, "MIME type has no preferred filename extension");
  std::vector<Text> checked;
  KS_ASSIGN_OR_RETURN(Text first, check_extension(*base));
  checked.push_back(std::move(first));
  for (const mime_type::MimeType& coding : type.encodings()) {
    auto extension = coding.extension();
    // A coding without an extension cannot show in the name and is passed over; a base type
    // without one is an error.
    if (!extension) continue;
    KS_ASSIGN_OR_RETURN(Text e, check_extension(*extension));
    checked.push_back(std::move(e));
  }
  return with_extensions(path, checked);
}

std::optional<std::string> remove_extension(std::string_view path) {
  auto stem = path_stem(path);
  // Names such as "..a" and "...a" have the stems "." and "..", and writing those back would turn
  // a file into a dot segment.
  if (!stem || !path_extension(path) || *stem == "." || *stem == "..") return std::nullopt;
  return replace_file_name(path, *stem);
}

std::optional<std::string> clear_extensions(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  std::size_t length = bare_stem_length(*name);
  if (length == name->size()) return std::nullopt;
  std::string_view bare = name->substr(0, length);
  // The bare stem of "..a" is ".", which would address a directory, so such a name is left alone.
  if (bare == "." || bare == "..") return std::nullopt;
  return replace_file_name(path, bare);
}

mime_type::MimeType url_local_mime_type(const Url& url) {
  using mime_type::KnownMime;
  // Folds both misses, no extension and no type for it, into one empty result so that each use can
  // pick its own fallback.
  auto known = [](std::optional<std::string_view> extension) -> std::optional<mime_type::MimeType> {
    if (!extension) return std::nullopt;
    auto mime = mime_type::mime_type_from_extension(*extension);
    if (!mime) return std::nullopt;
    return *mime;
  };
  auto path = file_uri_to_path(url.uri());
  // A file URI whose conversion is refused also ends up here and is judged by its escaped path
  // text.
  if (!path) return known(path_extension(url.uri().path())).value_or(KnownMime::OctetStream);
  // Asked before the extension, so a directory named "x.txt" is still a Directory.
  if (url_is_dir(url)) return KnownMime::Directory;
  std::string_view name = *path;
  // Without a slash rfind gives npos, and adding 1 wraps to 0, which keeps the whole name.
  name = name.substr(name.rfind('/') + 1);
  if (!name.empty() && name != "." && name != "..") {
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos && dot != 0) {
      if (auto mime = known(name.substr(dot + 1))) return *mime;
    }
  }
  return KnownMime::File;
}

Result<Uri> uri_with_edited_path(const Uri& uri, std::string path) {
  // Without the slash the name would run into the host: "//host" and "a.txt" would read as
  // "//hosta.txt".
  if (uri.has_authority() && !path.empty() && path[0] != '/') path.insert(path.begin(), '/');
  Uri edited = uri.with_path(Text::copy_unchecked(path));
  KS_TRY(edited.validate());
  return edited;
}

}  // namespace kestrum::uri
