/*
 * Builds a tree of key=value entries from a line body and reads, compares, writes and edits that
 * tree. Splitting walks the text from one "=" to the next, cuts key and value as windows of the
 * body, and splits a value again when it holds a further "=". Path lookups take one step at a time
 * through find_entry, so reading, setting and removing agree on which entry a step names. Lookups
 * hand out pointers into the vectors, which stay good only until the list holding the entry, or
 * one above it, is changed.
 */
#include "kestrum/text/entry.h"

#include <algorithm>

#include "kestrum/error/try.h"
#include "kestrum/expression/text.h"
#include "kestrum/mime_type/captured_line.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::text {

namespace {

// Bounds the recursion of split_line_fields, which goes one call deeper per nesting level, so a
// long run such as a=a=a=a cannot make the stack grow with the body.
constexpr uint32_t kEntryNesting = 8;

// A field at the "=" at `equals`: a key that may start where it does, then
// at least one byte of value that is neither a quote nor a field end. The
// value runs to the first field end or the end of the text.
struct EntryFieldAt {
  mime_type::LineKey key;
  std::size_t value_start = 0;
  std::size_t value_end = 0;
};

// The byte after the "=" is tested before the key is searched for, so a trailing "=", an empty
// value or a quoted one is refused cheaply. In "a=1|b=2" the "=" at 1 gives the value range 2 to
// 3, which stops at the separator; the end is exclusive.
std::optional<EntryFieldAt> entry_field_at(std::string_view text, std::size_t equals) {
  const std::size_t after = equals + 1;
  if (after >= text.size()) return std::nullopt;
  const char c = text[after];
  if (c == '"' || c == '\'' || mime_type::is_field_end(text, after)) return std::nullopt;
  std::optional<mime_type::LineKey> key = mime_type::find_key_before_equals(text, equals);
  if (!key) return std::nullopt;
  std::size_t end = after;
  while (end < text.size() && !mime_type::is_field_end(text, end)) ++end;
  return EntryFieldAt{*key, after, end};
}

// Bytes compare as unsigned values, and the result is cut down to -1, 0 or 1 because
// string_view::compare promises only a sign.
int entry_compare_bytes(std::string_view a, std::string_view b) noexcept {
  const int c = a.compare(b);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

std::string entry_path_text(const expression::FieldPath& path) {
  std::string out = "$.entries.";
  out.append(expression::field_path_text(path));
  return out;
}

Error entry_missing_at(const expression::FieldPath& path, std::string_view got) {
  std::string where = entry_path_text(path);
  std::string reason = "expected an entry at ";
  reason.append(expression::field_path_text(path));
  reason.append(", got ");
  reason.append(got);
  return Error::invalid_record(Text::copy_unchecked(where), Text::copy_unchecked(reason));
}

// The text a name or key step matches by; none for any other step.
std::optional<std::string> entry_step_text(const expression::FieldSegment& step) {
  using expression::SegmentKind;
  if (step.kind() == SegmentKind::Field) return std::string(step.name.view());
  if (step.kind() == SegmentKind::Key) {
    std::optional<std::string_view> text = scalar_text(step.key());
    if (text) return std::string(*text);
  }
  return std::nullopt;
}

// A path without segments is the root. The shared empty vector gives the returned reference
// something that outlives the call.
const std::vector<expression::FieldSegment>& entry_steps_of(const expression::FieldPath& path) {
  static const std::vector<expression::FieldSegment> kNone;
  return path.segments == nullptr ? kNone : *path.segments;
}

// The array holding the last step's entry: every step but the last walked
// into nested entries; none on a miss or a leaf.
template <class Entries>
Entries* entry_parent_of(Entries& top, const std::vector<expression::FieldSegment>& steps) {
  // With steps a, b, c this walks a and b and returns b's list; the caller looks up c itself. A
  // single step returns the top list.
  Entries* current = &top;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    std::optional<std::size_t> at = find_entry(*current, steps[i]);
    if (!at) return nullptr;
    auto& entry = (*current)[*at];
    if (!entry.entries) return nullptr;
    current = &*entry.entries;
  }
  return current;
}

}  // namespace

std::optional<TextEntries> split_line_fields(const BodyBytes& body, uint32_t depth) {
  const std::string_view text = body.view();
  std::optional<TextEntries> out;
  std::size_t scan = 0;
  while (scan < text.size()) {
    const std::size_t equals = text.find('=', scan);
    if (equals == std::string_view::npos) break;
    std::optional<EntryFieldAt> field = entry_field_at(text, equals);
    if (!field) {
      scan = equals + 1;
      continue;
    }
    // Scanning resumes behind the whole value, so an "=" inside it belongs to the nested level:
    // "a=b=c" yields one top entry a with value "b=c", and below it b=c. Moving on before the cuts
    // also lets a failed cut continue without meeting the same field again.
    scan = std::max(field->value_end, equals + 1);
    Result<BodyBytes> key = check_body_range(body, field->key.start, field->key.end);
    Result<BodyBytes> value = check_body_range(body, field->value_start, field->value_end);
    if (!key || !value) continue;
    TextEntry entry;
    entry.key = std::move(*key);
    entry.value = std::move(*value);
    entry.hashed = field->key.marked;
    if (depth > 1 && entry.value.view().find('=') != std::string_view::npos) {
      entry.entries = split_line_fields(entry.value, depth - 1);
    }
    if (!out) out.emplace();
    out->push_back(std::move(entry));
  }
  return out;
}

std::optional<TextEntries> read_line_entries(const BodyBytes& body) { return split_line_fields(body, kEntryNesting); }

void write_entry_text(std::string& out, const TextEntry& entry) {
  if (entry.hashed) out.push_back('#');
  out.append(entry.key.view());
  out.push_back('=');
  out.append(entry.value.view());
}

void write_entries_text(std::string& out, const TextEntries& entries) {
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(' ');
    write_entry_text(out, entries[i]);
  }
}

int compare_entry_lists(const std::optional<TextEntries>& a, const std::optional<TextEntries>& b) noexcept {
  if (!a || !b) return a ? 1 : b ? -1 : 0;
  const std::size_t common = std::min(a->size(), b->size());
  for (std::size_t i = 0; i < common; ++i) {
    if (int c = compare_entries((*a)[i], (*b)[i]); c != 0) return c;
  }
  return a->size() < b->size() ? -1 : a->size() > b->size() ? 1 : 0;
}

int compare_entries(const TextEntry& a, const TextEntry& b) noexcept {
  if (int c = entry_compare_bytes(a.key.view(), b.key.view()); c != 0) return c;
  if (int c = entry_compare_bytes(a.value.view(), b.value.view()); c != 0) return c;
  if (a.hashed != b.hashed) return a.hashed ? 1 : -1;
  return compare_entry_lists(a.entries, b.entries);
}

std::optional<std::size_t> find_entry(const TextEntries& entries, const expression::FieldSegment& step) {
  if (step.kind() == expression::SegmentKind::Index) {
    // The count is made signed so it can be set against negative positions. With three entries, -1
    // gives 2 and -3 gives 0, while 3 and -4 give none.
    const int64_t n = static_cast<int64_t>(entries.size());
    const int64_t p = step.index();
    if (p >= 0) return p < n ? std::optional<std::size_t>(static_cast<std::size_t>(p)) : std::nullopt;
    if (p >= -n) return static_cast<std::size_t>(n + p);
    return std::nullopt;
  }
  std::optional<std::string> name = entry_step_text(step);
  if (!name) return std::nullopt;
  // Duplicated keys resolve to the earliest one; the later ones are reached by position.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].key.view() == *name) return i;
  }
  return std::nullopt;
}

const TextEntry* find_entry_by_path(const TextEntries& entries, const expression::FieldPath& path) {
  const std::vector<expression::FieldSegment>& steps = entry_steps_of(path);
  if (steps.empty()) return nullptr;
  const TextEntries* parent = entry_parent_of(entries, steps);
  if (parent == nullptr) return nullptr;
  std::optional<std::size_t> at = find_entry(*parent, steps.back());
  return at ? &(*parent)[*at] : nullptr;
}

Result<const TextEntry*> entry_by_path(const TextEntries& entries, const expression::FieldPath& path) {
  const TextEntry* found = find_entry_by_path(entries, path);
  if (found == nullptr) return entry_missing_at(path, "none");
  return found;
}

Error entries_missing_error(const expression::FieldPath& path) {
  return entry_missing_at(path, "a line carrying none");
}

// Walks the path and fills gaps on the way: setting a.b in an empty list creates a, gives it a
// nested list, creates b there and stores the value on b, while a keeps its default value.
Status set_entry_by_path(TextEntries& entries, const expression::FieldPath& path, BodyBytes value) {
  const std::vector<expression::FieldSegment>& steps = entry_steps_of(path);
  if (steps.empty()) {
    return Error::invalid_record(Text::from_static("$.entries"),
                                 Text::from_static("expected a path naming an entry, got the root"));
  }
  TextEntries* current = &entries;
  TextEntry* reached = nullptr;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const expression::FieldSegment& step = steps[i];
    std::optional<std::size_t> at = find_entry(*current, step);
    if (!at) {
      // An index cannot create an entry, because it carries no key to give it; a step without text
      // fails the same way.
      std::optional<std::string> name = step.kind() == expression::SegmentKind::Index ? std::nullopt : entry_step_text(step);
      if (!name) {
        std::string reason = "expected an entry at position ";
        reason.append(step.kind() == expression::SegmentKind::Index ? std::to_string(step.index())
                                                                  : expression::field_path_text(path));
        reason.append(", got none; a position names an entry that is already there");
        return Error::invalid_record(Text::copy_unchecked(entry_path_text(path)), Text::copy_unchecked(reason));
      }
      TextEntry created;
      KS_ASSIGN_OR_RETURN(created.key, BodyBytes::copy_of(*name));
      current->push_back(std::move(created));
      // The position is taken after push_back, and `reached` only after that, since growing the
      // vector may move its entries.
      at = current->size() - 1;
    }
    reached = &(*current)[*at];
    if (i + 1 < steps.size()) {
      if (!reached->entries) reached->entries.emplace();
      current = &*reached->entries;
    }
  }
  reached->value = std::move(value);
  return ok();
}

std::optional<TextEntry> remove_entry_by_path(TextEntries& entries, const expression::FieldPath& path) {
  const std::vector<expression::FieldSegment>& steps = entry_steps_of(path);
  if (steps.empty()) return std::nullopt;
  TextEntries* parent = entry_parent_of(entries, steps);
  if (parent == nullptr) return std::nullopt;
  std::optional<std::size_t> at = find_entry(*parent, steps.back());
  if (!at) return std::nullopt;
  // Moved out before erase, which shifts the later entries over this slot and lowers their
  // positions by one. A parent that loses its last entry keeps an empty list rather than none.
  TextEntry taken = std::move((*parent)[*at]);
  parent->erase(parent->begin() + static_cast<std::ptrdiff_t>(*at));
  return taken;
}

}  // namespace kestrum::text
