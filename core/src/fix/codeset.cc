/*
 * Converts code sets between JSON document nodes, the canonical text a registry holds and vectors
 * of CodeEntry, and answers lookups on that text. Both strict readers build entries one at a time
 * and then run check_read_codes over the whole result; canonical_codes_text is the way back to
 * text. The lookups parse the text again on each call through leading_code_entries and keep no
 * index. Merging works on entries in memory and neither checks nor writes its result, which is
 * left to the caller. The one state kept between calls is the text of the fixed MsgCat set.
 */
#include "kestrum/fix/codeset.h"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/properties.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"

namespace kestrum::fix {
namespace {

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// The keys an entry object may state; code_entry_from_node refuses any other. A key added here
// also needs its own branch there and a place in canonical_codes_text.
constexpr std::array<std::string_view, 5> kCodeKeys = {"value", "name", "group", "aliases", "doc"};

// One row of the fixed table. The id becomes the code's value as plain decimal text, so 1 is "1"
// and never "01".
struct MsgCatCode {
  std::string_view name;
  int id;
};
// The fixed MsgCat operation identifiers, in the order the set states them.
constexpr std::array<MsgCatCode, 22> kMsgCat = {{{"ACCT", 1},  {"ALLO", 2},  {"BOOK", 3},  {"CERT", 4},
                                                 {"COLL", 5},  {"COMM", 6},  {"CONF", 7},  {"EXEC", 8},
                                                 {"MKST", 9},  {"ORDR", 10}, {"PAYM", 11}, {"POSN", 12},
                                                 {"PRTY", 13}, {"QUOT", 14}, {"REGI", 15}, {"RISK", 16},
                                                 {"SECU", 17}, {"SESS", 18}, {"SETL", 19}, {"STRM", 20},
                                                 {"TRAD", 21}, {"UNKN", 0}}};

Error codes_error(std::string reason) { return Error::parse("fix codes", 0, owned(reason)); }

json::DocumentLimits document_limits() { return json::DocumentLimits{}; }

// Loose even for a name that equals the code's value, unlike code_answers_to. Merging uses it to
// tell whether a spelling would add anything to the entry.
bool spells(const CodeEntry& code, std::string_view spelling) {
  if (string::compare_names_loosely(code.name.view(), spelling)) return true;
  return std::ranges::any_of(code.aliases, [&](const Text& a) { return string::compare_names_loosely(a.view(), spelling); });
}

// Compared byte for byte. Such a name says nothing beyond the value, so a merge may replace it and
// the name check treats it more leniently.
bool is_placeholder(const CodeEntry& code) { return code.name.view() == code.value.view(); }

}  // namespace

// Built on the first call, in table order, and kept for the life of the process, so the returned
// reference stays valid. The text begins [{"value":"1","name":"ACCT"}.
const std::string& msgcat_codeset_text() {
  static const std::string text = [] {
    std::vector<CodeEntry> codes;
    for (const MsgCatCode& code : kMsgCat)
      codes.push_back(CodeEntry{owned(std::to_string(code.id)), owned(code.name), {}, {}, {}});
    return canonical_codes_text(codes);
  }();
  return text;
}

// The name is checked as stated, before folding, so a refused name gives the check's error and no
// key.
Result<std::string> codeset_key(std::string_view name) {
  KS_TRY(check_definition_name(name));
  return fold_name(name);
}

// Does no checking of the field name, unlike codeset_key.
std::string default_codeset_name(std::string_view field_name) { return fold_name(field_name) + "codeset"; }

// Stops at the first fault. Values may repeat; only names are held to be distinct. Both sets live
// just for this call, and the views in `names` point into `codes`.
Status check_code_entries(std::span<const CodeEntry> codes) {
  // Two names clash when they are the same bytes, or when they fold alike
  // and one of them is not a placeholder (a name that spells its own value).
  std::unordered_set<std::string_view> names;
  // folded name -> whether a name of that fold is not a placeholder
  std::unordered_map<std::string, bool> folds;
  for (const CodeEntry& code : codes) {
    if (code.value.view().empty() || code.name.view().empty())
      return codes_error("expected every code to state a value and a name, got " + quoted(code.value.view()) +
                         " and " + quoted(code.name.view()));
    const bool placeholder = is_placeholder(code);
    // On a fold seen before, try_emplace leaves the stored flag alone, so the next line still sees
    // what the earlier names were. Take placeholders "a" and "A", if they fold alike: the second
    // finds the flag false and is itself a placeholder, so both stand. A code of value "1" named
    // "A" after them is refused.
    auto [fold, fresh] = folds.try_emplace(string::fold_spelling(code.name.view()).to_string(), !placeholder);
    const bool clash = !names.insert(code.name.view()).second || (!fresh && (fold->second || !placeholder));
    if (clash) return codes_error("expected each name once, got " + quoted(code.name.view()) + " twice");
    fold->second = fold->second || !placeholder;
  }
  return ok();
}

namespace {

// The codes a reader takes back: every code states a value and a name, and
// no name is stated twice, byte for byte.
Status check_read_codes(std::span<const CodeEntry> codes) {
  // Names that merely fold alike pass here, though check_code_entries may refuse them.
  std::unordered_set<std::string_view> names;
  for (const CodeEntry& code : codes) {
    if (code.value.view().empty() || code.name.view().empty())
      return codes_error("expected every code to state a value and a name, got " + code.value.to_string() + " and " +
                         code.name.to_string());
    if (!names.insert(code.name.view()).second)
      return codes_error("expected each name once, got " + code.name.to_string() + " twice");
  }
  return ok();
}

}  // namespace

// Absent members are left out rather than written as null, and no blanks are added, so equal
// entries give equal bytes. The order of codes and of aliases is kept and therefore counts when
// texts are compared. No codes give "[]".
std::string canonical_codes_text(std::span<const CodeEntry> codes) {
  std::string out = "[";
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const CodeEntry& code = codes[i];
    if (i > 0) out.push_back(',');
    out.append("{\"value\":");
    json::write_json_string(out, code.value.view());
    out.append(",\"name\":");
    json::write_json_string(out, code.name.view());
    if (code.group) {
      out.append(",\"group\":");
      json::write_json_string(out, code.group->view());
    }
    if (!code.aliases.empty()) write_string_list_member(out, "aliases", code.aliases);
    if (code.doc) {
      out.append(",\"doc\":");
      json::write_json_string(out, code.doc->view());
    }
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

// A missing value or name is not an error here: the field stays empty, and check_read_codes
// refuses it once code_entries_from_node has the whole list. A caller using this alone must check
// for that.
Result<CodeEntry> code_entry_from_node(const json::DocumentNode& item) {
  if (item.kind() != json::NodeKind::Object)
    return codes_error("expected an entry object, got " + std::string(document_value_kind(item.kind())));
  // A document may state the keys in any order (the JSON reader refuses a
  // repeated one); the canonical text puts them in the declared order.
  CodeEntry code;
  for (const json::DocumentMember& member : item.as_object()) {
    auto at = std::ranges::find(kCodeKeys, member.key.view());
    // Tested before the member's value is looked at, so an unknown key is refused even when it is
    // stated as null.
    if (at == kCodeKeys.end()) return codes_error("unknown key " + member.key.to_string());
    const json::DocumentNode& value = member.value;
    // A member stated as null or false states nothing: the code reads as
    // if the document had left it out.
    if (value.kind() == json::NodeKind::Null || (value.kind() == json::NodeKind::Bool && !value.as_bool())) continue;
    if (*at == "aliases") {
      if (value.kind() != json::NodeKind::Array) return codes_error("expected an array of aliases");
      for (const json::DocumentNode& alias : value.as_array()) {
        // The leave for null and false covers a member, not the elements of its array: "aliases":
        // null is passed over, while "aliases": [null] is an error.
        if (alias.kind() != json::NodeKind::String) return codes_error("expected a text alias");
        code.aliases.push_back(alias.as_string());
      }
      continue;
    }
    // Numbers are not turned into text: a code must state "value": "1", since "value": 1 ends
    // here.
    if (value.kind() != json::NodeKind::String)
      return codes_error("expected a text for " + member.key.to_string());
    // The last branch takes whatever key is left, which is "doc" because the key list and the
    // aliases branch have ruled out the others.
    if (*at == "value") code.value = value.as_string();
    else if (*at == "name") code.name = value.as_string();
    else if (*at == "group") code.group = value.as_string();
    else code.doc = value.as_string();
  }
  return code;
}

// The first entry that fails ends the read, and no partial list is returned. An empty array gives
// an empty list.
Result<std::vector<CodeEntry>> code_entries_from_node(const json::DocumentNode& codes) {
  if (codes.kind() != json::NodeKind::Array) return codes_error("expected an array of entries");
  std::vector<CodeEntry> out;
  for (const json::DocumentNode& item : codes.as_array()) {
    KS_ASSIGN_OR_RETURN(CodeEntry code, code_entry_from_node(item));
    out.push_back(std::move(code));
  }
  KS_TRY(check_read_codes(out));
  return out;
}

namespace {

// The owned entry of one entry's slices: words are their text, the doc and
// the group are decoded by JSON string rules.
Result<CodeEntry> code_entry_of(const CodeSlices& slices) {
  CodeEntry code{owned(slices.value), owned(slices.name), {}, {}, {}};
  if (slices.group) {
    KS_ASSIGN_OR_RETURN(Text group, read_document_text("fix codes", "group", *slices.group));
    code.group = std::move(group);
  }
  std::size_t at = 0;
  while (std::optional<std::string_view> alias = next_word(slices.aliases, at)) code.aliases.push_back(owned(*alias));
  // The flag, not an empty slice, tells whether a description was stated, so a stated empty one is
  // kept as a present, empty doc.
  if (slices.has_doc) {
    KS_ASSIGN_OR_RETURN(Text doc, read_document_text("fix codes", "doc", slices.doc));
    code.doc = std::move(doc);
  }
  return code;
}

}  // namespace

// The strict reader: a fault gives an error and no codes, where leading_code_entries would return
// those already read.
Result<std::vector<CodeEntry>> read_code_entries(std::string_view text) {
  std::vector<CodeEntry> out;
  DocumentCursor cursor(text);
  while (true) {
    DocumentRead<std::optional<CodeSlices>> entry = next_code_entry(cursor);
    if (!entry) return document_stop_error(entry.error(), "fix codes", text, entry.error().position);
    // A read that succeeds but holds no entry marks the end of the array.
    if (!*entry) break;
    KS_ASSIGN_OR_RETURN(CodeEntry code, code_entry_of(**entry));
    out.push_back(std::move(code));
  }
  KS_TRY(check_read_codes(out));
  return out;
}

// Runs no check on names or values, so its callers must cope with repeated names. The lookups do
// so by comparing the values of the codes that match.
std::vector<CodeEntry> leading_code_entries(std::string_view text) {
  std::vector<CodeEntry> out;
  DocumentCursor cursor(text);
  while (true) {
    DocumentRead<std::optional<CodeSlices>> entry = next_code_entry(cursor);
    // The end of the array and a fault look the same to the caller, who cannot tell from the
    // result whether the text was whole.
    if (!entry || !*entry) return out;
    Result<CodeEntry> code = code_entry_of(**entry);
    if (!code) return out;
    out.push_back(std::move(*code));
  }
}

std::string_view document_value_kind(json::NodeKind kind) {
  using scalar::ScalarKind;
  switch (kind) {
    case json::NodeKind::Null: return scalar::scalar_kind_name(ScalarKind::Null);
    case json::NodeKind::Bool: return scalar::scalar_kind_name(ScalarKind::Boolean);
    case json::NodeKind::I64: return scalar::scalar_kind_name(ScalarKind::Int64);
    case json::NodeKind::U64: return scalar::scalar_kind_name(ScalarKind::UInt64);
    case json::NodeKind::I128: return scalar::scalar_kind_name(ScalarKind::Int128);
    case json::NodeKind::U128: return scalar::scalar_kind_name(ScalarKind::UInt128);
    case json::NodeKind::F64: return scalar::scalar_kind_name(ScalarKind::Float64);
    case json::NodeKind::String: return scalar::scalar_kind_name(ScalarKind::Utf8String);
    case json::NodeKind::Array: return scalar::scalar_kind_name(ScalarKind::Serie);
    case json::NodeKind::Object: return scalar::scalar_kind_name(ScalarKind::Struct);
  }
  // A kind without a case above is named as null.
  return scalar::scalar_kind_name(ScalarKind::Null);
}

// A wrong outer shape is an invalid record, while a fault within the codes keeps the parse error
// of code_entries_from_node. The text is written anew from the entries, so key order and members
// stated as null or false leave no trace in it.
Result<CodeSetDocument> read_codeset_document(const json::DocumentNode& node) {
  if (node.kind() != json::NodeKind::Object)
    return Error::invalid_record(Text::from_static("codesets"),
                                 owned("expected a JSON code set object, got " +
                                       std::string(document_value_kind(node.kind()))));
  const json::DocumentNode* name = node.find("name");
  if (name == nullptr || name->kind() != json::NodeKind::String)
    return Error::invalid_record(Text::from_static("codesets"), Text::from_static("expected a code set stating its name"));
  // Keys beside "name" and "codes" (a writer's own notes on the set) are passed over.
  const json::DocumentNode* codes = node.find("codes");
  // From here the name is known, so the error carries it in place of "codesets".
  if (codes == nullptr || codes->kind() != json::NodeKind::Array)
    return Error::invalid_record(name->as_string(), Text::from_static("expected a code set stating an array of codes"));
  KS_ASSIGN_OR_RETURN(std::vector<CodeEntry> entries, code_entries_from_node(*codes));
  return CodeSetDocument{name->as_string(), canonical_codes_text(entries)};
}

// The text is parsed as JSON but its entries are not checked as codes. The key is what the
// document states as its name, so the spelling from before folding does not come back.
Result<json::DocumentNode> codeset_document(std::string_view key, std::string_view text) {
  KS_ASSIGN_OR_RETURN(json::DocumentNode codes, json::parse_json_document(text, document_limits()));
  json::DocumentNode::Object members;
  members.push_back({Text::from_static("codes"), std::move(codes)});
  members.push_back({owned("name"), json::DocumentNode::string(owned(key))});
  return json::DocumentNode::object(std::move(members));
}

// Codes are matched by exact value. Held data wins: an incoming code fills gaps and adds spellings
// but never replaces a real name, a doc or a group. Held {value "1", name "1"} merged with {value
// "1", name "Buy", alias "B"} becomes "Buy" with alias "B"; a later "Purchase" for "1" joins the
// aliases.
std::vector<CodeEntry> merge_code_entries(std::vector<CodeEntry> held, std::span<const CodeEntry> incoming) {
  for (const CodeEntry& code : incoming) {
    auto at = std::ranges::find_if(held, [&](const CodeEntry& h) { return h.value.view() == code.value.view(); });
    if (at == held.end()) {
      // The appended code is searched too, so a later incoming code of the same value merges into
      // it.
      held.push_back(code);
      continue;
    }
    // This reference into `held` stays valid because the vector does not grow again during this
    // pass.
    CodeEntry& target = *at;
    // Must come before the aliases are added: once the name is taken over, add finds it already
    // spelled and does not repeat it as an alias.
    if (!is_placeholder(code) && is_placeholder(target)) target.name = code.name;
    auto add = [&](const Text& spelling) {
      if (!spells(target, spelling.view()) && spelling.view() != code.value.view()) target.aliases.push_back(spelling);
    };
    if (!is_placeholder(code)) add(code.name);
    for (const Text& alias : code.aliases) add(alias);
    if (!target.doc) target.doc = code.doc;
    if (!target.group) target.group = code.group;
  }
  return held;
}

// An empty list passes, and codes need not cover the whole table. {value "1", name "ACCT"} passes;
// an unlisted value, any doc or group, or an alias that is more than a loose respelling of the
// name fails.
bool leaves_msgcat_unchanged(std::span<const CodeEntry> codes) {
  for (const CodeEntry& code : codes) {
    auto at = std::ranges::find_if(kMsgCat, [&](const MsgCatCode& m) { return std::to_string(m.id) == code.value.view(); });
    if (at == kMsgCat.end() || !string::compare_names_loosely(at->name, code.name.view()) || code.doc || code.group)
      return false;
    for (const Text& alias : code.aliases)
      if (!string::compare_names_loosely(at->name, alias.view())) return false;
  }
  return true;
}

// The exact test keeps apart placeholders that differ only loosely. With "a" and "A" both standing
// for themselves, a loose test that equated them would make each answer to the other and leave a
// lookup with two values.
bool code_answers_to(const CodeEntry& code, std::string_view text) {
  auto matches = [&](std::string_view spelled) {
    return spelled == code.value.view() ? spelled == text : string::compare_names_loosely(spelled, text);
  };
  return matches(code.name.view()) || std::ranges::any_of(code.aliases, [&](const Text& a) { return matches(a.view()); });
}

// The code's value is not tried on its own, unlike in resolve_code_value; it matches only where a
// name or alias spells it.
std::optional<std::string> find_code_value(std::string_view text, std::string_view name) {
  std::optional<std::string> kept;
  for (const CodeEntry& code : leading_code_entries(text)) {
    if (!code_answers_to(code, name)) continue;
    // Several codes may answer as long as they share one value; the first that differs ends the
    // search with nothing.
    if (!kept) kept = code.value.to_string();
    else if (*kept != code.value.view()) return std::nullopt;
  }
  return kept;
}

std::optional<std::string> resolve_code_value(std::string_view text, std::string_view query) {
  std::vector<CodeEntry> codes = leading_code_entries(text);
  // An exact value goes first, so query "1" gives the code of value "1" even if another code is
  // named "1".
  for (const CodeEntry& code : codes)
    if (code.value.view() == query) return code.value.to_string();
  // One value among every code that answers, else nothing.
  auto unique = [&](auto&& answers) -> std::pair<bool, std::optional<std::string>> {
    std::optional<std::string> kept;
    for (const CodeEntry& code : codes) {
      if (!answers(code)) continue;
      if (!kept) kept = code.value.to_string();
      else if (*kept != code.value.view()) return {true, std::nullopt};
    }
    // The flag tells candidates that disagree from no candidate at all; `kept` is empty in both
    // cases.
    return {false, kept};
  };
  auto [split, named] = unique([&](const CodeEntry& code) { return code_answers_to(code, query); });
  // When names disagree, `named` is empty and the search goes on to the descriptions.
  if (named && !split) return named;
  // A name a description carries in parentheses: "Sell (Vente)".
  auto [doc_split, described] = unique([&](const CodeEntry& code) {
    if (!code.doc || code.doc->empty()) return false;
    std::string_view doc = code.doc->view();
    // Only the first pair of parentheses is read. In "Sell (Vente)" open is 5 and close is 11, so
    // the 5 characters from 6 on give "Vente".
    std::size_t open = doc.find('(');
    if (open == std::string_view::npos) return false;
    std::size_t close = doc.find(')', open + 1);
    if (close == std::string_view::npos) return false;
    std::string_view inner = string::trim_unicode_white_space(doc.substr(open + 1, close - open - 1));
    // A bare number in parentheses is not taken as a name, so "Sell (2)" does not make its code
    // answer to "2".
    if (inner.empty() || std::ranges::all_of(inner, [](char c) { return c >= '0' && c <= '9'; })) return false;
    return string::compare_names_loosely(inner, query);
  });
  if (doc_split) return std::nullopt;
  return described;
}

}  // namespace kestrum::fix
