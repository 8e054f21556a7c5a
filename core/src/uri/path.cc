/*
 * Converts between platform file paths and file URIs, and walks, resolves and joins URI paths.
 * uri_from_path checks the text, sorts it into a UNC, drive or plain path and hands the escaped
 * parts to the builder; file_uri_to_path goes the other way and refuses escapes whose meaning a
 * plain path would lose. Walking rests on next_path_segment, and resolve_parts adds the handling
 * of dot segments on which joining, normalising and finding the parent depend. Segments are
 * returned as views, so the path text must outlive them.
 */
#include "kestrum/string/digits.h"
#include "kestrum/uri/path.h"

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/string/text.h"
#include "kestrum/uri/authority.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

bool is_separator(char c) noexcept { return c == '/' || c == '\\'; }
bool is_ascii_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Below U+0020 except tab, and U+007F to U+009F.
bool is_control(char32_t c) noexcept { return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F); }

Error path_error(uint64_t position, Word reason) {
  return Error::parse("path", position, Text::from_static_unchecked(reason.view()));
}

// Expects valid UTF-8, which both callers establish first. The byte after C2 is then at least
// 0x80, so testing its upper bound is enough.
std::optional<std::size_t> first_control(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (is_control(b)) return i;
      ++i;
      continue;
    }
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (b == 0xC2 && i + 1 < text.size() && static_cast<uint8_t>(text[i + 1]) <= 0x9F) return i;
    // Steps over the rest of a multi-byte character, so continuation bytes are not looked at as if
    // they began one.
    ++i;
    while (i < text.size() && (static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return std::nullopt;
}

}  // namespace

// Escapes the name where needed and checks the result as an authority. A literal "%" is escaped
// too, because the name is plain text and "%41" in it must not come to mean "A". Adding base makes
// error positions count from the start of the caller's path.
Result<Text> unc_server_authority(std::string_view server, uint64_t base) {
  bool plain = true;
  for (char c : server) plain &= c != '%' && is_authority_char(static_cast<uint8_t>(c));
  std::string escaped;
  if (!plain) {
    for (char c : server) {
      auto b = static_cast<uint8_t>(c);
      if (b == '%' || !is_authority_char(b)) {
        append_escape(escaped, b);
      } else {
        escaped.push_back(c);
      }
    }
  }
  std::string_view checked = plain ? server : std::string_view(escaped);
  Status status = check_uri_authority(checked);
  if (!status) {
    const auto* parse = error_as<errors::Parse>(status.error());
    if (parse == nullptr) return path_error(base, "invalid UNC server");
    uint64_t p = parse->position;
    if (!plain) {
      // Map the offset in the escaped name back to a byte of the name.
      uint64_t covered = 0, index = 0;
      for (; index < server.size(); ++index) {
        auto b = static_cast<uint8_t>(server[index]);
        // An escaped byte takes three characters. For the name "a%b", escaped as "a%25b", position
        // 4 passes the widths 1 and 3 and lands on index 2, the "b".
        uint64_t width = (b == '%' || !is_authority_char(b)) ? 3 : 1;
        if (p < covered + width) break;
        covered += width;
      }
      p = index;
    }
    return Error::parse("path", base + p, parse->reason);
  }
  return Text::copy_unchecked(checked);
}

Result<Uri> uri_from_path(std::string_view text) {
  // Must come before first_control, which relies on valid UTF-8.
  if (!is_valid_utf8(text)) return path_error(0, "file path must be valid UTF-8");
  if (text.empty()) return path_error(0, "file path must not be empty");
  if (auto control = first_control(text)) return path_error(*control, "file path must not contain control characters");
  const UriScheme file = KnownScheme::File;
  // Two or more leading backslashes open a UNC path, but forward slashes do so only when there are
  // exactly two: "///a" is an ordinary absolute path.
  bool unc = text.starts_with("\\\\") || (text.starts_with("//") && !text.starts_with("///"));
  if (unc) {
    std::size_t k = 0;
    while (k < text.size() && is_separator(text[k])) ++k;
    std::size_t end = k;
    while (end < text.size() && !is_separator(text[end])) ++end;
    // Leading separators have all been skipped, so the name is empty only if the text holds
    // nothing else.
    if (end == k) return path_error(2, "UNC path must contain a server name");
    std::string_view rest = end < text.size() ? text.substr(end + 1) : std::string_view();
    KS_ASSIGN_OR_RETURN(Text authority, unc_server_authority(text.substr(k, end - k), k));
    return Uri::build(file, std::move(authority), Text::copy_unchecked(encode_path_bytes(rest, true, false)), true,
                      std::nullopt, std::nullopt);
  }
  if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':') {
    // "C:/x" is rooted, while "C:x" is relative to the drive. A bare "C:" is too short for this
    // branch and is handled below as a relative path.
    bool rooted = is_separator(text[2]);
    return Uri::build(file, Text(), Text::copy_unchecked(encode_path_bytes(text, rooted, rooted)), rooted,
                      std::nullopt, std::nullopt);
  }
  // The leading separators are stripped and the flag alone records that they were there, so "/a"
  // and "///a" give the same URI.
  bool absolute = is_separator(text[0]);
  std::string_view rest = text;
  while (absolute && !rest.empty() && is_separator(rest[0])) rest.remove_prefix(1);
  return Uri::build(file, Text(), Text::copy_unchecked(encode_path_bytes(rest, absolute, false)), absolute,
                    std::nullopt, std::nullopt);
}

namespace {

Error file_error(Word target, uint64_t position, std::string_view reason) {
  return Error::parse(target, position, Text::from_static_unchecked(reason));
}

}  // namespace

Result<Text> decode_file_path_escapes(const Text& text, Word target) {
  std::string_view t = text.view();
  // Text without escapes is returned as it is and does not go through the checks below.
  if (t.find('%') == std::string_view::npos) return text;
  auto check = [](char b, uint64_t at, Word target_word) -> Status {
    if (b == 0) return file_error(target_word, at, "file path must not contain NUL");
    // Once decoded, such a byte could not be told from a real separator: "a%2Fb" would turn from
    // one segment into two.
    if (b == '/' || b == '\\') return file_error(target_word, at, "encoded path separators cannot be converted safely");
    return ok();
  };
  KS_ASSIGN_OR_RETURN(std::string out, decode_escape_bytes(t, target, check));
  // Judged on the whole output, because one character may be spread over several escapes, as in
  // "%C3%A9". escaped_offset turns a position in the output back into one in the escaped text.
  if (std::size_t valid = valid_utf8_prefix(out); valid < out.size()) {
    return file_error(target, escaped_offset(t, valid), "file path percent escapes must decode to UTF-8");
  }
  if (auto control = first_control(out)) {
    return file_error(target, escaped_offset(t, *control), "file path must not contain control characters");
  }
  return Text::copy_unchecked(out);
}

Result<std::string> file_uri_to_path(const Uri& uri) {
  if (!uri.scheme().is(KnownScheme::File)) {
    return file_error("path", 0, "only a file URI can be converted to a platform path");
  }
  std::string_view path = uri.path(), authority = uri.authority();
  if (path.empty() && authority.empty()) return file_error("path", 5, "file URI path must not be empty");
  if (uri.query() || uri.fragment()) {
    uint64_t at = uri.scheme().word().size() + 1 + (uri.has_authority() ? 2 + authority.size() : 0) + path.size();
    return file_error("path", at, "file URI query and fragment components cannot be represented by a path");
  }
  KS_ASSIGN_OR_RETURN(Text decoded_text, decode_file_path_escapes(Text::copy_unchecked(path), "file URI path"));
  std::string_view decoded = decoded_text.view();
  // Compares each decoded dot segment with its spelling in the path. In "/a/%2E%2E/b" the piece
  // ".." starts at 3, where the path has "%2E%2E", so it is refused; a literal ".." passes.
  // Decoded slashes match the path's own because escaped ones were refused before.
  if (path.find('%') != std::string_view::npos) {
    std::size_t start = 0;
    while (start <= decoded.size()) {
      std::size_t end = decoded.find('/', start);
      if (end == std::string_view::npos) end = decoded.size();
      std::string_view piece = decoded.substr(start, end - start);
      if (piece == "." || piece == "..") {
        std::size_t at = escaped_offset(path, start);
        std::size_t stop = path.find('/', at);
        if (path.substr(at, stop == std::string_view::npos ? std::string_view::npos : stop - at) != piece) {
          return file_error("file URI path", at, "percent escapes cannot create a dot segment");
        }
      }
      start = end + 1;
    }
  }
  if (!authority.empty()) {
    for (std::size_t i = 0; i < authority.size(); ++i) {
      if (authority[i] != '%') continue;
      if (i + 2 >= authority.size() || !string::is_hex_digit(authority[i + 1]) || !string::is_hex_digit(authority[i + 2])) {
        return file_error("file URI authority", i, "percent escape must contain exactly two hexadecimal digits");
      }
      auto b = static_cast<uint8_t>(string::hex_digit_value(authority[i + 1]) * 16 + string::hex_digit_value(authority[i + 2]));
      // unc_server_authority escapes just "%" and bytes an authority may not hold, so "%41" would
      // come back as "A" and the URI would change. "%25" survives the trip.
      if (b != '%' && is_authority_char(b)) {
        return file_error("file URI authority", i, "escaped ASCII authority syntax cannot round-trip through a path");
      }
      i += 2;
    }
  } else {
    // uri_from_path would read exactly two opening slashes as a UNC server and strip three or
    // more, so neither would lead back to this URI.
    if (decoded.starts_with("//")) {
      return file_error("file URI path", 0,
                        "a path opening on two slashes would name a UNC server this URI has no authority for");
    }
    std::size_t drive_at = std::string_view::npos;
    if (decoded.size() >= 3 && is_ascii_letter(decoded[0]) && decoded[1] == ':' && is_separator(decoded[2])) {
      drive_at = 0;
    } else if (decoded.size() >= 4 && decoded[0] == '/' && is_ascii_letter(decoded[1]) && decoded[2] == ':' &&
               is_separator(decoded[3])) {
      drive_at = 1;
    }
    if (drive_at != std::string_view::npos) {
      const char expected[3] = {decoded[drive_at], ':', '/'};
      for (std::size_t k = 0; k < 3; ++k) {
        std::size_t at = drive_at + k;
        // Offsets in the path and the decoded text agree as long as the bytes before them are
        // literal. For "/C%3A/x" the drive starts at 1: "C" matches, then offset 2 holds "%"
        // instead of ":" and the path is refused.
        if (at >= path.size() || path[at] != expected[k]) {
          return file_error("file URI path", at, "percent escapes cannot create a Windows drive designator");
        }
      }
    }
  }
  // Decoded only after the loop above has inspected the escapes, which are gone afterwards.
  KS_ASSIGN_OR_RETURN(Text host, decode_file_path_escapes(Text::copy_unchecked(authority), "file URI authority"));
  if (!host.empty()) {
    std::string out = "//";
    out.append(host.view());
    // Keeps the path from running into the host; an empty path gives "//srv/".
    if (decoded.empty() || decoded[0] != '/') out.push_back('/');
    out.append(decoded);
    return out;
  }
  // A drive path loses the slash the URI form puts before it: "/C:/x" becomes "C:/x". "/C:" is too
  // short for this and keeps its slash.
  if (decoded.size() >= 4 && decoded[0] == '/' && is_ascii_letter(decoded[1]) && decoded[2] == ':' && decoded[3] == '/') {
    return std::string(decoded.substr(1));
  }
  return std::string(decoded);
}

std::size_t path_segment_count(std::string_view path) noexcept {
  std::size_t count = 0, offset = 0;
  while (auto next = next_path_segment(path, offset)) {
    ++count;
    offset = next->second;
  }
  return count;
}

std::optional<std::string_view> path_segment_at(std::string_view path, std::size_t n) noexcept {
  std::size_t offset = 0;
  while (auto next = next_path_segment(path, offset)) {
    // n counts from zero and is compared before it is decremented, so n = 1 finds "b" in "/a//b".
    if (n-- == 0) return next->first;
    offset = next->second;
  }
  return std::nullopt;
}

// The returned offset stops at the "/" after the segment or at the end of the path, and the next
// call skips slashes from there. "/a//b/" yields "a" with 2, "b" with 5, then nothing; an empty
// segment is never returned.
std::optional<std::pair<std::string_view, std::size_t>> next_path_segment(std::string_view path,
                                                                          std::size_t offset) noexcept {
  while (offset < path.size() && path[offset] == '/') ++offset;
  if (offset >= path.size()) return std::nullopt;
  std::size_t end = path.find('/', offset);
  if (end == std::string_view::npos) end = path.size();
  return std::pair(path.substr(offset, end - offset), end);
}

bool path_contains_segment(std::string_view path, std::string_view segment) noexcept {
  std::size_t offset = 0;
  while (auto next = next_path_segment(path, offset)) {
    if (next->first == segment) return true;
    offset = next->second;
  }
  return false;
}

namespace {

std::vector<std::string_view> resolve_parts(std::string_view path, bool absolute) {
  std::vector<std::string_view> parts;
  std::size_t offset = 0;
  while (auto next = next_path_segment(path, offset)) {
    offset = next->second;
    std::string_view piece = next->first;
    if (piece == ".") continue;
    if (piece == "..") {
      // A ".." that was kept cannot be cancelled by the next one. The relative "a/../../b" drops
      // "a", keeps the second ".." and ends as "..", "b"; as an absolute path it ends as "b"
      // alone, since nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!absolute) {
        parts.push_back(piece);
      }
      continue;
    }
    parts.push_back(piece);
  }
  return parts;
}

}  // namespace

std::vector<std::string_view> path_parts(std::string_view path) {
  return resolve_parts(path, path.starts_with("/"));
}

std::string join_path_parts(const std::vector<std::string_view>& parts, bool absolute) {
  std::string out;
  if (absolute) out.push_back('/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(parts[i]);
  }
  return out;
}

std::string normalize_path_text(std::string_view text, bool absolute) {
  std::string out = join_path_parts(resolve_parts(text, absolute), absolute);
  // An empty result gets no slash, because the relative "a/../" would otherwise turn into the
  // root. "a/." ends in a dot and so becomes "a".
  if (text.size() >= 2 && text.back() == '/' && !out.empty() && out.back() != '/') out.push_back('/');
  return out;
}

Result<Uri> join_path(const Uri& uri, std::string_view text) {
  std::string joined;
  bool absolute;
  if (text.starts_with("/")) {
    joined = text;
    absolute = true;
  } else {
    joined = uri.path();
    // The last segment of the old path stays even when no slash follows it: "/a/b" joined with "c"
    // gives "/a/b/c", and with "../c" gives "/a/c".
    if (!joined.empty() && joined.back() != '/' && !text.empty()) joined.push_back('/');
    joined.append(text);
    absolute = uri.path().starts_with("/");
  }
  // Dot segments are resolved before the check, so an error position refers to the resolved path
  // and not to the text passed in.
  KS_ASSIGN_OR_RETURN(Text path, check_uri_path_text(normalize_path_text(joined, absolute)));
  Uri result = uri.with_path(std::move(path));
  // The path has been checked alone; this checks it together with the other components it now
  // stands beside.
  KS_TRY(result.validate());
  return result;
}

Result<Text> check_uri_path_text(std::string_view text) {
  KS_TRY(scan_component(text, is_uri_char, "uri path", 0));
  return normalize_escapes(Text::copy_unchecked(text));
}

// "/" and the empty path have no parent. "/a" gives "/", "a" gives an empty path, and "/a/b/"
// gives "/a" without the trailing slash.
std::optional<Uri> uri_parent(const Uri& uri) {
  bool absolute = uri.path().starts_with("/");
  std::vector<std::string_view> parts = resolve_parts(uri.path(), absolute);
  if (parts.empty()) return std::nullopt;
  parts.pop_back();
  return uri.with_path(Text::copy_unchecked(join_path_parts(parts, absolute)));
}

}  // namespace kestrum::uri
