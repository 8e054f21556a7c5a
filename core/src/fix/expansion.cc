/*
 * Replaces the references in stored definitions with the field trees they name, and does the
 * reverse by cutting expanded members back to Null placeholders. expand_references drives one
 * Resolver over the whole map; its methods call one another depth first and share a memo of
 * finished definitions, the path of those still open and a running node count. The first refusal
 * ends the whole expansion. In the other direction reference_form starts at reduced_members, which
 * calls reduced for each member, and the reference key that expansion leaves on a member tells
 * reduced where to cut.
 */
#include "kestrum/fix/expansion.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/properties.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// height is the number of levels below the field, 0 for a leaf, so a finished tree can be tested
// at a new depth without another walk. nodes can be relied on only in what definition returns,
// since expand_members leaves it 0.
struct Expanded {
  Field field;
  uint32_t height = 0;
  uint64_t nodes = 1;
};

struct KeyHash {
  std::size_t operator()(const std::pair<DefinitionKind, std::string>& key) const noexcept {
    return std::hash<std::string>()(key.second) ^ static_cast<std::size_t>(key.first);
  }
};

Error too_deep(const Text& name) {
  return Error::invalid_record(name, Text::from_static("FIX fields are nested at most 64 levels"));
}

// Serves one run: the memo and the count carry over from definition to definition. A refusal
// inside definition returns before its pop and leaves the key on path_, so the object must not be
// asked again after an error.
class Resolver {
 public:
  Resolver(const FixRegistry& registry, const DefinitionMap& definitions, uint64_t limit)
      : registry_(registry), definitions_(definitions), limit_(limit) {}

  Result<Expanded> definition(const std::pair<DefinitionKind, std::string>& key, uint32_t depth) {
    if (auto at = memo_.find(key); at != memo_.end()) {
      // A finished tree of height h placed at depth d reaches level d + h: under the 64 levels of
      // the message, height 3 fits at depth 61, but at 62 it reaches 65 and is refused. Its nodes
      // are counted again because every reference makes another copy.
      if (depth + at->second.height > kMaxReferenceDepth) return too_deep(at->second.field.name());
      KS_TRY(count(at->second.nodes));
      return at->second;
    }
    // A key still on the path is being expanded further up, so meeting it again means a cycle. The
    // memo cannot hide one, as a definition enters it only once its members are done.
    if (path_.size() >= kMaxReferenceDepth || std::ranges::find(path_, key) != path_.end())
      return Error::invalid_record(owned(key.second),
                                   Text::from_static("expected an acyclic FIX reference graph nested at most 64 levels"));
    auto found = definitions_.find(key);
    if (found == definitions_.end()) return Error::absent(kind_word(key.first), owned(key.second));
    path_.push_back(key);
    uint64_t before = nodes_;
    KS_ASSIGN_OR_RETURN(Expanded expanded, members(found->second, depth));
    path_.pop_back();
    // The growth of the running count is the size of this tree. A component with two plain members
    // adds 1 for itself and 1 for each member, so nodes is 3, and each later reference to it adds
    // 3 more.
    expanded.nodes = nodes_ - before;
    memo_.emplace(key, expanded);
    return expanded;
  }

  Result<Expanded> field(const Field& field, uint32_t depth) {
    if (depth > kMaxReferenceDepth) return too_deep(field.name());
    std::optional<Text> as_field = fix_entry(field, "field");
    std::optional<Text> as_group = fix_entry(field, "group");
    std::optional<Text> as_component = fix_entry(field, "component");
    int stated = int(as_field.has_value()) + int(as_group.has_value()) + int(as_component.has_value());
    // A member of a real data type carrying a marker is a whole occurrence
    // already; only the Null placeholder stands for a definition.
    if (stated == 0 || field.dtype().tag() != DataTypeKindTag::Null) return members(field, depth);
    if (stated != 1)
      return Error::invalid_record(field.name(), Text::from_static("expected exactly one FIX field, component, or group reference"));
    std::optional<Expanded> target;
    if (as_field) {
      const Field* found = nullptr;
      // Tag and name together give the id tried first; without a tag, or when no field has that
      // id, the name alone decides.
      KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(field));
      if (tag) {
        KS_ASSIGN_OR_RETURN(uint32_t id, fix_id(*tag, as_field->view()));
        found = registry_.field_by_id(id);
      }
      if (found == nullptr) found = registry_.find_definition(DefinitionKind::Field, as_field->view());
      if (found == nullptr) return Error::absent("fields", *as_field);
      KS_TRY(count(1));
      target = Expanded{*found, 0, 1};
    } else {
      DefinitionKind kind = as_group ? DefinitionKind::Group : DefinitionKind::Component;
      const Text& name = as_group ? *as_group : *as_component;
      std::optional<std::pair<DefinitionKind, std::string>> key;
      // An exact name wins over a loose one: the scan runs only when there is none, and then takes
      // the first loose match of the same kind in map order.
      if (definitions_.contains({kind, name.to_string()})) key.emplace(kind, name.to_string());
      for (auto at = definitions_.begin(); !key && at != definitions_.end(); ++at)
        if (at->first.first == kind && string::compare_names_loosely(at->first.second, name.view())) key = at->first;
      if (key) {
        // The depth is passed on unchanged because the definition takes the placeholder's own
        // place and adds no level.
        KS_ASSIGN_OR_RETURN(Expanded expanded, definition(*key, depth));
        target = std::move(expanded);
      } else {
        // A registry definition enters neither the memo nor path_, so each reference walks and
        // counts it anew, and the depth and node limits bound that walk.
        const Field* own = registry_.find_definition(kind, name.view());
        if (own == nullptr || !has_derived_tag(*own)) return Error::absent(kind_word(kind), name);
        KS_ASSIGN_OR_RETURN(Expanded expanded, members(*own, depth));
        target = std::move(expanded);
      }
    }
    // A component or group reference carries the referring member's own tag:
    // one that states none does not take the referenced definition's, and a
    // malformed one is refused. A field reference is that field, tag and all.
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> own_tag, fix_tag(field));
    Field out = target->field.with_name(field.name());
    out.set_nullable(field.nullable());
    if (!own_tag && !as_field) (void)field::remove_field_metadata(out, "FIX:tag");
    // The member's entries are written last and replace the definition's under the same key. They
    // include the reference key itself, so the expanded member still says what it stands for,
    // which reduced needs to turn it back into a placeholder.
    for (const auto& [key, value] : field.metadata()) KS_TRY(field::set_metadata_entry(out, key.view(), value.view()));
    target->field = std::move(out);
    return std::move(*target);
  }

  // Identifiers can name members that exist only once references are expanded, so the type is
  // expanded first; the written spellings are then resolved to positions in the result and stored
  // from those.
  Result<Expanded> members(const Field& field, uint32_t depth) {
    KS_ASSIGN_OR_RETURN(Expanded expanded, expand_members(field, depth));
    // Identifier members name the expanded members canonically.
    if (std::optional<Text> written = fix_entry(expanded.field, "identifiers")) {
      std::vector<Text> spellings = split_every_piece(written->view());
      KS_ASSIGN_OR_RETURN(std::vector<std::size_t> positions, resolve_identifiers(expanded.field, spellings));
      KS_TRY(set_identifiers(expanded.field, positions));
    }
    return expanded;
  }

  Result<Expanded> expand_members(const Field& field, uint32_t depth) {
    if (depth > kMaxReferenceDepth) return too_deep(field.name());
    KS_TRY(count(1));
    const DataType& dtype = field.dtype();
    switch (dtype.tag()) {
      case DataTypeKindTag::Struct: {
        std::vector<Field> children;
        uint32_t height = 0;
        for (const Field& child : dtype.struct_fields()) {
          KS_ASSIGN_OR_RETURN(Expanded expanded, this->field(child, depth + 1));
          height = std::max(height, expanded.height + 1);
          children.push_back(std::move(expanded.field));
        }
        return Expanded{field.with_dtype(datatype::struct_datatype(std::move(children))), height, 0};
      }
      case DataTypeKindTag::Serie:
      case DataTypeKindTag::LargeSerie: {
        KS_ASSIGN_OR_RETURN(Expanded item, this->field(*dtype.item_field(), depth + 1));
        return Expanded{field.with_dtype(datatype::serie_datatype(dtype.tag(), std::move(item.field))), item.height + 1, 0};
      }
      case DataTypeKindTag::Map:
      case DataTypeKindTag::SortedMap: {
        KS_ASSIGN_OR_RETURN(Expanded entries, this->field(dtype.map_type()->entries, depth + 1));
        KS_ASSIGN_OR_RETURN(DataType map, datatype::map_datatype(std::move(entries.field), dtype.tag() == DataTypeKindTag::SortedMap));
        return Expanded{field.with_dtype(std::move(map)), entries.height + 1, 0};
      }
      default: return Expanded{field, 0, 0};
    }
  }

 private:
  // The count is never reset, so limit_ bounds the sum over all definitions of the run, reused
  // copies included.
  Status count(uint64_t nodes) {
    nodes_ += nodes;
    if (nodes_ > limit_)
      return Error::invalid_record(Text::from_static("fix definitions"),
                                   owned("expected at most " + std::to_string(limit_) +
                                         " schema nodes once references are expanded, got more"));
    return ok();
  }

  const FixRegistry& registry_;
  const DefinitionMap& definitions_;
  uint64_t limit_;
  uint64_t nodes_ = 0;
  std::vector<std::pair<DefinitionKind, std::string>> path_;
  std::unordered_map<std::pair<DefinitionKind, std::string>, Expanded, KeyHash> memo_;
};

// The reference a member states, in the order a stored reference is read:
// FIX:field, then FIX:group, then FIX:component.
std::optional<std::pair<std::string_view, Text>> reference_target(const Field& field) {
  for (std::string_view key : {"field", "group", "component"})
    if (std::optional<Text> name = fix_entry(field, key)) return std::pair{key, std::move(*name)};
  return std::nullopt;
}

Result<Field> reduced(const Field& field, bool nested);

// The field with every member of its type reduced.
Result<Field> reduced_members(const Field& field) {
  const DataType& dtype = field.dtype();
  switch (dtype.tag()) {
    case DataTypeKindTag::Struct: {
      std::vector<Field> children;
      children.reserve(dtype.struct_fields().size());
      for (const Field& child : dtype.struct_fields()) {
        KS_ASSIGN_OR_RETURN(Field member, reduced(child, false));
        children.push_back(std::move(member));
      }
      return field.with_dtype(datatype::struct_datatype(std::move(children)));
    }
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie: {
      KS_ASSIGN_OR_RETURN(Field item, reduced(*dtype.item_field(), false));
      return field.with_dtype(datatype::serie_datatype(dtype.tag(), std::move(item)));
    }
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: {
      // The entries field is never itself replaced: its members are.
      KS_ASSIGN_OR_RETURN(Field entries, reduced(dtype.map_type()->entries, true));
      KS_ASSIGN_OR_RETURN(DataType map, datatype::map_datatype(std::move(entries), dtype.tag() == DataTypeKindTag::SortedMap));
      return field.with_dtype(std::move(map));
    }
    default: return field;
  }
}

// With nested set, the field stays as it is whatever reference key it carries, and only its
// members are reduced. Otherwise a reference key ends the walk here, and the expanded type below
// it is dropped.
Result<Field> reduced(const Field& field, bool nested) {
  if (!nested)
    if (std::optional<std::pair<std::string_view, Text>> target = reference_target(field)) {
      Field out = field::new_field(field.name().view(), DataType(), field.nullable());
      // The name as the member states it, so the definition reads back equal.
      KS_TRY(field::set_metadata_entry(out, std::string("FIX:").append(target->first), target->second.view()));
      // The tag is parsed and written anew, not copied as text, so one that does not read as a tag
      // refuses the whole definition.
      if (std::optional<Text> tag = fix_entry(field, "tag")) {
        std::optional<int32_t> parsed = parse_tag(tag->view());
        if (!parsed) return expected_error("FIX:tag", "a FIX tag, a decimal integer from 1 to 2147483647", tag->view());
        KS_TRY(set_fix_tag(out, *parsed));
      }
      return out;
    }
  return reduced_members(field);
}

}  // namespace

// The definition enters at its members, so a reference key on the definition itself does not turn
// it into a placeholder.
Result<Field> reference_form(const Field& definition) { return reduced_members(definition); }

Result<DefinitionMap> expand_references(const FixRegistry& registry, const DefinitionMap& definitions,
                                        const LocateDefinition& locate, uint64_t node_limit) {
  Resolver resolver(registry, definitions, node_limit);
  DefinitionMap out;
  for (const auto& [key, field] : definitions) {
    Result<Expanded> expanded = resolver.definition(key, 0);
    // locate receives the definition the loop has reached, even when the refusal arose in one it
    // refers to.
    if (!expanded) return locate ? locate(key.first, key.second, std::move(expanded.error())) : std::move(expanded.error());
    out.emplace(key, std::move(expanded->field));
  }
  return out;
}

}  // namespace kestrum::fix
