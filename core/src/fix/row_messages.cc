#include "kestrum/fix/rows.h"

#include "kestrum/fix/row_columns.h"

#include "kestrum/fix/block_memo.h"
#include "kestrum/fix/message_access.h"

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <memory>
#include <tuple>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "kestrum/datatype/merge.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/text.h"
#include "kestrum/datatype/children.h"
#include "kestrum/document/readers.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/field/accessors.h"
#include "kestrum/fix/codec.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/message_builder.h"
#include "kestrum/fix/occurrence_union.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/row_tags.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/stored_rows.h"
#include "kestrum/json/parser.h"
#include "kestrum/json/writer.h"
#include "kestrum/log/log.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/render.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/value/entry_points.h"

namespace kestrum::fix {

using namespace row_columns;

namespace {

using scalar::ScalarKind;
using string::compare_names_loosely;

// (a data field's) as an array of their byte numbers, which a JSON string
// could not carry unaltered.
void write_entry_value_json(std::string& out, std::string_view value) {
  if (is_valid_utf8(value)) return json::write_json_string(out, value);
  out += '[';
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(static_cast<unsigned char>(value[i]));
  }
  out += ']';
}

void write_entry_json(std::string& out, const ArrivalEntry& e) {
  out += '[';
  out += std::to_string(e.tag);
  out += ',';
  json::write_json_string(out, e.name);
  out += ',';
  if (e.value) write_entry_value_json(out, *e.value);
  else out += "null";
  out += ",[";
  for (std::size_t i = 0; i < e.children.size(); ++i) {
    if (i) out += ',';
    write_entry_json(out, e.children[i]);
  }
  out += "]]";
}

Error entries_error(std::string path, std::string_view reason) {
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

Result<std::vector<ArrivalEntry>> entries_from_scalar(const Scalar& value, const std::string& path, uint32_t depth);

// A value that is not UTF-8 is written in JSON as the sequence of its byte
// numbers; anything else in a sequence is no value.
std::optional<std::string> byte_numbers(const Scalar& value) {
  if (!scalar::is_serie_kind(value.kind())) return std::nullopt;
  std::string bytes;
  for (const Scalar& b : value.serie_items()) {
    if (!scalar::scalar_is_integer(b) || b.as_i128() < 0 || b.as_i128() > 255) return std::nullopt;
    bytes.push_back(static_cast<char>(static_cast<uint8_t>(b.as_i128())));
  }
  return bytes;
}

// One entry: a sequence of four members (a `fixentry` record arrives as its
// members in order, a JSON entry as its array).
Result<ArrivalEntry> entry_from_struct(const Scalar& value, const std::string& path, uint32_t depth) {
  if (!scalar::is_serie_kind(value.kind()))
    return std::unexpected(
        entries_error(path, "expected a four-member entry, got " + std::string(scalar::scalar_kind_name(value))));
  std::span<const Scalar> m = value.serie_items();
  if (m.size() != 4)
    return std::unexpected(entries_error(path, "expected four entry members, got " + std::to_string(m.size())));
  ArrivalEntry e;
  if (!m[0].is_null()) {
    if (!scalar::scalar_is_integer(m[0]) || m[0].as_i128() < 0 || m[0].as_i128() > kMaxCount)
      return std::unexpected(entries_error(
          path + ".tag", "expected a nonnegative i32 tag or null, got " +
                                         messages::excerpt(scalar::scalar_compact_text(m[0]))));
    e.tag = int32_t(m[0].as_i128());
  }
  std::optional<std::string_view> name = scalar::scalar_text(m[1]);
  if (!name)
    return std::unexpected(
        entries_error(path + ".name", "expected text, got " + std::string(scalar::scalar_kind_name(m[1]))));
  e.name = std::string(*name);
  if (!m[2].is_null()) {
    std::optional<std::string_view> v = scalar::scalar_text(m[2]);
    if (!v && is_byte_value(m[2])) v = m[2].byte_payload();
    if (v) {
      e.value = std::string(*v);
    } else if (std::optional<std::string> bytes = byte_numbers(m[2])) {
      e.value = std::move(*bytes);
    } else {
      return std::unexpected(
          entries_error(path + ".value", "expected text or null, got " + std::string(scalar::scalar_kind_name(m[2]))));
    }
  }
  KS_ASSIGN_OR_RETURN(e.children, entries_from_scalar(m[3], path + ".fixentries", depth + 1));
  return e;
}

// Null and the empty text hold no entries; other text is one JSON document
// read under the document limits, then taken as the sequence it holds.
Result<std::vector<ArrivalEntry>> entries_from_scalar(const Scalar& value, const std::string& path, uint32_t depth) {
  if (value.is_null()) return std::vector<ArrivalEntry>{};
  if (depth > 64) return std::unexpected(entries_error(path, "arrival entries nest too deep"));
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) {
    if (text->empty()) return std::vector<ArrivalEntry>{};
    json::DocumentLimits limits;
    Result<Scalar> parsed = document::json_document_value(*text, limits);
    if (!parsed)
      return std::unexpected(
          entries_error(path, "expected a JSON sequence of arrival entries, got " + parsed.error().message()));
    return entries_from_scalar(*parsed, path, depth);
  }
  if (!scalar::is_serie_kind(value.kind()))
    return std::unexpected(
        entries_error(path, "expected a sequence of arrival entries, got " + std::string(scalar::scalar_kind_name(value))));
  std::vector<ArrivalEntry> out;
  std::span<const Scalar> items = value.serie_items();
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    KS_ASSIGN_OR_RETURN(ArrivalEntry e, entry_from_struct(items[i], path + "[" + std::to_string(i) + "]", depth));
    out.push_back(std::move(e));
  }
  return out;
}

// ---- Entries back to content ------------------------------------------------------------------

struct Member {
  Field field;
  Scalar value;
};

Field nullable_copy(Field f) {
  field::set_field_nullable(f, true);
  return f;
}

Field text_field(std::string_view name, int32_t tag) {
  Field f = field::new_field(Text::from_lossy(name), DataType::of(DataTypeKindTag::Utf8String), true);
  if (tag > 0) (void)set_fix_tag(f, tag);
  return f;
}

// An entry's text read through its definition, the code set it reads by
// included, so content rebuilt from entries holds what reading the wire did.
Scalar wire_value_or_null(const FixRegistry& registry, const Field& def, const std::optional<std::string>& text) {
  if (!text) return Scalar::null();
  Result<Scalar> v = read_coded_wire_value(registry, def, *text);
  return v ? std::move(*v) : Scalar::null();
}

const Field* member_for_entry(std::span<const Field> members, const ArrivalEntry& e) {
  for (const Field& m : members) {
    Result<std::optional<int32_t>> c = fix_counter(m);
    Result<std::optional<int32_t>> t = fix_tag(m);
    if (e.tag != 0 && ((c && *c == e.tag) || (t && *t == e.tag))) return &m;
  }
  for (const Field& m : members)
    if (compare_names_loosely(m.name().view(), e.name)) return &m;
  return nullptr;
}

Result<Member> entry_member(const FixRegistry& registry, const ArrivalEntry& e, const Field* expected, uint32_t depth);

// The group a message definition declares under a counter: its own members
// first, then those of the components it nests (groups are not entered).
const Field* declared_group(const Field& shape, int32_t counter, uint32_t depth) {
  if (shape.dtype().tag() != DataTypeKindTag::Struct || depth > 64) return nullptr;
  for (const Field& m : shape.dtype().struct_fields())
    if (group_element(m) != nullptr)
      if (Result<std::optional<int32_t>> c = fix_counter(m); c && *c == counter) return &m;
  for (const Field& m : shape.dtype().struct_fields())
    if (const Field* found = declared_group(m, counter, depth + 1)) return found;
  return nullptr;
}

// Entries sharing a tag under one parent keep their own spellings: the field
// built for one of them takes the entry's name when the two differ.
// Which tags a list of sibling entries states more than once: a short list
// is walked, a long one counted once.
class SiblingTags {
 public:
  explicit SiblingTags(std::span<const ArrivalEntry> siblings) : siblings_(siblings) {
    if (siblings.size() <= kWalked) return;
    for (const ArrivalEntry& e : siblings)
      if (e.tag != 0) ++counts_[e.tag];
  }
  bool repeated(int32_t tag) const {
    if (siblings_.size() <= kWalked)
      return std::ranges::count_if(siblings_, [&](const ArrivalEntry& o) { return o.tag == tag; }) >= 2;
    auto at = counts_.find(tag);
    return at != counts_.end() && at->second >= 2;
  }

 private:
  static constexpr std::size_t kWalked = 32;
  std::span<const ArrivalEntry> siblings_;
  std::unordered_map<int32_t, uint32_t> counts_;
};

void rename_for_repeated_tag(const SiblingTags& siblings, const ArrivalEntry& e, Field& field) {
  if (e.tag == 0) return;
  if (!siblings.repeated(e.tag)) return;
  if (!compare_names_loosely(field.name().view(), e.name)) field = field.with_name(Text::from_lossy(e.name));
}

bool is_map_type(const DataType& t) {
  return t.tag() == DataTypeKindTag::Map || t.tag() == DataTypeKindTag::SortedMap;
}

// The type a value of `t` is stored as, through dictionary and run-end layers.
const DataType& stored_type(const DataType& t) {
  const DataType* at = &t;
  for (uint32_t depth = 0; depth < 64; ++depth) {
    if (const datatype::DictionaryType* d = at->dictionary_type()) at = &d->value;
    else if (const datatype::RunEndEncodedType* r = at->run_end_type()) at = &r->values.dtype();
    else break;
  }
  return *at;
}

// A repeating group, a component, or another kind holding nested values.
bool holds_members(const DataType& t) { return datatype::is_nested_datatype(t); }

// The record each instance of a group definition fills: the element of a
// serie, the entries of a map.
const Field* instance_element(const Field& def) {
  if (!is_map_type(def.dtype())) return group_element(def);
  const Field& entries = def.dtype().map_type()->entries;
  return entries.dtype().tag() == DataTypeKindTag::Struct ? &entries : nullptr;
}

// A member list in content order, no two names loosely equal.
struct MemberList {
  std::vector<Field> fields;
  std::vector<Scalar> values;
  // Whether a member's name equals `name` loosely. A short list is walked;
  // a long one (a row of very many entries) keeps its members' folded names
  // in a set, brought up to date with the members added since.
  bool holds_loosely(std::string_view name) {
    if (fields.size() <= kWalked)
      return std::ranges::any_of(fields, [&](const Field& f) { return compare_names_loosely(f.name().view(), name); });
    for (; indexed < fields.size(); ++indexed) folded.insert(string::fold_spelling(fields[indexed].name().view()).to_string());
    return folded.contains(string::fold_spelling(name).to_string());
  }
  // A member renamed in place: the set is built again when next needed.
  void forget_names() {
    folded.clear();
    indexed = 0;
  }

 private:
  static constexpr std::size_t kWalked = 32;
  std::unordered_set<std::string> folded;
  std::size_t indexed = 0;
};

// Appends a member unless one of a loosely equal name is there (the first
// statement wins). Inside a component or an instance (`counted`), a group
// brings its counter just before it unless the list holds it.
void push_member(const FixRegistry& registry, MemberList& list, Field field, Scalar value);

// The order every instance's record lists the group's members in: the
// schema order where the instances agree with it, else the order their
// statements imply (the schema order preferred among the free members);
// instances whose orders contradict each other are refused.
Result<std::vector<std::size_t>> member_order(std::span<const Field> schema,
                                              std::span<const std::vector<std::size_t>> stated,
                                              const std::string& path) {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  for (const std::vector<std::size_t>& order : stated)
    for (std::size_t i = 1; i < order.size(); ++i)
      if (order[i - 1] != order[i]) pairs.emplace_back(order[i - 1], order[i]);
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<std::size_t> order(schema.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (std::all_of(pairs.begin(), pairs.end(), [](const auto& p) { return p.first < p.second; })) return order;
  std::vector<std::size_t> waiting(schema.size(), 0);
  for (const auto& [before, after] : pairs) ++waiting[after];
  std::vector<bool> placed(schema.size(), false);
  order.clear();
  while (order.size() < schema.size()) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < schema.size() && !next; ++i)
      if (!placed[i] && waiting[i] == 0) next = i;
    if (!next) {
      std::string names;
      for (std::size_t i = 0; i < schema.size(); ++i)
        if (!placed[i]) names += (names.empty() ? "" : ", ") + schema[i].name().to_string();
      return std::unexpected(entries_error(path, "contradictory member order among " + names));
    }
    placed[*next] = true;
    order.push_back(*next);
    for (const auto& [before, after] : pairs)
      if (before == *next) --waiting[after];
  }
  return order;
}

// The members of one component or instance: each child entry built against
// the member of `members` it fills (none when it fills none).
Result<MemberList> members_of(const FixRegistry& registry, std::span<const ArrivalEntry> children,
                              std::span<const Field> members, uint32_t depth) {
  MemberList list;
  const SiblingTags siblings(children);
  for (const ArrivalEntry& child : children) {
    KS_ASSIGN_OR_RETURN(Member built, entry_member(registry, child, member_for_entry(members, child), depth + 1));
    rename_for_repeated_tag(siblings, child, built.field);
    push_member(registry, list, std::move(built.field), std::move(built.value));
  }
  return list;
}

// A group from its instances: the members they state, united by name, in the
// order the instances state them.
Result<Member> group_member(const FixRegistry& registry, const ArrivalEntry& e, const Field& def, uint32_t depth) {
  const Field* element = instance_element(def);
  std::span<const Field> members = element != nullptr ? element->dtype().struct_fields() : std::span<const Field>();
  const std::string path = "$.fixentries." + e.name;
  const bool as_map = is_map_type(def.dtype());
  std::vector<MemberList> instances;
  instances.reserve(e.children.size());
  for (const ArrivalEntry& instance : e.children) {
    KS_ASSIGN_OR_RETURN(MemberList list, members_of(registry, instance.children, members, depth));
    instances.push_back(std::move(list));
  }
  // The group schema: every member any instance states, by loose name, each
  // nullable and of a type that holds every instance's value.
  std::vector<Field> schema;
  std::vector<std::vector<std::size_t>> stated(instances.size());
  for (std::size_t k = 0; k < instances.size(); ++k)
    for (const Field& f : instances[k].fields) {
      std::size_t at = 0;
      while (at < schema.size() && !compare_names_loosely(schema[at].name().view(), f.name().view())) ++at;
      if (at == schema.size()) {
        schema.push_back(nullable_copy(f));
      } else if (!(schema[at].dtype() == f.dtype())) {
        KS_ASSIGN_OR_RETURN(Field merged, datatype::merge_fields(schema[at], f, true, false));
        schema[at] = nullable_copy(std::move(merged));
      }
      stated[k].push_back(at);
    }
  KS_ASSIGN_OR_RETURN(std::vector<std::size_t> order, member_order(schema, stated, path));
  std::vector<Field> ordered;
  ordered.reserve(order.size());
  for (std::size_t i : order) ordered.push_back(schema[i]);
  // A map's key member goes first and every instance states it.
  if (as_map) {
    std::string_view key = members.empty() ? std::string_view() : members.front().name().view();
    auto at = std::ranges::find_if(ordered, [&](const Field& f) { return compare_names_loosely(f.name().view(), key); });
    if (at == ordered.end())
      return std::unexpected(entries_error(path, "instance 0 states no " + std::string(key) + " key"));
    std::size_t from = std::size_t(at - ordered.begin());
    std::rotate(ordered.begin(), at, at + 1);
    std::rotate(order.begin(), order.begin() + from, order.begin() + from + 1);
    field::set_field_nullable(ordered.front(), false);
  }
  std::vector<Scalar> occurrences;
  occurrences.reserve(instances.size());
  for (std::size_t k = 0; k < instances.size(); ++k) {
    std::vector<Scalar> record(ordered.size(), Scalar::null());
    for (std::size_t m = 0; m < instances[k].fields.size(); ++m) {
      std::size_t slot = std::size_t(std::find(order.begin(), order.end(), stated[k][m]) - order.begin());
      // An instance that states a nested group with fewer members than
      // another is carried into the united shape member by member.
      Result<Scalar> held = value::coerce_to_field(
          ordered[slot], carry_into_united(instances[k].values[m], instances[k].fields[m], ordered[slot]));
      record[slot] = held ? std::move(*held) : Scalar::null();
    }
    if (as_map && !ordered.empty() && record.front().is_null())
      return std::unexpected(entries_error(path, "instance " + std::to_string(k) + " states no " +
                                                     ordered.front().name().to_string() + " key"));
    occurrences.push_back(scalar::serie_scalar_from_values(std::move(record)));
  }
  std::string_view element_name = element != nullptr ? element->name().view() : def.name().view();
  KS_ASSIGN_OR_RETURN(DataType record_type, datatype::struct_type_from_fields(std::move(ordered)));
  Field element_field = field::new_field(element_name, std::move(record_type), false);
  if (as_map) {
    Result<DataType> map = datatype::map_datatype(std::move(element_field), def.dtype().tag() == DataTypeKindTag::SortedMap);
    if (!map) return std::unexpected(entries_error(path, map.error().message()));
    std::vector<std::pair<Scalar, Scalar>> pairs;
    pairs.reserve(occurrences.size());
    for (const Scalar& record : occurrences) pairs.emplace_back(record.serie_items()[0], record.serie_items()[1]);
    Result<Scalar> value = scalar::mapping_scalar_from_pairs(std::move(pairs));
    if (!value) return std::unexpected(entries_error(path, value.error().message()));
    return Member{nullable_copy(def.with_dtype(std::move(*map))), std::move(*value)};
  }
  DataTypeKindTag kind = def.dtype().tag() == DataTypeKindTag::LargeSerie ? DataTypeKindTag::LargeSerie
                                                                          : DataTypeKindTag::Serie;
  Field group = def.with_dtype(datatype::serie_datatype(kind, std::move(element_field)));
  return Member{nullable_copy(std::move(group)), scalar::serie_scalar_from_values(std::move(occurrences))};
}

// One value stated several times (children that each state it): a serie of
// the definition's values, or of the texts as written when one of them does
// not read as the definition's type.
// Whether an entry's children are the repeated values of one leaf, as a
// message writes them: the entry states no value of its own, and each child
// only a value, under no tag or the entry's own. Any other shape would lose
// the entry's value or file another field's values under its tag.
Status check_repeated_values(const ArrivalEntry& e) {
  if (e.value)
    return std::unexpected(entries_error("$.fixentries", "expected repeated values of " + quoted(e.name) +
                                                             " or one value, got both"));
  for (const ArrivalEntry& child : e.children)
    if ((child.tag != 0 && child.tag != e.tag) || !child.children.empty())
      return std::unexpected(entries_error("$.fixentries", "expected repeated values of " + quoted(e.name) +
                                                               ", got " + quoted(child.name)));
  return {};
}

Member repeated_leaf_member(const FixRegistry& registry, const ArrivalEntry& e, const Field& def) {
  std::vector<Scalar> values;
  values.reserve(e.children.size());
  bool all_read = true;
  for (const ArrivalEntry& child : e.children) {
    values.push_back(wire_value_or_null(registry, def, child.value));
    all_read = all_read && (!child.value || !values.back().is_null());
  }
  Field element = def;
  if (!all_read) {
    element = field::new_field_with_metadata(def.name(), DataType::of(DataTypeKindTag::Utf8String), true,
                                             def.metadata_map());
    values.clear();
    for (const ArrivalEntry& child : e.children)
      values.push_back(child.value ? Scalar::string(Text::from_lossy(*child.value)) : Scalar::null());
  }
  if (!e.children.empty()) element = element.with_name(Text::from_lossy(e.children.front().name));
  Field member = field::new_field_with_metadata(Text::from_lossy(e.name),
                                                datatype::serie_datatype(DataTypeKindTag::Serie, std::move(element)),
                                                true, def.metadata_map());
  return Member{std::move(member), scalar::serie_scalar_from_values(std::move(values))};
}

// An entry with children that no definition describes: repetitions of one
// member (children all tagless and named alike), else a component of its own.
Result<Member> undefined_entry_member(const FixRegistry& registry, const ArrivalEntry& e, uint32_t depth) {
  const std::vector<ArrivalEntry>& kids = e.children;
  auto alike = [&](const ArrivalEntry& c) { return c.tag == 0 && compare_names_loosely(c.name, kids.front().name); };
  bool repeated = kids.size() >= 2 && std::ranges::all_of(kids, alike);
  // An entry stating the count of its children, each an occurrence (no
  // value of its own), is a group however many occurrences it counts: one
  // occurrence is no component, its counter goes back on the wire.
  bool counted = !kids.empty() && e.tag != 0 && states_count(e.value, kids.size()) &&
                 std::ranges::all_of(kids, [&](const ArrivalEntry& c) { return alike(c) && !c.value; });
  if (counted) return group_member(registry, e, text_field(e.name, e.tag), depth);
  if (repeated) {
    Field def = text_field(e.name, e.tag);
    bool nested = std::ranges::any_of(kids, [](const ArrivalEntry& c) { return !c.children.empty(); });
    if (nested) return group_member(registry, e, def, depth);
    KS_TRY(check_repeated_values(e));
    return repeated_leaf_member(registry, e, def);
  }
  KS_ASSIGN_OR_RETURN(MemberList list, members_of(registry, kids, {}, depth));
  KS_ASSIGN_OR_RETURN(DataType record_type, datatype::struct_type_from_fields(std::move(list.fields)));
  Field f = field::new_field(Text::from_lossy(e.name), std::move(record_type), true);
  if (e.tag > 0) KS_TRY(set_fix_tag(f, e.tag));
  return Member{std::move(f), scalar::serie_scalar_from_values(std::move(list.values))};
}

// Whether `name` is one of the definition's other spellings (FIX:names).
bool is_alias_of(const Field& def, std::string_view name) {
  for (const Text& alias : fix_names(def))
    if (compare_names_loosely(alias.view(), name)) return true;
  return false;
}

// The content member an arrival entry makes: its definition (the expected
// member, the registry's, else an invented text field keeping its tag) and
// its value read through that definition; components and groups are rebuilt
// from the nested entries with their members' types.
Result<Member> entry_member(const FixRegistry& registry, const ArrivalEntry& e, const Field* expected, uint32_t depth) {
  if (depth > 64) return std::unexpected(entries_error("$.fixentries", "arrival entries nest too deep"));
  const Field* def = expected;
  if (def != nullptr) {
    if (!holds_members(stored_type(def->dtype()))) {
      Result<std::optional<int32_t>> tag = fix_tag(*def);
      if (tag && *tag)
        if (const Field* known = registry.field_by_tag(**tag)) def = known;
    }
  } else {
    if (e.tag == 0) {
      const Field* named = registry.field_by_name(e.name);
      if (named != nullptr && !holds_members(stored_type(named->dtype())) &&
          !compare_names_loosely(named->name().view(), e.name) && is_alias_of(*named, e.name)) {
        Field f = field::new_field(Text::from_lossy(e.name), DataType::of(DataTypeKindTag::Utf8String), true);
        KS_TRY(field::set_metadata_entry(f, "FIX:alias", named->name().view()));
        return Member{std::move(f), e.value ? Scalar::string(Text::from_lossy(*e.value)) : Scalar::null()};
      }
    }
    def = registry.field_by_name(e.name);
    if (def == nullptr && e.tag != 0) def = registry.field_by_tag(e.tag);
    // An entry spelled as a group's counter (NoPartyIDs) whose children are
    // occurrences is that group: read through the counter's own scalar
    // definition, its occurrences' members would all be lost.
    if (def != nullptr && e.tag != 0 && !e.children.empty() && !holds_members(stored_type(def->dtype())) &&
        std::ranges::all_of(e.children, [](const ArrivalEntry& c) { return !c.value && !c.children.empty(); })) {
      // A dictionary knowing the counter only as a field (a NumInGroup
      // without a group) explains no occurrence: the group is the entries'.
      const Field* group = registry.group_counted_by(e.tag);
      if (group == nullptr) return undefined_entry_member(registry, e, depth);
      def = group;
    }
    if (def == nullptr) {
      if (!e.children.empty()) return undefined_entry_member(registry, e, depth);
      if (is_fix_data_tag(e.tag))  // a data field no dictionary explains keeps its bytes
        return Member{text_field(e.name, e.tag).with_dtype(DataType::of(DataTypeKindTag::Binary)),
                      e.value ? Scalar::bytes(*e.value) : Scalar::null()};
      return Member{text_field(e.name, e.tag), e.value ? Scalar::string(Text::from_lossy(*e.value)) : Scalar::null()};
    }
  }
  switch (def->dtype().tag()) {
    case DataTypeKindTag::Serie:
    case DataTypeKindTag::LargeSerie:
    case DataTypeKindTag::Map:
    case DataTypeKindTag::SortedMap:
      if (instance_element(*def) != nullptr) return group_member(registry, e, *def, depth);
      if (!e.children.empty()) {
        KS_TRY(check_repeated_values(e));
        return repeated_leaf_member(registry, e, *def->dtype().item_field());
      }
      break;
    case DataTypeKindTag::Struct: {
      KS_ASSIGN_OR_RETURN(MemberList list, members_of(registry, e.children, def->dtype().struct_fields(), depth));
      KS_ASSIGN_OR_RETURN(DataType record_type, datatype::struct_type_from_fields(std::move(list.fields)));
      return Member{nullable_copy(def->with_dtype(std::move(record_type))),
                    scalar::serie_scalar_from_values(std::move(list.values))};
    }
    default:
      if (!holds_members(stored_type(def->dtype()))) {
        if (!e.children.empty()) {
          KS_TRY(check_repeated_values(e));
          return repeated_leaf_member(registry, e, *def);
        }
        return Member{nullable_copy(*def), wire_value_or_null(registry, *def, e.value)};
      }
      break;
  }
  // A kind the entries cannot fill (a union, a variant, a serie of scalars
  // stated once): the text as written.
  return Member{text_field(e.name, e.tag), e.value ? Scalar::string(Text::from_lossy(*e.value)) : Scalar::null()};
}

void push_member(const FixRegistry& registry, MemberList& list, Field field, Scalar value) {
  auto named = [&](std::string_view name) { return list.holds_loosely(name); };
  // A group's counter goes just before it, unless the entries stated it.
  Result<std::optional<int32_t>> counter = fix_counter(field);
  if (counter && *counter && holds_members(field.dtype()))
    if (const Field* def = registry.field_by_tag(**counter);
        def != nullptr && !holds_members(stored_type(def->dtype())) && !named(def->name().view()) &&
        !compare_names_loosely(def->name().view(), field.name().view())) {
      std::size_t n = scalar::is_serie_kind(value.kind()) ? value.serie_items().size()
                      : scalar::is_mapping_kind(value.kind()) ? value.mapping_pairs().size()
                                                              : 0;
      Scalar count = wire_value_or_null(registry, *def, std::to_string(n));
      Field counter_field = *def;
      field::set_field_nullable(counter_field, count.is_null());
      list.fields.push_back(std::move(counter_field));
      list.values.push_back(std::move(count));
    }
  if (named(field.name().view())) return;
  list.fields.push_back(std::move(field));
  list.values.push_back(std::move(value));
}

}  // namespace

Scalar entry_scalar(const ArrivalEntry& entry, uint32_t level) {
  std::vector<Scalar> members;
  members.reserve(4);
  members.push_back(Scalar::i32(entry.tag));
  members.push_back(Scalar::string(Text::from_lossy(entry.name)));
  members.push_back(entry.value ? Scalar::bytes(*entry.value) : Scalar::null());
  if (level >= kEntryLevels) {
    // The JSON text is UTF-8 as written: bytes that are not travel as numbers.
    members.push_back(entry.children.empty() ? Scalar::null()
                                             : Scalar::string(Text::from_lossy(arrival_entries_json(entry.children))));
  } else {
    std::vector<Scalar> children;
    children.reserve(entry.children.size());
    for (const ArrivalEntry& c : entry.children) children.push_back(entry_scalar(c, level + 1));
    members.push_back(scalar::serie_scalar_from_values(std::move(children)));
  }
  return scalar::serie_scalar_from_values(std::move(members));
}

std::string arrival_entries_json(std::span<const ArrivalEntry> entries) {
  std::string out = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i) out += ',';
    write_entry_json(out, entries[i]);
  }
  out += ']';
  return out;
}

Result<std::vector<ArrivalEntry>> read_arrival_entries(const Scalar& value) {
  return entries_from_scalar(value, "$.fixentries", 0);
}

namespace {

// The members of a group or component column whose tags come from their
// names, each as the definition stating it; nothing when none does.
std::optional<Field> stated_tag_members(const FixRegistry* registry, const Field& column, uint32_t depth);

// A column whose tag comes from its name, as the definition stating it (the
// message's members are read by the tag they state), and so its members;
// any other as it is.
Field stated_tag_column(const FixRegistry* registry, const Field& column, std::optional<int32_t> tag,
                        uint32_t depth = 0) {
  std::optional<Field> members = stated_tag_members(registry, column, depth);
  const Field& shaped = members ? *members : column;
  Result<std::optional<int32_t>> own = fix_tag(shaped);
  if (!tag || (own && *own)) {
    // A group column known only by its name counts under its group's counter.
    Result<std::optional<int32_t>> counter = row_child_counter(registry, shaped);
    Result<std::optional<int32_t>> stated = fix_counter(shaped);
    if (!counter || !*counter || !stated || *stated || group_element(shaped) == nullptr) return shaped;
    Field counted = shaped;
    (void)set_fix_counter(counted, **counter);
    return counted;
  }
  Field stated = shaped;
  (void)set_fix_tag(stated, *tag);
  return stated;
}

std::optional<Field> stated_tag_members(const FixRegistry* registry, const Field& column, uint32_t depth) {
  const Field* element = group_element(column);
  const Field& record = element ? *element : column;
  if (depth > kEntryLevels || record.dtype().tag() != DataTypeKindTag::Struct) return std::nullopt;
  std::span<const Field> members = record.dtype().struct_fields();
  // The dictionary's own group of the column's name, when the column says
  // nothing of itself: a member no other definition names is found among
  // that group's members by name.
  std::span<const Field> defined;
  if (registry != nullptr && element != nullptr) {
    Result<std::optional<int32_t>> own_tag = fix_tag(column);
    Result<std::optional<int32_t>> own_counter = fix_counter(column);
    if (own_tag && !*own_tag && own_counter && !*own_counter)
      if (const Field* group = registry->member_by_name(column.name().view()); group != nullptr && group_element(*group))
        defined = group_element(*group)->dtype().struct_fields();
  }
  std::optional<std::vector<Field>> stated;
  for (std::size_t i = 0; i < members.size(); ++i) {
    Result<std::optional<int32_t>> tag = row_child_tag(registry, members[i]);
    if (tag && !*tag && !defined.empty() && !is_nested_type(members[i].dtype()))
      for (const Field& d : defined)
        if (compare_names_loosely(d.name().view(), members[i].name().view())) {
          tag = definition_tag(d);
          break;
        }
    Field member = stated_tag_column(registry, members[i], tag ? *tag : std::nullopt, depth + 1);
    bool same = member.dtype() == members[i].dtype() && member.metadata_map().same_map(members[i].metadata_map());
    if (!same && !stated) stated.emplace(members.begin(), members.begin() + static_cast<std::ptrdiff_t>(i));
    if (stated) stated->push_back(std::move(member));
  }
  if (!stated) return std::nullopt;
  DataType shaped = datatype::struct_datatype(std::move(*stated));
  if (element == nullptr) return column.with_dtype(std::move(shaped));
  return column.with_dtype(datatype::serie_datatype(column.dtype().tag(), element->with_dtype(std::move(shaped))));
}


// The text definition of a clock a row states as an instant: a dictionary
// typing the clock as text holds it as the text a frame spells, so it goes
// back on the wire so. None for any other column or value.
const Field* clock_text_definition(const FixRegistry& registry, const ColumnTags& tags, const Scalar& value) {
  if ((tags.tag != 52 && tags.tag != 60) || tags.schema_tag || tags.counter || value.kind() != ScalarKind::DateTime64)
    return nullptr;
  const Field* definition = registry.field_by_tag(*tags.tag);
  if (definition == nullptr || !value::is_plain_text_type(definition->dtype())) return nullptr;
  return definition;
}

// Whether a text cell is one of the null spellings the dictionary gives the
// tag's field: the line that stated it stated nothing, and the cell a
// capture kept as it was read means nothing either.
bool spells_null(const FixRegistry& registry, int32_t tag, const Scalar& value) {
  const Field* def = registry.field_by_tag(tag);
  if (def == nullptr) return false;
  std::optional<std::string_view> text = scalar::scalar_text(value);
  return text && message_build::MessageBuilder::is_null_spelling(*text, null_spellings(*def));
}

// The fields a row's entries state more than once, each time a value of
// the same tag and name (a frame's repeated fields, laid out as they
// arrived): gathered into one entry holding the values in order, where the
// first stood, as the content holds a field stated several times. Answers
// their tags in the order the values came, for the wire to write them so.
std::vector<int32_t> gather_repeats(std::vector<ArrivalEntry>& entries) {
  auto plain = [](const ArrivalEntry& e) { return e.tag != 0 && e.value && e.children.empty(); };
  // Per tag: its first entry, how many entries state it, whether each is a
  // plain value spelled as the first; then where its gathered entry stands.
  struct Stated {
    std::size_t first = 0;
    std::size_t count = 0;
    bool alike = true;
    std::size_t at = 0;
  };
  std::unordered_map<int32_t, Stated> stated;
  bool any = false;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ArrivalEntry& e = entries[i];
    if (e.tag == 0) continue;
    auto [it, fresh] = stated.try_emplace(e.tag, Stated{i});
    Stated& s = it->second;
    ++s.count;
    s.alike = s.alike && plain(e) && (fresh || compare_names_loosely(e.name, entries[s.first].name));
    any = any || (s.count > 1 && s.alike);
  }
  if (!any) return {};
  auto gathered = [&](const ArrivalEntry& e) -> Stated* {
    if (e.tag == 0) return nullptr;
    Stated& s = stated.find(e.tag)->second;
    return s.count > 1 && s.alike ? &s : nullptr;
  };
  std::vector<int32_t> order;
  std::vector<ArrivalEntry> out;
  out.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    ArrivalEntry& e = entries[i];
    Stated* s = gathered(e);
    if (s == nullptr) {
      out.push_back(std::move(e));
      continue;
    }
    order.push_back(e.tag);
    if (i == s->first) {
      s->at = out.size();
      out.push_back(ArrivalEntry{e.tag, e.name, std::nullopt, {}, false});
      out.back().children.reserve(s->count);
    }
    out[s->at].children.push_back(ArrivalEntry{0, e.name, std::move(e.value), {}, e.bytes});
  }
  entries = std::move(out);
  return order;
}

// A bridge key's column (`dotted`: positions among `built`) whose name is no
// key of the row's metadata map but loosely equals exactly one (a parse folds
// the keys it reads) states that key: the message keeps one key, not two
// spellings of it. A name another member already carries is left as it is.
void dotted_columns_to_metadata_keys(MemberList& built, std::span<const std::size_t> dotted) {
  if (dotted.empty()) return;
  const Scalar* map = nullptr;
  for (std::size_t i = 0; i < built.fields.size(); ++i)
    if (Result<std::optional<int32_t>> t = fix_tag(built.fields[i]); t && *t == 65049)
      if (scalar::is_mapping_kind(built.values[i].kind()) && !built.values[i].is_null()) map = &built.values[i];
  if (map == nullptr) return;
  for (std::size_t j : dotted) {
    const std::string_view name = built.fields[j].name().view();
    std::optional<std::string_view> found;
    bool exact = false, several = false;
    for (const auto& [k, v] : map->mapping_pairs()) {
      std::optional<std::string_view> key = scalar::scalar_text(k);
      if (!key) continue;
      if (*key == name) exact = true;
      else if (compare_names_loosely(*key, name)) {
        several = several || found.has_value();
        found = key;
      }
    }
    if (exact || several || !found) continue;
    if (std::ranges::any_of(built.fields, [&](const Field& f) { return f.name().view() == *found; })) continue;
    built.fields[j] = built.fields[j].with_name(Text::from_lossy(*found));
    built.forget_names();
  }
}

}  // namespace

Result<FixMsg> message_from_columns(FixMsg::Registry registry, const Field& schema, std::span<const Scalar> values) {
  std::span<const Field> columns;
  if (schema.dtype().tag() == DataTypeKindTag::Struct) columns = schema.dtype().struct_fields();
  KS_ASSIGN_OR_RETURN(std::vector<ColumnTags> layout, column_layout(registry.get(), columns));
  std::size_t n = std::min(columns.size(), values.size());
  MemberList built;
  std::vector<Field>& fields = built.fields;
  std::vector<Scalar>& row = built.values;
  struct Content {
    int32_t tag;
    Field field;
    Scalar value;
  };
  std::vector<Content> content;
  // How many projected columns stand ahead of the residual column: the
  // content keeps the schema's order, the residual entries where it stands.
  std::size_t residual_at = 0;
  std::optional<std::vector<ArrivalEntry>> entries;
  std::vector<int32_t> repeat_order;
  std::vector<std::pair<std::string, Scalar>> carried;
  std::vector<std::size_t> dotted;
  for (std::size_t i = 0; i < n; ++i) {
    Field column = stated_tag_column(registry.get(), columns[i], layout[i].tag);
    const ColumnTags& tags = layout[i];
    Scalar clock_text;
    if (const Field* text = clock_text_definition(*registry, tags, values[i])) {
      if (std::optional<std::string> spelled = entry_text(values[i])) {
        clock_text = Scalar::string(Text::from_lossy(*spelled));
        column = column.with_dtype(text->dtype());
      }
    }
    const Scalar& value = clock_text.is_null() ? values[i] : clock_text;
    if (is_named(column, "nofixentries")) continue;
    if (is_named(column, "fixentries")) {
      KS_ASSIGN_OR_RETURN(entries, read_arrival_entries(value));
      residual_at = content.size();
      continue;
    }
    if (tags.tag) {
      if (is_schema_tag(*tags.tag)) {
        fields.push_back(column);
        row.push_back(value);
      } else if (*tags.tag == kSourceUrl) {
        if (!value.is_null()) carried.emplace_back(column.name().to_string(), value);
      } else if (!value.is_null() && !spells_null(*registry, *tags.tag, value)) {
        content.push_back(Content{tags.counter.value_or(*tags.tag), column, value});
      }
      continue;
    }
    if (tags.counter) {
      if (!value.is_null()) content.push_back(Content{*tags.counter, column, value});
      continue;
    }
    if (column.name().view().find('.') != std::string_view::npos) {
      dotted.push_back(fields.size());
      fields.push_back(column);
      row.push_back(value);
    } else if (!value.is_null()) {
      // Any other untagged column is a capture's own cell: carried beside the message, never part of it.
      carried.emplace_back(column.name().to_string(), value);
    }
  }
  dotted_columns_to_metadata_keys(built, dotted);
  const std::size_t residual_begin = fields.size();
  if (entries) {
    // The message type's own definition answers first for the groups it declares.
    const Field* own_definition = nullptr;
    for (std::size_t i = 0; i < n && own_definition == nullptr; ++i)
      if (layout[i].tag == 35)
        if (std::optional<std::string_view> code = scalar::scalar_text(values[i]))
          own_definition = registry->find_msgtype(*code);
    repeat_order = gather_repeats(*entries);
    const SiblingTags siblings(*entries);
    // The fixed columns the row left null, by tag: an entry of such a tag
    // takes the column's place rather than losing to its name.
    std::vector<std::pair<int32_t, std::size_t>> open;
    for (std::size_t i = 0; i < fields.size(); ++i)
      if (row[i].is_null())
        if (Result<std::optional<int32_t>> t = fix_tag(fields[i]); t && *t) open.emplace_back(**t, i);
    for (const ArrivalEntry& e : *entries) {
      const Field* expected = own_definition != nullptr && e.tag != 0 ? declared_group(*own_definition, e.tag, 0) : nullptr;
      KS_ASSIGN_OR_RETURN(Member m, entry_member(*registry, e, expected, 0));
      rename_for_repeated_tag(siblings, e, m.field);
      auto column = e.tag != 0 && is_schema_tag(e.tag)
                        ? std::ranges::find(open, e.tag, &std::pair<int32_t, std::size_t>::first)
                        : open.end();
      if (column == open.end()) {
        push_member(*registry, built, std::move(m.field), std::move(m.value));
        continue;
      }
      const std::size_t i = column->second;
      // A column filled with a value is open no more.
      if (!m.value.is_null()) open.erase(column);
      fields[i] = std::move(m.field);
      row[i] = std::move(m.value);
      built.forget_names();
    }
  }
  // The residual members are built first, so that what they state wins over
  // a column's lossier value; the projected members then move ahead of them.
  const std::size_t residual_end = fields.size();
  std::size_t ahead_end = residual_end;
  for (std::size_t k = 0; k < content.size(); ++k) {
    if (k == residual_at) ahead_end = fields.size();
    Content& c = content[k];
    bool counted_by_group = false;
    for (const Content& o : content)
      counted_by_group = counted_by_group || (&o != &c && o.tag == c.tag && group_element(o.field) != nullptr &&
                                              group_element(c.field) == nullptr);
    if (counted_by_group) continue;
    const ArrivalEntry* entry = nullptr;
    if (entries)
      for (const ArrivalEntry& e : *entries)
        if (e.tag == c.tag) {
          entry = &e;
          break;
        }
    if (entry == nullptr) {
      push_member(*registry, built, nullable_copy(c.field), std::move(c.value));
      continue;
    }
    if (entry->children.empty() || is_nested_type(c.field.dtype())) continue;
    bool replaced = false;
    for (std::size_t i = 0; i < fields.size() && !replaced; ++i) {
      Result<std::optional<int32_t>> t = fix_tag(fields[i]);
      if (t && *t == c.tag && !is_nested_type(fields[i].dtype())) {
        fields[i] = nullable_copy(c.field);
        row[i] = std::move(c.value);
        built.forget_names();
        replaced = true;
      }
    }
    if (!replaced) push_member(*registry, built, nullable_copy(c.field), std::move(c.value));
  }
  if (residual_at >= content.size()) ahead_end = fields.size();
  if (residual_end > residual_begin && ahead_end > residual_end) {
    std::rotate(fields.begin() + residual_begin, fields.begin() + residual_end, fields.begin() + ahead_end);
    std::rotate(row.begin() + residual_begin, row.begin() + residual_end, row.begin() + ahead_end);
    built.forget_names();
  }
  Field root = field::new_field_with_metadata(schema.name(), datatype::struct_datatype(std::move(fields)),
                                              schema.nullable(), schema.metadata_map());
  KS_ASSIGN_OR_RETURN(Scalar root_value,
                      value::coerce_to_field(root, scalar::serie_scalar_from_values(std::move(row))));
  // A row that states every settled clock and identity keeps them; any other
  // row has its event derived afresh from what it states.
  bool settled = true;
  for (int32_t tag : {65003, 65023, 65017, 65018, 65039, 65040}) {
    bool found = false;
    for (std::size_t i = 0; i < n && !found; ++i)
      found = layout[i].tag == tag && !layout[i].shared && !values[i].is_null();
    settled = settled && found;
  }
  AssemblySettings settings;
  settings.settle = !settled;
  KS_ASSIGN_OR_RETURN(FixMsg message, assemble_message(std::move(registry), root, root_value, settings));
  message.set_carried(std::move(carried));
  if (!repeat_order.empty()) message.set_repeat_order(std::move(repeat_order));
  return message;
}

Result<std::optional<std::pair<Text, Scalar>>> fix_row_entry(std::span<const Field> fields, const Scalar& key,
                                                             Scalar value) {
  using Entry = std::pair<Text, Scalar>;
  if (!scalar::is_string_kind(key.kind())) return std::optional<Entry>();
  Text name = key.text_payload();
  for (const Field& f : fields)
    if (f.name().view() == name.view()) {
      KS_ASSIGN_OR_RETURN(Scalar shaped, fix_row_value(f, std::move(value)));
      return std::optional<Entry>(Entry{std::move(name), std::move(shaped)});
    }
  return std::optional<Entry>(Entry{std::move(name), std::move(value)});
}

Result<Scalar> fix_row_value(const Field& field, Scalar value) {
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::Struct && (value.kind() == ScalarKind::Struct || scalar::is_mapping_kind(value.kind()))) {
    std::span<const Field> children = t.struct_fields();
    std::vector<std::pair<Scalar, Scalar>> pairs;
    auto take = [&](const Scalar& key, const Scalar& v) -> Status {
      KS_ASSIGN_OR_RETURN(auto entry, fix_row_entry(children, key, v));
      if (entry) pairs.emplace_back(Scalar::string(std::move(entry->first)), std::move(entry->second));
      return {};
    };
    if (value.kind() == ScalarKind::Struct) {
      for (const auto& [name, v] : value.record_entries()) KS_TRY(take(Scalar::string(name), v));
    } else {
      for (const auto& [key, v] : value.mapping_pairs()) KS_TRY(take(key, v));
    }
    return scalar::record_scalar_from_map_entries(std::move(pairs));
  }
  const Field* item = nullptr;
  if (t.tag() == DataTypeKindTag::Serie || t.tag() == DataTypeKindTag::LargeSerie) item = t.item_field();
  else if (is_map_type(t)) item = &t.map_type()->entries;
  if (item == nullptr || !scalar::is_serie_kind(value.kind())) return value;
  std::vector<Scalar> items;
  items.reserve(value.serie_items().size());
  for (const Scalar& v : value.serie_items()) {
    KS_ASSIGN_OR_RETURN(Scalar shaped, fix_row_value(*item, v));
    items.push_back(std::move(shaped));
  }
  return scalar::serie_scalar_from_values(std::move(items));
}

Result<FixMsg> message_from_row(FixMsg::Registry registry, const Field& schema, const Scalar& row) {
  std::span<const Scalar> values;
  if (row.kind() == ScalarKind::Serie) values = row.serie_items();
  return message_from_columns(std::move(registry), schema, values);
}

}  // namespace kestrum::fix
