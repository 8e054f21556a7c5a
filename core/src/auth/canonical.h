#pragma once
// Canonical forms shared by the request signers and URL builders: percent
// escapes for URI components, the canonical query string, and the canonical
// header pairs and signed-header list of AWS Signature Version 4.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::auth {

using HeaderPair = std::pair<std::string, std::string>;
using HeaderList = std::vector<HeaderPair>;

// Every UTF-8 byte outside A-Z a-z 0-9 "-" "." "_" "~" (and "/" when
// `keep_slash`) written as "%" and two uppercase hexadecimal digits.
std::string uri_encode(std::string_view text, bool keep_slash);

// The pairs encoded (slashes too), sorted by encoded name then value, each
// "name=value", joined with "&".
std::string canonical_query_string(std::span<const HeaderPair> pairs);

// The names of header pairs in their (final) order, joined with ";".
std::string signed_header_list(std::span<const HeaderPair> pairs);

// The caller's headers as AWS Signature Version 4 signs them, one pair per
// step: the name in ASCII lower case, the value's white-space runs made one
// space and its ends trimmed; "host", "x-amz-date", "x-amz-content-sha256"
// and "x-amz-security-token" are left out (the signer writes those).
class CanonicalHeaderEntries {
 public:
  explicit CanonicalHeaderEntries(std::span<const HeaderPair> pairs) : pairs_(pairs) {}
  std::optional<HeaderPair> next();

 private:
  std::span<const HeaderPair> pairs_;
  size_t index_ = 0;
};

inline CanonicalHeaderEntries canonical_header_entries(std::span<const HeaderPair> pairs) {
  return CanonicalHeaderEntries(pairs);
}

}  // namespace kestrum::auth
