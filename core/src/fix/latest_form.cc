/*
 * Rewrites a message's row so that its entries take the registry's own fields, duplicates of one
 * definition merge, and replacement rules move retired values to where they are now stated.
 * latest_form_row leads: is_latest_form checks the row without changing it, and only a row that
 * fails, or has a rule that applies, is unfolded into an EntryList, changed and folded back by
 * entries_to_row. RulePlanner plans a rule as EntryPlans against the untouched list, and
 * apply_entry_plan carries them out only once all could be planned. Compiled plans, bound filters
 * and field facts are kept per thread.
 */
#include "kestrum/fix/latest_form.h"

#include "kestrum/fix/block_memo.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <span>
#include <tuple>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/document/readers.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/bind.h"
#include "kestrum/expression/bound_selector.h"
#include "kestrum/expression/eval_row.h"
#include "kestrum/expression/plan.h"
#include "kestrum/expression/statement.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/message.h"
#include "kestrum/fix/own_definitions.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/wire/hash_feed.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;
using scalar::ScalarKind;

// Reads the field's own entry alone, without asking the registry, so a field that merely has a
// known name gets no tag here.
std::optional<int32_t> own_tag(const Field& f) {
  std::optional<Text> t = fix_entry(f, "tag");
  return t ? parse_tag(t->view()) : std::nullopt;
}
std::optional<int32_t> own_counter(const Field& f) {
  std::optional<Text> t = fix_entry(f, "counter");
  return t ? parse_tag(t->view()) : std::nullopt;
}

// The counter a group field states: its metadata map's, read once per map
// and thread while the same map comes back message after message.
std::optional<int32_t> group_counter(const Field& f) {
  return map_memo<std::optional<int32_t>>(f, [](const Field& field) { return own_counter(field); });
}

bool is_map_kind(const Field& f) {
  return f.dtype().tag() == DataTypeKindTag::Map || f.dtype().tag() == DataTypeKindTag::SortedMap;
}

// The struct element of a group-shaped datatype, else nothing.
const Field* group_element(const Field& f) {
  const DataType& t = f.dtype();
  const Field* element = nullptr;
  switch (t.tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie: element = t.item_field(); break;
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap: element = t.map_type() ? &t.map_type()->entries : nullptr; break;
    default: break;
  }
  // A list of plain values is no group: only an element with struct members can hold occurrences.
  return element != nullptr && element->dtype().tag() == DataTypeKindTag::Struct ? element : nullptr;
}

// All three must hold. A group field whose value is null fails on the serie test and so stays an
// ordinary entry, which find_group_entry allows for.
bool has_group_shape(const Field& f, const Scalar& value) {
  return group_element(f) != nullptr && scalar::is_serie_kind(value.kind()) && own_counter(f).has_value();
}

bool is_nested_datatype(const Field& f) { return f.dtype().is_nested(); }

// A tag whose definition is a nested type counts as undefined here, so no scalar is written into a
// group's field.
const Field* scalar_definition(const FixRegistry& registry, int32_t tag) {
  const Field* f = registry.field_by_tag(tag);
  return f != nullptr && !is_nested_datatype(*f) ? f : nullptr;
}

// The scalar definition of a tag, else the map-kind group counted by it.
const Field* target_definition(const FixRegistry& registry, int32_t tag) {
  if (const Field* f = scalar_definition(registry, tag)) return f;
  const Field* g = registry.group_counted_by(tag);
  return g != nullptr && is_map_kind(*g) ? g : nullptr;
}

bool is_text_value(const Scalar& v) { return scalar::is_string_kind(v.kind()); }

}  // namespace

// Reads a value in the definition's datatype in two steps: a direct coercion, then the value's
// text taken as wire text. Null means that neither gave a value, which callers take as no reading
// rather than as an error.
Scalar value_for_field(const FixRegistry& registry, const Field& stated, const Scalar& value) {
  (void)registry;
  if (value.is_null()) return Scalar::null();
  const Field definition = clock_read_definition(stated);
  // Text skips the coercion so that it is read by the wire rules; for other values a coercion that
  // fails or gives null still falls through to the text.
  if (!is_text_value(value))
    if (Result<Scalar> c = value::coerce_to_field(definition, value); c && !c->is_null()) return *c;
  std::optional<std::string> text = entry_text(value);
  if (!text) return Scalar::null();
  Result<Scalar> read = read_wire_value(definition, *text);
  return read ? *read : Scalar::null();
}

namespace {

// Text that does not read gives null, and scalar_assignment turns null into a skip, so a literal
// the target cannot hold cancels its rule.
Scalar parse_fix_text(const Field& definition, std::string_view text) {
  Result<Scalar> read = read_wire_value(definition, text);
  return read ? *read : Scalar::null();
}

// Entries written by rules state a value, and is_latest_form wants a message field nullable only
// when its value is null.
Field nonnull(Field f) {
  f.set_nullable(false);
  return f;
}

// Empty words are kept: two spaces in a row give an empty word between them and an empty text
// gives one empty word, so join_words restores the text exactly.
std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t sp = text.find(' ', start);
    out.emplace_back(text.substr(start, sp == std::string_view::npos ? std::string_view::npos : sp - start));
    if (sp == std::string_view::npos) break;
    start = sp + 1;
  }
  return out;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i) out += ' ';
    out += words[i];
  }
  return out;
}

// The default plan says that a write cannot be made; callers then give up the whole rule, not just
// this write.
EntryPlan skip() { return EntryPlan{}; }
EntryPlan place(std::optional<std::size_t> at, ContentEntry entry) {
  EntryPlan p;
  p.kind = EntryPlan::Kind::Place;
  p.place = EntryPlacement{at, std::move(entry)};
  return p;
}

}  // namespace

// ---- Content entries ---------------------------------------------------------------------

EntryList content_entries(std::span<const Field> fields, std::span<const Scalar> values) {
  std::size_t n = std::min(fields.size(), values.size());
  EntryList out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const Field& f = fields[i];
    const Scalar& v = values[i];
    if (has_group_shape(f, v)) {
      // A group entry keeps its occurrences in slots and leaves its own value null; entries_to_row
      // builds the value anew from the slots.
      ContentEntry g{f, Scalar::null(), true, {}};
      std::span<const Field> members = group_element(f)->dtype().struct_fields();
      for (const Scalar& item : v.serie_items()) {
        // An item that is no serie, such as a null, becomes an empty slot, so the occurrences
        // after it keep their positions.
        if (scalar::is_serie_kind(item.kind())) g.slots.emplace_back(content_entries(members, item.serie_items()));
        else g.slots.emplace_back(std::nullopt);
      }
      out.push_back(std::move(g));
    } else {
      out.push_back(ContentEntry::scalar(f, v));
    }
  }
  return out;
}

// Folds entries back into parallel fields and values. A group's datatype is built from what its
// occurrences now hold rather than copied, since entries may have been added, renamed or dropped.
Result<std::pair<std::vector<Field>, std::vector<Scalar>>> entries_to_row(EntryList entries) {
  std::pair<std::vector<Field>, std::vector<Scalar>> out;
  out.first.reserve(entries.size());
  out.second.reserve(entries.size());
  for (ContentEntry& e : entries) {
    if (!e.is_group) {
      out.first.push_back(std::move(e.field));
      out.second.push_back(std::move(e.value));
      continue;
    }
    // Occurrences stating A, B and B, C share the members A, B, C; their rows become A, B, null
    // and null, B, C.
    std::vector<std::optional<std::pair<std::vector<Field>, std::vector<Scalar>>>> rebuilt;
    rebuilt.reserve(e.slots.size());
    bool any_absent = false;
    std::vector<Field> members;
    std::map<std::string, std::size_t, std::less<>> member_at;
    for (InstanceSlot& slot : e.slots) {
      if (!slot) {
        any_absent = true;
        rebuilt.emplace_back(std::nullopt);
        continue;
      }
      KS_ASSIGN_OR_RETURN(auto row, entries_to_row(std::move(*slot)));
      for (const Field& f : row.first) {
        // Members are joined by name, so the first occurrence stating a name settles the member's
        // field.
        if (member_at.contains(f.name().view())) continue;
        member_at.emplace(f.name().to_string(), members.size());
        Field copy = f;
        // A member need not be in every occurrence, and is_latest_form also demands nullable
        // members inside a group.
        copy.set_nullable(true);
        members.push_back(std::move(copy));
      }
      rebuilt.emplace_back(std::move(row));
    }
    const Field* element_was = group_element(e.field);
    Text element_name = element_was ? element_was->name() : Text::from_static("item");
    KS_TRY(datatype::check_unique_child_names(members, "StructType"));
    // The element is nullable exactly when some slot is empty, the equality group_in_latest_form
    // tests.
    Field element = field::new_field(element_name, datatype::struct_datatype(members), any_absent);
    // A map group comes out as a Serie; this is how the maps that group_in_latest_form refuses are
    // converted.
    DataTypeKindTag kind =
        e.field.dtype().tag() == DataTypeKindTag::LargeSerie ? DataTypeKindTag::LargeSerie : DataTypeKindTag::Serie;
    Field group = field::new_field_with_metadata(e.field.name(), datatype::serie_datatype(kind, element),
                                                 e.field.nullable(), e.field.metadata_map());
    std::vector<Scalar> items;
    items.reserve(rebuilt.size());
    for (auto& row : rebuilt) {
      if (!row) {
        items.push_back(Scalar::null());
        continue;
      }
      std::vector<Scalar> cells(members.size(), Scalar::null());
      for (std::size_t i = 0; i < row->first.size(); ++i) {
        auto it = member_at.find(row->first[i].name().view());
        // When an occurrence states a name twice, its first value that is not null fills the cell.
        if (it != member_at.end() && cells[it->second].is_null()) cells[it->second] = std::move(row->second[i]);
      }
      items.push_back(scalar::serie_scalar_from_values(std::move(cells)));
    }
    out.first.push_back(std::move(group));
    out.second.push_back(scalar::serie_scalar_from_values(std::move(items)));
  }
  return out;
}

// ---- Lookups and plans -------------------------------------------------------------------

std::optional<std::size_t> find_tagged_field(const EntryList& entries, int32_t tag, std::string_view name) {
  // The tag is tried over the whole list before the name, so a later entry with the right tag wins
  // over an earlier one that only has the name.
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_group && own_tag(entries[i].field) == tag) return i;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_group && entries[i].field.name().view() == name) return i;
  return std::nullopt;
}

std::optional<std::size_t> find_group_entry(const EntryList& entries, int32_t counter, std::string_view name) {
  // A group field with a null value counts too, since content_entries keeps it as a plain entry;
  // one with some other value that is no group does not.
  auto candidate = [](const ContentEntry& e) {
    return e.is_group || (e.value.is_null() && group_element(e.field) != nullptr);
  };
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (candidate(entries[i]) && own_counter(entries[i].field) == counter) return i;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (candidate(entries[i]) && string::compare_names_loosely(entries[i].field.name().view(), name)) return i;
  return std::nullopt;
}

// Planners ask this before adding an entry, because a row's struct cannot have two children of one
// name.
bool has_entry_named(const EntryList& entries, std::string_view name) {
  return std::ranges::any_of(entries, [&](const ContentEntry& e) { return e.field.name().view() == name; });
}

std::optional<std::size_t> find_entry_for_tag(const FixRegistry& registry, const EntryList& entries, int32_t tag) {
  std::string_view hint;
  if (const Field* f = target_definition(registry, tag)) hint = f->name().view();
  return find_tagged_field(entries, tag, hint);
}

namespace {

// Indexes come from the list as it was planned; they still fit because plans replace or append
// entries and never remove or reorder them.
void place_entry(EntryList& entries, EntryPlacement placement) {
  if (placement.replace) entries.at(*placement.replace) = std::move(placement.entry);
  else entries.push_back(std::move(placement.entry));
}

}  // namespace

// Carries out a plan without checking it again, so the list must be the one it was planned
// against, changed since by nothing but plans made with it.
void apply_entry_plan(EntryList& entries, EntryPlan plan) {
  switch (plan.kind) {
    case EntryPlan::Kind::Skip: return;
    case EntryPlan::Kind::Place: place_entry(entries, std::move(*plan.place)); return;
    case EntryPlan::Kind::Descend: break;
  }
  DescendPlan& d = *plan.descend;
  std::size_t at = 0;
  if (!d.group_index) {
    if (!d.group_field) return;
    entries.push_back(ContentEntry{std::move(*d.group_field), Scalar::null(), true, {}});
    at = entries.size() - 1;
  } else {
    at = *d.group_index;
  }
  ContentEntry& group = entries.at(at);
  // The entry was a group field with a null value: it becomes a group without occurrences before
  // one is added.
  if (!group.is_group) {
    group.is_group = true;
    group.value = Scalar::null();
    group.slots.clear();
  }
  std::size_t slot = 0;
  if (!d.instance_index) {
    group.slots.emplace_back(EntryList{});
    slot = group.slots.size() - 1;
  } else {
    slot = *d.instance_index;
  }
  InstanceSlot& instance = group.slots.at(slot);
  if (!instance) instance = EntryList{};
  for (EntryPlan& nested : d.nested) apply_entry_plan(*instance, std::move(nested));
  // The counter entry goes last: appending it can move the entries in memory, after which group
  // and instance would no longer be valid references.
  place_entry(entries, std::move(d.closing));
}

// ---- Canonical form ----------------------------------------------------------------------

namespace {

// What a field's own entries say of the definition it stands for.
struct LeafFacts {
  std::optional<int32_t> tag;
  std::optional<int32_t> counter;
  // An aliased field resolves to no definition, whatever its tag or name.
  bool alias = false;
  bool rules = false;  // rules_could_apply, were the field a definition
  // The last definition the field was found to state as it stands (the same
  // name, datatype and metadata map): the kept handle holds its block, so a
  // definition sharing it is that one.
  mutable std::optional<Field> stated_as;
};

// The registry definition a field stands for, by what its entries say.
const Field* resolve_leaf_definition(const LatestContext& context, const Field& field, const LeafFacts& facts) {
  // Tag first, then counter, then name, then a name that spells a tag: an entry named 55 that
  // carries no tag and matches no member name resolves through tag 55.
  const FixRegistry& registry = *context.registry;
  if (facts.alias) return nullptr;
  if (facts.tag)
    if (const Field* f = scalar_definition(registry, *facts.tag)) return f;
  if (facts.counter) {
    const Field* g = registry.group_counted_by(*facts.counter);
    // Only a map group is given: a Serie group is handled through its occurrences, not as one
    // value.
    if (g != nullptr && is_map_kind(*g)) return g;
  }
  if (const Field* f = registry.member_by_name(field.name().view())) return f;
  if (std::optional<int32_t> tag = parse_tag(field.name().view())) return target_definition(registry, *tag);
  return nullptr;
}

}  // namespace

// Follows the order of resolve_leaf_definition for a caller with just a name and a tag; tag 0
// means that none is stated.
const Field* resolve_plain_definition(const FixRegistry& registry, std::string_view name, int32_t tag) {
  if (tag != 0)
    if (const Field* f = scalar_definition(registry, tag)) return f;
  if (const Field* f = registry.member_by_name(name)) return f;
  if (std::optional<int32_t> spelled = parse_tag(name)) return target_definition(registry, *spelled);
  return nullptr;
}

// Reads the entries afresh rather than through the block memo, and leaves facts.rules at false, as
// resolving does not use it.
const Field* resolve_entry_definition(const LatestContext& context, const Field& field) {
  LeafFacts facts;
  facts.alias = fix_entry(field, "alias").has_value();
  facts.tag = own_tag(field);
  facts.counter = own_counter(field);
  return resolve_leaf_definition(context, field, facts);
}

namespace {

// A quick test that may say yes for a field whose rules then do not match; a no lets the checks
// skip rule matching altogether.
bool rules_could_apply(const Field& definition) {
  if (has_replacement_plans(definition)) return true;
  std::optional<int32_t> tag = own_tag(definition);
  return tag && !retired_rules(*tag).empty();
}

// What a leaf field's own entries say, read once per field block and thread.
const LeafFacts& leaf_facts(const Field& f) {
  return block_memo<LeafFacts>(f, [](const Field& field) {
    LeafFacts facts;
    facts.tag = own_tag(field);
    facts.counter = own_counter(field);
    facts.alias = fix_entry(field, "alias").has_value();
    facts.rules = rules_could_apply(field);
    return facts;
  });
}

// Whether a leaf field states the definition as it stands: the same block,
// else the same name, datatype and metadata map (remembered in its facts).
bool states_definition_as_is(const Field& f, const LeafFacts& facts, const Field& definition) {
  // The identity tests come first because they are cheap; the comparison of name, datatype and map
  // is made once and then remembered while the same definition comes back.
  if (f.shares_rep(definition) || (facts.stated_as && facts.stated_as->shares_rep(definition))) return true;
  if (f.name().view() != definition.name().view() || !(f.dtype() == definition.dtype()) ||
      !f.metadata_map().same_map(definition.metadata_map()))
    return false;
  facts.stated_as = definition;  // the memo is this thread's own
  return true;
}

// Declared ahead because groups nest: occurrences are checked through this function and it checks
// them in turn.
bool group_in_latest_form(const LatestContext& context, const Field& f, const Scalar& v);

// What a group member's field alone says of every occurrence stating it,
// as is_latest_form reads a member inside a group.
struct MemberVerdict {
  bool nested = false;  // a nested member: its value is read as it comes
  bool fails = false;   // no occurrence stating it is in the latest form
  bool rules = false;   // a stated value is one rules might rewrite
};

// Whether a group's occurrences are in the latest form. The members' own
// verdicts are read once for the group, each occurrence then read by its
// values alone; a member met again with the definition of one before it
// fails every occurrence stating both.
bool occurrences_in_latest_form(const LatestContext& context, std::span<const Field> members,
                                std::span<const Scalar> items) {
  // The verdicts live on the stack, so groups with more members than this are checked occurrence
  // by occurrence through is_latest_form.
  constexpr std::size_t kPlanned = 64;
  // A group-shaped member that is no nested type is read as a leaf or a
  // group by its value: such a group is read occurrence by occurrence.
  auto read_by_value = [](const Field& f) { return !is_nested_datatype(f) && group_element(f) != nullptr; };
  if (members.size() > kPlanned || std::ranges::any_of(members, read_by_value)) {
    for (const Scalar& item : items)
      if (scalar::is_serie_kind(item.kind()) && !is_latest_form(context, members, item.serie_items(), true, nullptr))
        return false;
    return true;
  }
  std::array<MemberVerdict, kPlanned> verdicts;
  bool planned = false;
  for (const Scalar& item : items) {
    if (!scalar::is_serie_kind(item.kind())) continue;
    // Planning waits for the first present occurrence; a group of nulls alone passes without any
    // registry lookup.
    if (!planned) {
      std::array<const Field*, kPlanned> met;
      std::size_t met_count = 0;
      for (std::size_t j = 0; j < members.size(); ++j) {
        const Field& f = members[j];
        MemberVerdict& verdict = verdicts[j];
        verdict = MemberVerdict{};
        if (is_nested_datatype(f)) {
          verdict.nested = true;
          continue;
        }
        if (!f.nullable()) {
          verdict.fails = true;
          continue;
        }
        const LeafFacts& facts = leaf_facts(f);
        const Field* definition = resolve_leaf_definition(context, f, facts);
        // A member no definition is found for keeps its default verdict and passes, because
        // canonicalise_entries would leave it as it is too.
        if (definition == nullptr) continue;
        std::span<const Field*> seen(met.data(), met_count);
        if (std::ranges::find(seen, definition) != seen.end()) {
          verdict.fails = true;
          continue;
        }
        met[met_count++] = definition;
        verdict.fails = !states_definition_as_is(f, facts, *definition);
        verdict.rules = facts.rules;
      }
      planned = true;
    }
    std::span<const Scalar> values = item.serie_items();
    // A short occurrence is read up to its own end, so a failing verdict for a member past it does
    // not count against it.
    std::size_t n = std::min(members.size(), values.size());
    for (std::size_t j = 0; j < n; ++j) {
      const Field& f = members[j];
      const Scalar& v = values[j];
      if (verdicts[j].nested) {
        if (scalar::is_serie_kind(v.kind()) && group_element(f) != nullptr && group_counter(f) &&
            !group_in_latest_form(context, f, v))
          return false;
        continue;
      }
      // A rule that might apply already fails the group: whether it does is found out by
      // canonicalise_entries, which knows the group's name.
      if (verdicts[j].fails || (verdicts[j].rules && !v.is_null())) return false;
    }
  }
  return true;
}

// Whether a stated group (a group-shaped field with a counter, a serie
// value) is in the latest form.
bool group_in_latest_form(const LatestContext& context, const Field& f, const Scalar& v) {
  if (is_map_kind(f)) return false;
  const Field* element = group_element(f);
  std::span<const Scalar> items = v.serie_items();
  bool any_null = std::ranges::any_of(items, [](const Scalar& s) { return s.is_null(); });
  // Three occurrences with one null need a nullable element; with none null, or with no
  // occurrences, the element must be non-null.
  if (element->nullable() != any_null) return false;
  return occurrences_in_latest_form(context, element->dtype().struct_fields(), items);
}

}  // namespace

// Stops at the first departure from the latest form. Only a true answer makes candidates complete:
// they then hold the definition and value of each message-level entry that rules might rewrite,
// for latest_form_row to test.
bool is_latest_form(const LatestContext& context, std::span<const Field> fields, std::span<const Scalar> values,
                    bool inside_group, std::vector<std::pair<const Field*, Scalar>>* candidates) {
  std::size_t n = std::min(fields.size(), values.size());
  // The definitions met so far: on the stack for a message's usual width,
  // in a hash set for a wider one.
  std::array<const Field*, 64> met_inline;
  std::unordered_set<const Field*> met_wide;
  const bool wide = n > met_inline.size();
  std::size_t met_count = 0;
  // One bit per definition met, by a few of its address bits: a definition
  // whose bit is clear was not met, and the list is searched only when the
  // bit is set.
  uint64_t met_bits = 0;
  // Whether a definition was met before; it is met from now on.
  auto met_again = [&](const Field* definition) {
    if (wide) return !met_wide.insert(definition).second;
    uint64_t bit = uint64_t(1) << ((reinterpret_cast<std::uintptr_t>(definition) / sizeof(Field)) % 64);
    if (met_bits & bit) {
      std::span<const Field*> seen = std::span<const Field*>(met_inline).first(met_count);
      if (std::ranges::find(seen, definition) != seen.end()) return true;
    }
    met_bits |= bit;
    met_inline[met_count++] = definition;
    return false;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const Field& f = fields[i];
    const Scalar& v = values[i];
    // This test has to precede the nested-datatype skip below, since a group is a nested datatype
    // and would pass unchecked.
    if (scalar::is_serie_kind(v.kind()) && group_element(f) != nullptr && group_counter(f)) {
      if (!group_in_latest_form(context, f, v)) return false;
      continue;
    }
    if (is_nested_datatype(f)) continue;
    if (inside_group && !f.nullable()) return false;
    const LeafFacts& facts = leaf_facts(f);
    // Past the checks below the field states the definition's own entries
    // (the same block, or the same map), so its facts are the definition's.
    bool rules = facts.rules;
    const Field* definition = resolve_leaf_definition(context, f, facts);
    if (definition == nullptr) continue;
    if (met_again(definition)) return false;
    // A message field is nullable if and only if its value is null; a mismatch either way calls
    // for a rewrite.
    if (!inside_group && f.nullable() != v.is_null()) return false;
    if (!states_definition_as_is(f, facts, *definition)) return false;
    if (v.is_null()) continue;
    if (rules) {
      // A group has no candidates list, so a possible rule sends the whole row to
      // canonicalise_entries.
      if (inside_group) return false;
      if (candidates) candidates->emplace_back(definition, v);
    }
  }
  return true;
}

// Works in three passes: resolve and convert each entry, settle each definition's duplicates, then
// write the list out in its old order. Rules run last, on merged entries, and groups are done by
// recursion, so an inner group's rules have run before those of the list that holds it.
Result<EntryList> canonicalise_entries(const LatestContext& context, EntryList entries,
                                       std::optional<std::string_view> group) {
  const FixRegistry& registry = *context.registry;
  // KeepValue writes the definition's field with the merged value, Drop removes an entry that adds
  // nothing to it, and KeepUnchanged leaves an entry whose value merging would lose; Unresolved
  // passes through, groups after recursion.
  enum class Decision : uint8_t { Unresolved, KeepValue, Drop, KeepUnchanged };
  struct Resolved {
    const Field* definition = nullptr;
    Scalar converted;
    Decision decision = Decision::Unresolved;
    bool decided = false;
  };
  std::vector<Resolved> r(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ContentEntry& e = entries[i];
    if (e.is_group || is_nested_datatype(e.field)) continue;
    const Field* d = resolve_entry_definition(context, e.field);
    if (d == nullptr) continue;
    r[i].definition = d;
    // A null, or a value already in the definition's datatype, is taken as is; a converted null
    // beside a stated value thus means that the value does not read.
    r[i].converted = e.value.is_null() || e.field.dtype() == d->dtype() ? e.value
                                                                         : value_for_field(registry, *d, e.value);
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (r[i].definition == nullptr || r[i].decided) continue;
    std::vector<std::size_t> dups;
    for (std::size_t j = i; j < entries.size(); ++j)
      if (r[j].definition == r[i].definition) dups.push_back(j);
    std::string_view name = r[i].definition->name().view();
    // Take 55 holding ABC and Symbol holding null, both of one definition named Symbol. The exact
    // name wins, so the merged entry stands at Symbol's place, takes ABC from its duplicate, and
    // the entry 55 is dropped as equal.
    std::optional<std::size_t> exact;
    for (std::size_t j : dups)
      if (entries[j].field.name().view() == name) {
        exact = j;
        break;
      }
    std::size_t winner = exact.value_or(i);
    Scalar value = Scalar::null();
    // The exactly named entry's value has precedence; otherwise the first duplicate that reads
    // gives the value.
    if (exact && !r[*exact].converted.is_null()) value = r[*exact].converted;
    else
      for (std::size_t j : dups)
        if (!r[j].converted.is_null()) {
          value = r[j].converted;
          break;
        }
    for (std::size_t j : dups) {
      r[j].decided = true;
      if (j == winner && value.is_null() && !entries[j].value.is_null()) {
        // A stated value that no duplicate's reading holds stays as stated:
        // the form the registry gives it would drop it.
        r[j].decision = Decision::KeepUnchanged;
      } else if (j == winner) {
        r[j].decision = Decision::KeepValue;
        r[j].converted = value;
      } else if (!entries[j].value.is_null() &&
                 (r[j].converted.is_null() || scalar::compare_scalars(r[j].converted, value) != 0)) {
        // A loser with a value that does not read, or that contradicts the merged one, is kept so
        // that nothing stated is lost.
        r[j].decision = Decision::KeepUnchanged;
      } else {
        r[j].decision = Decision::Drop;
      }
    }
  }
  EntryList out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ContentEntry& e = entries[i];
    switch (r[i].decision) {
      case Decision::Unresolved:
        if (e.is_group)
          for (InstanceSlot& slot : e.slots)
            if (slot) {
              // The group's name goes down with its occurrences, since rules can be limited to a
              // group.
              KS_ASSIGN_OR_RETURN(*slot, canonicalise_entries(context, std::move(*slot), e.field.name().view()));
            }
        out.push_back(std::move(e));
        break;
      case Decision::KeepValue: {
        Field f = *r[i].definition;
        // The definition's own nullability is replaced by whether a value is there, as
        // is_latest_form expects at message level.
        f.set_nullable(r[i].converted.is_null());
        out.push_back(ContentEntry::scalar(std::move(f), std::move(r[i].converted)));
        break;
      }
      case Decision::KeepUnchanged: out.push_back(std::move(e)); break;
      case Decision::Drop: break;
    }
  }
  // No row is handed over, as the entries have changed; one is rebuilt from them if a plan needs
  // it.
  apply_replacement_rules(context, out, group, nullptr);
  return out;
}

// ---- Rules -------------------------------------------------------------------------------

namespace {

// The value is a copy, so it can still be compared with the entry after the plans have overwritten
// that entry.
struct Matched {
  Scalar value;
  int32_t tag = 0;
};

// Plans only read the lists they are given and write nothing. The context is held by reference and
// must outlive the planner.
class RulePlanner {
 public:
  explicit RulePlanner(const LatestContext& context) : context_(context), registry_(*context.registry) {}

  // Gives up on a null value, on a name already used by an entry without the tag, and on a
  // different stated value unless overwrite is set. An equal or null entry is placed again, which
  // gives it the new field: with 2 stated, writing 2 goes through and writing 1 does not.
  EntryPlan scalar_assignment(const EntryList& list, bool overwrite, int32_t tag, const Field& field, Scalar value,
                              bool message_level) const {
    (void)message_level;  // the content row holds every tag the message states
    if (value.is_null()) return skip();
    std::string_view hint;
    if (const Field* d = target_definition(registry_, tag)) hint = d->name().view();
    std::optional<std::size_t> found = find_tagged_field(list, tag, hint);
    if (!found && has_entry_named(list, field.name().view())) return skip();
    if (found && !overwrite) {
      const Scalar& stated = list[*found].value;
      if (!stated.is_null() && scalar::compare_scalars(stated, value) != 0) return skip();
    }
    return place(found, ContentEntry::scalar(field, std::move(value)));
  }

  // Writes are planned for current and source values are read from outer. For a rule's own
  // assignments both are the same list; for those nested in an instance, current is that instance
  // and outer the list holding the group.
  EntryPlan assignment(const EntryList& current, const EntryList& outer, const Matched& matched,
                       std::span<const std::string> codes, const RetiredAssignment& a, bool message_level,
                       bool may_overwrite) const {
    using Kind = RetiredAssignment::Kind;
    auto target = [&](int32_t t) -> std::optional<Field> {
      const Field* d = target_definition(registry_, t);
      if (d == nullptr) return std::nullopt;
      return nonnull(*d);
    };
    switch (a.kind) {
      case Kind::Set: {
        std::optional<Field> f = target(a.target);
        if (!f) return skip();
        // A Set or Move may replace a differing value only when it rewrites the matched tag
        // itself; a write to another tag must not contradict what is stated.
        bool self = a.target == matched.tag && may_overwrite;
        std::string text = self ? respell_qualified(matched.value, codes, a.literal) : std::string(a.literal);
        return scalar_assignment(current, self, a.target, *f, parse_fix_text(*f, text), message_level);
      }
      case Kind::Move: {
        std::optional<Field> f = target(a.target);
        if (!f) return skip();
        bool self = a.target == matched.tag && may_overwrite;
        return scalar_assignment(current, self, a.target, *f, value_for_field(registry_, *f, matched.value),
                                 message_level);
      }
      case Kind::Copy: {
        std::optional<Field> f = target(a.target);
        if (!f) return skip();
        std::optional<std::size_t> src = find_entry_for_tag(registry_, outer, a.source);
        if (!src || outer[*src].value.is_null()) return skip();
        // A Copy may replace a differing value in any target when may_overwrite is set, unlike Set
        // and Move.
        return scalar_assignment(current, may_overwrite, a.target, *f,
                                 value_for_field(registry_, *f, outer[*src].value), message_level);
      }
      case Kind::Compose: {
        std::optional<Field> f = target(a.target);
        if (!f) return skip();
        std::string text;
        for (auto [day, source] : a.parts) {
          std::optional<std::size_t> src = find_entry_for_tag(registry_, outer, source);
          if (!src || outer[*src].value.is_null()) return skip();
          const Scalar& v = outer[*src].value;
          if (day) {
            std::optional<std::string> t = entry_text(v);
            if (!t) return skip();
            // A zero goes in front and the last two characters are kept: 5 gives 05, and 15 gives
            // 015 and then 15.
            std::string padded = "0" + *t;
            text += padded.substr(padded.size() - 2);
          } else {
            std::optional<std::string_view> t = scalar::scalar_text(v);
            if (!t) return skip();
            text += *t;
          }
        }
        return scalar_assignment(current, false, a.target, *f, parse_fix_text(*f, text), message_level);
      }
      case Kind::Instance: return instance(current, outer, matched, a);
    }
    return skip();
  }

  // Plans a write into one occurrence of a named group, creating the occurrence, and the group if
  // need be. The group must have a counter with a definition, because the count is restated by the
  // closing entry.
  EntryPlan instance(const EntryList& current, const EntryList& outer, const Matched& matched,
                     const RetiredAssignment& a) const {
    const Field* definition = registry_.find_definition(DefinitionKind::Group, a.group);
    if (definition == nullptr) return skip();
    std::optional<int32_t> counter = own_counter(*definition);
    if (!counter) return skip();
    const Field* counter_definition = target_definition(registry_, *counter);
    if (counter_definition == nullptr) return skip();
    Field counter_field = nonnull(*counter_definition);
    std::optional<std::size_t> group_at = find_group_entry(current, *counter, definition->name().view());
    std::optional<Field> create;
    const std::vector<InstanceSlot>* slots = nullptr;
    static const std::vector<InstanceSlot> kNone;
    if (!group_at) {
      // The name is taken by an entry that is no match for the group, so a new one would clash.
      if (has_entry_named(current, definition->name().view())) return skip();
      Field f = *definition;
      f.set_nullable(true);
      create = std::move(f);
      slots = &kNone;
    } else if (current[*group_at].is_group) {
      slots = &current[*group_at].slots;
    } else {
      // A null group field becomes a group without occurrences; any other value here cannot take
      // one.
      if (!current[*group_at].value.is_null()) return skip();
      slots = &kNone;
    }
    // The Set literals tell one occurrence from another; the other kinds of nested assignment play
    // no part in the choice.
    std::vector<std::pair<int32_t, Scalar>> literals;
    for (const RetiredAssignment& n : a.nested) {
      if (n.kind != RetiredAssignment::Kind::Set) continue;
      const Field* d = target_definition(registry_, n.target);
      if (d == nullptr) return skip();
      literals.emplace_back(n.target, parse_fix_text(*d, n.literal));
    }
    std::optional<std::size_t> chosen;
    for (std::size_t s = 0; s < slots->size() && !chosen; ++s) {
      if (!(*slots)[s]) continue;
      const EntryList& entries = *(*slots)[s];
      // An occurrence must state every literal with an equal value. Without any literals the first
      // present occurrence is taken, since all_of holds for an empty list.
      bool all = std::ranges::all_of(literals, [&](const auto& pair) {
        std::optional<std::size_t> at = find_entry_for_tag(registry_, entries, pair.first);
        return at && !entries[*at].value.is_null() && !pair.second.is_null() &&
               scalar::compare_scalars(entries[*at].value, pair.second) == 0;
      });
      if (all) chosen = s;
    }
    static const EntryList kEmpty;
    const EntryList& into = chosen ? *(*slots)[*chosen] : kEmpty;
    auto d = std::make_shared<DescendPlan>();
    for (const RetiredAssignment& n : a.nested) {
      // Planned without overwriting, so a chosen occurrence stating another value for one of the
      // targets cancels the whole instance.
      EntryPlan p = assignment(into, outer, matched, {}, n, false, false);
      if (p.kind == EntryPlan::Kind::Skip) return skip();
      d->nested.push_back(std::move(p));
    }
    return descend_plan(std::move(d), current, *counter, counter_field, slots->size(), group_at, chosen,
                        std::move(create));
  }

  // The output columns of an applying replacement plan, each planned as a
  // write: a column named like a group definition writes its record into
  // the first instance stating all of it, else a new one.
  std::optional<std::vector<EntryPlan>> plan_outputs(const EntryList& list, const Matched& matched,
                                                     std::span<const std::pair<Text, Scalar>> outputs) const {
    std::vector<EntryPlan> plans;
    for (const auto& [name, value] : outputs) {
      if (const Field* g = registry_.find_definition(DefinitionKind::Group, name.view())) {
        EntryPlan p = record_into_group(list, *g, value);
        if (p.kind == EntryPlan::Kind::Skip) return std::nullopt;
        plans.push_back(std::move(p));
        continue;
      }
      const Field* d = registry_.member_by_name(name.view());
      std::optional<int32_t> tag = d ? own_tag(*d) : std::nullopt;
      if (d == nullptr || !tag || is_nested_datatype(*d)) return std::nullopt;
      Field f = nonnull(*d);
      Scalar converted = value_for_field(registry_, f, value);
      bool self = *tag == matched.tag;
      if (self && is_text_value(value)) {
        // The matched text as a whole is the only name, so outside State values a one-word text
        // becomes the output, while a text of several words equals none of its words and stays as
        // it is.
        std::vector<std::string> codes;
        if (std::optional<std::string> t = entry_text(matched.value)) codes.push_back(*t);
        converted = parse_fix_text(f, respell_qualified(matched.value, codes, *scalar::scalar_text(value)));
      }
      EntryPlan p = scalar_assignment(list, self, *tag, f, std::move(converted), true);
      if (p.kind == EntryPlan::Kind::Skip) return std::nullopt;
      plans.push_back(std::move(p));
    }
    return plans;
  }

  EntryPlan record_into_group(const EntryList& list, const Field& definition, const Scalar& record) const {
    std::optional<int32_t> counter = own_counter(definition);
    if (!counter || !scalar::is_serie_kind(record.kind())) return skip();
    const Field* counter_definition = target_definition(registry_, *counter);
    if (counter_definition == nullptr) return skip();
    Field counter_field = nonnull(*counter_definition);
    // The record's names come from the plan's struct literal: read them
    // from the bound output, which the caller hands over as a mapping of
    // names; a record without names writes nothing.
    std::span<const Scalar> pairs = record.serie_items();
    if (pairs.size() % 2 != 0) return skip();
    std::vector<std::pair<Field, Scalar>> named;
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
      std::optional<std::string_view> n = scalar::scalar_text(pairs[i]);
      if (!n) return skip();
      const Field* d = registry_.member_by_name(*n);
      std::optional<int32_t> tag = d ? own_tag(*d) : std::nullopt;
      if (d == nullptr || !tag) return skip();
      Scalar v = value_for_field(registry_, *d, pairs[i + 1]);
      // One value that does not read cancels the record rather than leaving an occurrence
      // incomplete.
      if (v.is_null()) return skip();
      named.emplace_back(nonnull(*d), std::move(v));
    }
    std::optional<std::size_t> group_at = find_group_entry(list, *counter, definition.name().view());
    static const std::vector<InstanceSlot> kNone;
    const std::vector<InstanceSlot>* slots = &kNone;
    std::optional<Field> create;
    if (!group_at) {
      if (has_entry_named(list, definition.name().view())) return skip();
      Field f = definition;
      f.set_nullable(true);
      create = std::move(f);
    } else if (list[*group_at].is_group) {
      slots = &list[*group_at].slots;
    } else if (!list[*group_at].value.is_null()) {
      return skip();
    }
    std::optional<std::size_t> chosen;
    for (std::size_t s = 0; s < slots->size() && !chosen; ++s) {
      if (!(*slots)[s]) continue;
      const EntryList& entries = *(*slots)[s];
      // Every named field must be stated with an equal value. own_tag can be dereferenced because
      // fields without a tag were turned away above.
      if (std::ranges::all_of(named, [&](const auto& p) {
            std::optional<std::size_t> at = find_entry_for_tag(registry_, entries, *own_tag(p.first));
            return at && !entries[*at].value.is_null() && scalar::compare_scalars(entries[*at].value, p.second) == 0;
          }))
        chosen = s;
    }
    static const EntryList kEmpty;
    const EntryList& into = chosen ? *(*slots)[*chosen] : kEmpty;
    auto d = std::make_shared<DescendPlan>();
    for (auto& [f, v] : named) {
      EntryPlan p = scalar_assignment(into, false, *own_tag(f), f, v, false);
      if (p.kind == EntryPlan::Kind::Skip) return skip();
      d->nested.push_back(std::move(p));
    }
    return descend_plan(std::move(d), list, *counter, counter_field, slots->size(), group_at, chosen,
                        std::move(create));
  }

  // The plan that descends into a group instance of the list: the chosen
  // one, else a new one (and a new group where there is none), closed by
  // the counter entry stating how many instances the group then has.
  EntryPlan descend_plan(std::shared_ptr<DescendPlan> d, const EntryList& list, int32_t counter,
                         const Field& counter_field, std::size_t instances, std::optional<std::size_t> group_at,
                         std::optional<std::size_t> chosen, std::optional<Field> create) const {
    // With two occurrences and none chosen a third is added, so the counter says 3; with one
    // chosen it stays at 2.
    int64_t count = static_cast<int64_t>(instances) + (chosen ? 0 : 1);
    Result<Scalar> count_value = value::coerce_to_field(counter_field, Scalar::i64(count));
    if (!count_value) return skip();
    d->group_field = std::move(create);
    d->group_index = group_at;
    d->instance_index = chosen;
    // The counter's place is looked up before a new group is appended; appending leaves that index
    // valid.
    d->closing = EntryPlacement{find_entry_for_tag(registry_, list, counter),
                                ContentEntry::scalar(counter_field, std::move(*count_value))};
    EntryPlan plan;
    plan.kind = EntryPlan::Kind::Descend;
    plan.descend = std::move(d);
    return plan;
  }

 private:
  const LatestContext& context_;
  const FixRegistry& registry_;
};

// The view points into holder, which must stay alive as long as the text is used. A Boolean gives
// no text.
std::optional<std::string_view> rule_text_of(const Scalar& v, std::string& holder) {
  if (v.kind() == ScalarKind::Boolean) return std::nullopt;
  std::optional<std::string> t = entry_text(v);
  if (!t) return std::nullopt;
  holder = std::move(*t);
  return std::string_view(holder);
}

// The outputs of a plan that applies to the row, else nothing.
std::optional<std::vector<std::pair<Text, Scalar>>> evaluate_plan(const std::shared_ptr<const expression::Plan>& plan,
                                                                  const std::pair<Field, Scalar>& row,
                                                                  std::optional<std::string_view> msgtype,
                                                                  std::optional<std::string_view> group) {
  if (!replacement_plan_applies(plan, row.first, row.second, msgtype, group)) return std::nullopt;
  std::vector<std::pair<Text, Scalar>> params;
  params.emplace_back(Text::from_static("msgtype"),
                      msgtype ? Scalar::string(Text::copy_unchecked(*msgtype)) : Scalar::null());
  params.emplace_back(Text::from_static("group"), group ? Scalar::string(Text::copy_unchecked(*group)) : Scalar::null());
  Result<expression::BoundSelector> bound =
      expression::bind_selector(plan->selector, row.first, expression::ParameterValues(params));
  if (!bound) return std::nullopt;
  std::span<const Field> names = bound->output.dtype().struct_fields();
  std::vector<std::pair<Text, Scalar>> out;
  for (std::size_t i = 0; i < bound->projections.size() && i < names.size(); ++i) {
    Result<Scalar> v = expression::eval_bound_row(bound->projections[i], row.second);
    // One projection that fails discards all outputs, so a plan is not half applied.
    if (!v) return std::nullopt;
    Scalar value = *v;
    // A record literal comes back as its values: pair them with the
    // member names of its type so the group writer knows them.
    if (names[i].dtype().tag() == DataTypeKindTag::Struct && scalar::is_serie_kind(value.kind())) {
      // A record {A: 1, B: 2} becomes the list A, 1, B, 2, which record_into_group takes apart in
      // steps of two.
      std::vector<Scalar> pairs;
      std::span<const Field> members = names[i].dtype().struct_fields();
      std::span<const Scalar> cells = value.serie_items();
      for (std::size_t m = 0; m < members.size() && m < cells.size(); ++m) {
        pairs.push_back(Scalar::string(members[m].name()));
        pairs.push_back(cells[m]);
      }
      value = scalar::serie_scalar_from_values(std::move(pairs));
    }
    out.emplace_back(names[i].name(), std::move(value));
  }
  return out;
}

Result<std::pair<Field, Scalar>> row_of(const EntryList& entries) {
  KS_ASSIGN_OR_RETURN(auto row, entries_to_row(entries));
  KS_TRY(datatype::check_unique_child_names(row.first, "StructType"));
  Field root = field::new_field("fixmsg", datatype::struct_datatype(std::move(row.first)), false);
  return std::pair<Field, Scalar>(std::move(root), scalar::serie_scalar_from_values(std::move(row.second)));
}

}  // namespace

// Runs each tagged entry through its rules until none applies, its value stops changing or its
// budget is used up. A non-null evaluation_row must hold the entries as they now are, because plan
// filters read it in their place.
void apply_replacement_rules(const LatestContext& context, EntryList& entries, std::optional<std::string_view> group,
                             const std::pair<Field, Scalar>* evaluation_row) {
  // Tags with their positions are noted once, so entries appended by a rule are not visited in
  // this call, and the positions hold because plans never remove entries.
  std::vector<std::pair<int32_t, std::size_t>> pairs;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (!entries[i].is_group && !entries[i].value.is_null())
      if (std::optional<int32_t> tag = own_tag(entries[i].field)) pairs.emplace_back(*tag, i);
  // Lower tags run first, and equal tags in list order, which settles whose writes a later rule
  // sees.
  std::stable_sort(pairs.begin(), pairs.end());
  std::optional<std::pair<Field, Scalar>> rebuilt;
  bool rewritten = false;
  RulePlanner planner(context);
  std::optional<std::string_view> msgtype =
      context.msgtype ? std::optional<std::string_view>(*context.msgtype) : std::nullopt;
  for (auto [tag, position] : pairs) {
    std::size_t budget = SIZE_MAX;
    while (true) {
      // Rules of another entry, or the last round, may have emptied or replaced this one.
      if (position >= entries.size() || entries[position].is_group || entries[position].value.is_null()) break;
      Matched matched{entries[position].value, tag};
      RuleSource source = replacement_rules(entries[position].field, tag);
      std::optional<std::vector<EntryPlan>> plans;
      std::size_t rule_count = 0;
      if (auto* table = std::get_if<std::span<const RetiredRule>>(&source)) {
        rule_count = table->size();
        std::string holder;
        std::optional<std::string_view> text = rule_text_of(matched.value, holder);
        for (const RetiredRule& rule : *table) {
          if (!rule_matches(rule, msgtype, text, group)) continue;
          // These names are the words respell_qualified may replace in the matched value: the
          // rule's message types, its group and, unless it takes any value, its code.
          std::vector<std::string> codes(rule.msgtypes.begin(), rule.msgtypes.end());
          if (!rule.group.empty()) codes.emplace_back(rule.group);
          if (rule.match != RetiredMatch::AnyValue) codes.emplace_back(rule.code);
          std::vector<EntryPlan> got;
          bool all = true;
          for (const RetiredAssignment& a : rule.assignments) {
            EntryPlan p = planner.assignment(entries, entries, matched, codes, a, !group.has_value(), true);
            if (p.kind == EntryPlan::Kind::Skip) {
              all = false;
              break;
            }
            got.push_back(std::move(p));
          }
          // Applied all or not at all. The first rule that matches ends the search even when it
          // could not be planned.
          if (all) plans = std::move(got);
          break;
        }
      } else if (std::holds_alternative<RegistryRules>(source)) {
        std::vector<std::shared_ptr<const expression::Plan>> keys = replacement_plans(entries[position].field);
        rule_count = keys.size();
        // The caller's row is out of date after the first rewrite; from then on a row is built
        // from the entries and reused until the next one.
        const std::pair<Field, Scalar>* row = (!rewritten && evaluation_row) ? evaluation_row : nullptr;
        if (row == nullptr) {
          if (!rebuilt) {
            Result<std::pair<Field, Scalar>> r = row_of(entries);
            if (r) rebuilt = std::move(*r);
          }
          row = rebuilt ? &*rebuilt : nullptr;
        }
        if (row != nullptr)
          for (const auto& key : keys) {
            if (!key) continue;
            std::optional<std::vector<std::pair<Text, Scalar>>> outputs = evaluate_plan(key, *row, msgtype, group);
            // A plan that does not apply gives way to the next; the first that does is final, even
            // if its outputs cannot be written.
            if (!outputs) continue;
            plans = planner.plan_outputs(entries, matched, *outputs);
            break;
          }
      }
      if (!plans) break;
      for (EntryPlan& p : *plans) apply_entry_plan(entries, std::move(p));
      rewritten = true;
      rebuilt.reset();
      // While the entry has three rules the budget goes 2, 1, 0, so it is rewritten at most three
      // times and rules that undo each other cannot loop forever.
      budget = std::min(budget, rule_count) - 1;
      if (position >= entries.size()) break;
      ContentEntry& now = entries[position];
      // A deprecated entry still here after its rule is emptied rather than erased, since erasing
      // would shift the positions noted above.
      if (fix_entry(now.field, "deprecated")) {
        now.value = Scalar::null();
        now.field.set_nullable(true);
        break;
      }
      if (!(now.is_group || scalar::compare_scalars(now.value, matched.value) != 0) || budget == 0) break;
    }
  }
}

// The counterpart of canonicalise_entries for a group's field alone, without values or rules. Maps
// and fields that are no group come back as given.
Field latest_group_field(const FixRegistry& registry, const Field& group) {
  const Field* element = group_element(group);
  if (element == nullptr || group.dtype().tag() == DataTypeKindTag::Map ||
      group.dtype().tag() == DataTypeKindTag::SortedMap)
    return group;
  LatestContext context{&registry, std::nullopt};
  std::vector<Field> members;
  std::vector<const Field*> met;
  for (const Field& m : element->dtype().struct_fields()) {
    if (own_counter(m) && group_element(m) != nullptr) {
      members.push_back(latest_group_field(registry, m));
      continue;
    }
    const Field* definition = is_nested_datatype(m) ? nullptr : resolve_entry_definition(context, m);
    // A second member of the same definition stays as it is, since two copies of the definition
    // would share a name.
    if (definition == nullptr || std::ranges::find(met, definition) != met.end()) {
      members.push_back(m);
      continue;
    }
    met.push_back(definition);
    Field f = *definition;
    f.set_nullable(true);
    members.push_back(std::move(f));
  }
  // New names may clash with members kept as they were; the group is then returned unchanged.
  if (!datatype::check_unique_child_names(members, "StructType")) return group;
  Field item = field::new_field_with_metadata(element->name(), datatype::struct_datatype(std::move(members)),
                                              element->nullable(), element->metadata_map());
  return field::new_field_with_metadata(group.name(), datatype::serie_datatype(group.dtype().tag(), std::move(item)),
                                        group.nullable(), group.metadata_map());
}

Result<std::optional<std::pair<std::vector<Field>, std::vector<Scalar>>>> latest_form_row(
    const LatestContext& context, std::span<const Field> fields, std::span<const Scalar> values) {
  using Row = std::pair<std::vector<Field>, std::vector<Scalar>>;
  std::vector<std::pair<const Field*, Scalar>> candidates;
  // An empty optional tells the caller to keep its row, which is not the same as a row without
  // entries.
  if (is_latest_form(context, fields, values, false, &candidates)) {
    if (candidates.empty()) return std::optional<Row>();
    // Keep the row unless one of the candidates has a rule that applies.
    bool any = false;
    std::optional<std::pair<Field, Scalar>> row;
    std::optional<std::string_view> msgtype =
        context.msgtype ? std::optional<std::string_view>(*context.msgtype) : std::nullopt;
    for (const auto& [definition, value] : candidates) {
      RuleSource source = replacement_rules(*definition, own_tag(*definition));
      if (auto* table = std::get_if<std::span<const RetiredRule>>(&source)) {
        std::string holder;
        std::optional<std::string_view> text = rule_text_of(value, holder);
        any = std::ranges::any_of(*table, [&](const RetiredRule& r) { return rule_matches(r, msgtype, text, {}); });
      } else if (std::holds_alternative<RegistryRules>(source)) {
        // Built on first need and shared by the remaining candidates; if a rule applies it also
        // serves apply_replacement_rules until the first rewrite.
        if (!row) {
          std::vector<Field> fs(fields.begin(), fields.end());
          KS_TRY(datatype::check_unique_child_names(fs, "StructType"));
          row.emplace(field::new_field("fixmsg", datatype::struct_datatype(std::move(fs)), false),
                      scalar::serie_scalar_from_values(std::vector<Scalar>(values.begin(), values.end())));
        }
        for (const auto& plan : replacement_plans(*definition))
          if (plan && replacement_plan_applies(plan, row->first, row->second, msgtype, std::nullopt)) {
            any = true;
            break;
          }
      }
      if (any) break;
    }
    if (!any) return std::optional<Row>();
    EntryList entries = content_entries(fields, values);
    apply_replacement_rules(context, entries, std::nullopt, row ? &*row : nullptr);
    KS_ASSIGN_OR_RETURN(Row out, entries_to_row(std::move(entries)));
    return std::optional<Row>(std::move(out));
  }
  KS_ASSIGN_OR_RETURN(EntryList canonical, canonicalise_entries(context, content_entries(fields, values), std::nullopt));
  KS_ASSIGN_OR_RETURN(Row out, entries_to_row(std::move(canonical)));
  return std::optional<Row>(std::move(out));
}

std::optional<std::vector<Text>> rule_read_columns(std::span<const std::pair<const Field*, Scalar>> candidates) {
  std::vector<Text> out;
  for (const auto& [definition, value] : candidates) {
    if (!std::holds_alternative<RegistryRules>(replacement_rules(*definition, own_tag(*definition)))) continue;
    for (const auto& plan : replacement_plans(*definition)) {
      if (!plan) continue;
      std::optional<std::vector<Text>> read = expression::plan_read_columns(*plan);
      // Nothing, as opposed to an empty list, says that the columns of some plan cannot be told. A
      // column read by two plans is listed twice.
      if (!read) return std::nullopt;
      out.insert(out.end(), std::make_move_iterator(read->begin()), std::make_move_iterator(read->end()));
    }
  }
  return out;
}

// ---- Replacement plans -------------------------------------------------------------------

namespace {

// The plan texts of a "FIX:replacements" document up to its first fault
// (an entry that does not read, or a plan that does not decode).
std::vector<std::optional<std::string>> replacement_texts(const Field& definition) {
  std::vector<std::optional<std::string>> out;
  std::optional<Text> text = fix_entry(definition, "replacements");
  if (!text) return out;
  DocumentCursor cursor(text->view());
  while (true) {
    Result<std::optional<ReplacementSlices>> entry = read_fix_replacements(cursor);
    // The end of the document and a faulty entry both stop here, and the texts before stand.
    if (!entry || !*entry) break;
    Result<Text> plan = read_document_text("fix replacements", "plan", (*entry)->plan);
    if (!plan) break;
    out.push_back(plan->to_string());
  }
  return out;
}

// The columns last seen under a layout hash. A new generation is given whenever other columns take
// over the hash, which makes the filters bound for the old ones stale.
struct LayoutSlot {
  std::vector<Field> columns;
  uint64_t generation = 0;
};
// The layout here is only a hash, so a found slot is valid only when its generation matches as
// well.
struct FilterKey {
  std::optional<std::string> msgtype;
  std::optional<std::string> group;
  const expression::Plan* plan = nullptr;
  uint64_t layout = 0;
  friend bool operator==(const FilterKey&, const FilterKey&) = default;
};
struct FilterKeyHash {
  std::size_t operator()(const FilterKey& k) const noexcept {
    auto name = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    return latest_key_hash(reinterpret_cast<uintptr_t>(k.plan), k.layout, 0, name(k.msgtype), name(k.group));
  }
};
struct FilterSlot {
  uint64_t generation = 0;
  std::shared_ptr<const expression::Plan> plan;  // keeps the key's identity valid
  // A null pointer inside records that the filter did not bind, so the failure is not tried again
  // for each message.
  std::optional<std::shared_ptr<const expression::Bound>> filter;
};
struct ThreadTables {
  std::unordered_map<uint64_t, LayoutSlot> layouts;
  std::unordered_map<FilterKey, FilterSlot, FilterKeyHash> filters;
  uint64_t next_generation = 0;
  uint64_t bindings = 0;
};
// A table that has reached this size takes no new keys and drops none; what it cannot hold is
// worked out again on each call.
constexpr std::size_t kTableBound = 4096;

// Held through a pointer: the module's thread-local block is small and
// fixed when the module is loaded.
ThreadTables& tables() {
  thread_local std::unique_ptr<ThreadTables> t;
  if (!t) t = std::make_unique<ThreadTables>();
  return *t;
}

// Settles whether an equal hash means equal columns. The columns' own metadata plays no part here
// or in layout_key.
bool same_columns(std::span<const Field> a, std::span<const Field> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i].name().view() != b[i].name().view() || !(a[i].dtype() == b[i].dtype()) || a[i].nullable() != b[i].nullable())
      return false;
  return true;
}

}  // namespace

std::vector<std::shared_ptr<const expression::Plan>> replacement_plans(const Field& definition) {
  // Compiled once per thread and document text, so a plan keeps its
  // identity (and its bound filters) from message to message.
  thread_local std::unordered_map<std::string, std::vector<std::shared_ptr<const expression::Plan>>> compiled;
  std::optional<Text> text = fix_entry(definition, "replacements");
  if (!text) return {};
  if (auto it = compiled.find(std::string(text->view())); it != compiled.end()) return it->second;
  std::vector<std::shared_ptr<const expression::Plan>> out;
  for (const std::optional<std::string>& plan_text : replacement_texts(definition)) {
    Result<expression::Plan> plan = expression::parse_plan(*plan_text);
    // A text that does not parse leaves a null in its place, which callers skip, so one bad plan
    // does not stop the others.
    out.push_back(plan ? std::make_shared<const expression::Plan>(std::move(*plan)) : nullptr);
  }
  if (compiled.size() < kTableBound) compiled.emplace(std::string(text->view()), out);
  return out;
}

bool has_replacement_plans(const Field& definition) {
  std::optional<Text> text = fix_entry(definition, "replacements");
  if (!text) return false;
  thread_local std::unordered_map<std::string, bool> known;
  if (auto it = known.find(std::string(text->view())); it != known.end()) return it->second;
  std::vector<std::optional<std::string>> texts = replacement_texts(definition);
  // The first text alone decides, and it is not parsed, so a yes does not promise a plan that
  // compiles.
  bool has = !texts.empty() && texts.front() && !texts.front()->empty();
  if (known.size() < kTableBound) known.emplace(std::string(text->view()), has);
  return has;
}

// Mixes three words and two optional names; equal keys give equal hashes, but a match must still
// be confirmed by comparing the keys.
uint64_t latest_key_hash(uint64_t w1, uint64_t w2, uint64_t w3, std::optional<std::string_view> a,
                         std::optional<std::string_view> b) noexcept {
  auto rotl = [](uint64_t x, int n) { return (x << n) | (x >> (64 - n)); };
  uint64_t s = rotl(w1, 17) ^ w2;
  s = rotl(s, 32) ^ w3;
  for (const std::optional<std::string_view>& name : {a, b}) {
    // The flag tells an absent name from an empty one.
    s = rotl(s, 17) ^ (name ? 1u : 0u);
    if (!name) continue;
    for (std::size_t at = 0; at < name->size(); at += 8) {
      uint64_t chunk = 0;
      std::size_t n = std::min<std::size_t>(8, name->size() - at);
      // The first character goes into the lowest byte, whatever the machine's byte order: AB gives
      // 0x4241.
      for (std::size_t i = 0; i < n; ++i) chunk |= uint64_t(static_cast<unsigned char>((*name)[at + i])) << (8 * i);
      s = rotl(s, 17) ^ chunk;
    }
    s = rotl(s, 17) ^ 0xffu;
  }
  // The shifts bring high bits down, since a hash table may use only the low ones.
  s = (s ^ (s >> 33)) * 0xff51afd7ed558ccdull;
  return s ^ (s >> 33);
}

uint64_t layout_key(const Field& content) {
  uint64_t x = 0;
  for (const Field& f : content.dtype().struct_fields()) {
    std::string text = f.name().to_string();
    // The null character parts name from datatype, so that ab with c and a with bc do not give the
    // same text.
    text += '\0';
    text += f.dtype().name();
    text += f.nullable() ? '1' : '0';
    // Multiplying between columns makes their order count; xor alone would give the same key for
    // swapped columns.
    x = (x ^ std::hash<std::string>()(text)) * 0x100000001b3ull;
    x ^= wire::datatype_stable_hash(f.dtype());
  }
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

// Counts for the calling thread only, and includes attempts that failed.
uint64_t replacement_bindings_made() noexcept { return tables().bindings; }

// Finds the layout's generation, then a filter bound for this plan, layout, message type and
// group, and binds one only if none fits. A filter that does not bind or fails on the row means
// that the plan does not apply.
bool replacement_plan_applies(const std::shared_ptr<const expression::Plan>& plan, const Field& content,
                              const Scalar& row, std::optional<std::string_view> msgtype,
                              std::optional<std::string_view> group) {
  if (!plan) return false;
  ThreadTables& t = tables();
  uint64_t key = layout_key(content);
  std::span<const Field> columns = content.dtype().struct_fields();
  uint64_t generation = 0;
  if (auto it = t.layouts.find(key); it != t.layouts.end()) {
    if (same_columns(it->second.columns, columns)) {
      generation = it->second.generation;
    } else {
      // Other columns share this hash: they take the slot, and filters of the old generation no
      // longer match.
      generation = ++t.next_generation;
      it->second = LayoutSlot{std::vector<Field>(columns.begin(), columns.end()), generation};
    }
  } else {
    // In a full table the layout is not kept, so its generation is new each time and its filters
    // are bound again on each call.
    generation = ++t.next_generation;
    if (t.layouts.size() < kTableBound)
      t.layouts.emplace(key, LayoutSlot{std::vector<Field>(columns.begin(), columns.end()), generation});
  }
  FilterKey fk{msgtype ? std::optional<std::string>(std::string(*msgtype)) : std::nullopt,
               group ? std::optional<std::string>(std::string(*group)) : std::nullopt, plan.get(), key};
  std::optional<std::shared_ptr<const expression::Bound>> filter;
  auto cached = t.filters.find(fk);
  if (cached != t.filters.end() && cached->second.generation == generation) {
    filter = cached->second.filter;
  } else {
    std::vector<std::pair<Text, Scalar>> params;
    params.emplace_back(Text::from_static("msgtype"),
                        msgtype ? Scalar::string(Text::copy_unchecked(*msgtype)) : Scalar::null());
    params.emplace_back(Text::from_static("group"),
                        group ? Scalar::string(Text::copy_unchecked(*group)) : Scalar::null());
    ++t.bindings;
    Result<expression::Bound> bound = expression::bind_filter(plan->filter, content, expression::ParameterValues(params));
    filter = bound ? std::optional<std::shared_ptr<const expression::Bound>>(
                         std::make_shared<const expression::Bound>(std::move(*bound)))
                   : std::optional<std::shared_ptr<const expression::Bound>>(nullptr);
    if (cached != t.filters.end()) cached->second = FilterSlot{generation, plan, filter};
    else if (t.filters.size() < kTableBound) t.filters.emplace(fk, FilterSlot{generation, plan, filter});
  }
  if (!*filter) return false;
  Result<bool> holds = expression::bound_matches(**filter, row);
  return holds && *holds;
}

// In A B C with the name B and the code X the result is A X C. A State value, or one without text,
// gives the code alone.
std::string respell_qualified(const Scalar& value, std::span<const std::string> names, std::string_view code) {
  if (value.kind() == ScalarKind::State) return std::string(code);
  std::optional<std::string> text = entry_text(value);
  if (!text) return std::string(code);
  // Only words equal to one of the names change; a value with no such word
  // keeps its own text rather than being replaced by the code.
  std::vector<std::string> words = split_words(*text);
  bool hit = false;
  for (std::string& w : words)
    if (std::ranges::find(names, w) != names.end()) {
      w = std::string(code);
      hit = true;
    }
  if (!hit) return *text;
  return join_words(words);
}

}  // namespace kestrum::fix
