/*
 * Turns dictionary ids into one metadata text and back. On the way out, collect_dictionary_ids
 * walks a data type and fills an ordered map from child positions to id, which
 * dictionary_id_sidecar_text prints. On the way in, parse_dictionary_id_sidecar rebuilds that map
 * and apply_dictionary_ids sets the ids on a rebuilt data type. Both walks extend one shared path
 * vector by a position per level and number children through the same helper, so a path written by
 * one is found by the other.
 */
#include "kestrum/field/dictionary_ids.h"

#include <charconv>
#include <fmt/format.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/kinds.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"

namespace kestrum::field {
namespace {

Error sidecar_error(std::string reason) {
  return Error::invalid_metadata_value(Text::from_static("KESTRUM:ipc:dictionary-ids"), Text::copy_unchecked(reason));
}

// n separators give n + 1 pieces, empty ones included, so a doubled or trailing separator reaches
// the callers as an empty piece and is refused there. The pieces view `text` and must not outlive
// it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    pieces.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return pieces;
    start = at + 1;
  }
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<PositionalPath> parse_path(std::string_view text) {
  PositionalPath path;
  for (std::string_view component : split(text, '.')) {
    std::string_view digits = component.starts_with('+') ? component.substr(1) : component;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // from_chars stops at the first character it cannot use, so the end pointer reveals trailing
    // text, and ec reveals a number beyond 64 bits.
    if (!all_digits(digits) || ec != std::errc() || end != digits.data() + digits.size())
      return sidecar_error("expected an unsigned positional path, got " + quoted(text));
    // Printing the number back catches spellings that parse but are not canonical: 01 reads as 1,
    // which differs from 01. A leading + is dropped above, yet +1 still fails here because the
    // whole component is compared.
    if (fmt::format("{}", value) != component)
      return sidecar_error("expected a canonical unsigned positional path, got " + quoted(text));
    path.push_back(value);
  }
  return path;
}

Result<int64_t> parse_id(std::string_view text, std::string_view path) {
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  std::string_view unsigned_part = digits.starts_with('-') ? digits.substr(1) : digits;
  if (!all_digits(unsigned_part) || ec != std::errc() || end != digits.data() + digits.size())
    return sidecar_error(fmt::format("expected a signed 64-bit dictionary ID, got {} at path {}", quoted(text), path));
  // Zero stands for no id, so an entry may not carry it; -0 is refused here too, since it parses
  // to 0.
  if (value == 0 || fmt::format("{}", value) != text)
    return sidecar_error(
        fmt::format("expected a canonical non-zero dictionary ID, got {} at path {}", quoted(text), path));
  return value;
}

// The data type whose children a node numbers: a dictionary's value type.
DataType numbered(const DataType& t) {
  if (t.tag() == DataTypeKindTag::Dictionary) return *t.dictionary_value();
  return t;
}

}  // namespace

std::string positional_path_text(const PositionalPath& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('.');
    out += fmt::format("{}", path[i]);
  }
  return out;
}

// v1;0=42;1.0=-7 gives the entries {0} to 42 and {1, 0} to -7. The first bad entry ends the
// reading, and no partial map is returned.
Result<DictionaryIdSidecar> parse_dictionary_id_sidecar(std::string_view text) {
  if (text.size() < 3 || !text.starts_with("v1;"))
    return sidecar_error("expected canonical v1 dictionary-ID entries such as v1;0=42;1.0=-7");
  std::string_view rest = text.substr(3);
  if (rest.empty()) return sidecar_error("expected at least one non-zero dictionary-ID entry after v1;");
  DictionaryIdSidecar sidecar;
  const PositionalPath* previous = nullptr;
  std::string previous_text;
  for (std::string_view entry : split(rest, ';')) {
    std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return sidecar_error("expected one path=id entry, got " + quoted(entry));
    std::string_view path_text = entry.substr(0, equals);
    std::string_view id_text = entry.substr(equals + 1);
    if (path_text.empty() || id_text.empty() || id_text.find('=') != std::string_view::npos)
      return sidecar_error("expected one non-empty path=id entry, got " + quoted(entry));
    KS_ASSIGN_OR_RETURN(PositionalPath path, parse_path(path_text));
    KS_ASSIGN_OR_RETURN(int64_t id, parse_id(id_text, path_text));
    // The order test is also the duplicate test, since equal paths do not increase. Numbers are
    // compared rather than text, so 2 comes before 10.
    if (previous != nullptr && !(*previous < path))
      return sidecar_error(fmt::format("expected strictly increasing unique positional paths, got {} after {}",
                                       quoted(path_text), quoted(previous_text)));
    auto [at, inserted] = sidecar.emplace(std::move(path), id);
    // Map nodes stay where they are when later entries go in, so this pointer to the stored key
    // holds for the whole loop.
    previous = &at->first;
    previous_text = std::string(path_text);
  }
  return sidecar;
}

// Clones the children, edits them depth first and builds a new data type, leaving `t` as it was.
// An entry whose path meets no child raises no error here and stays in the sidecar for the caller
// to see. After a failure, path and sidecar are left part-way.
Result<DataType> apply_dictionary_ids(const DataType& t, PositionalPath& path, DictionaryIdSidecar& sidecar) {
  DataType node = numbered(t);
  std::size_t count = datatype::child_count(node);
  if (count == 0) return t;
  std::vector<Field> children = datatype::clone_children(node);
  for (std::size_t i = 0; i < count; ++i) {
    Field& child = children[i];
    path.push_back(i);
    if (auto entry = sidecar.find(path); entry != sidecar.end()) {
      // Copied out first, because the erase destroys the entry.
      int64_t id = entry->second;
      sidecar.erase(entry);
      if (child.tag() != DataTypeKindTag::Dictionary)
        return sidecar_error(fmt::format("positional path {} names a {} field, not a dictionary field",
                                         positional_path_text(path), datatype::datatype_id_name(child.dtype().id())));
      // An id of 0 on the child means none is set and gives way to the sidecar; an equal id
      // passes.
      if (child.dictionary_id() != 0 && child.dictionary_id() != id)
        return sidecar_error(fmt::format("positional path {} carries dictionary ID {} in Arrow but {} in the sidecar",
                                         positional_path_text(path), child.dictionary_id(), id));
      KS_TRY(set_dictionary_options(child, id, child.dictionary_ordered()));
    }
    KS_ASSIGN_OR_RETURN(DataType inner, apply_dictionary_ids(child.dtype(), path, sidecar));
    KS_TRY(set_field_dtype(child, std::move(inner)));
    path.pop_back();
  }
  KS_ASSIGN_OR_RETURN(DataType rebuilt, datatype::with_children(node, std::move(children)));
  // The children came from the value type, so a dictionary is put together again from its own key
  // type and the rebuilt values.
  if (t.tag() != DataTypeKindTag::Dictionary) return rebuilt;
  return datatype::dictionary_datatype(*t.dictionary_key(), std::move(rebuilt));
}

// Looks at children alone: an id on the field that holds `t` itself is left to the caller. The
// path is the same on return as on entry.
void collect_dictionary_ids(const DataType& t, PositionalPath& path, DictionaryIdSidecar& sidecar) {
  DataType node = numbered(t);
  for (std::size_t i = 0, n = datatype::child_count(node); i < n; ++i) {
    const Field& child = *datatype::child_at(node, i);
    path.push_back(i);
    if (child.tag() == DataTypeKindTag::Dictionary && child.dictionary_id() != 0) sidecar.emplace(path, child.dictionary_id());
    collect_dictionary_ids(child.dtype(), path, sidecar);
    path.pop_back();
  }
}

std::string dictionary_id_sidecar_text(const DictionaryIdSidecar& sidecar) {
  // Each entry brings its own semicolon, so an empty sidecar would print as v1 alone, which the
  // parser refuses.
  std::string out = "v1";
  for (const auto& [path, id] : sidecar) out += fmt::format(";{}={}", positional_path_text(path), id);
  return out;
}

}  // namespace kestrum::field
