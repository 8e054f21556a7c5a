/*
 * Scans a URL's scheme up to the first colon, checks what follows it, and answers the text with
 * just the scheme folded to lower case. The checks run in order and the first failure is returned.
 */
#include "kestrum/metadata/location_url.h"

#include <string>

namespace kestrum::metadata {
namespace {

bool is_letter(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_scheme_char(char c) noexcept {
  return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

Result<LocationUrl> read_location_url(std::string_view text) {
  if (text.empty() || !is_letter(text[0])) {
    return Error::parse("uri", 0, Text::from_static("scheme must start with an ASCII letter"));
  }
  std::size_t colon = 1;
  while (colon < text.size() && text[colon] != ':') {
    if (!is_scheme_char(text[colon])) {
      return Error::parse("uri", colon,
                          Text::from_static("scheme may contain only ASCII letters, digits, plus, hyphen, or dot"));
    }
    ++colon;
  }
  if (colon == text.size()) {
    return Error::parse("uri", colon, Text::from_static("expected a scheme followed by a colon"));
  }
  std::string scheme;
  for (char c : text.substr(0, colon)) scheme.push_back(lower(c));
  // Tested before the authority, since urn:a:b has no // and would otherwise get the general
  // message below.
  if (scheme == "urn") return Error::parse("url", 0, Text::from_static("URN values are not URLs"));
  if (scheme == "arn") return Error::parse("url", 0, Text::from_static("ARN values are not URLs"));
  std::string_view rest = text.substr(colon + 1);
  bool hierarchical = rest.starts_with("//");
  if (hierarchical) {
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    hierarchical = scheme == "file" || !authority.empty();
  }
  if (!hierarchical) {
    return Error::parse("url", colon + 1,
                        Text::from_static("URL requires hierarchical authority syntax and non-file URLs require a host"));
  }
  // A scheme already in lower case leaves the text as it stands. Otherwise only the scheme is
  // replaced: HTTPS: becomes https:, and the letters of host and path stay as given.
  if (scheme == text.substr(0, colon)) return LocationUrl{Text::copy_unchecked(text)};
  scheme.push_back(':');
  scheme.append(rest);
  return LocationUrl{Text::copy_unchecked(scheme)};
}

}  // namespace kestrum::metadata
