/*
 * Turns value path segments into text and moves the path of a refusal below an outer place.
 * write_value_path_segment writes a single segment and doesn't follow its parent, so a caller
 * building a whole path must go from the root outward and write the leading "$" itself.
 */
#include "kestrum/serie/value_path.h"

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"

namespace kestrum::serie {
namespace {

// Both the longest name written plainly and the length at which a quoted name is cut.
constexpr std::size_t kPlainNameBytes = 32;

// Bytes outside ASCII fail the test, so a name with an accented letter is written in brackets, as
// is an empty one.
bool is_identifier(std::string_view name) noexcept {
  if (name.empty() || name.size() > kPlainNameBytes) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

}  // namespace

void needs_quoting(std::string& out, std::string_view name) {
  if (is_identifier(name)) {
    out += '.';
    out += name;
  } else {
    out += '[';
    // A name past 32 bytes is cut on a character boundary and closed with an
    // ellipsis inside the quotes.
    write_quoted_preview(out, name, kPlainNameBytes);
    out += ']';
  }
}

void write_value_path_segment(std::string& out, const ValuePath& segment) {
  switch (segment.kind) {
    case ValuePathKind::Root: return;
    case ValuePathKind::Name: needs_quoting(out, segment.name); return;
    case ValuePathKind::Index: out += fmt::format("[{}]", segment.index); return;
    case ValuePathKind::AllItems: out += "[]"; return;
    case ValuePathKind::MapEntries: out += ".entries"; return;
    case ValuePathKind::UnionMember: out += fmt::format("<union:{}>", static_cast<int>(segment.type_id)); return;
    case ValuePathKind::DictionaryValues: out += ".dictionary_value"; return;
    case ValuePathKind::RunEnds: out += ".run_ends"; return;
    case ValuePathKind::RunValues: out += ".run_end_values"; return;
  }
}

Error refusal_under(Error error, std::string_view place) {
  const auto* refused = error_as<errors::InvalidRecord>(error);
  if (refused == nullptr) return error;
  // The two texts are joined without a separator: "$.price[3]" and "$.key" give "$.price[3].key",
  // and an inner path of "$" alone gives the place itself.
  std::string path(place);
  std::string_view inner = refused->path.view();
  if (!inner.empty() && inner.front() == '$') inner.remove_prefix(1);
  path += inner;
  return Error::invalid_record(Text::copy_unchecked(path), Text::copy_unchecked(refused->reason.view()));
}

}  // namespace kestrum::serie
