/*
 * Turns text, file names, extensions and content headers into a media type: a base MIME type, an
 * ordered chain of codings and an optional charset. parse_media_type picks the route: attributes
 * after a semicolon, a file name, or a single type. The file name route falls back to octet-stream
 * where the attribute and header routes return errors. Attribute and header lists pass through
 * build_encoding_chain, while the name and extension routes build their chain themselves.
 * to_string writes the attribute form back.
 */
#include "kestrum/media_type/media_type.h"

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/string/fold.h"

namespace kestrum::media_type {
namespace {

using mime_type::KnownMime;
using mime_type::mime_type_from_extension;
using mime_type::parse_mime_type;
using mime_type::trim_blanks;
using string::equal_ignoring_ascii_case;

// A Parse or Codec error of another reader, moved `shift` bytes on.
Error shifted(Error error, uint64_t shift) {
  if (shift == 0) return error;
  // Only the position changes: a Parse error at 2 with a shift of 10 is rebuilt at 12, and an
  // error of another kind comes back as it was.
  if (const auto* parse = error_as<errors::Parse>(error)) {
    return Error::parse(parse->target, parse->position + shift, parse->reason);
  }
  return error;
}

// A MIME text when it holds "/", a filename extension otherwise; errors
// moved to the caller's text.
Result<MimeType> read_mime_or_extension(std::string_view text, uint64_t offset) {
  if (text.find('/') != std::string_view::npos) {
    auto mime = parse_mime_type(text, "MIME type", offset);
    return mime;
  }
  // This lookup is given no offset, so its error is shifted afterwards; parse_mime_type received
  // the offset above, and shifting its error again would count it twice.
  auto mime = mime_type_from_extension(text);
  if (!mime) return shifted(std::move(mime).error(), offset);
  return mime;
}

bool is_registered_top_level(std::string_view top) noexcept {
  for (std::string_view name : {"application", "audio", "example", "font", "haptics", "image", "message", "model",
                                "multipart", "text", "video"}) {
    if (top == name) return true;
  }
  return false;
}

// `t` must hold a semicolon and `o` is where `t` starts in the caller's text, so that error
// positions refer to that text. For "text/csv;charset=utf-8" the semicolon is at 8, the attribute
// starts at 9, its "=" is 7 further on, and the value is reported at o + 17.
Result<MediaType> parse_with_attributes(std::string_view t, std::size_t o) {
  std::size_t semi = t.find(';');
  auto [base_text, base_offset] = trim_blanks(t.substr(0, semi));
  KS_ASSIGN_OR_RETURN(MimeType base, read_mime_or_extension(base_text, o + base_offset));
  std::vector<MimeType> codings;
  bool have_encodings = false;
  std::optional<charset::Charset> charset;
  std::size_t start = semi + 1;
  while (true) {
    std::size_t end = t.find(';', start);
    if (end == std::string_view::npos) end = t.size();
    auto [attribute, attribute_offset] = trim_blanks(t.substr(start, end - start));
    const uint64_t at = o + start + attribute_offset;
    std::size_t eq = attribute.find('=');
    // An empty attribute has no "=" either, so a trailing or doubled semicolon is refused here.
    if (eq == std::string_view::npos) {
      return Error::parse("media type", at, Text::from_static("expected charset= or encodings= after media base"));
    }
    std::string_view key = trim_blanks(attribute.substr(0, eq)).first;
    // The key is trimmed but the value is not, which keeps value_at on the byte right after "=".
    // List items are trimmed one by one below: in "gzip, br" the second starts at 5 with one
    // blank, so it is reported at value_at + 6.
    std::string_view value = attribute.substr(eq + 1);
    const uint64_t value_at = at + eq + 1;
    if (equal_ignoring_ascii_case(key, "encodings")) {
      if (have_encodings) return Error::parse("media type", at, Text::from_static("duplicate encodings attribute"));
      have_encodings = true;
      if (value.empty()) return Error::parse("media type", value_at, Text::from_static("encodings list must not be empty"));
      std::size_t item_start = 0;
      while (true) {
        std::size_t comma = value.find(',', item_start);
        if (comma == std::string_view::npos) comma = value.size();
        auto [item, item_offset] = trim_blanks(value.substr(item_start, comma - item_start));
        const uint64_t item_at = value_at + item_start + item_offset;
        KS_ASSIGN_OR_RETURN(MimeType coding, read_mime_or_extension(item, item_at));
        // build_encoding_chain makes the same test, but it reports the index in the list; testing
        // here gives the error a byte position.
        if (!coding.is_encoding()) {
          return Error::parse("media type", item_at,
                              Text::from_static("expected a MIME type whose is_encoding predicate is true"));
        }
        codings.push_back(std::move(coding));
        if (comma == value.size()) break;
        item_start = comma + 1;
      }
    } else if (equal_ignoring_ascii_case(key, "charset")) {
      if (charset) return Error::parse("media type", at, Text::from_static("duplicate charset attribute"));
      auto parsed = charset::parse_charset(value);
      if (!parsed) return shifted(std::move(parsed).error(), value_at);
      charset = *parsed;
    } else {
      return Error::parse("media type", at,
                          Text::from_static("only the charset and encodings media attributes are supported"));
    }
    if (end == t.size()) break;
    start = end + 1;
  }
  KS_ASSIGN_OR_RETURN(EncodingChain chain, build_encoding_chain(std::move(codings)));
  return MediaType(std::move(base), std::move(chain), charset);
}

}  // namespace

std::string MediaType::to_string() const {
  std::string out(base_.text());
  if (charset_) out.append(";charset=").append(charset::charset_name(*charset_).view());
  if (!encodings().empty()) {
    out.append(";encodings=");
    bool first = true;
    for (const MimeType& coding : encodings()) {
      if (!first) out.push_back(',');
      first = false;
      out.append(coding.text());
    }
  }
  return out;
}

// Chains are compared by content, order and length, not by pointer, so equal lists held in
// separate allocations make equal media types.
bool operator==(const MediaType& a, const MediaType& b) noexcept {
  if (a.base_ != b.base_ || a.charset_ != b.charset_) return false;
  auto x = a.encodings(), y = b.encodings();
  return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

Result<EncodingChain> build_encoding_chain(std::vector<MimeType> codings) {
  for (std::size_t i = 0; i < codings.size(); ++i) {
    if (!codings[i].is_encoding()) {
      return Error::parse("media type encoding", i,
                          Text::from_static("expected a MIME type whose is_encoding predicate is true"));
    }
  }
  // An empty list becomes the default chain, the same value the other routes use for no codings,
  // and nothing is allocated.
  if (codings.empty()) return EncodingChain();
  return EncodingChain(std::make_shared<const std::vector<MimeType>>(std::move(codings)));
}

std::optional<MediaType> compound_extension_media_type(std::string_view extension) {
  auto compound = mime_type::compound_extension(extension);
  if (!compound) return std::nullopt;
  return MediaType(std::move(compound->first),
                   std::make_shared<const std::vector<MimeType>>(1, std::move(compound->second)));
}

MediaType media_type_from_extension(std::string_view extension) {
  if (std::optional<MediaType> compound = compound_extension_media_type(extension)) return std::move(*compound);
  Result<MimeType> known = mime_type_from_extension(extension);
  // An unknown extension is no error but octet-stream. One that names a coding says nothing about
  // the content under it, so below it becomes octet-stream with that single coding.
  if (!known) return MediaType(KnownMime::OctetStream);
  if (!known->is_encoding()) return MediaType(std::move(*known));
  return MediaType(MimeType(KnownMime::OctetStream), std::make_shared<const std::vector<MimeType>>(1, std::move(*known)));
}

MediaType media_type_from_filename(std::string_view name) {
  // One trailing separator is dropped, so "dir.csv/" is read by its last component, "dir.csv".
  if (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  std::size_t sep = name.find_last_of("/\\");
  std::string_view component = sep == std::string_view::npos ? name : name.substr(sep + 1);
  // The dot of a hidden file starts no extension: ".csv" becomes "csv" and ends as octet-stream,
  // while ".data.csv" still yields the piece "csv".
  if (component.starts_with(".")) component.remove_prefix(1);
  std::size_t dot = component.find('.');
  if (dot == std::string_view::npos || dot + 1 == component.size()) return MediaType(KnownMime::OctetStream);
  std::optional<MimeType> base;
  std::vector<MimeType> codings;
  std::string_view rest = component.substr(dot + 1);
  std::size_t start = 0;
  // Pieces are read left to right and the last base wins. With "sales.2024.csv.gz", an unknown
  // "2024" clears the state, "csv" sets the base and a coding "gz" is added to the chain.
  while (true) {
    std::size_t end = rest.find('.', start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view piece = rest.substr(start, end - start);
    if (std::optional<MediaType> compound = compound_extension_media_type(piece)) {
      base = compound->base();
      codings.assign(compound->encodings().begin(), compound->encodings().end());
    } else if (auto known = mime_type_from_extension(piece)) {
      if (known->is_encoding()) {
        codings.push_back(std::move(*known));
      } else {
        // A new base drops the codings before it, since they belonged to an earlier part of the
        // name.
        base = std::move(*known);
        codings.clear();
      }
    } else {
      // An unknown piece after a known one hides it, so a name such as "x.csv.foo" is not taken
      // for CSV when "foo" is unknown.
      base.reset();
      codings.clear();
    }
    if (end == rest.size()) break;
    start = end + 1;
  }
  EncodingChain chain;
  if (!codings.empty()) chain = std::make_shared<const std::vector<MimeType>>(std::move(codings));
  return MediaType(base ? std::move(*base) : MimeType(KnownMime::OctetStream), std::move(chain));
}

Result<MediaType> parse_media_type(std::string_view text) {
  auto [t, o] = trim_blanks(text);
  // The semicolon is tested before any path sign, so a file name that holds one is read as
  // attributes.
  if (t.find(';') != std::string_view::npos) return parse_with_attributes(t, o);
  const bool has_slash = t.find('/') != std::string_view::npos;
  // Read early, but its error is returned only if no file name rule below claims the text.
  Result<MimeType> a = read_mime_or_extension(t, o);
  if (t.find('\\') != std::string_view::npos || t.find("://") != std::string_view::npos || t.starts_with(".") ||
      t.starts_with("/")) {
    return media_type_from_filename(t);
  }
  // A dot after the last slash fits both a subtype and a file. "application/vnd.api+json" has a
  // registered top level and stays a type if it reads; "data/x.csv" does not and is taken as a
  // path.
  if (has_slash && t.substr(t.rfind('/') + 1).find('.') != std::string_view::npos) {
    if (a && is_registered_top_level(a->top_level())) return MediaType(std::move(*a));
    return media_type_from_filename(t);
  }
  if (!has_slash && t.find('.') != std::string_view::npos) return media_type_from_filename(t);
  if (a) return MediaType(std::move(*a));
  // A type/subtype text that does not read is refused; a word that names no
  // known extension, and the empty text, is a file name without one.
  if (has_slash) return std::move(a).error();
  return media_type_from_filename(t);
}

// The first charset parameter decides, and a value that does not parse is an error. Parameters
// without "=" are skipped, and a header without a charset gives an empty optional.
Result<std::optional<charset::Charset>> content_type_charset(std::string_view content_type) {
  std::size_t semi = content_type.find(';');
  while (semi != std::string_view::npos) {
    std::size_t next = content_type.find(';', semi + 1);
    std::string_view parameter =
        content_type.substr(semi + 1, next == std::string_view::npos ? std::string_view::npos : next - semi - 1);
    std::size_t eq = parameter.find('=');
    if (eq != std::string_view::npos && equal_ignoring_ascii_case(trim_blanks(parameter.substr(0, eq)).first, "charset")) {
      std::string_view value = trim_blanks(parameter.substr(eq + 1)).first;
      // The length test keeps a lone quote, which is both front and back, from making size - 2
      // wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      KS_ASSIGN_OR_RETURN(charset::Charset charset, charset::parse_charset(value));
      return std::optional(charset);
    }
    semi = next;
  }
  return std::optional<charset::Charset>();
}

Result<MediaType> media_type_from_content_headers(std::optional<std::string_view> content_type,
                                                  std::optional<std::string_view> content_encoding) {
  MimeType base = KnownMime::OctetStream;
  std::optional<charset::Charset> charset;
  if (content_type) {
    KS_ASSIGN_OR_RETURN(base, mime_type::parse_content_type(*content_type));
    KS_ASSIGN_OR_RETURN(charset, content_type_charset(*content_type));
  }
  EncodingChain chain;
  if (content_encoding) {
    // A header that is present but blank is refused, whereas an absent one means no codings.
    if (trim_blanks(*content_encoding).first.empty()) {
      return Error::parse("content encoding", 0, Text::from_static("Content-Encoding must contain at least one coding"));
    }
    std::vector<MimeType> codings;
    std::size_t start = 0;
    while (true) {
      std::size_t comma = content_encoding->find(',', start);
      if (comma == std::string_view::npos) comma = content_encoding->size();
      auto coding = mime_type::mime_type_from_content_coding(content_encoding->substr(start, comma - start));
      // The item is passed with its blanks, so `start` alone is the right shift.
      if (!coding) return shifted(std::move(coding).error(), start);
      codings.push_back(std::move(*coding));
      if (comma == content_encoding->size()) break;
      start = comma + 1;
    }
    KS_ASSIGN_OR_RETURN(chain, build_encoding_chain(std::move(codings)));
  }
  return MediaType(std::move(base), std::move(chain), charset);
}

// Orders by base, then charset, then chain. A missing charset sorts before a present one, and a
// chain that is a prefix of the other sorts first, so [gzip] comes before [gzip, br].
int compare_media_types(const MediaType& a, const MediaType& b) noexcept {
  if (auto c = a.base() <=> b.base(); c != 0) return c < 0 ? -1 : 1;
  if (a.charset() != b.charset()) {
    if (!a.charset()) return -1;
    if (!b.charset()) return 1;
    return *a.charset() < *b.charset() ? -1 : 1;
  }
  const std::span<const MimeType> x = a.encodings(), y = b.encodings();
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    if (auto c = x[i] <=> y[i]; c != 0) return c < 0 ? -1 : 1;
  }
  return x.size() < y.size() ? -1 : (x.size() > y.size() ? 1 : 0);
}

}  // namespace kestrum::media_type
