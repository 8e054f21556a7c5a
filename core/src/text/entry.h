#pragma once
// Text entries: the key=value fields of a line body as a tree. FIX-style
// tag=value frames (fields separated by SOH, "|", white space or a printed
// SOH) and name=value pairs inside free log text are found in text order; a
// value that itself holds fields is split again, to a nesting depth the
// caller chooses. Keys and values are windows cut from the line's body
// (BodyBytes), so reading entries copies no byte of them.
//
// Paths reach entries by name (the first entry whose key bytes equal it),
// by position (negative counting from the end) or by a key value's text.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/expression/term.h"
#include "kestrum/text/body_bytes.h"

namespace kestrum::text {

struct TextEntry;
using TextEntries = std::vector<TextEntry>;

struct TextEntry {
  std::optional<TextEntries> entries;  // nested fields; none for a leaf
  BodyBytes key;                       // without a leading "#"
  BodyBytes value;
  bool hashed = false;  // the key was written with a leading "#"
};

// The fields of `body` (a line body) in text order, values holding "=" split
// again while `depth` is above 1; none when no field is found (never an
// empty list). Depth 1 reads no nested fields. Keys and values are cut from
// the body with check_body_range; a field whose cut fails is left out.
std::optional<TextEntries> split_line_fields(const BodyBytes& body, uint32_t depth);

// The entries of a line body: its fields, nested to 8 levels.
std::optional<TextEntries> read_line_entries(const BodyBytes& body);

// "#key=value" for a marked entry, else "key=value".
void write_entry_text(std::string& out, const TextEntry& entry);
// The entries' texts joined by single spaces.
void write_entries_text(std::string& out, const TextEntries& entries);

// Total order: key bytes, value bytes, unmarked before marked, then nested
// entries (none before any list; lists entry by entry, then the shorter).
int compare_entries(const TextEntry& a, const TextEntry& b) noexcept;
int compare_entry_lists(const std::optional<TextEntries>& a, const std::optional<TextEntries>& b) noexcept;

// The position of the entry one path step names, if any.
std::optional<std::size_t> find_entry(const TextEntries& entries, const expression::FieldSegment& step);

// The entry the path reaches, or the error naming it ("expected an entry at
// PATH, got none"); the root reaches none.
Result<const TextEntry*> entry_by_path(const TextEntries& entries, const expression::FieldPath& path);
// The same walk answering none instead of failing.
const TextEntry* find_entry_by_path(const TextEntries& entries, const expression::FieldPath& path);
// The error of a path into a line that carries no entries.
Error entries_missing_error(const expression::FieldPath& path);

// Sets the value the path reaches, creating entries for names that reach
// none. The root and a position that reaches nothing are refused.
Status set_entry_by_path(TextEntries& entries, const expression::FieldPath& path, BodyBytes value);
// Takes out the entry the path reaches; none when it reaches nothing.
std::optional<TextEntry> remove_entry_by_path(TextEntries& entries, const expression::FieldPath& path);

}  // namespace kestrum::text
