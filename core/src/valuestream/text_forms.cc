/*
 * Turns the values that a stream carries as text into that text and back again. Rendering is
 * chosen by the scalar's kind and parsing by the tag byte; in both directions the security codes
 * are what remains when no other case matches. Renderers and parsers work in pairs: a separator
 * written by one side is what the other side searches for, so the two must change together. No
 * state is kept between calls. Text that names no value comes back as an error, while a kind or
 * tag outside the expected set counts as a broken invariant.
 */
#include "kestrum/valuestream/text_forms.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "kestrum/ascii/ascii.h"
#include "kestrum/charset/charset.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/datatype/version.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/valuestream/format.h"

namespace kestrum::valuestream {

using scalar::MediaTypeParts;
using scalar::ScalarKind;
using scalar::UriParts;

namespace {

// The semicolon and the single space are part of the match, so "text/csv;charset=utf-8" is refused
// although only the space is absent.
constexpr std::string_view kCharsetParameter = "; charset=";
constexpr std::string_view kEncodingParameter = "; encoding=";

Error refusal(std::string reason) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked(reason));
}

// Trailing zero parts are dropped, but a zero minor stays when a patch follows it: 3.0.0 gives
// "3", 3.1.0 gives "3.1" and 3.0.2 gives "3.0.2".
std::string version_text(const scalar::Version& v) {
  std::string out = fmt::format("{}", v.major);
  if (v.minor != 0 || v.patch != 0) out += fmt::format(".{}", v.minor);
  if (v.patch != 0) out += fmt::format(".{}", v.patch);
  return out;
}

std::string uri_text(const UriParts& uri) {
  std::string out(uri.scheme.view());
  out += ':';
  if (uri.has_authority) {
    out += "//";
    out += uri.authority.view();
  }
  out += uri.path.view();
  if (uri.query) {
    out += '?';
    out += uri.query->view();
  }
  if (uri.fragment) {
    out += '#';
    out += uri.fragment->view();
  }
  return out;
}

// Splits URI text into its components the way the generic URI syntax
// delimits them; the scheme must be present.
Result<UriParts> split_uri(std::string_view text) {
  // The first delimiter of the four must be a colon with something before it: "/a:b" stops at the
  // slash and ":x" has an empty scheme, so both are refused.
  std::size_t colon = text.find_first_of(":/?#");
  if (colon == std::string_view::npos || colon == 0 || text[colon] != ':') {
    return refusal("expected a URI with a scheme, got " + quoted(text));
  }
  UriParts parts;
  parts.scheme = Text::copy_unchecked(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  // The fragment has to come off before the query, because a question mark after the hash belongs
  // to the fragment: "x:p#a?b" has the fragment "a?b" and no query.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    parts.fragment = Text::copy_unchecked(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    parts.query = Text::copy_unchecked(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) slash = rest.size();
    parts.has_authority = true;
    parts.authority = Text::copy_unchecked(rest.substr(0, slash));
    rest.remove_prefix(slash);
  }
  parts.path = Text::copy_unchecked(rest);
  return parts;
}

// Accepts exactly one slash with at least one character on each side, and only visible ASCII. The
// semicolon is excluded because media_type_from_text ends a base or an encoding there.
bool is_mime_text(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == 0 || slash == std::string_view::npos || slash + 1 == text.size()) return false;
  if (text.find('/', slash + 1) != std::string_view::npos) return false;
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ';') return false;
  }
  return true;
}

// The order is fixed, charset first and then the encodings as listed, because media_type_from_text
// accepts no other.
std::string media_type_text(const MediaTypeParts& media) {
  std::string out(media.base.view());
  if (media.charset) {
    out += kCharsetParameter;
    out += charset::charset_name(static_cast<charset::Charset>(*media.charset)).view();
  }
  if (media.encodings) {
    for (const Text& encoding : *media.encodings) {
      out += kEncodingParameter;
      out += encoding.view();
    }
  }
  return out;
}

Result<Scalar> media_type_from_text(std::string_view text) {
  auto refuse = [&] { return refusal("expected a media type, got " + quoted(text)); };
  // Without a semicolon `cut` is npos, and substr then takes the whole text as the base.
  std::size_t cut = text.find(';');
  std::string_view base = text.substr(0, cut);
  if (!is_mime_text(base)) return refuse();
  MediaTypeParts parts;
  parts.base = Text::copy_unchecked(base);
  // The rest keeps its leading semicolon, since both parameter constants begin with one.
  std::string_view rest = cut == std::string_view::npos ? std::string_view() : text.substr(cut);
  // A charset is optional and is looked for only once, here. One that repeats or follows an
  // encoding reaches the loop below and is refused.
  if (rest.starts_with(kCharsetParameter)) {
    rest.remove_prefix(kCharsetParameter.size());
    std::size_t end = rest.find(';');
    auto found = charset::parse_charset(rest.substr(0, end));
    if (!found) return refuse();
    parts.charset = static_cast<uint8_t>(*found);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // Each pass takes one whole parameter, leaving `rest` empty or at the next semicolon. For
  // "text/csv; encoding=application/gzip" the single pass yields "application/gzip"; a trailing
  // semicolon would start another pass and be refused.
  while (!rest.empty()) {
    if (!rest.starts_with(kEncodingParameter)) return refuse();
    rest.remove_prefix(kEncodingParameter.size());
    std::size_t end = rest.find(';');
    std::string_view encoding = rest.substr(0, end);
    if (!is_mime_text(encoding)) return refuse();
    // The list is created with its first entry, so a media type without encodings has no list
    // rather than an empty one.
    if (!parts.encodings) parts.encodings.emplace();
    parts.encodings->push_back(Text::copy_unchecked(encoding));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  return Scalar::media_type(std::move(parts));
}

// The scalar kind of a code tag.
ScalarKind code_kind(uint8_t t) {
  // Searches the kinds for the one whose data type id equals the tag, which leaves no reverse
  // table to keep in step. The tag's range must be checked beforehand, because a miss panics.
  for (int k = 0; k < scalar::kScalarKindCount; ++k) {
    auto kind = static_cast<ScalarKind>(k);
    if (static_cast<uint8_t>(scalar::scalar_kind_datatype_id(kind)) == t) return kind;
  }
  panic("every code tag is the data type id of a code kind");
}

// One reader of a code's text serves every door into a code value.
Result<Scalar> code_from_text(uint8_t t, std::string_view text) {
  return security_code::code_from_text(code_kind(t), text);
}

}  // namespace

std::string value_text_form(const Scalar& value) {
  switch (value.kind()) {
    case ScalarKind::Version:
      return version_text(value.version_value());
    case ScalarKind::Url:
    case ScalarKind::Urn:
      return uri_text(value.uri());
    case ScalarKind::Timezone:
      return std::string(timezone::timezone_name(timezone::Timezone(value.timezone_id())));
    case ScalarKind::MimeType:
      return value.text_payload().to_string();
    case ScalarKind::MediaType:
      return media_type_text(value.media_type_parts());
    default:
      break;
  }
  // The view borrows from `value`, so it is turned into an owned string before returning.
  std::optional<std::string_view> code = scalar::scalar_text(value);
  if (!code) panic("a code borrows its text");
  return std::string(*code);
}

Result<Scalar> value_from_text_form(uint8_t t, std::string_view text) {
  switch (t) {
    case tag::kVersion: {
      KS_ASSIGN_OR_RETURN(datatype::ParsedVersion parsed, datatype::parse_version(text));
      return Scalar::version({parsed.version.major, parsed.version.minor, parsed.version.patch});
    }
    case tag::kUrl:
    case tag::kUrn: {
      // URLs and URNs share one splitter; the tag, not the scheme, decides which kind is built.
      KS_ASSIGN_OR_RETURN(UriParts parts, split_uri(text));
      return t == tag::kUrl ? Scalar::url(std::move(parts)) : Scalar::urn(std::move(parts));
    }
    case tag::kTimezone: {
      KS_ASSIGN_OR_RETURN(timezone::Timezone zone, timezone::parse_timezone(text));
      return Scalar::timezone(zone.id());
    }
    case tag::kMimeType:
      if (!is_mime_text(text)) return refusal("expected a MIME type of the form type/subtype, got " + quoted(text));
      return Scalar::mime_type(Text::copy_unchecked(text));
    case tag::kMediaType:
      return media_type_from_text(text);
    default:
      // Every tag without its own case lands here, so the range is asserted before code_kind
      // searches for it.
      KS_ASSERT(t >= tag::kFirstCode && t <= tag::kLastCode, "text forms are read only for text-form tags");
      return code_from_text(t, text);
  }
}

}  // namespace kestrum::valuestream
