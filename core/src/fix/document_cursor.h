#pragma once
// Cursor readers of the keyed documents a definition stores as text (code
// sets, direction rules, replacements, identifier maps): a list of flat
// objects whose keys come in a declared order, written without white space.
// The readers walk the text once, hand out raw slices of it (string bodies
// with their escapes) and stop at the first fault with a reason and a byte
// offset; `document_stop_error` turns a stop into the document's Parse error.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {

struct DocumentCursor {
  std::string_view text;
  std::size_t position = 0;
  bool started = false;   // the opening bracket was read
  bool finished = false;  // the list ended or a stop was answered
  explicit DocumentCursor(std::string_view document) noexcept : text(document) {}
};

enum class StopKind : uint8_t {
  MissingCharacter = 0,  // a required character is missing
  Unclosed = 1,          // a string or a list is not closed
  NotWord = 2,
  NotDecimal = 3,
  TooWide = 4,
  OutOfOrder = 5,  // a declared key out of order or repeated
  UnknownKey = 6,
  MissingKey = 7,  // a required key is missing
  TooShort = 8,    // a list holds fewer elements than required
  Trailing = 9,    // text follows the closing bracket
  NotBoolean = 10,  // a bare true or false is missing
};

struct DocumentStop {
  StopKind kind = StopKind::MissingCharacter;
  char character = 0;     // MissingCharacter
  std::string_view name{};  // the declared key concerned
  uint32_t count = 0;     // TooShort
  std::size_t position = 0;
};

template <class T>
using DocumentRead = std::expected<T, DocumentStop>;

// One member key and the colon after it, at the cursor. Keys are matched
// from `next` onward; on a match `next` becomes the index after it.
DocumentRead<std::size_t> read_key(DocumentCursor& cursor, std::span<const std::string_view> keys,
                                   std::size_t& next);
// A word list at the cursor: its raw interior, from just after "[" through
// the last element's closing quote (empty for "[]"). `name` is the key the
// list belongs to.
DocumentRead<std::string_view> read_string_array(DocumentCursor& cursor, std::string_view name);

// The Parse error of document `name` for a stop at byte `position` of `text`.
Error document_stop_error(const DocumentStop& stop, Word name, std::string_view text, std::size_t position);

// The text of a raw string body, decoded by JSON string rules; a body that
// does not decode is the JSON reader's error.
Result<Text> read_document_text(Word name, std::string_view key, std::string_view body);

// One "fix directions" entry: the raw code (a word) and the raw interior of
// its patterns list (between its brackets).
struct DirectionSlices {
  std::string_view code;
  std::string_view patterns;
};
// The next entry, nothing at the end of the list, or the stop.
DocumentRead<std::optional<DirectionSlices>> read_direction_entry(DocumentCursor& cursor);
// The next raw pattern body of a patterns interior, read from `at` onward;
// nothing at its end. The interior is one `read_direction_entry` answered.
std::optional<std::string_view> next_pattern_body(std::string_view interior, std::size_t& at);

// One "fix idmap" entry as raw slices of the document: the map and key
// words, the bare follow flag and the role word, each absent when the entry
// leaves it out. Whether map and key are stated is the caller's check.
struct IdMapSlices {
  std::optional<std::string_view> map;
  std::optional<std::string_view> key;
  std::optional<bool> follow;
  std::optional<std::string_view> role;
};
// The next entry, nothing at the end of the list, or the stop.
DocumentRead<std::optional<IdMapSlices>> read_idmap_entry(DocumentCursor& cursor);

// The next record of a stored "fix idmap" document, read strictly: compact
// JSON, keys in the order map, key, follow, role, texts without escapes.
// Syntax faults are the document's Parse error at their byte, the record
// checks (properties.h) its Parse error at byte 0; after any fault the
// cursor is finished, the records before it already answered.
struct IdMapRecord;
Result<std::optional<IdMapRecord>> read_idmap_record(DocumentCursor& cursor);

// One "fix replacements" entry: the raw plan body and the raw doc body
// (empty when absent).
struct ReplacementSlices {
  std::string_view plan;
  std::string_view doc;
  bool has_doc = false;
};
// The next entry, nothing at the end of the list, or the "fix replacements"
// error of the stop.
Result<std::optional<ReplacementSlices>> read_fix_replacements(DocumentCursor& cursor);

// One "fix codes" entry as raw slices of the document: value and name
// (words), the interior of the aliases word list (empty when absent or
// empty), the doc body (empty when absent) and the group body.
struct CodeSlices {
  std::string_view value;
  std::string_view name;
  std::optional<std::string_view> group;
  std::string_view aliases;
  std::string_view doc;
  bool has_doc = false;
};
// One entry, starting at its "{".
DocumentRead<CodeSlices> read_code_entry(DocumentCursor& cursor);
// The next entry of a "fix codes" document, nothing at the end of the list,
// or the stop.
DocumentRead<std::optional<CodeSlices>> next_code_entry(DocumentCursor& cursor);
// The next word of a word-list interior, read from `at` onward; nothing at
// its end.
std::optional<std::string_view> next_word(std::string_view interior, std::size_t& at);

}  // namespace kestrum::fix
