/*
 * Checks that a Uri is a URN and spells its name as a relative path. The text and JSON readers
 * each build a Uri and hand it to parse_urn, and replacing the name part runs through parse_urn
 * again, so its checks stand behind each Urn made here. The accessors and the path speller lean on
 * them, above all on the ":" in the path. Error positions count from the start of the URN text:
 * "urn:" takes four bytes, so path offset 0 is position 4.
 */
#include "kestrum/uri/urn.h"

#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"
#include "kestrum/uri/document.h"
#include "kestrum/uri/path.h"

namespace kestrum::uri {
namespace {

// The reason goes to a static Text constructor, so pass string literals only, not a view of a
// built string.
Error urn_error(uint64_t position, std::string_view reason) {
  return Error::parse("urn", position, Text::from_static_unchecked(reason));
}

bool is_alnum(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool has_marker(std::string_view s) noexcept {
  return s.find("?+") != std::string_view::npos || s.find("?=") != std::string_view::npos;
}

}  // namespace

// parse_urn guarantees the ":", so the search cannot miss. The view points into the Urn's own Uri
// and must not outlive it.
std::string_view Urn::namespace_id() const noexcept {
  std::string_view p = uri_.path();
  return p.substr(0, p.find(':'));
}

std::string_view Urn::namespace_specific() const noexcept {
  std::string_view p = uri_.path();
  return p.substr(p.find(':') + 1);
}

// The "?" that opens the query is already stripped, so "?+r?=q" arrives as "+r?=q" and only the
// second marker still shows its "?". `base` is the position of the first byte after that "?".
Status check_urn_query(std::optional<std::string_view> query, uint64_t base) {
  if (!query) return ok();
  std::string_view q = *query;
  if (q.empty()) return urn_error(base, "URN query must start with `?+` or `?=` and contain a component");
  std::string_view rest = q.substr(1);
  if (q[0] == '+') {
    // Splits at the first "?=": "+a?=b" gives r = "a" and s = "b". A further marker in either half
    // is refused, so "+a?=b?=c" fails on s.
    if (std::size_t at = rest.find("?="); at != std::string_view::npos) {
      std::string_view r = rest.substr(0, at), s = rest.substr(at + 2);
      if (r.empty() || s.empty()) return urn_error(base + 1, "URN resolution and query components must not be empty");
      if (has_marker(r) || has_marker(s)) {
        return urn_error(base + 1, "URN resolution/query component marker may appear only once and in order");
      }
      return ok();
    }
    if (rest.empty()) return urn_error(base + 1, "URN resolution and query components must not be empty");
    // No "?=" was found above, so a repeated "?+" is the one marker left to look for.
    if (rest.find("?+") != std::string_view::npos) {
      return urn_error(base + 1, "URN resolution/query component marker may appear only once and in order");
    }
    return ok();
  }
  if (q[0] == '=') {
    if (rest.empty() || has_marker(rest)) {
      return urn_error(base + 1, "URN query component must be non-empty and contain one marker");
    }
    return ok();
  }
  return urn_error(base, "URN query must start with `?+` or `?=`");
}

Result<Urn> parse_urn(Uri uri) {
  if (!uri.scheme().is(KnownScheme::Urn)) return urn_error(0, "URN scheme must be `urn`");
  if (uri.has_authority() || !uri.authority().empty()) return urn_error(4, "URN must not contain an authority");
  std::string_view path = uri.path();
  std::size_t colon = path.find(':');
  if (colon == std::string_view::npos) return urn_error(4, "URN must contain a namespace and namespace-specific string");
  std::string_view nid = path.substr(0, colon);
  const std::size_t l = nid.size();
  if (l < 2 || l > 32) {
    // Points at the byte where the length goes wrong: a one-letter namespace gives 5, its colon,
    // and one of 40 bytes gives 36, the first byte too many.
    return urn_error(4 + std::min<std::size_t>(l, 32), "URN namespace must contain between 2 and 32 ASCII characters");
  }
  constexpr std::string_view kShape = "URN namespace must be alphanumeric with interior hyphens only";
  if (!is_alnum(nid.front())) return urn_error(4, kShape);
  // The last namespace byte sits at 4 + l - 1. For "a-" that is position 5.
  if (!is_alnum(nid.back())) return urn_error(l + 3, kShape);
  for (std::size_t i = 0; i < l; ++i) {
    if (!is_alnum(nid[i]) && nid[i] != '-') return urn_error(4 + i, kShape);
  }
  // Setting bit 0x20 lowers an ASCII letter, so "URN" and "uRn" are caught too. This has to ignore
  // case because the lowering happens further down.
  if (l == 3 && (nid[0] | 0x20) == 'u' && (nid[1] | 0x20) == 'r' && (nid[2] | 0x20) == 'n') {
    return urn_error(4, "the `urn` namespace identifier is reserved");
  }
  if (colon + 1 == path.size()) return urn_error(l + 5, "URN namespace-specific string must not be empty");
  // The query starts after "urn:", the path and the "?", hence path.size() + 5.
  KS_TRY(check_urn_query(uri.query(), path.size() + 5));
  bool upper = false;
  for (char c : nid) upper |= c >= 'A' && c <= 'Z';
  if (upper) {
    // Copies the path before `uri` is replaced, since `path` and `nid` are views into the old one
    // and must not be read after the assignment. Only the first l bytes are lowered; the rest of
    // the name keeps its case.
    std::string lowered(path);
    for (std::size_t i = 0; i < l; ++i) {
      if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = static_cast<char>(lowered[i] + 32);
    }
    uri = uri.with_path(Text::copy_unchecked(lowered));
  }
  return Urn(std::move(uri));
}

Result<Urn> urn_from_text(std::string_view text) {
  KS_ASSIGN_OR_RETURN(Uri uri, Uri::from_str(text));
  return parse_urn(std::move(uri));
}

Result<Urn> urn_from_json(std::string_view text) {
  json::WireReader reader(text);
  KS_ASSIGN_OR_RETURN(Uri uri, read_uri_document(reader));
  KS_ASSIGN_OR_RETURN(Urn urn, parse_urn(std::move(uri)));
  // Trailing text is checked last, so a document that is both no URN and followed by junk reports
  // the URN error.
  KS_TRY(reader.finish());
  return urn;
}

// Swaps each ":" for "/", the namespace included: "ab:c:d" becomes "ab/c/d". A trailing ":" leaves
// an empty last piece and is refused.
Result<std::string> urn_locator_path(const Urn& urn) {
  std::string_view path = urn.uri().path();
  std::string out;
  out.reserve(path.size());
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (piece.empty()) return urn_error(4 + path.size(), "a URN with an empty name part spells no path");
    if (piece == "." || piece == "..") {
      return urn_error(4 + start, "a URN name part must not be a dot segment");
    }
    if (!out.empty()) out.push_back('/');
    out.append(piece);
    if (end == path.size()) break;
    start = end + 1;
  }
  // A "/" inside a piece adds segments; none of them may climb either.
  for (std::size_t s = 0; s <= out.size();) {
    std::size_t e = out.find('/', s);
    if (e == std::string::npos) e = out.size();
    std::string_view segment = std::string_view(out).substr(s, e - s);
    if (segment == "." || segment == "..") return urn_error(4, "a URN name part must not be a dot segment");
    s = e + 1;
  }
  return out;
}

Result<Url> urn_resolve(const Urn& urn, const Uri& base) {
  KS_ASSIGN_OR_RETURN(std::string relative, urn_locator_path(urn));
  KS_ASSIGN_OR_RETURN(Uri joined, join_path(base, relative));
  return joined.into_url();
}

// The namespace is put in front again with its own ":", so a ":" inside `nss` cannot change it. An
// empty `nss` is refused, at the latest by parse_urn.
Result<Urn> urn_with_namespace_specific(const Urn& urn, std::string_view nss) {
  std::string path(urn.namespace_id());
  path.push_back(':');
  path.append(nss);
  KS_ASSIGN_OR_RETURN(Text checked, check_uri_path_text(path));
  return parse_urn(urn.uri().with_path(std::move(checked)));
}

}  // namespace kestrum::uri
