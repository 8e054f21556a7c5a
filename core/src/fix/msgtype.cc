// Message types declared from the way people spell them, kept in step with
// tag 35's code set.
#include <algorithm>
#include <cstdio>

#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// The code a spelling names: by value; else the one code answering to it;
// else the one code whose description states it in parentheses.
std::optional<std::size_t> resolve_code_spelling(std::span<const CodeEntry> codes, std::string_view spelling) {
  // An exact wire value wins before names and aliases are tried, so it resolves even when other
  // codes also answer to the same spelling.
  for (std::size_t i = 0; i < codes.size(); ++i)
    if (codes[i].value.view() == spelling) return i;
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!code_answers_to(codes[i], spelling)) continue;
    // A second match makes the spelling ambiguous, and the answer is nothing rather than the first
    // code found.
    if (found) return std::nullopt;
    found = i;
  }
  if (found) return found;
  // The parentheses keep short codes from matching inside words: "D" is found in "New order (D)"
  // but not in "Done". The search is by exact bytes, so case counts here.
  std::string stated = "(" + std::string(spelling) + ")";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (!codes[i].doc || codes[i].doc->view().find(stated) == std::string_view::npos) continue;
    if (found) return std::nullopt;
    found = i;
  }
  return found;
}

// The definition name of a code: its folded name when that is a plain name
// unlike the wire code, else "message" and the code's bytes in hexadecimal.
Result<std::string> message_definition_name(const CodeEntry& code) {
  std::string folded = fold_name(code.name.view());
  // Folding drops spaces, "-" and "_", so a name made only of separators ends up empty and is
  // refused here.
  bool plain = !folded.empty() && folded != "." && folded != ".." &&
               std::ranges::all_of(folded, [](char c) {
                 return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || (c >= 'A' && c <= 'Z');
               });
  // A code valued "AE" and named "TradeCaptureReport" gives "tradecapturereport"; if it is named
  // "AE" as well, the result is "message4145".
  if (code.name.view() != code.value.view() && plain) return folded;
  std::string out = "message";
  char hex[3];
  // The bytes must be unsigned: a negative char would widen to a negative int and print eight
  // digits instead of two, which the length check turns into an error.
  for (unsigned char c : code.value.view()) {
    if (std::snprintf(hex, sizeof hex, "%02x", c) != 2) return error_message_name_absent();
    out.append(hex);
  }
  return out;
}

}  // namespace

// A component that matches by name counts only if it carries a "msgtype" entry; otherwise the name
// is looked up as a message type.
const Field* FixRegistry::message_by_name(std::string_view name) const {
  const Field* named = catalog_.find_loosely(DefinitionKind::Component, name);
  if (named != nullptr && fix_entry(*named, "msgtype")) return named;
  return find_msgtype(name);
}

// Resolves the spelling to a code of tag 35's set or adds one, then makes sure a component
// definition exists for it. All changes go to a staged copy, so an error return leaves this
// registry as it was.
Result<Field> FixRegistry::register_msgtype(std::string_view spelling, std::optional<std::string_view> name,
                                            std::optional<std::string_view> description) {
  std::optional<std::size_t> holder = tag_position(35);
  if (!holder) return Error::absent("fix field", Text::from_static("tag 35"));
  const Field& msgtype_field = fields_[*holder];
  std::optional<Text> stated_set = fix_entry(msgtype_field, "codeset");
  std::string set_name = stated_set ? stated_set->to_string() : default_codeset_name(msgtype_field.name().view());
  const std::string* held_text = find_codeset(set_name);
  std::vector<CodeEntry> codes;
  if (held_text != nullptr) {
    KS_ASSIGN_OR_RETURN(codes, read_code_entries(*held_text));
  }
  std::string_view name_text = name ? *name : spelling;

  // The conflict check below must ask the set without the code that may be added next, since that
  // code would itself match the spelling.
  const std::vector<CodeEntry> held = codes;  // what the set states before this registration
  std::size_t chosen;
  std::optional<std::size_t> resolved = held_text ? resolve_code_spelling(codes, spelling) : std::nullopt;
  if (resolved) {
    chosen = *resolved;
  } else {
    // A spelling that resolves to no code becomes the wire value of a new one.
    codes.push_back(CodeEntry{owned(spelling), owned(name_text), {}, {}, {}});
    chosen = codes.size() - 1;
  }
  std::string wire = codes[chosen].value.to_string();
  // Both texts must resolve to the chosen code or to none. Registering "D" under the name "8"
  // fails when "8" is already the value of another code.
  for (std::string_view text : {name_text, spelling}) {
    if (held_text != nullptr) {
      std::optional<std::size_t> other = resolve_code_spelling(held, text);
      if (other && held[*other].value.view() != wire)
        return Error::conflict("a free message type spelling", "one another code answers to",
                               owned(string::expected_got_message(std::string(text) + " at " + wire,
                                                                  held[*other].value.view())));
    }
    if (!code_answers_to(codes[chosen], text)) codes[chosen].aliases.push_back(owned(text));
  }
  // A description only fills a gap; a code that already has one keeps it.
  if (description && !codes[chosen].doc) codes[chosen].doc = owned(*description);

  FixRegistry staged = *this;
  KS_ASSIGN_OR_RETURN(std::string key, codeset_key(set_name));
  if (key == kMsgCatCodeSet) return Error::conflict("the fixed MsgCat operation identifiers", "a changed or removed MsgCat code set", owned(set_name));
  KS_TRY(check_code_entries(codes));
  staged.codesets_.insert_or_assign(std::move(key), canonical_codes_text(codes));
  if (!stated_set) {
    Field with_set = msgtype_field;
    KS_TRY(set_fix_codeset(with_set, set_name));
    KS_TRY(staged.update(std::move(with_set)));
  }
  // The code set was written straight into codesets_, so the message codes are rebuilt before
  // find_msgtype is asked about the new one.
  staged.rebuild_msgcodes();
  if (staged.find_msgtype(wire) == nullptr) {
    KS_ASSIGN_OR_RETURN(std::string definition_name, message_definition_name(codes[chosen]));
    // The lookup is loose, so a component that differs only in case or separators also blocks the
    // name.
    if (staged.catalog_.find_loosely(DefinitionKind::Component, definition_name) != nullptr)
      return Error::conflict("free FIX definition name", "FIX definition", owned(definition_name));
    Field definition = field::new_field(definition_name, datatype::struct_datatype({}), false);
    KS_TRY(set_fix_msgtype(definition, wire));
    KS_TRY(staged.add_definition(DefinitionKind::Component, std::move(definition)));
  }
  KS_ASSIGN_OR_RETURN(const Field* registered, staged.require_msgtype(wire));
  // The pointer leads into staged, so the field is copied before staged is moved from.
  Field answer = *registered;
  *this = std::move(staged);
  return answer;
}

}  // namespace kestrum::fix
