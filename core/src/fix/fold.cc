// Folding: the lenient doors of the registry, where a field or definition
// arriving from a source joins the one the registry holds instead of
// replacing it, and the per-key merge of FIX properties they share.
#include <algorithm>
#include <array>
#include <map>
#include <unordered_set>

#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/log/log.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

constexpr std::string_view kFixPrefix = "FIX:";

// Text for the tag clash reported by merge_fix_properties: tag 55 reads "Some(55)" and a missing
// tag "None", so a clash between the two reads "tag Some(55) merged with None".
std::string tag_text(std::optional<int32_t> tag) {
  return tag ? "Some(" + std::to_string(*tag) + ")" : std::string("None");
}

// The "FIX:" entries of a field by property name, in key order.
std::map<std::string, std::string> fix_properties(const Field& field) {
  // The prefix is cut off here and put back by with_fix_properties, so callers look properties up
  // by plain names such as "codeset". The map holds copies, which stay usable while the field they
  // came from is being changed.
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : field.metadata())
    if (key.view().starts_with(kFixPrefix)) out.emplace(std::string(key.view().substr(kFixPrefix.size())), value.to_string());
  return out;
}

// The receiver with every "FIX:" entry replaced by `properties`.
Result<Field> with_fix_properties(const Field& receiver, const std::map<std::string, std::string>& properties) {
  Field out = receiver;
  // The loop runs over a separate map of copies, so removing entries from `out` does not disturb
  // it. The old entries go first: a property missing from `properties` is dropped rather than left
  // behind, while metadata without the prefix stays.
  for (const auto& [name, value] : fix_properties(receiver)) (void)field::remove_field_metadata(out, std::string(kFixPrefix) + name);
  for (const auto& [name, value] : properties) KS_TRY(field::set_metadata_entry(out, std::string(kFixPrefix) + name, value));
  return out;
}

// A copy of `arrival` under `name` whose metadata is the union of both, the
// arrival winning a clash.
Result<Field> receiver_of(const Field& arrival, const Field& stored) {
  Field out = arrival.with_name(stored.name());
  for (const auto& [key, value] : stored.metadata())
    if (!arrival.metadata().contains(key)) KS_TRY(field::set_metadata_entry(out, key.view(), value.view()));
  return out;
}

Error datatype_mismatch(const Field& stored, int32_t id, const Field& arrival) {
  return datatype_mismatch_error(stored, id, arrival);
}

// The pointer leads into the field's own data type, so it is good only while that field stays
// alive and unchanged. A type that is neither a serie nor a map gives nullptr, which
// fold_definition turns into an error.
const Field* item_of(const Field& field) {
  const DataType& dtype = field.dtype();
  if (dtype.tag() == DataTypeKindTag::Serie || dtype.tag() == DataTypeKindTag::LargeSerie) return dtype.item_field();
  if (dtype.tag() == DataTypeKindTag::Map || dtype.tag() == DataTypeKindTag::SortedMap) return &dtype.map_type()->entries;
  return nullptr;
}

std::optional<std::pair<DefinitionKind, Text>> stored_reference(const Field& field) {
  // The first entry present decides, in the order field, group, component.
  if (auto name = fix_entry(field, "field")) return std::make_pair(DefinitionKind::Field, *name);
  if (auto name = fix_entry(field, "group")) return std::make_pair(DefinitionKind::Group, *name);
  if (auto name = fix_entry(field, "component")) return std::make_pair(DefinitionKind::Component, *name);
  return std::nullopt;
}

// How a member reads in a mismatch: the definition it refers to, if any,
// then its data type.
void write_member_form(std::string& out, const Field& member) {
  if (auto reference = stored_reference(member)) {
    out.append("a reference to ");
    out.append(kind_word(reference->first).view());
    out.push_back(' ');
    out.append(reference->second.view());
    out.append(", ");
  }
  out.append("the datatype ");
  datatype::write_datatype_text(out, member.dtype());
}

// Two occurrences that refer to one definition (same kind, loosely equal
// names) are one occurrence, whatever copy of it each carries.
bool same_reference(const Field& a, const Field& b) {
  auto mine = stored_reference(a);
  auto theirs = stored_reference(b);
  return mine && theirs && mine->first == theirs->first &&
         string::compare_names_loosely(mine->second.view(), theirs->second.view());
}

// Whether an incoming member may fold into the held one: two references
// must name one definition (same kind, loosely equal names), whatever types
// their copies carry; otherwise the data types must be equal.
bool members_compatible(const Field& held, const Field& incoming) {
  if (stored_reference(held) && stored_reference(incoming)) return same_reference(held, incoming);
  // Also reached when just one of the two members is a reference: the data types alone then
  // decide.
  return held.dtype() == incoming.dtype();
}

}  // namespace

Status merge_fix_properties(Field& receiver, const Field& giver) {
  // The two tags must agree, and a missing tag agrees only with a missing one. Callers that join
  // fields with different tags level them first, as merge_into_named and fold_definition do. The
  // receiver is assigned only in the last step, so an earlier error leaves it as it was.
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> own_tag, fix_tag(receiver));
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> giver_tag, fix_tag(giver));
  if (own_tag != giver_tag)
    return Error::conflict("fix field", "fix field",
                           owned("tag " + tag_text(own_tag) + " merged with " + tag_text(giver_tag)));
  // These properties hold one value each, so two different values cannot be joined and are
  // refused; a side that lacks the entry raises no conflict. Letter case counts for msgtype alone,
  // because "A" and "a" are two different FIX message types.
  for (std::string_view key : {"counter", "component", "field", "group", "msgtype"}) {
    std::optional<Text> mine = fix_entry(receiver, key);
    std::optional<Text> theirs = fix_entry(giver, key);
    if (!mine || !theirs) continue;
    bool same = key == "msgtype" ? mine->view() == theirs->view()
                                 : string::equal_ignoring_ascii_case(mine->view(), theirs->view());
    if (!same)
      return Error::conflict("one FIX reference", "conflicting references",
                             owned(std::string(key) + ": expected " + quoted(mine->view()) + ", got " + quoted(theirs->view())));
  }
  KS_ASSIGN_OR_RETURN(std::vector<int32_t> tags, fix_alternate_tags(receiver));
  KS_ASSIGN_OR_RETURN(std::vector<int32_t> giver_tags, fix_alternate_tags(giver));
  // The receiver's tags keep their order and the giver's new ones follow: 10, 20 joined with 20,
  // 30 gives 10, 20, 30.
  for (int32_t tag : giver_tags)
    if (std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
  KS_TRY(check_fix_names(receiver));
  KS_TRY(check_fix_names(giver));
  // Names equal apart from ASCII letter case count as one, and the spelling met first, the
  // receiver's, is the one kept.
  std::vector<Text> names = fix_names(receiver);
  for (const Text& alias : fix_names(giver))
    if (std::ranges::none_of(names, [&](const Text& n) { return string::equal_ignoring_ascii_case(n.view(), alias.view()); }))
      names.push_back(alias);
  std::vector<Text> branches;
  for (const Field* side : std::array<const Field*, 2>{&receiver, &giver})
    if (std::optional<Text> stored = fix_entry(*side, "branches"))
      for (Text& piece : split_pieces(stored->view())) branches.push_back(std::move(piece));

  // The merged lists are written through their setters on a scratch field,
  // which checks and formats them exactly as a direct write would.
  Field scratch = field::new_field("scratch", DataType(), true);
  KS_TRY(set_fix_tags(scratch, tags));
  KS_TRY(set_fix_names(scratch, names));
  KS_TRY(set_fix_branches(scratch, branches));

  std::map<std::string, std::string> mine = fix_properties(receiver);
  std::map<std::string, std::string> theirs = fix_properties(giver);
  static constexpr std::array<std::string_view, 3> kLists = {"tags", "names", "branches"};
  std::map<std::string, std::string> merged;
  // emplace does not overwrite, so the order of insertion below is the order of precedence: the
  // joined lists, then the giver's codeset, then the receiver's other properties, then whatever
  // only the giver has. Moving one of these steps changes who wins a clash.
  for (std::string_view list : kLists)
    if (std::optional<Text> text = fix_entry(scratch, list)) merged.emplace(list, text->to_string());
  // The giver's codeset beats the receiver's, against the general rule. For scalar fields the
  // giver is the stored field, so an arrival cannot move it to another codeset;
  // fold_codeset_members brings the arrival's codes over instead.
  if (auto at = theirs.find("codeset"); at != theirs.end()) merged.emplace("codeset", at->second);
  for (const auto* side : {&mine, &theirs})
    for (const auto& [name, value] : *side)
      if (std::ranges::find(kLists, name) == kLists.end()) merged.emplace(name, value);
  KS_ASSIGN_OR_RETURN(receiver, with_fix_properties(receiver, merged));
  return ok();
}

Status FixRegistry::fold_codeset_members(std::size_t position, const Field& arrival) {
  // Nothing is done unless both fields name a codeset and the names differ. The arriving codeset
  // is looked up in this registry, and one that it does not hold adds no codes and is no error.
  std::optional<Text> stored_set = fix_entry(fields_[position], "codeset");
  std::optional<Text> arriving_set = fix_entry(arrival, "codeset");
  if (!stored_set || !arriving_set || string::compare_names_loosely(stored_set->view(), arriving_set->view())) return ok();
  const std::string* incoming = find_codeset(arriving_set->view());
  if (incoming == nullptr) return ok();
  KS_ASSIGN_OR_RETURN(std::vector<CodeEntry> codes, read_code_entries(*incoming));
  return merge_codeset(stored_set->view(), codes);
}

Status FixRegistry::merge_into_identity(Field field) {
  KS_ASSIGN_OR_RETURN(TagIdentity identity, require_fix_tag(field));
  std::optional<std::size_t> same = same_identity_position(identity.tag, identity.id, field.name().view());
  if (!same)
    return Error::absent("fix field", owned("identifier " + std::to_string(static_cast<int32_t>(identity.id))));
  // This may change a codeset before the checks below can fail. The public calls add_field,
  // add_fields and update run the merge on a staged copy, so a failure after this point does not
  // reach the live registry.
  KS_TRY(fold_codeset_members(*same, field));
  const Field& stored = fields_[*same];
  if (field.dtype() != stored.dtype()) return datatype_mismatch(stored, static_cast<int32_t>(identity.id), field);
  // The receiver starts as the arrival, so the arrival's plain metadata wins a clash, yet it
  // carries the stored name.
  KS_ASSIGN_OR_RETURN(Field receiver, receiver_of(field, stored));
  KS_TRY(merge_fix_properties(receiver, stored));
  KS_TRY(check_definition(DefinitionKind::Field, receiver));
  KS_ASSIGN_OR_RETURN(std::vector<int32_t> alternates, fix_alternate_tags(receiver));
  KS_TRY(check_field_claims(receiver, identity, alternates, *same));
  replace_field_at(*same, std::move(receiver));
  return ok();
}

Status FixRegistry::merge_into_named(std::size_t position, Field field) {
  KS_ASSIGN_OR_RETURN(TagIdentity arriving, require_fix_tag(field));
  KS_TRY(fold_codeset_members(position, field));
  const Field stored = fields_[position];
  KS_ASSIGN_OR_RETURN(TagIdentity held, require_fix_tag(stored));
  if (field.dtype() != stored.dtype()) return datatype_mismatch(stored, static_cast<int32_t>(held.id), field);
  KS_ASSIGN_OR_RETURN(Field receiver, receiver_of(field, stored));
  // The receiver began as a copy of the arrival; nullability and tag are set back to the stored
  // field's here. The tag has to be reset before merge_fix_properties, which refuses two different
  // tags.
  receiver.set_nullable(stored.nullable());
  KS_TRY(set_fix_tag(receiver, held.tag));
  // The arrival's own alternate tags and names join the stored field's lists
  // by hand below; the merge must not see them twice.
  KS_ASSIGN_OR_RETURN(std::vector<int32_t> arriving_tags, fix_alternate_tags(field));
  std::vector<Text> arriving_names = fix_names(field);
  KS_TRY(merge_fix_properties(receiver, stored));

  KS_ASSIGN_OR_RETURN(std::vector<int32_t> tags, fix_alternate_tags(stored));
  for (int32_t tag : arriving_tags)
    if (tag != held.tag && std::ranges::find(tags, tag) == tags.end()) tags.push_back(tag);
  // The arriving main tag becomes an alternate of the stored field, unless another field already
  // answers to it. With a stored tag 100 and an arriving tag 200 that is free, 200 joins the
  // alternates; if a different field holds 200, it stays there and the merge goes on.
  if (std::optional<std::size_t> other = tag_position(arriving.tag); other && *other != position) {
    KS_LOG(log::Level::Debug, "kestrum::fix::registry", "tag {} of {} stays with {}", arriving.tag,
           quoted(field.name().view()), quoted(fields_[*other].name().view()));
  } else if (arriving.tag != held.tag && std::ranges::find(tags, arriving.tag) == tags.end()) {
    tags.push_back(arriving.tag);
  }
  std::vector<Text> names = fix_names(stored);
  arriving_names.push_back(field.name());
  for (const Text& candidate : arriving_names) {
    // The arrival's own name was added to the candidates, so it survives as an alias when it
    // differs from the stored name. Loose comparison keeps out mere respellings.
    bool known = string::compare_names_loosely(candidate.view(), stored.name().view()) ||
                 std::ranges::any_of(names, [&](const Text& n) { return string::compare_names_loosely(n.view(), candidate.view()); });
    if (!known) names.push_back(candidate);
  }
  // These writes replace the lists that merge_fix_properties produced, which is why both were
  // rebuilt from `stored` and not from the receiver.
  KS_TRY(set_fix_tags(receiver, tags));
  KS_TRY(set_fix_names(receiver, names));
  KS_TRY(check_definition(DefinitionKind::Field, receiver));
  KS_ASSIGN_OR_RETURN(std::vector<int32_t> alternates, fix_alternate_tags(receiver));
  KS_TRY(check_field_claims(receiver, held, alternates, position));
  replace_field_at(position, std::move(receiver));
  return ok();
}

Result<FoldOutcome> FixRegistry::fold_scalar_field(Field field) {
  if (has_derived_tag(field)) return FoldOutcome::Skipped;
  KS_ASSIGN_OR_RETURN(TagIdentity identity, require_fix_tag(field));
  // Matching goes from strict to lenient: the same identity first, then, only if the tag is not
  // held at all, the name, then an alias. A held tag under another identity skips the name search
  // and goes on to be inserted as a field of its own.
  if (same_identity_position(identity.tag, identity.id, field.name().view())) {
    KS_TRY(merge_into_identity(std::move(field)));
    return FoldOutcome::Merged;
  }
  if (!by_tag_.contains(identity.tag)) {
    std::optional<std::size_t> named = name_position(field.name().view());
    if (!named) named = alias_position(field.name().view());
    if (named) {
      KS_TRY(merge_into_named(*named, std::move(field)));
      return FoldOutcome::Merged;
    }
  }
  KS_TRY(check_definition(DefinitionKind::Field, field));
  KS_TRY(insert_scalar_field(std::move(field)));
  return FoldOutcome::Added;
}

Result<std::vector<Field>> FixRegistry::merge_members(std::string_view parent, std::span<const Field> held,
                                                      std::span<const Field> incoming) const {
  // Held members keep their place and their own copy, and new ones go to the end: Side, Price
  // joined with Price, Qty gives Side, Price, Qty. The search runs over `out`, so a member that
  // occurs twice in `incoming` is checked against its first copy.
  std::vector<Field> out(held.begin(), held.end());
  for (const Field& member : incoming) {
    auto match = std::ranges::find_if(out, [&](const Field& h) { return string::compare_names_loosely(h.name().view(), member.name().view()); });
    if (match == out.end()) {
      out.push_back(member);
      continue;
    }
    if (!members_compatible(*match, member)) {
      std::string reason = "expected ";
      write_member_form(reason, *match);
      reason.append(" stored for it, got ");
      write_member_form(reason, member);
      return Error::invalid_record(owned(std::string(parent) + "." + match->name().to_string()), owned(reason));
    }
  }
  return out;
}

Result<bool> FixRegistry::fold_definition(DefinitionKind kind, Field field) {
  KS_TRY(check_definition_name(field.name().view()));
  // A definition arriving from another registry may carry its copies of
  // definitions this one has since folded: its occurrences follow the held ones.
  if (std::optional<Field> fresh = refreshed_definition(kind, field)) field = std::move(*fresh);
  // A definition not held yet is added whole and answers true; the merging path below answers
  // false, which fold_field reports as Merged.
  const Field* held = catalog_.find_loosely(kind, field.name().view());
  if (held == nullptr) {
    KS_TRY(add_definition(kind, std::move(field)));
    return true;
  }
  Field merged = *held;
  if (kind == DefinitionKind::Component) {
    if (field.dtype().tag() != DataTypeKindTag::Struct) return Error::invalid_record(field.name(), Text::from_static("expected a Struct datatype"));
    KS_ASSIGN_OR_RETURN(std::vector<Field> members,
                        merge_members(held->name().view(), held->dtype().struct_fields(), field.dtype().struct_fields()));
    merged = merged.with_dtype(datatype::struct_datatype(std::move(members)));
  } else {
    const Field* held_item = item_of(*held);
    const Field* incoming_item = item_of(field);
    if (held_item == nullptr || incoming_item == nullptr)
      return Error::invalid_record(field.name(), Text::from_static("expected a group occurrence"));
    std::optional<std::pair<DefinitionKind, Text>> held_reference = stored_reference(*held_item);
    if (held_reference && held_reference->first == DefinitionKind::Component && !stored_reference(*incoming_item) &&
        incoming_item->dtype().tag() == DataTypeKindTag::Struct) {
      // The group's occurrence is a component: new members join the
      // component, and the group's copy of it follows.
      const Field* component = catalog_.find_loosely(DefinitionKind::Component, held_reference->second.view());
      if (component == nullptr) return Error::absent(kind_word(DefinitionKind::Component), held_reference->second);
      KS_ASSIGN_OR_RETURN(std::vector<Field> members, merge_members(component->name().view(), component->dtype().struct_fields(),
                                                                    incoming_item->dtype().struct_fields()));
      KS_TRY(add_definition(DefinitionKind::Component, component->with_dtype(datatype::struct_datatype(std::move(members)))));
      // add_definition has changed the catalog, so the group is looked up again before it is used:
      // the earlier pointer may no longer be good, and the new one shows the group with its
      // updated component.
      held = catalog_.find_loosely(kind, field.name().view());
      merged = *held;
    } else if (!held_reference && !stored_reference(*incoming_item) &&
        held_item->dtype().tag() == DataTypeKindTag::Struct && incoming_item->dtype().tag() == DataTypeKindTag::Struct) {
      KS_ASSIGN_OR_RETURN(std::vector<Field> members,
                          merge_members(held->name().view(), held_item->dtype().struct_fields(), incoming_item->dtype().struct_fields()));
      // Both occurrences are plain structs: the held item keeps its name and metadata and gets the
      // joined members, then is wrapped again in the same kind of container, large serie and
      // sorted map included.
      Field item = held_item->with_dtype(datatype::struct_datatype(std::move(members)));
      if (held->dtype().tag() == DataTypeKindTag::Serie || held->dtype().tag() == DataTypeKindTag::LargeSerie) {
        merged = merged.with_dtype(datatype::serie_datatype(held->dtype().tag(), std::move(item)));
      } else {
        KS_ASSIGN_OR_RETURN(DataType map, datatype::map_datatype(std::move(item), held->dtype().tag() == DataTypeKindTag::SortedMap));
        merged = merged.with_dtype(std::move(map));
      }
    } else if (!members_compatible(*held_item, *incoming_item)) {
      std::string reason = "expected ";
      write_member_form(reason, *held_item);
      reason.append(" stored for it, got ");
      write_member_form(reason, *incoming_item);
      return Error::invalid_record(owned(held->name().to_string() + "." + held_item->name().to_string()), owned(reason));
    }
  }
  // The incoming definition's FIX facts join the held one's; its tag is the held tag.
  Field incoming_facts = field;
  (void)field::remove_field_metadata(incoming_facts, "FIX:tag");
  // With the held tag written in, or none on either side, the tag test of merge_fix_properties
  // passes whatever tag the incoming definition had.
  if (std::optional<Text> held_tag = fix_entry(*held, "tag")) KS_TRY(field::set_metadata_entry(incoming_facts, "FIX:tag", held_tag->view()));
  KS_TRY(merge_fix_properties(merged, incoming_facts));
  KS_TRY(add_definition(kind, std::move(merged)));
  return false;
}

Result<FoldOutcome> FixRegistry::fold_field(Field field) {
  KS_ASSIGN_OR_RETURN(DefinitionKind kind, definition_category(field));
  if (kind == DefinitionKind::Field) return fold_scalar_field(std::move(field));
  // A group or component with a derived tag is skipped only when one of its name is already held,
  // whereas fold_scalar_field skips every field that has such a tag.
  if (has_derived_tag(field) && find_definition(kind, field.name().view()) != nullptr) return FoldOutcome::Skipped;
  KS_ASSIGN_OR_RETURN(bool added, fold_definition(kind, std::move(field)));
  return added ? FoldOutcome::Added : FoldOutcome::Merged;
}

Result<FoldOutcome> FixRegistry::add_field(Field field) {
  // The work happens on a full copy that replaces this registry only after validate succeeds, so
  // an error leaves the registry untouched.
  FixRegistry staged = *this;
  KS_ASSIGN_OR_RETURN(FoldOutcome outcome, staged.fold_field(std::move(field)));
  KS_TRY(staged.validate());
  *this = std::move(staged);
  return outcome;
}

Result<std::pair<std::size_t, std::size_t>> FixRegistry::add_fields(std::span<const Field> fields) {
  // One copy serves the whole batch, so a single failing field discards them all. Later fields see
  // what earlier ones added. Skipped fields are in neither count: two added, two merged and one
  // skipped return 2 and 2.
  FixRegistry staged = *this;
  std::size_t added = 0;
  std::size_t merged = 0;
  for (const Field& field : fields) {
    KS_ASSIGN_OR_RETURN(FoldOutcome outcome, staged.fold_field(field));
    if (outcome == FoldOutcome::Added) ++added;
    if (outcome == FoldOutcome::Merged) ++merged;
  }
  KS_LOG(log::Level::Debug, "kestrum::fix::registry", "added {} and merged {} fix field definitions", added, merged);
  KS_TRY(staged.validate());
  *this = std::move(staged);
  return std::make_pair(added, merged);
}

Status FixRegistry::update(Field field) {
  KS_ASSIGN_OR_RETURN(DefinitionKind kind, definition_category(field));
  FixRegistry staged = *this;
  if (kind == DefinitionKind::Field) {
    // A held name under another identity (another tag, or none) is a
    // different field, not an absent one.
    if (std::optional<std::size_t> named = name_position(field.name().view())) {
      KS_ASSIGN_OR_RETURN(std::optional<int32_t> held, fix_field_id(fields_[*named]));
      KS_ASSIGN_OR_RETURN(std::optional<int32_t> arriving, fix_field_id(field));
      if (held != arriving)
        return Error::conflict("the existing FIX identity", "a different FIX identity", field.name());
    }
    // Unlike add_field, this needs a field of the same identity to be present and returns the
    // absent error otherwise.
    KS_TRY(staged.merge_into_identity(std::move(field)));
  } else {
    // Groups and components are replaced by the given definition here, not joined member by member
    // as in fold_definition.
    const Field* held = staged.catalog_.find_loosely(kind, field.name().view());
    if (held == nullptr) return Error::absent(kind_word(kind), field.name());
    // The held definition is the one updated, under its own spelling.
    field.set_name(held->name());
    KS_TRY(staged.add_definition(kind, std::move(field)));
  }
  KS_TRY(staged.validate());
  *this = std::move(staged);
  return ok();
}

}  // namespace kestrum::fix
