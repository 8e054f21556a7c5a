/*
 * Produces the text pieces of a canonical request: the encoded query, the header name list and the
 * header entries. The query is sorted here, while the name list and the entries keep the order of
 * their input. CanonicalHeaderEntries is read by calling next() until it gives nullopt.
 */
#include "kestrum/auth/canonical.h"

#include <algorithm>

#include "kestrum/string/fold.h"
#include "kestrum/uri/escape.h"

namespace kestrum::auth {
namespace {

// ASCII white space of header values: tab, line feed, form feed, carriage
// return and space (not vertical tab).
bool is_header_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Trims both ends and cuts inner runs to one space: "  a \t b " becomes "a b", and white space
// alone becomes empty.
std::string join_words(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  size_t i = 0;
  while (i < value.size()) {
    while (i < value.size() && is_header_space(value[i])) ++i;
    size_t start = i;
    while (i < value.size() && !is_header_space(value[i])) ++i;
    if (i > start) {
      if (!out.empty()) out.push_back(' ');
      out.append(value.substr(start, i - start));
    }
  }
  return out;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<uint8_t>(ch);
    if (uri::is_unreserved_char(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      uri::append_escape(out, c);
    }
  }
  return out;
}

std::string canonical_query_string(std::span<const HeaderPair> pairs) {
  std::vector<HeaderPair> encoded;
  encoded.reserve(pairs.size());
  for (const auto& [name, value] : pairs) encoded.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorting must follow encoding, since escapes change the order: "{" sorts after "a", but its
  // escape "%7B" sorts before it. Equal names are ordered by value.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [name, value] : encoded) {
    if (!out.empty()) out.push_back('&');
    out.append(name).append("=").append(value);
  }
  return out;
}

// Names go in as given, neither lowercased nor sorted, so case and order are the caller's to
// settle.
std::string signed_header_list(std::span<const HeaderPair> pairs) {
  std::string out;
  for (const auto& pair : pairs) {
    if (!out.empty()) out.push_back(';');
    out.append(pair.first);
  }
  return out;
}

std::optional<HeaderPair> CanonicalHeaderEntries::next() {
  while (index_ < pairs_.size()) {
    // The index moves on before the filter, so a skipped header is not met again by a later call.
    const auto& [name, value] = pairs_[index_++];
    std::string lower = string::ascii_lowercase(name);
    // Compared in lower case, so "Host" and "HOST" are skipped too.
    if (lower == "host" || lower == "x-amz-date" || lower == "x-amz-content-sha256" ||
        lower == "x-amz-security-token")
      continue;
    return HeaderPair(std::move(lower), join_words(value));
  }
  return std::nullopt;
}

}  // namespace kestrum::auth
