#pragma once
// The FIX facts of a definition, held as "FIX:" metadata entries of a field:
// the typed readers and the checked writers of each entry. Every writer
// checks its whole input before it stores anything, so a refusal leaves the
// field as it was. The stored forms are the ones the dictionary reads.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {

// What a tag must be, in the words of every tag refusal.
inline constexpr std::string_view kTagExpectation = "a FIX tag, a decimal integer from 1 to 2147483647";

// A tag written as one or more ASCII digits (leading zeros allowed) whose
// value is 1 to 2147483647; nothing for any other text.
std::optional<int32_t> parse_tag(std::string_view text) noexcept;

// InvalidMetadataValue for "FIX:<name>" with the reason "expected
// <expectation>, got <offending quoted>".
Error expected_error(std::string_view name, std::string_view expectation, std::string_view offending);
// InvalidMetadataValue for "FIX:<name>" with `reason`.
Error invalid_protocol_value(std::string_view name, std::string_view reason);

// The text under "FIX:<name>", if any.
std::optional<Text> fix_entry(const Field& field, std::string_view name);

// Appends the member `,"<name>":[...]` of a list of texts to a JSON object
// being written (never its first member), each text a JSON string literal.
void write_string_list_member(std::string& out, std::string_view name, std::span<const Text> texts);

// ---- Scalar facts ----------------------------------------------------------------------

// "FIX:tag" / "FIX:counter" read as a tag (a stored entry may carry a sign:
// "+12" reads as 12); a stored text that is no tag is the expected_error of
// the entry with the tag expectation.
Result<std::optional<int32_t>> fix_tag(const Field& field);
// The tag a field's definition states, or none when it states none or it
// cannot be read.
std::optional<int32_t> definition_tag(const Field& field);
Result<std::optional<int32_t>> fix_counter(const Field& field);

// A definition name under the one name fold of the registry: "A" to "Z"
// lowered, every space, "-" and "_" dropped, every other byte kept.
std::string fold_name(std::string_view name);

// The identity of a definition: XXH32 seeded 0x4B454649 over the tag's four
// little-endian bytes and then the field's name with "A" to "Z" lowered and
// every space, "-" and "_" dropped. Nothing without a tag; a malformed tag
// is its read error.
Result<std::optional<int32_t>> fix_field_id(const Field& field);
// A tag below 1 has no identity: InvalidMetadataValue for "FIX:tag",
// "expected a positive FIX tag, got {tag}".
Result<uint32_t> fix_id(int32_t tag, std::string_view name);

// Store a tag in decimal; a tag below 1 is refused with the tag reason.
Status set_fix_tag(Field& field, int32_t tag);
Status set_fix_counter(Field& field, int32_t counter);
// Removes a readable counter and answers it; a counter that does not read
// stays and is refused; an absent one answers nothing.
Result<std::optional<int32_t>> remove_fix_counter(Field& field);

// "group", "component" or "field": a catalog name of ASCII letters, digits,
// "_", "-" and "." (not "." or ".."), stored lower-cased.
Status set_catalog_name_key(Field& field, std::string_view name, std::string_view text);
// Message codes are kept exactly; empty texts and control characters are refused.
Status set_fix_msgtype(Field& field, std::string_view text);
// One of the 22 fixed message categories.
bool is_message_category(std::string_view text) noexcept;
Status set_fix_msgcat(Field& field, std::string_view text);
// A definition is transient unless it states "false": true removes the entry.
Status set_fix_transient(Field& field, bool transient);
// A definition name as given; the empty text removes the entry.
Status check_definition_name(std::string_view text);
Status set_fix_codeset(Field& field, std::string_view text);

// ---- Lists -----------------------------------------------------------------------------

// "FIX:tags": "[" decimal tags joined by "," "]", each tag once.
Result<std::vector<int32_t>> fix_alternate_tags(const Field& field);
Status set_fix_tags(Field& field, std::span<const int32_t> tags);

// A JSON array of strings, the whole text; nothing for any other text.
std::optional<std::vector<Text>> read_string_array(std::string_view text);
// "FIX:names" as a list of names; an entry that is no such array reads as none.
std::vector<Text> fix_names(const Field& field);
// Whether a stated "FIX:names" reads as a list naming each alias once under
// ASCII case folding; an absent key passes.
Status check_fix_names(const Field& field);
// A name as FIX documents hold it: not empty, without a control character
// (bytes 0 to 31), a double quote or a backslash.
bool is_fix_word(std::string_view text) noexcept;
Status set_fix_names(Field& field, std::span<const Text> names);

// The non-empty pieces of a text split at ",".
std::vector<Text> split_pieces(std::string_view text);
// Every piece of a text split at ",", empty ones kept (a stored member list
// whose empty spelling must be refused where it stands).
std::vector<Text> split_every_piece(std::string_view text);
Status set_fix_nulls(Field& field, std::span<const Text> spellings);
// Branches are stored lower-cased, sorted by bytes and once under the loose
// name fold (the first spelling wins).
Status set_fix_branches(Field& field, std::span<const Text> dialects);
bool has_dialect(const Field& field, std::string_view dialect);
Status add_dialect(Field& field, std::string_view dialect);

// ---- Records ---------------------------------------------------------------------------

enum class IdMapName : uint8_t { AccountIds, UserIds, AltIds };
std::string_view idmap_name_text(IdMapName name) noexcept;

struct IdMapRecord {
  IdMapName map = IdMapName::AccountIds;
  Text key;
  bool follow = false;
  std::optional<Text> role;
};

// The map a text names, trimmed and compared ignoring ASCII case; else Parse
// for "fix idmap" at byte 0.
Result<IdMapName> parse_idmap_name(std::string_view text);
Status check_idmap_record(const IdMapRecord& record);
// An empty list removes "FIX:idmap".
Status set_fix_idmap(Field& field, std::span<const IdMapRecord> records);
Result<std::vector<IdMapRecord>> read_fix_idmap(std::string_view text);

// One identifier-map record while its object is read: the map as the text
// stated, until the object ends and the text is checked.
struct IdMapReading {
  std::optional<Text> map;
  IdMapRecord record;
};
// Holds `map` as the entry's map text, in place of any held before.
IdMapReading& set_idmap_map(IdMapReading& entry, Text map);

struct DirectionRecord {
  Text code;
  std::vector<Text> patterns;
};

// Compiles a byte regular expression and drops it; refusals are Parse for
// "fix directions" at byte 0.
Status compile_direction_pattern(std::string_view pattern);
// An empty list removes "FIX:directions".
Status set_fix_directions(Field& field, std::span<const DirectionRecord> records);
// A stored "fix directions" document read strictly, entry by entry; the
// first fault is the document's Parse error at its byte.
Result<std::vector<DirectionRecord>> read_fix_directions(std::string_view text);
struct DirectionSlices;
// One entry as read, its patterns decoded as JSON string bodies; a body
// that does not decode is kept as written. Never fails.
DirectionRecord direction_record(const DirectionSlices& entry);

// One entry of "FIX:replacements" as stored: the plan's text and its note.
struct ReplacementRecord {
  Text plan;
  std::optional<Text> doc;
};
Result<std::vector<ReplacementRecord>> read_fix_replacement_records(std::string_view text);

// ---- Component identifiers -----------------------------------------------------------

// The member positions the spellings name: each spelling is a direct scalar
// child's name, one of its "FIX:names" or one of its tags; the answer is in
// child order.
Result<std::vector<std::size_t>> resolve_identifiers(const Field& field, std::span<const Text> spellings);
// Stores the names of the children at `positions` (ascending) joined by ",";
// an empty list removes "FIX:identifiers".
Status set_identifiers(Field& field, std::span<const std::size_t> positions);

}  // namespace kestrum::fix
