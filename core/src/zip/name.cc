/*
 * Decodes stored name bytes to text and resolves paths into the key form lookups use. Resolution
 * works on segments held as views into its arguments and builds a new string only at the end, once
 * the path is known to stay inside the archive.
 */
#include "kestrum/zip/name.h"

#include <vector>

#include <fmt/format.h>

#include "kestrum/charset/charset.h"

namespace kestrum::zip {

std::string decode_zip_text(std::string_view bytes) {
  Text text;
  // The copy serves only as a UTF-8 test; valid bytes are returned unchanged.
  if (Text::try_copy(bytes, text)) return std::string(bytes);
  std::string out;
  charset::decode_charset_lossy(charset::Charset::Cp437, bytes, out);
  return out;
}

std::optional<std::string> unicode_path_name(std::string_view raw_name, const std::optional<UnicodePath>& field) {
  // The checksum ties the field to the raw name bytes: if the name was changed without the field,
  // they no longer match and the field is ignored.
  if (!field || zip_crc32(0, raw_name) != field->name_crc32) return std::nullopt;
  Text text;
  if (!Text::try_copy(field->name, text)) return std::nullopt;
  return field->name;
}

Result<std::string> normalize_member_path(std::string_view base, std::string_view path) {
  std::vector<std::string_view> segments;
  auto split = [](std::string_view text, auto&& each) {
    std::size_t start = 0;
    while (start <= text.size()) {
      const std::size_t slash = text.find('/', start);
      const std::size_t end = slash == std::string_view::npos ? text.size() : slash;
      each(text.substr(start, end - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  };
  // Base segments are taken unfiltered, so base must already be normalised. An empty base is
  // skipped because split would yield one empty segment for it, and the result would start with
  // "/".
  if (!base.empty()) split(base, [&](std::string_view s) { segments.push_back(s); });
  bool leaves = false;
  split(path, [&](std::string_view s) {
    if (leaves || s.empty() || s == ".") return;
    if (s == "..") {
      // With base "a/b", "../c" gives "a/c", while "../../../c" finds no segment left at its third
      // step. The flag then stays set, so later segments cannot bring the path back inside.
      if (segments.empty()) {
        leaves = true;
      } else {
        segments.pop_back();
      }
      return;
    }
    segments.push_back(s);
  });
  if (leaves) {
    return Error::parse(Word("zip member path"), 0,
                        Text::from_lossy(fmt::format("expected a path inside the archive, got {} under {}", path, base)));
  }
  std::string out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out += segments[i];
  }
  return out;
}

std::string append_slash(std::string_view text) {
  std::string out(text);
  out.push_back('/');
  return out;
}

std::string join_archive_path(std::string_view parent, std::string_view child) {
  // Without this case a child of the root would get a leading "/", which no key has.
  if (parent.empty()) return std::string(child);
  std::string out(parent);
  out.push_back('/');
  out += child;
  return out;
}

Result<std::string> member_key(std::string_view name) {
  Result<std::string> path = normalize_member_path("", name);
  // Normalising drops the final "/", so it is put back to keep directory entries apart from files:
  // "dir/./" becomes "dir/". A name such as "./" resolves to the root and stays empty.
  if (path && !path->empty() && name.ends_with('/')) path->push_back('/');
  return path;
}

std::string_view trim_trailing_slashes(std::string_view path) noexcept {
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

}  // namespace kestrum::zip
