/*
 * Reads and writes a whole registry as one JSON document. Reading parses the text, refuses unknown
 * keys, files the code sets, puts scalar fields straight into an unseeded registry and gathers
 * components and groups in a DefinitionBatch. The standard clocks are seeded next, then the batch
 * is inserted and the result validated. The order counts, since the batch's skip test depends on
 * what the registry holds when a definition is added. Writing validates first and then appends the
 * four lists to one string.
 */
#include "kestrum/fix/registry_json.h"

#include "kestrum/error/try.h"
#include "kestrum/fix/expansion.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/properties.h"
#include "kestrum/json/writer.h"
#include "kestrum/scalar/render.h"
#include "kestrum/wire/documents.h"

namespace kestrum::fix {
namespace {

// Reading follows this order, so the document's scalar fields are in the registry before a
// component or group is weighed against it, and a document lacking several lists is refused for
// the first one here.
constexpr DefinitionKind kKinds[] = {DefinitionKind::Field, DefinitionKind::Component, DefinitionKind::Group};

Error definitions_not_array(DefinitionKind kind) {
  return Error::invalid_record(Text::copy_unchecked(kind_word(kind).view()),
                               Text::from_static("expected an array of native Field documents"));
}

// The refusal of a definition whose stated tag was taken by another one.
Status check_stated_tag(const FixRegistry& registry, DefinitionKind kind, const Field& field) {
  std::optional<int32_t> stated = definition_tag(field);
  const Field* held = registry.find_definition(kind, field.name().view());
  // Only a definition held under another tag than it stated goes on. If B states 5001 but A holds
  // it, B's held tag differs from 5001 and the refusal says "A and B both hold 5001".
  if (!stated || held == nullptr || definition_tag(*held) == stated) return ok();
  std::string first = "another definition";
  for (const auto& [key, definition] : registry.catalog().definitions())
    if (definition_tag(definition) == stated && key.second != field.name().view()) {
      first = key.second;
      break;
    }
  return Error::conflict("one FIX definition per derived tag", "two definitions on one tag",
                         Text::copy_unchecked(first + " and " + field.name().to_string() + " both hold " +
                                              std::to_string(*stated)));
}

}  // namespace

json::DocumentLimits registry_document_limits() { return json::DocumentLimits{128, 67'108'864, 1'000'000, 1024}; }

Result<Field> field_from_node(const json::DocumentNode& node) {
  std::string text;
  KS_TRY(json::write_document_json(text, node));
  return wire::field_from_json(text);
}

bool skipped_as_own(const FixRegistry& registry, DefinitionKind kind, const Field& field) {
  if (has_derived_tag(field)) return true;
  const Field* held = registry.find_definition(kind, field.name().view());
  return held != nullptr && has_derived_tag(*held);
}

Status DefinitionBatch::add(const FixRegistry& registry, DefinitionKind kind, Field field, std::string_view path) {
  if (skipped_as_own(registry, kind, field)) return ok();
  // A message definition stored nullable (registered message types were
  // filed so before) reads as the non-null one it stands for: a message is
  // never absent from its own row.
  if (kind == DefinitionKind::Component && field.nullable() && field.dtype().tag() == datatype::DataTypeKindTag::Struct &&
      fix_entry(field, "msgtype"))
    field.set_nullable(false);
  // The name is copied before the field is moved from. With the kind in the key, a component and a
  // group may share a name; a second entry of one kind and name is refused and the first stays in
  // the batch.
  auto key = std::make_pair(kind, field.name().to_string());
  if (!definitions_.try_emplace(std::move(key), std::move(field)).second)
    return Error::conflict("one FIX definition", "duplicate definition", Text::copy_unchecked(path));
  return ok();
}

Status DefinitionBatch::insert_into(FixRegistry& registry, const Locate& locate) {
  // Definitions may refer to one another in any order: insert those whose
  // references are all held, round after round, until none is left or a
  // round makes no progress (then the first refusal is the answer).
  KS_ASSIGN_OR_RETURN(DefinitionMap expanded, expand_references(registry, definitions_, locate));
  // A refusal by the expansion has returned by now with the batch intact. From here on the batch
  // is spent, and a later refusal does not take back definitions already added to the registry.
  definitions_.clear();
  std::vector<std::pair<DefinitionKind, Field>> pending;
  for (auto& [key, field] : expanded) pending.emplace_back(key.first, std::move(field));
  // For A needing B and B needing C, tried in that order, the first round adds only C, the second
  // B and the third A, so pending shrinks 3, 2, 1, 0. A round must add at least one definition to
  // be followed by another, which bounds the loop.
  while (!pending.empty()) {
    std::vector<std::pair<DefinitionKind, Field>> later;
    std::optional<Error> first;
    for (auto& [kind, field] : pending) {
      Result<std::optional<Field>> added = registry.add_definition(kind, field);
      if (added) {
        // A definition keeps the tag its document states: a tag another
        // definition already holds is two definitions on one tag, never a
        // tag chosen anew behind the document's back.
        KS_TRY(check_stated_tag(registry, kind, field));
        continue;
      }
      // Starts empty in each round and keeps the first refusal only; a refusal from an earlier
      // round may have been cured by a definition added since.
      if (!first)
        first = locate ? locate(kind, field.name().view(), std::move(added.error())) : std::move(added.error());
      later.emplace_back(kind, std::move(field));
    }
    // Equal sizes mean that the round refused every definition, so first holds an error and can be
    // dereferenced.
    if (later.size() == pending.size()) return std::move(*first);
    pending = std::move(later);
  }
  return ok();
}

Result<FixRegistry> read_registry_json(std::string_view text) {
  KS_ASSIGN_OR_RETURN(json::DocumentNode root, json::parse_json_document(text, registry_document_limits()));
  return read_registry_document(root);
}

Result<FixRegistry> read_registry_document(const json::DocumentNode& root) {
  if (root.kind() != json::NodeKind::Object)
    return Error::invalid_record(Text::from_static("fix registry"),
                                 Text::copy_unchecked("expected a JSON registry object, got " +
                                                      std::string(document_value_kind(root.kind()))));
  for (const json::DocumentMember& member : root.as_object()) {
    std::string_view key = member.key.view();
    if (key != "codesets" && key != "fields" && key != "components" && key != "groups")
      return Error::invalid_record(member.key, Text::from_static("expected codesets, fields, components, or groups"));
  }
  FixRegistry registry = FixRegistry::make_unseeded();
  if (const json::DocumentNode* codesets = root.find("codesets")) {
    if (codesets->kind() != json::NodeKind::Array)
      return Error::invalid_record(Text::from_static("codesets"), Text::from_static("expected an array of code set documents"));
    for (const json::DocumentNode& document : codesets->as_array()) {
      KS_ASSIGN_OR_RETURN(CodeSetDocument set, read_codeset_document(document));
      KS_TRY(registry.file_codeset(set.name.view(), std::move(set.text)));
    }
  }
  DefinitionBatch batch;
  for (DefinitionKind kind : kKinds) {
    const json::DocumentNode* list = root.find(kind_word(kind).view());
    // A missing list is refused like one that is not an array: unlike the code sets, which may be
    // left out, a registry without groups must still state an empty array.
    if (list == nullptr || list->kind() != json::NodeKind::Array) return definitions_not_array(kind);
    const auto& items = list->as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      KS_ASSIGN_OR_RETURN(Field field, field_from_node(items[i]));
      if (kind == DefinitionKind::Field) {
        if (skipped_as_own(registry, kind, field)) continue;
        KS_TRY(registry.insert_field(std::move(field)));
        continue;
      }
      // The index counts from zero, so the third component is "components[2]"; a duplicate is
      // reported under this path.
      std::string path = std::string(kind_word(kind).view()) + "[" + std::to_string(i) + "]";
      KS_TRY(batch.add(registry, kind, std::move(field), path));
    }
  }
  KS_TRY(registry.seed_standard_clocks());
  KS_TRY(batch.insert_into(registry));
  KS_TRY(registry.validate());
  return registry;
}

Result<std::string> write_registry_json(const FixRegistry& registry) {
  KS_TRY(registry.validate());
  std::string out = "{\"codesets\":[";
  bool first = true;
  for (const auto& [key, text] : registry.codesets()) {
    if (!first) out.push_back(',');
    first = false;
    // The codes are appended as they stand and so must be JSON text already, while the name is
    // escaped.
    out.append("{\"codes\":").append(text).append(",\"name\":");
    json::write_json_string(out, key);
    out.push_back('}');
  }
  auto definitions = [&](DefinitionKind kind) -> Status {
    // Each list closes the one before it, so the calls must follow the key order, and the last
    // bracket is closed at the end. With no entries the pieces join to
    // {"codesets":[],"components":[],"fields":[],"groups":[]}.
    out.append("],\"").append(kind_word(kind).view()).append("\":[");
    bool first_definition = true;
    for (const auto& [key, definition] : registry.catalog().definitions()) {
      if (key.first != kind) continue;
      if (!first_definition) out.push_back(',');
      first_definition = false;
      KS_ASSIGN_OR_RETURN(Field stored, reference_form(definition));
      KS_TRY(wire::write_field_document(out, stored));
    }
    return ok();
  };
  KS_TRY(definitions(DefinitionKind::Component));
  out.append("],\"fields\":[");
  first = true;
  for (const Field* field : registry.ordered_fields()) {
    if (!first) out.push_back(',');
    first = false;
    KS_TRY(wire::write_field_document(out, *field));
  }
  KS_TRY(definitions(DefinitionKind::Group));
  out.append("]}");
  return out;
}

}  // namespace kestrum::fix
