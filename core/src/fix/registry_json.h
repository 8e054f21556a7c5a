#pragma once
// The registry document: one JSON object stating a whole registry, its code
// sets, scalar fields, components and groups ({"codesets": [...],
// "components": [...], "fields": [...], "groups": [...]}). The same code set
// and Field documents make up a registry folder, so a registry read from a
// folder and one read from a single document follow the same rules.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/fix/expansion.h"
#include "kestrum/fix/registry.h"
#include "kestrum/json/parser.h"

namespace kestrum::fix {

// The limits every registry document and folder document is read under.
json::DocumentLimits registry_document_limits();

Result<FixRegistry> read_registry_json(std::string_view text);
Result<FixRegistry> read_registry_document(const json::DocumentNode& root);
// Compact, keys in byte order; the registry is checked first.
Result<std::string> write_registry_json(const FixRegistry& registry);

// One Field document read from a parsed value.
Result<Field> field_from_node(const json::DocumentNode& node);

// Collects definitions of components and groups and inserts them once all are
// read, so a definition may refer to one that comes later.
class DefinitionBatch {
 public:
  // Skips a definition the system owns; refuses a second one of the kind and exact name.
  Status add(const FixRegistry& registry, DefinitionKind kind, Field field, std::string_view path);
  // Builds the definitions into the registry; a refusal of one definition
  // goes through `locate` (when given) with that definition's kind and name.
  using Locate = LocateDefinition;
  Status insert_into(FixRegistry& registry, const Locate& locate = nullptr);

 private:
  std::map<std::pair<DefinitionKind, std::string>, Field> definitions_;  // by kind, then exact name
};

// Whether the registry reading a document keeps its own definition over the
// document's: a field of the own tag range, or one the registry holds under
// the name with an own tag.
bool skipped_as_own(const FixRegistry& registry, DefinitionKind kind, const Field& field);

}  // namespace kestrum::fix
