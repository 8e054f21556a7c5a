// A VIveva file folded into a registry of its own under a dialect, the
// catalog form of the definitions it reads (one definition per name, a
// differing one under its context name), and the merge of one registry
// into another that every dictionary ingest ends in.
#include <algorithm>
#include <map>
#include <set>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/viveva.h"
#include "kestrum/iobase/errors.h"
#include "kestrum/iobase/iobase.h"
#include "kestrum/iobase/types.h"
#include "kestrum/log/log.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/string/unicode.h"
#include "kestrum/uri/file_name.h"

namespace kestrum::fix {

namespace {

using datatype::DataTypeKindTag;

// Builds a registry from one dictionary document and merges registries into one another.
// read_cfb_registry files the vocabulary first and the message roots second, because catalog_form
// links message fields to filed definitions and message names come from tag 35's code set.
// fold_message_root sends each root through catalog_form and define_recorded, which file the
// nested groups and components. merge_registry_into changes the registry it is given step by step,
// even when it fails later, so merge_registries and add_cfb_files hand it a copy and adopt that
// copy only after success.
constexpr std::string_view kCfbLog = "kestrum::fix::cfb";
constexpr std::string_view kRegistryLog = "kestrum::fix::registry";

Text viveva_owned(std::string_view text) { return Text::copy_unchecked(text); }

// Whether a held definition is the arriving one: the tag the registry gave
// the held one on filing does not count when the arrival states none.
bool same_definition(const Field& held, const Field& arriving) {
  if (held == arriving) return true;
  // An arrival that states a tag has been compared in full above, so the difference stands.
  if (fix_entry(arriving, "tag")) return false;
  // The arrival borrows the held name and tag, so the comparison below is about everything else;
  // the two real names are then compared loosely on their own.
  Field tagged = arriving.with_name(held.name());
  if (std::optional<Text> tag = fix_entry(held, "tag"))
    if (!field::set_metadata_entry(tagged, "FIX:tag", tag->view())) return false;
  return held == tagged && string::compare_names_loosely(held.name().view(), arriving.name().view());
}

Result<Field> define_recorded(FixRegistry& registry, DefinitionKind kind, Field field, std::string_view context,
                              AddedDefinitions* added) {
  // Files `field` under its own name, or under name plus context when that name holds something
  // different, and answers the field with the name it ended up with. Callers must build references
  // from the answer: "Legs" with context "44" may come back as "Legs44".
  const Field* held = registry.find_definition(kind, field.name().view());
  if (held == nullptr) {
    KS_TRY(registry.add_definition(kind, field));
    // Only definitions newly filed here are recorded, so a rollback over `added` leaves those that
    // were held before.
    if (added != nullptr) added->emplace_back(kind, field.name().to_string());
    return field;
  }
  if (same_definition(*held, field)) return field;
  Field renamed = field.with_name(viveva_owned(field.name().to_string() + std::string(context)));
  const Field* under_context = registry.find_definition(kind, renamed.name().view());
  if (under_context == nullptr) {
    KS_TRY(registry.add_definition(kind, renamed));
    if (added != nullptr) added->emplace_back(kind, renamed.name().to_string());
    return renamed;
  }
  // The context name is the last resort: a second differing definition within one context is a
  // conflict, not a further renaming.
  if (same_definition(*under_context, renamed)) return renamed;
  return Error::conflict(Word::from_static("one VIveva definition per context"), Word::from_static("conflicting definitions"),
                         renamed.name());
}

}  // namespace

Result<Field> catalog_form(FixRegistry& registry, Field field, std::string_view context, AddedDefinitions* added) {
  // A reference into `field`, so it must not be read after set_field_dtype replaces the type; both
  // branches below finish with it before that call.
  const DataType& dtype = field.dtype();
  // A Serie without an item field falls through to the handling of plain fields.
  if (dtype.tag() == DataTypeKindTag::Serie && dtype.item_field() != nullptr) {
    // Works from the inside out: the item's own groups are filed first, then the item as a
    // component, then the group around it, so each definition refers to ones already filed.
    KS_ASSIGN_OR_RETURN(Field item, catalog_form(registry, *dtype.item_field(), context, added));
    KS_ASSIGN_OR_RETURN(item, define_recorded(registry, DefinitionKind::Component, std::move(item), context, added));
    // Copied after define_recorded, which may have renamed the item, and before the item is moved
    // into the new type.
    std::string item_name = item.name().to_string();
    KS_TRY(set_catalog_name_key(item, "component", item_name));
    KS_TRY(field::set_field_dtype(field, datatype::serie_datatype(DataTypeKindTag::Serie, std::move(item))));
    KS_TRY(set_catalog_name_key(field, "component", item_name));
    KS_ASSIGN_OR_RETURN(Field group, define_recorded(registry, DefinitionKind::Group, std::move(field), context, added));
    std::string group_name = group.name().to_string();
    KS_TRY(set_catalog_name_key(group, "group", group_name));
    // The parent gets the group with its "group" key set, which is what collect_references later
    // follows.
    return group;
  }
  if (dtype.tag() == DataTypeKindTag::Struct) {
    // Children keep their order. The struct itself is not filed here; that is left to the Serie
    // branch above for an item and to fold_message_root for a message.
    std::vector<Field> children;
    for (const Field& child : dtype.struct_fields()) {
      KS_ASSIGN_OR_RETURN(Field formed, catalog_form(registry, child, context, added));
      children.push_back(std::move(formed));
    }
    KS_ASSIGN_OR_RETURN(DataType shape, datatype::struct_type_from_fields(std::move(children)));
    KS_TRY(field::set_field_dtype(field, std::move(shape)));
    return field;
  }
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(field));
  if (!tag) return field;
  KS_ASSIGN_OR_RETURN(uint32_t id, fix_id(*tag, field.name().view()));
  // The id covers tag and name together and so finds the definition of this very name; the tag
  // alone is the fallback for a field used under another name.
  const Field* definition = registry.field_by_id(id);
  if (definition == nullptr) definition = registry.field_by_tag(*tag);
  // A field with no definition, or with a type that differs from it, stays as the message wrote it
  // and gets no link.
  if (definition == nullptr || definition->dtype() != field.dtype()) return field;
  // Everything comes from the definition except the name and nullability, which belong to this
  // use. A field "Sym" whose tag is defined as "Symbol" stays "Sym" and gets the key "field"
  // pointing to "Symbol".
  Field formed = definition->with_name(field.name());
  formed.set_nullable(field.nullable());
  KS_TRY(set_catalog_name_key(formed, "field", definition->name().view()));
  return formed;
}

namespace {

std::string hex_code(std::string_view code) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : code) {
    // char may be signed; without the cast a byte above 0x7F could shift to a negative index. "D"
    // gives "44" and "AE" gives "4145", two digits a byte, so different codes give different
    // strings.
    auto b = static_cast<unsigned char>(c);
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0xF]);
  }
  return out;
}

// The first word of a text split at Unicode white space (a binding's type
// may be written with blanks around its code); empty when it holds none.
std::string_view leading_word(std::string_view text) {
  std::size_t pos = 0;
  // text.size() stands for "no word begun yet", so text without a word ends in an empty substr. "
  // D " gives "D".
  std::size_t start = text.size();
  while (pos < text.size()) {
    std::size_t at = pos;
    bool blank = unicode::is_whitespace(unicode::next_char(text, pos));
    if (blank && start != text.size()) return text.substr(start, at - start);
    if (!blank && start == text.size()) start = at;
  }
  return text.substr(start);
}

bool plain_code_name(std::string_view name) {
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The names tag 35's code set gives its codes, lower-cased, where a name is
// plain (ASCII letters, digits, "_") and not the code itself. Folding
// messages adds definitions only, so the set is read once per file.
std::map<std::string, std::string, std::less<>> msgtype_entry_names(const FixRegistry& registry) {
  // std::less<> lets fold_message_root look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> names;
  const Field* msgtype = registry.field_by_tag(35);
  std::optional<Text> set = msgtype != nullptr ? fix_entry(*msgtype, "codeset") : std::nullopt;
  const std::string* text = set ? registry.find_codeset(set->view()) : nullptr;
  if (text == nullptr) return names;
  Result<std::vector<CodeEntry>> codes = read_code_entries(*text);
  // No tag 35, no code set or an unreadable one leaves the map empty, and messages then take their
  // fallback names.
  if (!codes) return names;
  for (const CodeEntry& entry : *codes)
    if (plain_code_name(entry.name.view()) && entry.name.view() != entry.value.view())
      names.try_emplace(entry.value.to_string(), string::ascii_lowercase(entry.name.view()));
  return names;
}

void fold_vocabulary_entry(FixRegistry& registry, VocabularyEntry& entry) {
  Field& field = entry.field;
  std::string tag = std::to_string(entry.tag);
  // The code set is filed before the field, so that the field inserted below already carries the
  // set's name. If that fails, a warning is logged and the field still goes in without the set.
  if (!entry.codes.empty()) {
    std::string set_name = default_codeset_name(field.name().view());
    Status filed = registry.merge_codeset(set_name, entry.codes);
    if (filed) filed = set_fix_codeset(field, set_name);
    if (!filed)
      log_cfb_warning(cfb_error_at(entry.position, "the code set tag " + tag + " " + field.name().to_string() +
                                                       " decodes: " + filed.error().message()));
  }
  // A refused field costs only itself: the warning names its tag and offset, and the remaining
  // entries are still folded.
  if (Result<std::optional<Field>> inserted = registry.insert_field(field); !inserted)
    log_cfb_warning(cfb_error_at(entry.position, "tag " + tag + " " + field.name().to_string() + ": " +
                                                     inserted.error().message()));
}

// Files one message definition; the registry answers it, or the refusal
// with the registry as it was before.
Result<Field> fold_message_root(FixRegistry& registry, const Field& root, const std::optional<std::string>& dialect,
                                const std::map<std::string, std::string, std::less<>>& code_names) {
  std::string_view code = leading_word(root.name().view());
  // A name made only of blanks has no first word, so the whole name serves as the code.
  if (code.empty()) code = root.name().view();
  std::string hex = hex_code(code);
  // Code "D" gives "message44". The hex form also serves as the context suffix for nested
  // definitions, which keeps differing groups of two message types apart.
  std::string fallback = "message" + hex;
  auto named = code_names.find(code);
  std::string name = named != code_names.end() ? named->second : fallback;
  // A name counts as free for this message only if nothing holds it or the holder has the same
  // code. If two codes are both named "order", the first takes "order" and the second its
  // fallback.
  if (const Field* held = registry.find_definition(DefinitionKind::Component, name)) {
    std::optional<Text> held_code = fix_entry(*held, "msgtype");
    if (!held_code || held_code->view() != code) {
      KS_LOG(log::Level::Debug, kCfbLog, "message type {} takes {}: {} names message type {}", code, fallback, name,
             held_code ? held_code->view() : std::string_view());
      name = fallback;
    }
  }
  // Takes the target registry as a parameter because the same steps run on a staged copy in one
  // case and on the real registry in the other.
  auto build = [&](FixRegistry& target, AddedDefinitions* added) -> Result<Field> {
    KS_ASSIGN_OR_RETURN(Field definition, catalog_form(target, root, hex, added));
    if (dialect) KS_TRY(add_dialect(definition, *dialect));
    // The root's name still holds the message code up to this point; the catalog name replaces it
    // and the code moves to the msgtype entry.
    definition.set_name(std::string_view(name));
    KS_TRY(set_fix_msgtype(definition, code));
    return definition;
  };
  // Asked again because `name` may have become the fallback in between, and that may be held too.
  if (registry.find_definition(DefinitionKind::Component, name) != nullptr) {
    // Another grammar of this type joins the held definition: folding
    // changes what is held, so it runs on a copy adopted only once the whole
    // registry passes its check.
    KS_LOG(log::Level::Info, kCfbLog, "folding another grammar for message type {} into {}", code, name);
    FixRegistry staged = registry;
    // No record of additions is needed here, as a failure throws the whole copy away.
    KS_ASSIGN_OR_RETURN(Field definition, build(staged, nullptr));
    KS_TRY(staged.fold_field(definition));
    KS_TRY(staged.validate());
    registry = std::move(staged);
    return definition;
  }
  // A new definition only adds: a refusal takes back what this root added.
  AddedDefinitions added;
  // The lambda catches the early returns of the macros, so that every failure reaches the rollback
  // below instead of leaving the function.
  Result<Field> filed = [&]() -> Result<Field> {
    KS_ASSIGN_OR_RETURN(Field definition, build(registry, &added));
    KS_ASSIGN_OR_RETURN(Field stored, define_recorded(registry, DefinitionKind::Component, definition, hex, &added));
    return stored;
  }();
  // Undone in reverse order, so a group goes before the component it refers to.
  if (!filed)
    for (auto at = added.rbegin(); at != added.rend(); ++at) registry.erase_definition(at->first, at->second);
  return filed;
}

// ---- Dependency order of definitions -------------------------------------------------------

void collect_references(const Field& field, std::vector<std::pair<DefinitionKind, std::string>>& out, uint32_t depth) {
  // Bounds the recursion through nested types.
  if (depth > kMaxReferenceDepth) return;
  // References are gathered from the field itself and from everything nested in it; a field that
  // carries a key still has its children walked.
  if (std::optional<Text> group = fix_entry(field, "group")) out.emplace_back(DefinitionKind::Group, group->to_string());
  if (std::optional<Text> component = fix_entry(field, "component"))
    out.emplace_back(DefinitionKind::Component, component->to_string());
  const DataType& dtype = field.dtype();
  if (dtype.tag() == DataTypeKindTag::Struct)
    for (const Field& child : dtype.struct_fields()) collect_references(child, out, depth + 1);
  if (const Field* item = dtype.item_field()) collect_references(*item, out, depth + 1);
}

// Lists components and groups so that what a definition refers to comes before it, by a
// depth-first walk that appends a definition after its targets. The pointers lead into `registry`,
// which must stay alive and unchanged while the list is used.
std::vector<std::pair<DefinitionKind, const Field*>> definitions_in_order(const FixRegistry& registry) {
  std::vector<std::pair<DefinitionKind, const Field*>> order;
  std::set<const Field*> done;
  std::set<const Field*> open;
  auto visit = [&](auto&& self, DefinitionKind kind, const Field* definition, uint32_t depth) -> void {
    // `open` breaks cycles: if A refers to B and B to A, the walk from A skips the second A, lists
    // B and then A. A name that resolves to nothing arrives here as null.
    if (definition == nullptr || done.contains(definition) || open.contains(definition) || depth > kMaxReferenceDepth) return;
    open.insert(definition);
    std::vector<std::pair<DefinitionKind, std::string>> references;
    collect_references(*definition, references, 0);
    for (const auto& [ref_kind, ref_name] : references) {
      const Field* target = registry.catalog().find_loosely(ref_kind, ref_name);
      if (target != definition) self(self, ref_kind, target, depth + 1);
    }
    open.erase(definition);
    done.insert(definition);
    order.emplace_back(kind, definition);
  };
  // Each definition of both kinds is also a starting point, so one that the depth limit cut off on
  // a longer path is still listed.
  for (DefinitionKind kind : {DefinitionKind::Component, DefinitionKind::Group})
    for (const auto& [key, definition] : registry.catalog().definitions())
      if (key.first == kind) visit(visit, kind, &definition, 0);
  return order;
}

std::optional<std::string> stem_dialect(const iobase::IOBase& location) {
  std::optional<uri::Url> url = location.url();
  if (!url) return std::nullopt;
  std::optional<std::string_view> stem = uri::path_stem(url->uri().path());
  if (!stem || stem->empty()) return std::nullopt;
  char first = (*stem)[0];
  // A stem must start with an ASCII letter to serve as a dialect: "venue.xml" gives "venue", while
  // "44.xml" gives none.
  if (!((first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z'))) return std::nullopt;
  return std::string(*stem);
}

}  // namespace

Error locate_error(Error error, const iobase::IOBase& location) {
  std::optional<uri::Url> url = location.url();
  std::string where = url ? url->to_string() : std::string("FIX definition");
  auto with_place = [&](const Text& text) { return viveva_owned(text.to_string() + " in " + where); };
  // Rebuilds the error as the same kind, so callers can still tell kinds apart. The place is
  // appended to the reason, or to the path for Absent and Conflict; other kinds are wrapped by
  // error_at_path.
  return std::visit(
      [&](const auto& e) -> Error {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, errors::Parse>) return Error::parse(e.target, e.position, with_place(e.reason));
        else if constexpr (std::is_same_v<E, errors::Codec>) return Error::codec(e.format, e.position, with_place(e.reason));
        else if constexpr (std::is_same_v<E, errors::InvalidRecord>) return Error::invalid_record(e.path, with_place(e.reason));
        else if constexpr (std::is_same_v<E, errors::InvalidMetadataValue>) return Error::invalid_metadata_value(e.key, with_place(e.reason));
        else if constexpr (std::is_same_v<E, errors::Absent>) return Error::absent(e.expected, with_place(e.path));
        else if constexpr (std::is_same_v<E, errors::Conflict>) return Error::conflict(e.expected, e.actual, with_place(e.path));
        else return error_at_path(where, error);
      },
      error.rep().value);
}


// ---- Registry members of the fold --------------------------------------------------------------

std::optional<Field> FixRegistry::erase_definition(DefinitionKind kind, std::string_view name) {
  std::optional<Field> erased = catalog_.erase(kind, name);
  // The message codes are derived from the catalog and must be rebuilt once a definition is gone;
  // when nothing was erased they still match.
  if (erased) rebuild_msgcodes();
  return erased;
}

// ---- One file ------------------------------------------------------------------------------------

Result<CfbDictionary> read_cfb_registry(std::string_view content, std::optional<std::string_view> dialect) {
  std::optional<std::string> stamped;
  if (dialect) {
    // The dialect passes through a scratch field to get the form add_dialect stores, of which the
    // first piece is used. A dialect it refuses ends the call before the document is read.
    Field scratch = field::new_field("dialect", DataType(), true);
    KS_TRY(add_dialect(scratch, *dialect));
    std::optional<Text> branches = fix_entry(scratch, "branches");
    std::vector<Text> pieces = branches ? split_pieces(branches->view()) : std::vector<Text>();
    if (!pieces.empty()) stamped = pieces.front().to_string();
  }
  CfbReader reader(content, stamped);
  KS_TRY(read_cfb_document(reader));
  CfbDictionary out{FixRegistry::make(), {}};
  // All fields must be filed before the first root, because catalog_form leaves a field unlinked
  // when it finds no definition.
  for (VocabularyEntry& entry : reader.entries) fold_vocabulary_entry(out.registry, entry);
  // Read after the vocabulary, which may have brought tag 35's code set.
  const auto code_names = msgtype_entry_names(out.registry);
  for (const Field& root : reader.roots) {
    Result<Field> filed = fold_message_root(out.registry, root, stamped, code_names);
    if (!filed) {
      // A refused message is logged and left out while the others go on. The offset is 0 because a
      // root carries no position.
      log_cfb_warning(cfb_error_at(0, "message " + root.name().to_string() + ": " + filed.error().message()));
      continue;
    }
    out.messages.push_back(std::move(*filed));
  }
  return out;
}

Result<CfbDictionary> read_cfb_registry(const iobase::IOBase& location, std::optional<std::string_view> dialect) {
  // A missing file would read as no bytes and pass for a malformed one: it
  // is refused as absent. Read and parse refusals are answered as they are;
  // a fold of several files names the file itself.
  KS_ASSIGN_OR_RETURN(iobase::StorageKind kind, location.checked_kind());
  if (kind == iobase::StorageKind::Unknown)
    return std::unexpected(error_expected_at("file", iobase::handle_location_text(location)));
  KS_ASSIGN_OR_RETURN(std::string bytes, location.read_bytes());
  // `bytes` outlives the call, as the reader inside only keeps a view of it.
  return read_cfb_registry(std::string_view(bytes), dialect);
}

// ---- Merging registries -------------------------------------------------------------------

Result<FoldCounts> merge_registry_into(FixRegistry& staged, const FixRegistry& other) {
  // Checked before `staged` is touched, so an invalid source changes nothing.
  KS_TRY(other.validate());
  // Code sets go in before the fields that name them. Equal text is skipped, and differing text is
  // merged entry by entry.
  for (const auto& [name, text] : other.codesets()) {
    const std::string* held = staged.find_codeset(name);
    if (held == nullptr) {
      KS_TRY(staged.file_codeset(name, text));
    } else if (*held != text) {
      KS_ASSIGN_OR_RETURN(std::vector<CodeEntry> codes, read_code_entries(text));
      KS_TRY(staged.merge_codeset(name, codes));
    }
  }
  FoldCounts counts;
  for (const Field* field : other.ordered_fields()) {
    KS_ASSIGN_OR_RETURN(FoldOutcome outcome, staged.fold_field(*field));
    // An outcome that is neither Added nor Merged is counted nowhere.
    if (outcome == FoldOutcome::Added) ++counts.added;
    if (outcome == FoldOutcome::Merged) ++counts.merged;
  }
  KS_LOG(log::Level::Debug, kRegistryLog, "added {} and merged {} fix field definitions", counts.added, counts.merged);
  // A snapshot from before any definition is folded; asked inside the loop, definitions just added
  // would count as held. Both sides use fold_name, so spellings are compared in the same form.
  std::set<std::pair<DefinitionKind, std::string>> held;
  for (const auto& [key, definition] : staged.catalog().definitions())
    held.emplace(key.first, fold_name(key.second));
  std::vector<const Field*> set_aside;
  // New definitions go in first, in dependency order, and those whose names are held wait. If a
  // held "order" gains a reference to a new group "Legs", the group is already there when "order"
  // is folded.
  for (const auto& [kind, definition] : definitions_in_order(other)) {
    if (held.contains({kind, fold_name(definition->name().view())})) {
      set_aside.push_back(definition);
      continue;
    }
    KS_TRY(staged.fold_field(*definition));
  }
  for (const Field* definition : set_aside) KS_TRY(staged.fold_field(*definition));
  // The steps above check one definition at a time; this checks the merged whole before the caller
  // adopts it.
  KS_TRY(staged.validate());
  return counts;
}

Result<FoldCounts> merge_registries(FixRegistry& registry, const FixRegistry& other) {
  // All steps run on the copy, so a refusal midway leaves `registry` as it was.
  FixRegistry staged = registry;
  KS_ASSIGN_OR_RETURN(FoldCounts counts, merge_registry_into(staged, other));
  registry = std::move(staged);
  return counts;
}

Result<FoldCounts> add_cfb_file(FixRegistry& registry, const iobase::IOBase& location,
                                std::optional<std::string_view> dialect) {
  // A given dialect wins over the file name; without either, the file is read with no dialect.
  std::optional<std::string> chosen = dialect ? std::optional<std::string>(*dialect) : stem_dialect(location);
  KS_ASSIGN_OR_RETURN(CfbDictionary dictionary, read_cfb_registry(location, chosen));
  return merge_registries(registry, dictionary.registry);
}

Result<CfbFilesCounts> add_cfb_files(FixRegistry& registry, const iobase::IOBase& folder, std::string_view pattern,
                                     std::optional<std::string_view> dialect) {
  KS_ASSIGN_OR_RETURN(iobase::HandleIterPtr matches, folder.glob(pattern, false));
  std::vector<std::pair<std::string, iobase::IOBaseVariant>> files;
  while (std::optional<Result<iobase::IOBaseVariant>> item = matches->next()) {
    // A listing error ends the call before any file is read.
    if (!*item) return std::move(item->error());
    iobase::IOBaseVariant handle = std::move(**item);
    if (iobase::is_container_kind(handle.kind())) continue;
    // Taken before the handle is moved into the list.
    std::string key = handle.uri().to_string();
    files.emplace_back(std::move(key), std::move(handle));
  }
  // Folding depends on order, so files are sorted by URI to be independent of the listing. The
  // comparison is by bytes: "10.xml" comes before "9.xml".
  std::ranges::stable_sort(files, [](const auto& a, const auto& b) { return a.first < b.first; });
  // One copy serves all files, so each is merged on top of those before it, and a failure in the
  // last one discards the whole batch.
  FixRegistry staged = registry;
  CfbFilesCounts counts;
  for (auto& [key, handle] : files) {
    std::optional<std::string> chosen = dialect ? std::optional<std::string>(*dialect) : stem_dialect(handle);
    Result<CfbDictionary> dictionary = read_cfb_registry(handle, chosen);
    // With several files in play the error has to say which one failed, so the place is added
    // here.
    if (!dictionary) return locate_error(std::move(dictionary.error()), handle);
    Result<FoldCounts> folded = merge_registry_into(staged, dictionary->registry);
    if (!folded) return locate_error(std::move(folded.error()), handle);
    ++counts.files;
    counts.added += folded->added;
    counts.merged += folded->merged;
  }
  // Reached only when every file was read and merged; with no match the registry gets back an
  // unchanged copy.
  registry = std::move(staged);
  KS_LOG(log::Level::Debug, kRegistryLog, "added {} and merged {} fix fields from {} cblock files", counts.added,
         counts.merged, counts.files);
  return counts;
}

}  // namespace kestrum::fix
