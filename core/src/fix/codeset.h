#pragma once
// Code sets: the codes (wire values) a field may carry, each with a name,
// aliases, a group and a description. A registry keeps each set once, as
// its canonical text (the compact JSON array of its entries, keys in the
// declared order value, name, group, aliases, doc) under its folded name;
// two sets are one set exactly when their texts are byte-equal.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/json/parser.h"
#include "kestrum/string/text.h"

namespace kestrum::fix {

struct CodeEntry {
  Text value;
  Text name;
  std::optional<Text> group;
  std::vector<Text> aliases;
  std::optional<Text> doc;
  friend bool operator==(const CodeEntry&, const CodeEntry&) = default;
};

// The set every registry holds from construction and no operation changes.
inline constexpr std::string_view kMsgCatCodeSet = "msgcatcodeset";
const std::string& msgcat_codeset_text();

// The checked, folded name a set is filed under.
Result<std::string> codeset_key(std::string_view name);
// The folded field name followed by "codeset".
std::string default_codeset_name(std::string_view field_name);

// Every code states a value and a name, and no name appears twice; both are
// Parse errors of "fix codes".
Status check_code_entries(std::span<const CodeEntry> codes);
std::string canonical_codes_text(std::span<const CodeEntry> codes);
// A canonical text read back; a malformed one is the Parse error of "fix
// codes" at the first fault.
Result<std::vector<CodeEntry>> read_code_entries(std::string_view text);
// The codes of a held text up to the first place that does not continue
// the array (an entry that does not read, a malformed separator): a damaged
// text keeps the codes before the damage.
std::vector<CodeEntry> leading_code_entries(std::string_view text);
// One entry of a "codes" array of a code set document.
Result<CodeEntry> code_entry_from_node(const json::DocumentNode& item);
// The entries of a parsed "codes" array.
Result<std::vector<CodeEntry>> code_entries_from_node(const json::DocumentNode& codes);

// A code set document: {"codes": [...], "name": ...}. Answers the name as
// stated and the canonical text.
struct CodeSetDocument {
  Text name;
  std::string text;
};
Result<CodeSetDocument> read_codeset_document(const json::DocumentNode& node);
// The kind of value a document node reads as, named as scalar kinds are
// ("serie" for an array, "u64" for a whole number, ...).
std::string_view document_value_kind(json::NodeKind kind);
Result<json::DocumentNode> codeset_document(std::string_view key, std::string_view text);

// The held codes with the incoming ones folded in (see merge_codeset of the registry).
std::vector<CodeEntry> merge_code_entries(std::vector<CodeEntry> held, std::span<const CodeEntry> incoming);
// A code answers to a text by its name or an alias: exactly when that
// spelling is the code's own value (a placeholder), loosely otherwise.
bool code_answers_to(const CodeEntry& code, std::string_view text);
// The value of the one code of a set's canonical text that answers to
// `name`; nothing when none does or codes of different values do. The walk
// stops at the first entry that does not read.
std::optional<std::string> find_code_value(std::string_view text, std::string_view name);

// The canonical code a wire text stands for in a set's canonical text: the
// code of that value, else the one value of the codes answering to it by
// name or alias, else the one value of the codes whose description names
// it in parentheses; nothing when none does or the candidates disagree.
std::optional<std::string> resolve_code_value(std::string_view text, std::string_view query);

// Whether `codes` change nothing of the intrinsic MsgCat identifiers.
bool leaves_msgcat_unchanged(std::span<const CodeEntry> codes);

}  // namespace kestrum::fix
