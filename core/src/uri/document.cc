/*
 * Writes a Uri as a compact JSON object and reads one back. Both accepted shapes, object and
 * array, send each value through the index-driven read_part into a Parts record, which build_from
 * then turns into a Uri. The reading loop must have filled the first four parts by then, since
 * build_from dereferences them unchecked. Failures of the URI checks are rewritten as errors of
 * the reader, so they surface the same way as malformed JSON.
 */
#include "kestrum/uri/document.h"

#include <array>
#include <optional>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/json/wire.h"
#include "kestrum/json/writer.h"
#include "kestrum/uri/authority.h"
#include "kestrum/uri/escape.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

// Array positions, the cases of read_part and the required-field loop all depend on this order;
// the first four are the mandatory ones.
constexpr std::array<std::string_view, 6> kKeys = {"scheme", "authority", "path", "has_authority", "query", "fragment"};

struct Parts {
  std::optional<Text> scheme, authority, path;
  std::optional<bool> has_authority;
  std::optional<Text> query, fragment;
};

// Null gives an empty optional while "" gives a present, empty text, so the two stay distinct.
Result<std::optional<Text>> read_optional_text(json::WireReader& r) {
  KS_ASSIGN_OR_RETURN(bool null, r.read_null());
  if (null) return std::optional<Text>();
  KS_ASSIGN_OR_RETURN(Text text, r.read_string());
  return std::optional<Text>(std::move(text));
}

Status read_part(json::WireReader& r, std::size_t index, Parts& p) {
  switch (index) {
    case 0: { KS_ASSIGN_OR_RETURN(p.scheme, r.read_string()); return ok(); }
    case 1: { KS_ASSIGN_OR_RETURN(p.authority, r.read_string()); return ok(); }
    case 2: { KS_ASSIGN_OR_RETURN(p.path, r.read_string()); return ok(); }
    case 3: { KS_ASSIGN_OR_RETURN(p.has_authority, r.read_bool()); return ok(); }
    case 4: { KS_ASSIGN_OR_RETURN(p.query, read_optional_text(r)); return ok(); }
    default: { KS_ASSIGN_OR_RETURN(p.fragment, read_optional_text(r)); return ok(); }
  }
}

// The message a Parse error renders, as a refusal of the reader.
Error reader_error(const json::WireReader& r, const Error& error, bool reason_only) {
  const auto* parse = error_as<errors::Parse>(error);
  if (reason_only && parse != nullptr) return r.error(parse->reason.to_string());
  return r.error(error.message());
}

// Moves query and fragment out of `p`, so the record is spent after one call.
Result<Uri> build_from(const json::WireReader& r, Parts& p) {
  auto scheme = parse_uri_scheme(p.scheme->view());
  if (!scheme) return reader_error(r, scheme.error(), true);
  std::string_view path = p.path->view();
  if (Status s = scan_component(path, is_uri_char, "uri path", 0); !s) return reader_error(r, s.error(), false);
  Text authority = *p.authority;
  std::string_view a = authority.view();
  // A file drive, such as authority "C:" with path "/dir", bypasses the authority grammar, which
  // would refuse a colon without port digits. Two characters leave no room for an escape, so
  // nothing needs normalizing either.
  bool drive_in_authority = scheme->is(KnownScheme::File) && a.size() == 2 &&
                            ((a[0] >= 'a' && a[0] <= 'z') || (a[0] >= 'A' && a[0] <= 'Z')) && a[1] == ':' &&
                            path.starts_with("/");
  if (!drive_in_authority) {
    if (Status s = check_uri_authority(a); !s) return reader_error(r, s.error(), false);
    authority = normalize_escapes(authority);
  }
  auto uri = Uri::build(std::move(*scheme), std::move(authority), normalize_escapes(*p.path), *p.has_authority,
                        std::move(p.query), std::move(p.fragment));
  if (!uri) return reader_error(r, uri.error(), false);
  return uri;
}

}  // namespace

void write_uri_document(std::string& out, const Uri& uri) {
  out.append("{\"scheme\":");
  json::write_json_string(out, uri.scheme().word());
  out.append(",\"authority\":");
  json::write_json_string(out, uri.authority());
  out.append(",\"path\":");
  json::write_json_string(out, uri.path());
  out.append(",\"has_authority\":").append(uri.has_authority() ? "true" : "false");
  out.append(",\"query\":");
  if (auto q = uri.query()) json::write_json_string(out, *q); else out.append("null");
  out.append(",\"fragment\":");
  if (auto f = uri.fragment()) json::write_json_string(out, *f); else out.append("null");
  out.push_back('}');
}

std::string uri_into_json(const Uri& uri) {
  std::string out;
  out.reserve(128);
  write_uri_document(out, uri);
  return out;
}

Result<Uri> read_uri_document(json::WireReader& r) {
  Parts p;
  KS_ASSIGN_OR_RETURN(json::WireKind kind, r.peek_kind());
  if (kind == json::WireKind::Array) {
    KS_TRY(r.begin_array("struct Representation"));
    // The array form needs all six elements, with null standing for no query or fragment: one that
    // ends after four is reported with length 4.
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      KS_ASSIGN_OR_RETURN(bool more, r.next_element());
      if (!more) return r.error(json::invalid_length_message(i, "struct Representation with 6 elements"));
      KS_TRY(read_part(r, i, p));
    }
    KS_TRY(r.end_array());
    return build_from(r, p);
  }
  KS_TRY(r.begin_object("struct Representation"));
  // Tracked apart from Parts because a null query leaves its optional empty, so a second "query"
  // key would otherwise go unnoticed.
  std::array<bool, 6> seen{};
  while (true) {
    KS_ASSIGN_OR_RETURN(std::optional<Text> key, r.next_key());
    if (!key) break;
    std::size_t index = kKeys.size();
    for (std::size_t i = 0; i < kKeys.size(); ++i) {
      if (key->view() == kKeys[i]) index = i;
    }
    // The value of an unknown key has to be skipped to bring the reader to the next key. Repeats
    // of such a key are not refused.
    if (index == kKeys.size()) {
      KS_TRY(r.skip_value());
      continue;
    }
    if (seen[index]) return r.error(json::duplicate_field_message(kKeys[index]));
    seen[index] = true;
    KS_TRY(read_part(r, index, p));
  }
  KS_TRY(r.end_object());
  // Query and fragment may be left out, which reads the same as null. Of several missing fields,
  // the first in kKeys order is reported.
  for (std::size_t i = 0; i < 4; ++i) {
    if (!seen[i]) return r.error(json::missing_field_message(kKeys[i]));
  }
  return build_from(r, p);
}

Result<Uri> uri_from_json(std::string_view text) {
  json::WireReader reader(text);
  KS_ASSIGN_OR_RETURN(Uri uri, read_uri_document(reader));
  KS_TRY(reader.finish());
  return uri;
}

}  // namespace kestrum::uri
