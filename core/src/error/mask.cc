#include "kestrum/error/mask.h"

#include <array>

#include "kestrum/string/unicode.h"

namespace kestrum {
namespace {

bool ends_authority(char32_t c) {
  return c == '/' || c == '?' || c == '#' || unicode::is_whitespace(c);
}

// First pass: user information in every :// authority.
void mask_authorities(std::string& s) {
  std::size_t from = 0;
  while (from < s.size()) {
    std::size_t at = s.find("://", from);
    if (at == std::string::npos) return;
    std::size_t begin = at + 3;
    std::size_t pos = begin, end = begin;
    while (pos < s.size()) {
      std::size_t here = pos;
      if (ends_authority(unicode::next_char(s, pos))) {
        end = here;
        break;
      }
      end = pos;
    }
    std::size_t last_at = std::string_view(s).substr(begin, end - begin).rfind('@');
    if (last_at != std::string_view::npos) s.replace(begin, last_at, "***");
    from = at + 6;
  }
}

bool is_key_boundary(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '#': case '&':
    case '\'': case '(': case ',': case ';': case '?': case '[': case '{':
      return true;
    default:
      return false;
  }
}

bool ends_value(char c) {
  switch (c) {
    case '\t': case '\n': case '\f': case '\r': case ' ': case '"': case '#': case '&':
    case '\'': case ')': case ',': case ';': case ']': case '}':
      return true;
    default:
      return false;
  }
}

bool is_trim_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes the key, reads its bytes as Latin-1, lower-cases ASCII
// letters and turns hyphens into underscores. The result is kept as bytes:
// only ASCII comparisons are made on it.
std::string fold_key(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(key[i]);
    if (b == '%' && i + 2 < key.size() &&
        hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0) {
      b = static_cast<unsigned char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
      i += 2;
    }
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
    if (b == '-') b = '_';
    out.push_back(static_cast<char>(b));
  }
  return out;
}

// The key that ends at `key_end` (white space before the separator already
// trimmed): the text inside double quotes when the key is written in them,
// otherwise the run back to the previous boundary.
std::string_view key_before(std::string_view s, std::size_t key_end) {
  if (key_end >= 2 && s[key_end - 1] == '"') {
    std::size_t open = s.rfind('"', key_end - 2);
    if (open == std::string_view::npos) return {};
    return s.substr(open + 1, key_end - 2 - open);
  }
  std::size_t key_begin = key_end;
  while (key_begin > 0 && !is_key_boundary(s[key_begin - 1])) --key_begin;
  return s.substr(key_begin, key_end - key_begin);
}

// The end of a quoted value that starts after the quote at `open`; a
// backslash inside double quotes escapes the next byte.
std::size_t quoted_value_end(std::string_view s, std::size_t open) {
  char q = s[open];
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (q == '"' && s[i] == '\\') {
      ++i;
      continue;
    }
    if (s[i] == q) return i;
  }
  return s.size();
}

// Second pass: values of secret-named keys.
void mask_secret_values(std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '=' && c != ':') {
      ++i;
      continue;
    }
    std::size_t key_end = i;
    while (key_end > 0 && is_trim_space(s[key_end - 1])) --key_end;
    std::string key = fold_key(key_before(s, key_end));
    if (!is_secret_key(key)) {
      ++i;
      continue;
    }
    std::size_t v = i + 1;
    while (v < s.size() && is_trim_space(s[v])) ++v;
    std::size_t begin = v, end;
    if (v < s.size() && (s[v] == '"' || s[v] == '\'')) {
      begin = v + 1;
      end = quoted_value_end(s, v);
    } else if (key == "authorization" || key == "proxy_authorization") {
      // A scheme word and its credentials, up to the end of the line or a
      // list separator.
      end = v;
      while (end < s.size() && s[end] != '\n' && s[end] != '\r' && s[end] != ',' && s[end] != ';' &&
             s[end] != '&' && s[end] != '"' && s[end] != '\'')
        ++end;
      while (end > v && is_trim_space(s[end - 1])) --end;
    } else if (key == "sharedaccesssignature") {
      // A whole SAS token inside a connection string: its "&"-joined
      // parameters run to the next ";".
      end = v;
      while (end < s.size() && s[end] != ';' && !is_trim_space(s[end]) && s[end] != '"' && s[end] != '\'') ++end;
    } else {
      end = v;
      while (end < s.size() && !ends_value(s[end])) ++end;
    }
    s.replace(begin, end - begin, "***");
    i = begin + 3;
  }
}

}  // namespace

bool is_secret_key(std::string_view key) noexcept {
  static constexpr std::array<std::string_view, 24> kExact = {
      "token", "password", "signature", "access_key", "secret_key", "credential",
      "access_key_id", "session_token", "security_token", "x_amz_signature",
      "x_amz_credential", "aws_access_key_id", "secret_access_key", "aws_session_token",
      "x_amz_security_token", "aws_secret_access_key",
      // Azure storage: SAS signatures, account keys, connection-string parts.
      "sig", "accountkey", "account_key", "sharedaccesssignature", "sas_token",
      // HTTP credentials.
      "authorization", "proxy_authorization", "api_key"};
  for (std::string_view k : kExact)
    if (key == k) return true;
  if (key.find("secret") != std::string_view::npos) return true;
  if (key.size() > 5 &&
      (key.ends_with("_token") || key.ends_with("_credential") || key.ends_with("_signature")))
    return true;
  return false;
}

std::string mask_location_text(std::string_view text) {
  std::string s(text);
  mask_authorities(s);
  mask_secret_values(s);
  return s;
}

}  // namespace kestrum
