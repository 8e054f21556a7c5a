#pragma once
// URNs (RFC 8141): a Uri of scheme urn whose path is a namespace identifier,
// ":" and a namespace-specific string, with the identifier in lower case;
// the URN query components; the relative path a name spells and its
// resolution under a base location. Pure functions.
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {

// A Uri that passed parse_urn.
class Urn {
 public:
  const Uri& uri() const noexcept { return uri_; }
  std::string to_string() const { return uri_.to_string(); }
  // The namespace identifier, in lower case.
  std::string_view namespace_id() const noexcept;
  // Everything after the first ":" of the path, as written.
  std::string_view namespace_specific() const noexcept;

  friend bool operator==(const Urn& a, const Urn& b) noexcept { return a.uri_ == b.uri_; }

 private:
  friend Result<Urn> parse_urn(Uri uri);
  explicit Urn(Uri uri) : uri_(std::move(uri)) {}
  Uri uri_;
};

// The checks that make a Uri a URN; Parse errors of target "urn" with
// positions in the URN text.
Result<Urn> parse_urn(Uri uri);
// Uri::from_str, then parse_urn.
Result<Urn> urn_from_text(std::string_view text);
// The URI document form (uri_from_json) of a URN: a document the reader
// refuses is a Json error, a URI that is no URN the parse_urn error, and
// anything but JSON whitespace after the document a Json error.
Result<Urn> urn_from_json(std::string_view text);

// The URN query ("+r", "+r?=q" or "=q"); `base` is the offset of the query
// in the URN text. Absent passes.
Status check_urn_query(std::optional<std::string_view> query, uint64_t base);

// The name's pieces (split at ":") joined with "/"; an empty piece, or a
// "." or ".." piece (which would climb out of the base it resolves under),
// is refused.
Result<std::string> urn_locator_path(const Urn& urn);
// The locator path joined under `base`, narrowed to a Url.
Result<Url> urn_resolve(const Urn& urn, const Uri& base);
// The URN with another namespace-specific string, checked again.
Result<Urn> urn_with_namespace_specific(const Urn& urn, std::string_view nss);

}  // namespace kestrum::uri
