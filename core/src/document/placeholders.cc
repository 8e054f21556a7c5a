/*
 * Rebuilds a value tree with the placeholders in its strings replaced. resolve_placeholders
 * recurses through sequences, mappings and records and hands strings to resolve_text, which either
 * returns one variable's value as it is or splices rendered text between literal pieces. Both
 * routes use resolve_expression, which tries the supplied entries, then the environment if
 * enabled, then the default. One path string is shared by the whole recursion: each level appends
 * its step and cuts back to its own mark, while an error return leaves it extended.
 */
#include "kestrum/document/placeholders.h"

#include <charconv>
#include <cstdlib>
#include <string_view>

#include "kestrum/decimal/decimal.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/views.h"
#include "kestrum/temporal/text.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/uuid/uuid.h"
#include "kestrum/wkb/wkb.h"
#include "kestrum/document/readers.h"

namespace kestrum::document {
namespace {

using scalar::ScalarKind;

// The offset counts bytes from the start of the string being resolved, not of the document; the
// path tells which string that is.
Error placeholder_error(const std::string& path, std::string_view reason, uint64_t offset) {
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked("expected " + std::string(reason) +
                                                                                ", at byte " + std::to_string(offset) +
                                                                                " of the value"));
}

// Sets `width` to the byte length of the white space at `i` and leaves it alone when there is
// none. `i` must be below s.size(); the bytes after it go through `at`, which yields 0 past the
// end, a value no pattern here matches.
bool is_unicode_space_at(std::string_view s, std::size_t i, std::size_t& width) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
    width = 1;
    return true;
  }
  // The multi-byte white space of Unicode: U+0085, U+00A0, U+1680,
  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) return width = 2, true;
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) return width = 3, true;
  if (c == 0xE2 && at(1) == 0x80 && ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF))
    return width = 3, true;
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) return width = 3, true;
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) return width = 3, true;
  return false;
}

std::string_view trim(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty() && is_unicode_space_at(s, 0, width)) s.remove_prefix(width);
  // From the back: find the last character that is not white space.
  for (;;) {
    if (s.empty()) return s;
    // Steps back over continuation bytes to the lead byte. A trailing U+00A0 is C2 A0: `start`
    // lands on A0, moves back to C2, and the width reads as 2.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The white space must reach exactly to the end. With a space followed by a stray 0x80, start
    // + width is one short of the size and nothing is cut.
    if (!is_unicode_space_at(s, start, width) || start + width != s.size()) return s;
    s.remove_suffix(width);
  }
}

// ASCII only, whatever the locale: `_a.b-1` passes, while `1a`, `.a` and an empty name fail.
bool is_variable_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0]) && name[0] != '_') return false;
  for (char c : name.substr(1)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// Two lowercase digits a byte, high half first, so 0x0F gives "0f". Without the unsigned casts, a
// byte from 0x80 up could index the table with a negative number where char is signed.
void hex_into(std::string& out, std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (char b : bytes) {
    out.push_back(kHex[static_cast<unsigned char>(b) >> 4]);
    out.push_back(kHex[static_cast<unsigned char>(b) & 0xF]);
  }
}

// The text a value takes inside a longer string, or nothing.
std::optional<std::string> rendered_text(const Scalar& value) {
  const ScalarKind kind = value.kind();
  // A value that has text of its own goes in as it stands, with no quotes or escapes added.
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return std::string(*text);
  if (kind == ScalarKind::Boolean) return std::string(value.as_bool() ? "true" : "false");
  std::string out;
  if (scalar::is_integer_kind(kind)) {
    // Negative values print through the signed accessor and the rest through the unsigned one, so
    // integers above the signed 128-bit maximum still come out right.
    if (value.is_negative_integer()) json::write_i128(out, value.as_i128());
    else json::write_u128(out, value.as_u128());
    return out;
  }
  if (scalar::is_float_kind(kind)) {
    const double v = value.float_value();
    char buffer[64];
    // With no precision given, to_chars writes the shortest text that reads back to the same
    // double: 0.1 gives "0.1" and 1.0 gives "1".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, v);
    if (ec != std::errc()) return std::nullopt;
    return std::string(buffer, end);
  }
  if (scalar::is_decimal_kind(kind)) return decimal::decimal_text(value.decimal_coefficient(), value.decimal_scale());
  auto owned = [](std::optional<Text> t) -> std::optional<std::string> {
    if (!t) return std::nullopt;
    return t->to_string();
  };
  switch (kind) {
    case ScalarKind::Date32: return owned(temporal::format_date_text(value.temporal().count));
    case ScalarKind::Date64: {
      const int64_t ms = value.temporal().count;
      // Only whole days have a date text: 172,800,000 ms is day 2, while one millisecond more
      // leaves a remainder and gives nothing.
      if (ms % 86'400'000 != 0) return std::nullopt;
      const int64_t days = ms / 86'400'000;
      if (days < INT32_MIN || days > INT32_MAX) return std::nullopt;
      return owned(temporal::format_date_text(days));
    }
    case ScalarKind::Time32:
    case ScalarKind::Time64: return owned(temporal::format_time_text(value.temporal().count, value.temporal().unit));
    case ScalarKind::DateTime64: {
      const scalar::TemporalValue t = value.temporal();
      return owned(temporal::format_datetime_text(t.count, t.unit, timezone::Timezone(t.timezone)));
    }
    case ScalarKind::Duration32:
    case ScalarKind::Duration64:
      return owned(temporal::format_duration_text(value.temporal().count, value.temporal().unit));
    case ScalarKind::Interval: {
      const scalar::Interval v = value.interval_value();
      // One month, two days and 500 nanoseconds give "1mo:2d:500ns"; parts that are zero are still
      // written.
      return std::to_string(v.months) + "mo:" + std::to_string(v.days) + "d:" +
             std::to_string(static_cast<int64_t>(v.nanoseconds)) + "ns";
    }
    case ScalarKind::Uuid: {
      char buffer[uuid::kUuidTextLength];
      return std::string(uuid::format_uuid(value.uuid_bytes(), buffer));
    }
    case ScalarKind::Geometry:
    case ScalarKind::Geography: {
      // A payload that does not convert to WKT is written as hex, so it still renders instead of
      // failing the placeholder.
      Result<Text> wkt = wkb::wkb_to_wkt(value.byte_payload());
      if (wkt) return wkt->to_string();
      hex_into(out, value.byte_payload());
      return out;
    }
    default: break;
  }
  if (scalar::is_byte_kind(kind)) {
    hex_into(out, value.byte_payload());
    return out;
  }
  // A kind that no branch above takes ends here, and resolve_text turns that into an error instead
  // of writing an empty string.
  return std::nullopt;
}

bool is_container_kind(ScalarKind kind) {
  return scalar::is_serie_kind(kind) || scalar::is_mapping_kind(kind) || kind == ScalarKind::Struct;
}

Result<Scalar> resolve_expression(std::string_view body, const PlaceholderVariables& variables,
                                  const std::string& path, uint64_t offset) {
  std::string_view name = body;
  std::optional<Scalar> fallback;
  // Splits at the first `|` only. In `a | default(1) | default(2)` the rest still looks like one
  // filter, but its literal is `1) | default(2`, which the JSON reader refuses.
  if (std::size_t bar = body.find('|'); bar != std::string_view::npos) {
    name = body.substr(0, bar);
    std::string_view filter = trim(body.substr(bar + 1));
    if (filter.size() < 9 || !filter.starts_with("default(") || !filter.ends_with(")")) {
      return placeholder_error(path,
                               "the only filter this grammar has, `default(LITERAL)`, but found " + quoted(filter) +
                                   "; there are no other filters, no chains, and no expressions",
                               offset);
    }
    // The size test above, 9 being the length of `default()`, keeps this subtraction from
    // wrapping. `default(42)` has 11 bytes, so 2 are taken from offset 8: `42`.
    std::string_view literal = trim(filter.substr(8, filter.size() - 9));
    // The default is parsed before any lookup, so a malformed one is refused even when the
    // variable has a value.
    Result<Scalar> parsed = json_document_value(literal, DocumentLimits{});
    if (!parsed) {
      return placeholder_error(path, "a JSON scalar literal in `default(...)`: " + parsed.error().message(), offset);
    }
    if (is_container_kind(parsed->kind())) {
      return placeholder_error(path, "a scalar in `default(...)`, not a container", offset);
    }
    fallback = std::move(*parsed);
  }
  name = trim(name);
  if (!is_variable_name(name)) {
    return placeholder_error(path,
                             "a placeholder naming a variable - a letter or `_` then letters, digits, `_`, `.`, or "
                             "`-` - but found " + quoted(name),
                             offset);
  }
  // The first entry with the name wins. Its value is returned with its kind intact and is not
  // searched for placeholders in turn.
  for (const auto& [entry, value] : variables.entries) {
    if (entry.view() == name) return value;
  }
  if (variables.environment) {
    // getenv needs a terminating zero, which a string_view does not promise, hence the copy.
    const std::string key(name);
    // A value that is not UTF-8 counts as unset and falls through to the default. What is found is
    // always text: `8080` from the environment is a string, not a number.
    if (const char* found = std::getenv(key.c_str()); found != nullptr && is_valid_utf8(found)) {
      return Scalar::string(Text::copy_unchecked(found));
    }
  }
  if (fallback) return std::move(*fallback);
  return placeholder_error(path,
                           "a value for {{ " + std::string(name) + " }}: it is in neither the supplied variables nor " +
                               (variables.environment ? "the environment" : "the environment, which is not consulted") +
                               ", and it declares no default",
                           offset);
}

Result<Scalar> resolve_text(std::string_view text, const PlaceholderVariables& variables, const std::string& path) {
  // Only `{{` starts anything; a `}}` on its own is ordinary text.
  if (text.find("{{") == std::string_view::npos) return Scalar::string(Text::copy_unchecked(text));
  if (text.size() >= 4 && text.starts_with("{{") && text.ends_with("}}")) {
    std::string_view inner = text.substr(2, text.size() - 4);
    // The string must be one single placeholder to keep the variable's kind. `{{ a }}-{{ b }}`
    // also starts and ends with braces, but its inner part holds `}}`, so it is spliced below. An
    // inner part starting with `{` goes there too, as it may be the escape.
    if ((inner.empty() || inner.front() != '{') && inner.find("}}") == std::string_view::npos &&
        inner.find("{{") == std::string_view::npos) {
      return resolve_expression(inner, variables, path, 0);
    }
  }
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, open - at));
    // The escape has to be tested before the placeholder form, since it starts with the same two
    // braces. `{{{{x}}` becomes `{{x}}`, its closing braces copied as plain text.
    if (text.substr(open).starts_with("{{{{")) {
      out.append("{{");
      at = open + 4;
      continue;
    }
    const std::size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      return placeholder_error(path, "an unterminated placeholder: `{{` with no closing `}}`", open);
    }
    // In `a{{ b }}c`, open is 1 and close is 6, so the body is the 3 bytes from offset 3 and the
    // scan resumes at 8.
    KS_ASSIGN_OR_RETURN(Scalar value, resolve_expression(text.substr(open + 2, close - open - 2), variables, path, open));
    std::optional<std::string> rendered = rendered_text(value);
    if (!rendered) {
      return placeholder_error(path,
                               "a placeholder inside a larger string to resolve to a scalar, but " +
                                   std::string(scalar::scalar_kind_name(value)) + " has none",
                               open);
    }
    out.append(*rendered);
    // The scan goes on in the source text, not in `out`, so braces brought in by a value are not
    // read as placeholders.
    at = close + 2;
  }
  return Scalar::string(Text::copy_unchecked(out));
}

Error variables_refused(std::string_view what, const Scalar& got) {
  return Error::invalid_record(Text::from_static("$"), Text::copy_unchecked("expected " + std::string(what) + ", got " +
                                                                            std::string(scalar::scalar_kind_name(got))));
}

}  // namespace

Result<std::vector<std::pair<Text, Scalar>>> placeholder_variables(const Scalar& value) {
  std::vector<std::pair<Text, Scalar>> out;
  if (value.kind() == ScalarKind::Struct) {
    for (const auto& [name, item] : value.record_entries()) out.emplace_back(name, item);
    return out;
  }
  if (scalar::is_mapping_kind(value.kind())) {
    for (const auto& [key, item] : value.mapping_pairs()) {
      std::optional<std::string_view> name = scalar::scalar_text(key);
      // One key that is not a string refuses the whole mapping, and the error names that key's
      // kind.
      if (!name || !scalar::is_string_kind(key.kind())) return variables_refused("string variable names", key);
      out.emplace_back(Text::copy_unchecked(*name), item);
    }
    return out;
  }
  return variables_refused("a record or string-keyed mapping of variables", value);
}

Result<Scalar> resolve_placeholders(const Scalar& value, const PlaceholderVariables& variables, std::string& path) {
  const ScalarKind kind = value.kind();
  // The length each child's step is cut back to, so that siblings start from the same prefix.
  const std::size_t mark = path.size();
  // A string can come back as another kind, even a container, when it is one whole placeholder.
  if (scalar::is_string_kind(kind)) return resolve_text(*scalar::scalar_text(value), variables, path);
  if (scalar::is_serie_kind(kind)) {
    std::vector<Scalar> items;
    std::size_t i = 0;
    for (const Scalar& item : value.serie_items()) {
      // Under "$", the third item is resolved at "$[2]".
      path += "[" + std::to_string(i++) + "]";
      KS_ASSIGN_OR_RETURN(Scalar v, resolve_placeholders(item, variables, path));
      path.resize(mark);
      items.push_back(std::move(v));
    }
    return scalar::serie_scalar_from_values(std::move(items));
  }
  if (scalar::is_mapping_kind(kind)) {
    std::vector<std::pair<Scalar, Scalar>> pairs;
    for (const auto& [key, item] : value.mapping_pairs()) {
      // A key without text adds no step, so errors beneath it carry the mapping's own path.
      if (std::optional<std::string_view> text = scalar::scalar_text(key)) {
        path += ".";
        path += *text;
      }
      // Keys are resolved like values and may change kind. The path keeps the key as it was
      // written, because its step is added first.
      KS_ASSIGN_OR_RETURN(Scalar k, resolve_placeholders(key, variables, path));
      KS_ASSIGN_OR_RETURN(Scalar v, resolve_placeholders(item, variables, path));
      path.resize(mark);
      pairs.emplace_back(std::move(k), std::move(v));
    }
    return scalar::mapping_scalar_from_pairs(std::move(pairs));
  }
  if (kind == ScalarKind::Struct) {
    std::vector<scalar::OwnedNamedValue> fields;
    for (const auto& [name, item] : value.record_entries()) {
      path += ".";
      path += name.view();
      KS_ASSIGN_OR_RETURN(Scalar resolved_name, resolve_text(name.view(), variables, path));
      std::optional<std::string_view> text = scalar::scalar_text(resolved_name);
      // A record's names have to be text, so a key `{{ n }}` with n = 5 is refused; the mapping
      // branch above makes no such demand.
      if (!text) return placeholder_error(path, "a placeholder in an object key to resolve to text", 0);
      Text new_name = Text::copy_unchecked(*text);
      KS_ASSIGN_OR_RETURN(Scalar v, resolve_placeholders(item, variables, path));
      path.resize(mark);
      fields.emplace_back(std::move(new_name), std::move(v));
    }
    return scalar::record_scalar_from_fields(std::move(fields));
  }
  return value;
}

}  // namespace kestrum::document
