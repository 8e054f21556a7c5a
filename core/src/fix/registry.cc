/*
 * Keeps a registry of FIX definitions: scalar fields in one vector, with hash indexes from tag,
 * id, name and alias to a position in it, and components and groups in a separate catalog beside a
 * map of code sets. An arrival is sorted by its datatype, checked against what is held, then
 * stored. A replacement or removal runs on a staged copy that must pass a whole validation before
 * it takes the registry's place, so a refusal leaves the original as it was. Indexes are derived
 * from stored fields, so a position is unindexed before its field changes and indexed again
 * afterwards. Message codes are derived too, from tag 35's code set and the catalog's components,
 * and are rebuilt when either may have changed.
 */
#include "kestrum/fix/registry.h"

#include <algorithm>
#include <array>

#include "kestrum/datatype/grammar.h"
#include "kestrum/datatype/text.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/parse.h"
#include "kestrum/expression/term.h"
#include "kestrum/field/equality.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/own_definitions.h"
#include "kestrum/fix/properties.h"
#include "kestrum/log/log.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/string/fold.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// The two plain list forms. Views and fixed-size lists are left out, and code that accepts those
// as well names them beside this test.
bool is_serie_tag(DataTypeKindTag tag) {
  return tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::LargeSerie;
}
bool is_map_tag(DataTypeKindTag tag) { return tag == DataTypeKindTag::Map || tag == DataTypeKindTag::SortedMap; }
// Map groups follow other rules than list groups: their tag equals their counter, and no scalar
// field may hold that counter or the group's name.
bool is_map_group(const Field& field) { return is_map_tag(field.dtype().tag()); }

// The field a Serie holds per item, or a Map's entries field.
const Field* item_of(const DataType& dtype) {
  // Views and fixed-size lists count here, unlike in is_serie_tag, because the caller wants the
  // item whatever form the list has.
  if (is_serie_tag(dtype.tag()) || dtype.tag() == DataTypeKindTag::SerieView ||
      dtype.tag() == DataTypeKindTag::LargeSerieView || dtype.tag() == DataTypeKindTag::FixedSizeSerie)
    return dtype.item_field();
  // Points into the datatype that was passed in, so the pointer is good only while that datatype
  // lives.
  if (is_map_tag(dtype.tag())) return &dtype.map_type()->entries;
  return nullptr;
}

// Ends the reason with the field's datatype as text, so a wrong shape reads as "expected a Struct
// datatype, got ..." under the field's name.
Error expected_field_error(const Field& field, std::string_view expectation) {
  std::string reason = "expected ";
  reason.append(expectation).append(", got ");
  datatype::write_datatype_text(reason, field.dtype());
  return Error::invalid_record(field.name(), owned(reason));
}

// Tests the outermost shape only. What the members refer to is left to check_references, which
// runs after this in check_definition.
Status check_shape(DefinitionKind kind, const Field& field) {
  const DataType& dtype = field.dtype();
  switch (kind) {
    case DefinitionKind::Component:
      if (dtype.tag() != DataTypeKindTag::Struct) return expected_field_error(field, "a Struct datatype");
      return ok();
    case DefinitionKind::Group: {
      if (is_map_tag(dtype.tag())) return ok();
      // The item is asked for only on a plain list, so a null item covers every datatype that is
      // neither a list nor a Map. A nullable item is refused like a non-Struct one.
      const Field* item = is_serie_tag(dtype.tag()) ? dtype.item_field() : nullptr;
      if (item == nullptr || item->nullable() || item->dtype().tag() != DataTypeKindTag::Struct)
        return expected_field_error(field, "a Serie of non-null Struct occurrences or a Map");
      return ok();
    }
    case DefinitionKind::Field: {
      // A category that fails to read is not passed on: a field tagged in the system's own range
      // is still accepted, and otherwise the refusal is worded here.
      Result<DefinitionKind> category = definition_category(field);
      if (category && *category == DefinitionKind::Field) return ok();
      if (has_derived_tag(field)) return ok();
      return expected_field_error(field, "a scalar datatype");
    }
  }
  return ok();
}

// Two metadata maps equal once `marker` (and "FIX:tag" when asked) is left out of both.
bool metadata_equal_except(const metadata::MetadataEntries& a, const metadata::MetadataEntries& b,
                           std::string_view marker, bool skip_tag) {
  // The walk below pairs entries by position, so it relies on both maps iterating in the same key
  // order.
  auto skipped = [&](const Text& key) { return key.view() == marker || (skip_tag && key.view() == "FIX:tag"); };
  auto i = a.begin();
  auto j = b.begin();
  while (true) {
    while (i != a.end() && skipped(i->first)) ++i;
    while (j != b.end() && skipped(j->first)) ++j;
    // Skipping comes before this test, so ignored entries at the tail of one map do not count as a
    // difference. The maps are equal only when both run out on the same round.
    if (i == a.end() || j == b.end()) return i == a.end() && j == b.end();
    if (i->first != j->first || i->second != j->second) return false;
    ++i;
    ++j;
  }
}

// Builds a clock field with its tag and display name. The text given to the parser must stay one
// it accepts, as the result is dereferenced without a test.
Field standard_clock(std::string_view name, std::string_view tag, std::string_view display) {
  DataType dtype = *datatype::parse_datatype("timestamp(9, timezone = UTC)");
  Field field = field::new_field(name, std::move(dtype), true);
  (void)field::set_metadata_entry(field, "FIX:tag", tag);
  (void)field::set_metadata_entry(field, "display", display);
  return field;
}

}  // namespace

// Both bounds belong to the range: 65000 and 65099 are own tags, 65100 is not.
bool is_own_tag(int32_t tag) noexcept { return tag >= kOwnTagFirst && tag <= kOwnTagLast; }

// Reads the stored text with parse_tag, which takes digits only, so "65003" counts while "+65003"
// does not, though fix_tag would read it. A missing or malformed tag answers false, not an error.
bool has_derived_tag(const Field& field) {
  std::optional<Text> stored = fix_entry(field, "tag");
  if (!stored) return false;
  std::optional<int32_t> tag = parse_tag(stored->view());
  return tag && is_own_tag(*tag);
}

// Sorts a datatype into field, component or group. Storage encodings are peeled off first to see
// whether the value beneath is scalar, so a dictionary of run-end encoded integers still counts as
// a scalar field.
Result<DefinitionKind> definition_category(const Field& field) {
  const DataType* unwrapped = &field.dtype();
  while (true) {
    if (unwrapped->tag() == DataTypeKindTag::Dictionary) {
      unwrapped = &unwrapped->dictionary_type()->value;
    } else if (unwrapped->tag() == DataTypeKindTag::RunEndEncoded) {
      unwrapped = &unwrapped->run_end_type()->values.dtype();
    } else {
      break;
    }
  }
  if (!unwrapped->is_nested() || unwrapped->tag() == DataTypeKindTag::Dictionary ||
      unwrapped->tag() == DataTypeKindTag::RunEndEncoded)
    return DefinitionKind::Field;
  // From here the declared datatype decides, not the peeled one. A dictionary over a Struct has a
  // nested value but is no Struct itself, so it matches no case below and is refused.
  const DataType& own = field.dtype();
  if (own.tag() == DataTypeKindTag::Struct) return DefinitionKind::Component;
  if (is_map_tag(own.tag())) return DefinitionKind::Group;
  if (is_serie_tag(own.tag()) || own.tag() == DataTypeKindTag::SerieView ||
      own.tag() == DataTypeKindTag::LargeSerieView) {
    // A list whose items are nullable or not Structs is no group. It goes on to the own-range test
    // below before it is refused.
    const Field* item = own.item_field();
    if (item != nullptr && !item->nullable() && item->dtype().tag() == DataTypeKindTag::Struct)
      return DefinitionKind::Group;
  }
  // A list of the system's own derived range holds non-null scalars.
  if (has_derived_tag(field) && is_serie_tag(own.tag()) && !own.item_field()->nullable() &&
      !own.item_field()->dtype().is_nested())
    return DefinitionKind::Field;
  // Reached by nested datatypes that fit no case, such as a list of scalars under a tag outside
  // the own range.
  return expected_field_error(field, "a scalar datatype");
}

// ---- Construction --------------------------------------------------------------------

FixRegistry::FixRegistry() = default;

// Hands out copies of one prototype. The function-local static is initialized once even when
// several threads arrive together, so own definitions are parsed and checked a single time per
// process.
FixRegistry FixRegistry::make_unseeded() {
  // Built once: every new registry starts as a copy of it.
  static const FixRegistry prototype = [] {
    FixRegistry registry;
    // The code set goes in before the fields, because check_references refuses a field whose
    // "FIX:codeset" names a set the registry does not hold.
    registry.codesets_.emplace(std::string(kMsgCatCodeSet), msgcat_codeset_text());
    Result<std::span<const Field>> own = own_definitions();
    if (!own) {
      // A failure here is logged and the prototype keeps just the code set. As the static is built
      // once, later registries start from that same state.
      KS_LOG(log::Level::Warn, "kestrum::fix::registry", "registering FIX crate definitions: {}", own.error().message());
      return registry;
    }
    // Definitions are filed one by one in the order given, so one that refers to another must come
    // after it. A refused one is logged and left out, and the rest still go in.
    for (const Field& field : *own) {
      if (Result<std::optional<Field>> filed = registry.insert_field(field); !filed)
        KS_LOG(log::Level::Warn, "kestrum::fix::registry", "registering FIX crate definition {}: {}",
               field.name().view(), filed.error().message());
    }
    return registry;
  }();
  return prototype;
}

// Adds the two standard clocks to a copy of the prototype. A refused clock is logged and the
// registry is still answered, so the caller gets no error to test.
FixRegistry FixRegistry::make() {
  FixRegistry registry = make_unseeded();
  if (Status seeded = registry.seed_standard_clocks(); !seeded)
    KS_LOG(log::Level::Warn, "kestrum::fix::registry", "registering FIX standard clocks: {}", seeded.error().message());
  return registry;
}

Status FixRegistry::seed_standard_clocks() {
  // tag_position also answers alternate tags, so a clock is left out when a held field claims 52
  // or 60 either way. A refusal of the first clock stops before the second.
  if (!tag_position(52)) KS_TRY(insert_field(standard_clock("sendingtime", "52", "SendingTime")));
  if (!tag_position(60)) KS_TRY(insert_field(standard_clock("transacttime", "60", "TransactTime")));
  return ok();
}

// ---- Index maintenance ---------------------------------------------------------------

bool FixRegistry::order_less(std::size_t a, std::size_t b) const {
  // Orders two positions by tag, then puts the one by_tag_ names first, then by id. Both positions
  // must have an identity, since the optionals are dereferenced, and by_tag_ must be up to date
  // before order_ is searched or sorted.
  const TagIdentity& x = *identity_[a];
  const TagIdentity& y = *identity_[b];
  if (x.tag != y.tag) return x.tag < y.tag;
  auto held = [&](std::size_t p, int32_t tag) {
    auto at = by_tag_.find(tag);
    return at != by_tag_.end() && at->second == p;
  };
  bool ca = held(a, x.tag);
  bool cb = held(b, y.tag);
  // With two fields on tag 58, the canonical holder comes first even when its id is the larger
  // one. The id only settles the order among the others.
  if (ca != cb) return ca;
  return x.id < y.id;
}

// Enters the field at this position into the indexes. The field must already be stored in fields_,
// and any earlier field at the same position must have been unindexed while it was still there.
void FixRegistry::index_position(std::size_t p) {
  // Emptied here and in unindex_position, so its content does not survive a change to the indexed
  // fields.
  idmap_sources_.clear();
  if (identity_.size() <= p) identity_.resize(p + 1);
  const Field& field = fields_[p];
  Result<TagIdentity> identity = require_fix_tag(field);
  // A field without a readable tag keeps an empty identity and enters no index, so no lookup finds
  // it and order_ does not list it.
  identity_[p] = identity ? std::optional<TagIdentity>(*identity) : std::nullopt;
  if (!identity) return;
  by_id_[identity->id] = p;
  // The first field on a tag stays its canonical holder: try_emplace leaves an existing entry
  // alone, while the id entry above is overwritten. Later fields on the tag are reached by id or
  // name.
  by_tag_.try_emplace(identity->tag, p);
  position_filter_.add(identity->tag);
  // Comes after the map update, because mirror_tag copies what the maps hold at that moment.
  mirror_tag(identity->tag);
  if (Result<std::vector<int32_t>> alternates = fix_alternate_tags(field))
    for (int32_t tag : *alternates) {
      // Plain assignment lets a later field take over an alternate tag. On insertion
      // check_field_claims has already refused such a clash, so nothing is taken over there.
      by_alternate_[tag] = p;
      position_filter_.add(tag);
      mirror_tag(tag);
    }
  by_name_[name_hash(field.name().view(), kNameSeed)] = p;
  for (const Text& alias : fix_names(field)) by_alias_[name_hash(alias.view(), kAliasSeed)] = p;
  // Searches with order_less, which reads identity_ and by_tag_ for this position. Both were set
  // above, and moving this line before them would file the position in the wrong place.
  auto at = std::ranges::lower_bound(order_, p, [&](std::size_t a, std::size_t b) { return order_less(a, b); });
  order_.insert(at, p);
}

// Copies what the hash maps say about one tag into the flat tables. It has to follow each change
// of by_tag_ or by_alternate_ for that tag, since tag_position trusts the flat slots without
// asking the maps again.
void FixRegistry::mirror_tag(int32_t tag) {
  if (tag >= kOwnTagFirst && tag <= kOwnTagLast) {
    // Own tags have a table of their own, indexed from the start of the range: tag 65003 goes to
    // slot 3. They get no position slot, so tag_position finds them through the maps.
    own_name_key_[static_cast<std::size_t>(tag - kOwnTagFirst)] = own_key_of(tag);
    return;
  }
  // Tags outside the flat range have no slots and are served by the hash maps alone.
  if (tag < 0 || tag >= kFlatTags) return;
  auto slot_of = [](const std::unordered_map<int32_t, std::size_t>& index, int32_t t) {
    auto at = index.find(t);
    if (at == index.end()) return kNoPosition;
    // A position that does not fit a slot is stored as the marker kWidePosition, which sends
    // tag_position to the hash maps. Smaller positions survive the narrowing cast unchanged.
    return at->second >= kWidePosition ? kWidePosition : static_cast<uint32_t>(at->second);
  };
  auto i = static_cast<std::size_t>(tag);
  // The three tables grow together, so one index serves them all and tag_position need only
  // compare against the size of the first.
  if (flat_canonical_.size() <= i) {
    flat_canonical_.resize(i + 1, kNoPosition);
    flat_alternate_.resize(i + 1, kNoPosition);
    flat_name_key_.resize(i + 1, kNoFieldKey);
  }
  flat_canonical_[i] = slot_of(by_tag_, tag);
  flat_alternate_[i] = slot_of(by_alternate_, tag);
  // Must come last: flat_key_of reads the two slots written just above.
  flat_name_key_[i] = flat_key_of(tag);
}

// Derives the name key of a tag from its slots. The slots must exist, which mirror_tag ensures by
// growing the tables first.
uint16_t FixRegistry::flat_key_of(int32_t tag) const {
  auto i = static_cast<std::size_t>(tag);
  uint32_t canonical = flat_canonical_[i];
  uint32_t alternate = flat_alternate_[i];
  // What tag_position answers from these slots, as it answers it.
  if (canonical == kWidePosition || alternate == kWidePosition) return kUnkeyedTag;
  // The canonical holder wins over the alternate one. A slot that points past the end of fields_
  // is treated as empty, so a stale position is not dereferenced.
  uint32_t p = canonical != kNoPosition && canonical < fields_.size() ? canonical
               : alternate != kNoPosition && alternate < fields_.size() ? alternate
                                                                        : kNoPosition;
  if (p == kNoPosition) return kNoFieldKey;
  return name_key(fields_[p].name().view());
}

// What tag_position answers for an own tag (past the flat slots), as it answers it.
uint16_t FixRegistry::own_key_of(int32_t tag) const {
  // Own tags have no position slots, so this reads the maps directly, with the same bounds test
  // and the same order, canonical before alternate.
  auto held = [&](const std::unordered_map<int32_t, std::size_t>& index) -> std::optional<std::size_t> {
    auto at = index.find(tag);
    if (at == index.end() || at->second >= fields_.size()) return std::nullopt;
    return at->second;
  };
  std::optional<std::size_t> p = held(by_tag_);
  if (!p) p = held(by_alternate_);
  return p ? name_key(fields_[*p].name().view()) : kNoFieldKey;
}

// Clears the tables before refilling them. A tag that has just left both maps is visited by
// neither loop, so its old slots would otherwise go on naming a position.
void FixRegistry::mirror_all_tags() {
  own_name_key_ = unkeyed_own_tags();
  std::fill(flat_canonical_.begin(), flat_canonical_.end(), kNoPosition);
  std::fill(flat_alternate_.begin(), flat_alternate_.end(), kNoPosition);
  std::fill(flat_name_key_.begin(), flat_name_key_.end(), kNoFieldKey);
  for (const auto& [tag, p] : by_tag_) mirror_tag(tag);
  for (const auto& [tag, p] : by_alternate_) mirror_tag(tag);
}

// Takes a position out of the indexes. It must run while fields_ still holds the field as it was
// indexed, because the keys to erase are worked out again from that field.
void FixRegistry::unindex_position(std::size_t p) {
  idmap_sources_.clear();
  // Finds entries by position instead of key, at the cost of walking a whole index. It serves the
  // branch where no identity is known.
  auto drop = [p](auto& index) { std::erase_if(index, [p](const auto& entry) { return entry.second == p; }); };
  if (p < identity_.size() && identity_[p]) {
    const Field& field = fields_[p];
    auto erase_if_p = [p](auto& index, const auto& key) {
      // Erases an entry only when this position owns it. Two fields may share tag 58, and removing
      // the second must not take the tag from the first.
      auto at = index.find(key);
      if (at != index.end() && at->second == p) index.erase(at);
    };
    erase_if_p(by_id_, identity_[p]->id);
    erase_if_p(by_tag_, identity_[p]->tag);
    // Follows the erase, so the tag's slots become empty or fall back to an alternate holder.
    mirror_tag(identity_[p]->tag);
    if (Result<std::vector<int32_t>> alternates = fix_alternate_tags(field))
      for (int32_t tag : *alternates) {
        erase_if_p(by_alternate_, tag);
        mirror_tag(tag);
      }
    erase_if_p(by_name_, name_hash(field.name().view(), kNameSeed));
    for (const Text& alias : fix_names(field)) erase_if_p(by_alias_, name_hash(alias.view(), kAliasSeed));
  } else {
    // A field whose facts changed since it was indexed: sweep every index.
    drop(by_id_), drop(by_tag_), drop(by_alternate_), drop(by_name_), drop(by_alias_);
    // The sweep does not report which tags it dropped, so all the tables are rebuilt instead of
    // single slots.
    mirror_all_tags();
  }
  // Compares plain positions and does not call order_less, so it works even though by_tag_ has
  // just lost this position.
  std::erase(order_, p);
}

// Swaps the field at one position and answers the old one. It checks nothing itself: callers have
// already made their checks or validate a staged copy afterwards.
Field FixRegistry::replace_field_at(std::size_t position, Field field) {
  unindex_position(position);
  Field previous = std::exchange(fields_[position], std::move(field));
  index_position(position);
  // Occurrences in the catalog follow a change of metadata or name. A change of datatype alone
  // starts no sweep: a field occurrence of the old datatype would be left as it is by
  // refreshed_occurrence, and check_references refuses it.
  if (differs_only_in_metadata(previous, fields_[position]) || previous.name() != fields_[position].name())
    refresh_catalog();
  // Tag 35 names the code set the message spellings come from, so replacing its field may change
  // them.
  if (identity_[position] && identity_[position]->tag == 35) rebuild_msgcodes();
  return previous;
}

// Brings a member into line with the definition it refers to, descending through structs and plain
// lists when it has no reference of its own. Nothing is answered when the member already agrees,
// when the target is missing or when the nesting is too deep, so a missing target is not reported
// here but by check_references.
std::optional<Field> FixRegistry::refreshed_occurrence(const Field& member, uint32_t depth) const {
  if (depth > kMaxReferenceDepth) return std::nullopt;
  std::optional<Text> as_field = fix_entry(member, "field");
  if (as_field && !fix_entry(member, "component") && !fix_entry(member, "group")) {
    const Field* target = find_definition(DefinitionKind::Field, as_field->view());
    // A field occurrence with another datatype than its target is left alone, so that validation
    // reports the mismatch and the sweep does not hide it.
    if (target == nullptr || target->dtype() != member.dtype()) return std::nullopt;
    // The occurrence takes the target's metadata and datatype, and keeps only its own name, its
    // nullability and the marker. Metadata the member alone stated is dropped.
    Field occurrence = target->with_name(member.name());
    occurrence.set_nullable(member.nullable());
    (void)field::set_metadata_entry(occurrence, "FIX:field", as_field->view());
    // An equal result must read as no change, because refresh_catalog goes on sweeping while any
    // definition reports one.
    if (occurrence == member) return std::nullopt;
    return occurrence;
  }
  // A group occurrence, or a component occurrence standing as a struct,
  // is a copy of its definition under the member's name and nullability:
  // after a fold changed the definition, the copy follows it.
  std::optional<Text> as_group = fix_entry(member, "group");
  std::optional<Text> as_component = fix_entry(member, "component");
  // A component marker on a list is not followed here. Such a member goes on to the list case
  // below, where its item is refreshed.
  if (!as_field && (as_group || (as_component && member.dtype().tag() == DataTypeKindTag::Struct))) {
    DefinitionKind kind = as_group ? DefinitionKind::Group : DefinitionKind::Component;
    // When both markers are present the group is followed. A group standing for a component states
    // the two together.
    const Text& name = as_group ? *as_group : *as_component;
    const Field* target = find_definition(kind, name.view());
    if (target == nullptr) return std::nullopt;
    Field occurrence = target->with_name(member.name());
    occurrence.set_nullable(member.nullable());
    // Unlike a field occurrence, this one keeps its own tag, or its lack of one, over the
    // target's. check_references ignores "FIX:tag" in the same case, so the two agree on what an
    // occurrence may change.
    if (std::optional<Text> tag = fix_entry(member, "tag")) {
      (void)field::set_metadata_entry(occurrence, "FIX:tag", tag->view());
    } else {
      (void)field::remove_field_metadata(occurrence, "FIX:tag");
    }
    (void)field::set_metadata_entry(occurrence, reference_key(kind), name.view());
    if (occurrence == member) return std::nullopt;
    return occurrence;
  }
  const DataType& dtype = member.dtype();
  if (dtype.tag() == DataTypeKindTag::Struct) {
    // Works on a copy of the children and rebuilds the Struct only if one of them moved, so an
    // unchanged tree is reported as such all the way up.
    std::vector<Field> children(dtype.struct_fields().begin(), dtype.struct_fields().end());
    bool changed = false;
    for (Field& child : children) {
      if (std::optional<Field> fresh = refreshed_occurrence(child, depth + 1)) {
        child = std::move(*fresh);
        changed = true;
      }
    }
    if (!changed) return std::nullopt;
    return member.with_dtype(datatype::struct_datatype(std::move(children)));
  }
  if (is_serie_tag(dtype.tag())) {
    // The item counts as one level of depth, like a struct child.
    std::optional<Field> item = refreshed_occurrence(*dtype.item_field(), depth + 1);
    if (!item) return std::nullopt;
    return member.with_dtype(datatype::serie_datatype(dtype.tag(), std::move(*item)));
  }
  return std::nullopt;
}

// Refreshes the members of a catalog definition while the definition keeps its own marker. The
// marker is taken off before the walk and put back on the result.
std::optional<Field> FixRegistry::refreshed_definition(DefinitionKind kind, const Field& definition) const {
  // The definition itself states no marker of its own kind to follow.
  Field own = definition;
  (void)field::remove_field_metadata(own, reference_key(kind));
  std::optional<Field> updated = refreshed_occurrence(own, 0);
  if (!updated) return std::nullopt;
  // fix_entry adds "FIX:" itself, so the first four characters of the key are cut: "FIX:group" is
  // asked for as "group".
  if (std::optional<Text> marker = fix_entry(definition, reference_key(kind).substr(4)))
    (void)field::set_metadata_entry(*updated, reference_key(kind), marker->view());
  // Compared once more with the marker back in place, so that only a real difference is reported
  // to the sweep.
  if (*updated == definition) return std::nullopt;
  return updated;
}

void FixRegistry::refresh_catalog() {
  // An occurrence copies its definition, which may itself hold occurrences
  // refreshed in this same sweep: sweep until nothing moves (references
  // nest at most kMaxReferenceDepth deep).
  for (uint32_t sweep = 0; sweep <= kMaxReferenceDepth; ++sweep) {
    // Updates are gathered first and stored after the loop, because storing them would change the
    // catalog while it is being walked.
    std::vector<std::pair<DefinitionIndex::Key, Field>> fresh;
    for (const auto& [key, definition] : catalog_.definitions())
      if (std::optional<Field> updated = refreshed_definition(key.first, definition))
        fresh.emplace_back(key, std::move(*updated));
    // The usual end: a sweep without a change. With a group inside a component inside another
    // component, a change of the group reaches the outermost definition after a few rounds.
    if (fresh.empty()) return;
    for (auto& [key, definition] : fresh) catalog_.index(key.first, key.second, std::move(definition));
  }
}

// Removes a scalar field and fills its place with the last one, so the vector stays dense. With
// five fields and position 1 removed, both 4 and 1 are unindexed, field 4 moves to 1 and is
// indexed there. The catalog is not looked at, so the caller must validate the references that
// remain.
std::optional<Field> FixRegistry::remove_field(const RemovalKey& key) {
  std::optional<std::size_t> found;
  if (const auto* tag = std::get_if<ByTag>(&key)) {
    // An alternate tag finds its field as well, just as an alias does below. The whole field goes,
    // not only that tag or alias.
    found = tag_position(tag->tag);
  } else if (const auto* id = std::get_if<ById>(&key)) {
    if (auto at = by_id_.find(id->id); at != by_id_.end()) found = at->second;
  } else {
    const std::string& name = std::get<std::string>(key);
    found = name_position(name);
    if (!found) found = alias_position(name);
  }
  if (!found) return std::nullopt;
  std::size_t p = *found;
  std::size_t last = fields_.size() - 1;
  // Read before the move below overwrites this identity.
  std::optional<int32_t> removed_tag = identity_[p] ? std::optional<int32_t>(identity_[p]->tag) : std::nullopt;
  // Both positions are unindexed before anything moves, since unindex_position reads the field
  // still standing at its position.
  if (p != last) unindex_position(last);
  unindex_position(p);
  Field removed = std::move(fields_[p]);
  if (p != last) {
    fields_[p] = std::move(fields_[last]);
    identity_[p] = identity_[last];
  }
  fields_.pop_back();
  identity_.pop_back();
  // Positions above the hole shifted by the move: the order names the moved one under its old position.
  if (p != last) index_position(p);
  // Fields can share a tag, and the tag may now have no canonical holder. Had the moved field
  // carried the same tag, index_position would have claimed it already. Otherwise the field at the
  // lowest position takes it: with tag 58 at positions 0 and 2, removing 0 hands the tag to the
  // other.
  if (removed_tag && !by_tag_.contains(*removed_tag)) {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (identity_[i] && identity_[i]->tag == *removed_tag) {
        by_tag_[*removed_tag] = i;
        position_filter_.add(*removed_tag);
        mirror_tag(*removed_tag);
        // The new holder must stand first among the fields of its tag, so the order is sorted
        // again once by_tag_ names it.
        std::ranges::stable_sort(order_, [&](std::size_t a, std::size_t b) { return order_less(a, b); });
        break;
      }
    }
  }
  if (removed_tag == 35) rebuild_msgcodes();
  return removed;
}

// ---- Lookups -------------------------------------------------------------------------

std::optional<std::size_t> FixRegistry::tag_position(int32_t tag) const {
  // A miss in the filter is final. Removing a field does not clear its tags from the filter, so a
  // hit proves nothing and the lookup goes on.
  if (!position_filter_.may_hold(tag)) return std::nullopt;
  // Within the flat tables the slots alone decide: two empty ones mean the tag is not held, with
  // no hash lookup to confirm it.
  if (tag >= 0 && static_cast<std::size_t>(tag) < flat_canonical_.size()) {
    uint32_t canonical = flat_canonical_[static_cast<std::size_t>(tag)];
    uint32_t alternate = flat_alternate_[static_cast<std::size_t>(tag)];
    // A position too wide for a slot is looked up by hash below.
    if (canonical != kWidePosition && alternate != kWidePosition) {
      if (canonical != kNoPosition && canonical < fields_.size()) return canonical;
      if (alternate != kNoPosition && alternate < fields_.size()) return alternate;
      return std::nullopt;
    }
  }
  // Serves tags beyond the flat tables, own tags and positions too wide for a slot. The canonical
  // map is asked first, as with the slots.
  if (auto at = by_tag_.find(tag); at != by_tag_.end() && at->second < fields_.size()) return at->second;
  if (auto at = by_alternate_.find(tag); at != by_alternate_.end() && at->second < fields_.size()) return at->second;
  return std::nullopt;
}

// The hash only picks a candidate. The stored name is then compared, so two names with one hash
// are not mistaken for each other, and a name that loses its slot that way is not found here.
std::optional<std::size_t> FixRegistry::name_position(std::string_view name) const {
  auto at = by_name_.find(name_hash(name, kNameSeed));
  if (at == by_name_.end() || at->second >= fields_.size()) return std::nullopt;
  if (!string::compare_names_loosely(fields_[at->second].name().view(), name)) return std::nullopt;
  return at->second;
}

// Like name_position, but the candidate is confirmed by looking through all of its aliases, as the
// index does not say which one it was filed under.
std::optional<std::size_t> FixRegistry::alias_position(std::string_view name) const {
  auto at = by_alias_.find(name_hash(name, kAliasSeed));
  if (at == by_alias_.end() || at->second >= fields_.size()) return std::nullopt;
  for (const Text& alias : fix_names(fields_[at->second]))
    if (string::compare_names_loosely(alias.view(), name)) return at->second;
  return std::nullopt;
}

// Scalar fields come first, then catalog definitions in the derived range. A Map group, whose tag
// lies in the own range, is not found here but through group_by_counter.
const Field* FixRegistry::field_by_tag(int32_t tag) const {
  if (std::optional<std::size_t> p = tag_position(tag)) return &fields_[*p];
  // states_tag spares the walk over the catalog for a derived tag that no definition states.
  if (tag < kDerivedTagFirst || tag >= kDerivedTagEnd || !catalog_.states_tag(tag)) return nullptr;
  for (const auto& [key, definition] : catalog_.definitions()) {
    std::optional<Text> stored = fix_entry(definition, "tag");
    if (stored && parse_tag(stored->view()) == tag) return &definition;
  }
  return nullptr;
}

// For a field, a canonical name wins over an alias. The pointer leads into fields_ or the catalog,
// so it must not be kept across a change of the registry.
const Field* FixRegistry::find_definition(DefinitionKind kind, std::string_view name) const {
  if (kind == DefinitionKind::Field) {
    std::optional<std::size_t> p = name_position(name);
    if (!p) p = alias_position(name);
    return p ? &fields_[*p] : nullptr;
  }
  return catalog_.find_loosely(kind, name);
}

// One name may belong to several kinds. A scalar field is answered before a component, and a
// component before a group.
const Field* FixRegistry::field_by_name(std::string_view name) const {
  if (const Field* field = find_definition(DefinitionKind::Field, name)) return field;
  if (const Field* component = catalog_.find_loosely(DefinitionKind::Component, name)) return component;
  return catalog_.find_loosely(DefinitionKind::Group, name);
}

// A Map group goes before the others here, so a component that shares its name does not hide it.
// Any other group keeps the order of field_by_name.
const Field* FixRegistry::member_by_name(std::string_view name) const {
  const Field* group = catalog_.find_loosely(DefinitionKind::Group, name);
  if (group != nullptr && is_map_group(*group)) return group;
  return field_by_name(name);
}

// Follows a path from a component or group down to a member. The steps Parties, position 0,
// PartyID go from the list to its item and then to the child. Nothing is answered as soon as a
// step does not fit.
const Field* FixRegistry::field_by_path(const datatype::FieldPath& path) const {
  const auto& steps = path.segments;
  if (steps.empty()) return nullptr;
  // A step names a member by a plain name or by a text key. For other steps there is no name, and
  // so no member.
  auto step_name = [](const datatype::PathSegment& step) -> std::optional<std::string_view> {
    if (const auto* named = std::get_if<datatype::NameSegment>(&step)) return named->name.view();
    if (const auto* key = std::get_if<datatype::KeySegment>(&step); key && key->text) return key->text->view();
    return std::nullopt;
  };
  std::optional<std::string_view> root_name = step_name(steps[0]);
  if (!root_name) return nullptr;
  // A single step is an ordinary name lookup unless it finds a Map group. That goes on to the test
  // below, where a component of the same name makes it ambiguous.
  if (steps.size() == 1) {
    const Field* member = member_by_name(*root_name);
    if (member == nullptr || !is_map_group(*member)) return member;
  }
  const Field* component = catalog_.find_loosely(DefinitionKind::Component, *root_name);
  const Field* group = catalog_.find_loosely(DefinitionKind::Group, *root_name);
  // A name shared by a component and a group does not say where the path starts, so neither is
  // chosen.
  if (component != nullptr && group != nullptr) return nullptr;
  const Field* current = component != nullptr ? component : group;
  if (current == nullptr) return nullptr;
  for (std::size_t i = 1; i < steps.size(); ++i) {
    const datatype::PathSegment& step = steps[i];
    const DataType& dtype = current->dtype();
    if (is_serie_tag(dtype.tag()) || dtype.tag() == DataTypeKindTag::SerieView ||
        dtype.tag() == DataTypeKindTag::LargeSerieView || dtype.tag() == DataTypeKindTag::FixedSizeSerie) {
      // A list is entered whatever the step is, but only a position is used up by it. A name goes
      // on to the search below, so Parties, PartyID reaches the same member as Parties, 0,
      // PartyID.
      current = dtype.item_field();
      if (std::holds_alternative<datatype::PositionSegment>(step)) continue;
    } else if (is_map_tag(dtype.tag())) {
      // A Map can only be entered by a key. The key's value is not examined, as every entry has
      // the same type.
      if (!std::holds_alternative<datatype::KeySegment>(step)) return nullptr;
      const Field& entries = dtype.map_type()->entries;
      std::span<const Field> children = entries.dtype().struct_fields();
      if (entries.dtype().tag() != DataTypeKindTag::Struct || children.size() < 2) return nullptr;
      // The entries of a Map are a Struct of key and value, and the path goes on from the second
      // child, the value.
      current = &children[1];
      continue;
    }
    // A member is named by a name or by a text value; a position or a
    // numeric key names none.
    std::optional<std::string_view> name = step_name(step);
    if (!name) return nullptr;
    while (is_serie_tag(current->dtype().tag())) current = current->dtype().item_field();
    if (current->dtype().tag() != DataTypeKindTag::Struct) return nullptr;
    const Field* next = nullptr;
    for (const Field& child : current->dtype().struct_fields()) {
      // The first child that matches under the loose name fold is taken, in declaration order.
      if (string::compare_names_loosely(child.name().view(), *name)) {
        next = &child;
        break;
      }
    }
    if (next == nullptr) return nullptr;
    current = next;
  }
  return current;
}

// The whole text is tried as a name first, so a name that also reads as a path is found as a name.
// A path of one segment adds nothing to that lookup and is dropped.
const Field* FixRegistry::field_by_name_or_path(std::string_view text) const {
  if (const Field* field = field_by_name(text)) return field;
  Result<datatype::FieldPath> path = datatype::parse_field_path(text);
  if (!path || path->segments.size() < 2) return nullptr;
  return field_by_path(*path);
}

// Scalars are indexed by id. Catalog definitions are not, so the id of each is computed in turn
// until one matches, and those with no readable tag are passed over.
const Field* FixRegistry::field_by_id(uint32_t id) const {
  if (auto at = by_id_.find(id); at != by_id_.end() && at->second < fields_.size()) return &fields_[at->second];
  for (const auto& [key, definition] : catalog_.definitions()) {
    Result<std::optional<int32_t>> own = fix_field_id(definition);
    // The id travels in a signed type, so it is turned back to unsigned before the comparison. Ids
    // in the upper half would be negative otherwise.
    if (own && *own && static_cast<uint32_t>(**own) == id) return &definition;
  }
  return nullptr;
}

// Tries the name as given, then folded: "Msg Cat" is looked up as "msgcat". The pointer leads into
// codesets_ and ends with that entry.
const std::string* FixRegistry::find_codeset(std::string_view name) const {
  if (auto at = codesets_.find(name); at != codesets_.end()) return &at->second;
  if (auto at = codesets_.find(fold_name(name)); at != codesets_.end()) return &at->second;
  return nullptr;
}

// Rebuilds two tables: folded spelling to wire code, from the set tag 35 names, and wire code to
// component name, from the catalog. It must run after a change to tag 35's field or a code set,
// and after a change of components that may alter who answers a code.
void FixRegistry::rebuild_msgcodes() {
  msgtype_spellings_.clear();
  std::map<std::string, std::string, std::less<>> set_names;  // wire code -> the name tag 35's set gives it
  if (std::optional<std::size_t> holder = tag_position(35)) {
    std::optional<Text> set_name = fix_entry(fields_[*holder], "codeset");
    const std::string* text = set_name ? find_codeset(set_name->view()) : nullptr;
    // Without a set the list of codes is empty. In that case, or when the set does not read, there
    // are no spellings, but the codes in the catalog are still collected below.
    Result<std::vector<CodeEntry>> codes = text ? read_code_entries(*text) : std::vector<CodeEntry>();
    if (codes) {
      // A code's name is one of its spellings, so a message definition
      // named otherwise is still reached by the name the set gives it; a
      // placeholder name only repeats the wire code and adds nothing.
      auto spell = [&](std::string_view spelling, const CodeEntry& code) {
        // A spelling that two codes share is emptied, not given to the first, so find_msgtype does
        // not guess. An emptied entry differs from any later code too and therefore stays empty.
        auto [at, fresh] = msgtype_spellings_.try_emplace(fold_name(spelling), code.value.to_string());
        if (!fresh && at->second != code.value.view()) at->second.reset();
      };
      for (const CodeEntry& code : *codes) {
        // If a code is listed twice, the first name is kept to settle conflicts below.
        set_names.try_emplace(code.value.to_string(), code.name.to_string());
        if (code.name.view() != code.value.view()) spell(code.name.view(), code);
        for (const Text& alias : code.aliases) spell(alias.view(), code);
      }
    }
  }
  msgcodes_.clear();
  for (const auto& [key, definition] : catalog_.definitions()) {
    if (key.first != DefinitionKind::Component) continue;
    std::optional<Text> code = fix_entry(definition, "msgtype");
    if (!code) continue;
    // Of two definitions on one code, the one the set names wins, else the
    // first by name.
    auto [at, fresh] = msgcodes_.try_emplace(code->to_string(), key.second);
    // Suppose NewOrder and NewOrderSingle both state "D" and the set calls it NewOrderSingle.
    // NewOrder comes first in the catalog and takes the code, then gives it up, because the set
    // names the second one and not the first.
    auto named = set_names.find(code->view());
    if (!fresh && named != set_names.end() && !string::compare_names_loosely(at->second, named->second) &&
        string::compare_names_loosely(key.second, named->second))
      at->second = key.second;
  }
}

// Looks for an exact wire code, then a message definition by name, then a spelling from the code
// set. The code is compared unfolded because letter case tells codes apart: "B" and "b" are
// different messages.
const Field* FixRegistry::find_msgtype(std::string_view spelling) const {
  auto message = [&](std::string_view code) -> const Field* {
    auto at = msgcodes_.find(code);
    return at == msgcodes_.end() ? nullptr : catalog_.find_exact(DefinitionKind::Component, at->second);
  };
  if (const Field* by_code = message(spelling)) return by_code;
  const Field* named = catalog_.find_loosely(DefinitionKind::Component, spelling);
  // A component without a wire code is no message. It does not end the search, since the same word
  // may still be a spelling in the code set.
  if (named != nullptr && fix_entry(*named, "msgtype")) return named;
  auto alias = msgtype_spellings_.find(fold_name(spelling));
  // Nothing is answered for a spelling two codes share, which rebuild_msgcodes has left without a
  // code.
  if (alias == msgtype_spellings_.end() || !alias->second) return nullptr;
  return message(*alias->second);
}

// Builds a non-null Struct with columns in the order of the tags. A tag that nothing defines is
// left out without an error, so the result may have fewer members than tags.
Result<Field> FixRegistry::schema_for_tags(std::span<const int32_t> tags, std::string_view root) const {
  // Columns for these tags are not nullable. The test is on the tag asked for, so a field reached
  // through an alternate tag is judged by that alternate.
  static constexpr std::array<int32_t, 7> kRequired = {8, 65003, 65017, 65018, 65023, 65039, 65040};
  std::vector<Field> members;
  auto add = [&](Field member) {
    // The first member of a loose name stays and later ones are dropped, so a repeated tag or a
    // group named like a field does not give the Struct two columns of one name.
    for (const Field& held : members)
      if (string::compare_names_loosely(held.name().view(), member.name().view())) return;
    members.push_back(std::move(member));
  };
  for (int32_t tag : tags) {
    bool nullable = std::ranges::find(kRequired, tag) == kRequired.end();
    const Field* definition = nullptr;
    if (std::optional<std::size_t> p = tag_position(tag)) definition = &fields_[*p];
    const Field* counted = group_by_counter(tag);
    if (definition != nullptr) {
      Field copy = *definition;
      // A column shows the field's own name unless the definition states another display text.
      if (!copy.metadata().contains(Text::from_static("display")))
        (void)field::set_metadata_entry(copy, "display", copy.name().view());
      copy.set_nullable(nullable);
      // The message's clocks are held in nanoseconds in UTC whatever the
      // dictionary types them as: their columns take that form, so the row a
      // message lands as fits the schema that names it.
      if (tag == 52 || tag == 60) {
        static const DataType kClock = *datatype::parse_datatype("timestamp(9, timezone = UTC)");
        if (!(copy.dtype() == kClock)) KS_TRY(field::set_field_dtype(copy, kClock));
      }
      add(std::move(copy));
    } else if (is_own_tag(tag) && counted == nullptr) {
      // An own tag the registry does not hold falls back to the built-in definition, for example
      // when registering it was refused. This is skipped when a group is counted by the tag, since
      // the group is added below.
      if (Result<std::span<const Field>> own = own_definitions()) {
        for (const Field& field : *own) {
          // A built-in definition whose tag does not read counts as having none and is passed
          // over.
          if (fix_tag(field).value_or(std::nullopt) != tag) continue;
          Field copy = field;
          copy.set_nullable(nullable);
          add(std::move(copy));
          break;
        }
      }
    }
    if (counted != nullptr) {
      // A counter can give two columns: for tag 453, first the count field and then the group
      // counted by it. The group is nullable whatever the list of required tags says.
      Field copy = *counted;
      copy.set_nullable(true);
      add(std::move(copy));
    }
  }
  return field::new_field(root, datatype::struct_datatype(std::move(members)), false);
}

Result<const Field*> FixRegistry::require_msgtype(std::string_view spelling) const {
  const Field* found = find_msgtype(spelling);
  if (found == nullptr) return Error::absent("one FIX message type", Text::copy_unchecked(spelling));
  return found;
}

// The pointers lead into fields_ and are good until the registry next changes. Fields without a
// readable tag are not in order_ and so do not appear.
std::vector<const Field*> FixRegistry::ordered_fields() const {
  std::vector<const Field*> out;
  out.reserve(order_.size());
  for (std::size_t p : order_) out.push_back(&fields_[p]);
  return out;
}

// ---- Checks --------------------------------------------------------------------------

const Field* FixRegistry::group_by_counter(int32_t tag) const { return catalog_.group_counted_by(tag); }

// Checks what one field refers to: member identifiers, code set, derivation and definition. A
// field that refers to a definition is compared with it and not descended into, as the definition
// is checked in its own turn. A field without a reference is descended into through its item or
// its children.
Status FixRegistry::check_references(const Field& field, uint32_t depth) const {
  if (depth > kMaxReferenceDepth) return expected_field_error(field, "FIX references nested at most 64 levels");
  if (std::optional<Text> identifiers = fix_entry(field, "identifiers")) {
    // Empty pieces are kept, so a stored list such as "a,,b" reaches the resolver with its gap and
    // is not read as "a,b".
    if (Result<std::vector<std::size_t>> members = resolve_identifiers(field, split_every_piece(identifiers->view()));
        !members)
      return std::move(members).error();
  }
  if (std::optional<Text> codeset = fix_entry(field, "codeset")) {
    KS_TRY(check_definition_name(codeset->view()));
    if (find_codeset(codeset->view()) == nullptr) return Error::absent("codesets", *codeset);
  }
  // A derivation that does not read would only fail later, on every message
  // the registry enriches.
  if (std::optional<Text> derivation = fix_entry(field, "derivation")) {
    Result<expression::Term> term = expression::parse_expression(derivation->view());
    // Either refusal ends up in one Status, and the limits are checked only on a derivation that
    // parsed.
    Status limits = term ? expression::check_expression_limits(*term) : Status(std::unexpected(std::move(term).error()));
    if (!limits) {
      Error read = Error::invalid_metadata_value(Text::from_static("FIX:derivation"),
                                                 Text::copy_unchecked(limits.error().message()));
      return error_at_path(field.name().view(), read);
    }
  }
  std::optional<Text> as_field = fix_entry(field, "field");
  std::optional<Text> as_group = fix_entry(field, "group");
  std::optional<Text> as_component = fix_entry(field, "component");
  // A field reference excludes the other two, while a group and a component reference may stand
  // together. In that case the group is the one compared below.
  if (as_field && (as_group || as_component))
    return expected_field_error(field, "one FIX field reference without a component or group reference");
  std::optional<DefinitionKind> kind;
  std::optional<Text> target_name;
  if (as_field) kind = DefinitionKind::Field, target_name = as_field;
  else if (as_group) kind = DefinitionKind::Group, target_name = as_group;
  else if (as_component) kind = DefinitionKind::Component, target_name = as_component;
  if (!kind) {
    // For a Map the item is its entries field, so references inside keys and values are checked
    // too.
    if (const Field* item = item_of(field.dtype())) return check_references(*item, depth + 1);
    if (field.dtype().tag() == DataTypeKindTag::Struct)
      for (const Field& child : field.dtype().struct_fields()) KS_TRY(check_references(child, depth + 1));
    return ok();
  }
  const Field* target = find_definition(*kind, target_name->view());
  if (target == nullptr) return Error::absent(kind_word(*kind), *target_name);
  // A component reference on a list or map member stands for its item.
  const Field* occurrence = &field;
  if (*kind == DefinitionKind::Component && item_of(field.dtype()) != nullptr && !as_group)
    occurrence = item_of(field.dtype());
  // The copy must match the definition down to its nested members. That is why add_definition
  // refreshes occurrences before it validates: one left behind would be refused here.
  if (occurrence->dtype() != target->dtype()) {
    std::string expectation = "resolved ";
    expectation.append(kind_word(*kind).view()).append(" reference ").append(target_name->view()).append(" datatype ");
    datatype::write_datatype_text(expectation, target->dtype());
    return expected_field_error(field, expectation);
  }
  if (*kind == DefinitionKind::Field) {
    // A field occurrence must carry its target's tag. The tags of components and groups may
    // differ, and the metadata comparison below skips them.
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> own, fix_tag(field));
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> held, fix_tag(*target));
    if (own != held) return Error::conflict("the referenced FIX field's tag", "a different tag", field.name());
  }
  // The marker itself is left out on both sides, as the definition need not state it. Any other
  // entry that differs counts as an override and is refused.
  if (!metadata_equal_except(occurrence->metadata(), target->metadata(), reference_key(*kind),
                             *kind != DefinitionKind::Field))
    return Error::conflict("referenced metadata unchanged apart from its reference marker",
                           "an occurrence metadata override or stale target metadata", field.name());
  return ok();
}

// A Map group's entries are read off the wire under its counter and filed
// under its name: neither may belong to a scalar field, nor the counter to
// another group.
namespace {

// Compares a Map group with the scalar fields and then with the other groups. It takes the counter
// separately, already read and tested by check_definition.
Status check_map_group_claims(const FixRegistry& registry, const Field& group, int32_t counter) {
  std::span<const Field> fields = registry.stored_fields();
  const std::string name = group.name().to_string();
  if (std::optional<std::size_t> p = registry.name_position(name))
    return Error::conflict("a Map group name free of canonical scalar names", "scalar field",
                           owned(name + ": canonical name belongs to " + fields[*p].name().to_string()));
  // tag_position also answers alternate tags, so the field's own tag is read again. Only a field
  // that has the counter as its canonical tag is a conflict here.
  if (std::optional<std::size_t> p = registry.tag_position(counter);
      p && fix_tag(fields[*p]).value_or(std::nullopt) == counter)
    return Error::conflict("a Map group counter free of scalar fields", "scalar field",
                           owned(name + ": tag " + std::to_string(counter) + " belongs to " +
                                 fields[*p].name().to_string()));
  for (const auto& [key, other] : registry.catalog().definitions()) {
    // A group of the same loose name is the one being replaced or validated, so it does not
    // conflict with itself.
    if (key.first != DefinitionKind::Group || string::compare_names_loosely(key.second, name)) continue;
    if (fix_counter(other).value_or(std::nullopt) == counter)
      return Error::conflict("one Map group per counter", "another group",
                             owned(name + ": counter " + std::to_string(counter) + " belongs to " + key.second));
  }
  return ok();
}

}  // namespace

// Tests one definition against the registry without changing it, for an arrival before it is
// stored and for held ones during validate. The metadata common to all kinds comes first, then
// fields take a short way out, and named definitions go on to the rules on tags and counters.
Status FixRegistry::check_definition(DefinitionKind kind, const Field& field) const {
  KS_TRY(check_fix_names(field));
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(field));
  if (std::optional<Text> idmap = fix_entry(field, "idmap")) {
    Result<std::vector<IdMapRecord>> records = read_fix_idmap(idmap->view());
    if (!records) return invalid_protocol_value("idmap", records.error().message());
    for (const IdMapRecord& record : *records)
      if (record.role && tag != 448)
        return invalid_protocol_value("idmap", "expected a role only on PartyID(448), " + field.name().to_string() +
                                                   " states one");
  }
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> counter, fix_counter(field));
  if (kind == DefinitionKind::Field) {
    // Only a Map group reserves its name against scalars. A list group may share its name with a
    // field.
    const Field* group = catalog_.find_loosely(DefinitionKind::Group, field.name().view());
    if (group != nullptr && is_map_group(*group))
      return Error::conflict("a scalar field name free of canonical Map group names", "Map group",
                             owned(field.name().to_string() + ": canonical name belongs to " + group->name().to_string()));
    if (tag)
      if (const Field* counted = group_by_counter(*tag); counted != nullptr && is_map_group(*counted))
        return Error::conflict("a scalar field tag free of Map group counters", "Map group",
                               owned(field.name().to_string() + ": tag belongs to " + counted->name().to_string()));
    KS_TRY(check_shape(kind, field));
    return check_references(field, 0);
  }
  KS_TRY(check_definition_name(field.name().view()));
  if (kind == DefinitionKind::Group && is_map_group(field)) {
    // Both entries are required before they are compared, so the error names the one that is
    // absent.
    if (!tag) return Error::absent("FIX:tag", field.name());
    if (!counter) return Error::absent("FIX:counter", field.name());
    if (*tag != *counter || !is_own_tag(*tag))
      return Error::invalid_record(field.name(),
                                   owned("expected equal fix:tag and fix:counter in the crate's reserved range, got "
                                         "FIX:tag=" + std::to_string(*tag) + ", fix:counter=" + std::to_string(*counter)));
    // Comes after the range test, so the counter passed on is known to be an own tag equal to the
    // group's tag.
    KS_TRY(check_map_group_claims(*this, field, *counter));
  } else if (tag && !is_own_tag(*tag) && (*tag < kDerivedTagFirst || *tag >= kDerivedTagEnd)) {
    return Error::invalid_record(field.name(),
                                 owned("expected a named FIX definition's derived tag, or one of this crate's own, got tag " +
                                       std::to_string(*tag) + " outside [100000, 1100000) and [65000, 65100)"));
  }
  KS_TRY(check_shape(kind, field));
  if (kind == DefinitionKind::Group) {
    if (!counter) return Error::absent("FIX:counter", field.name());
    // A list group is counted by a scalar field, which must already be held and be an Int32, so
    // the counter has to be inserted before the group. A Map group is exempt, as its counter may
    // belong to no scalar.
    if (!is_map_group(field)) {
      const Field* count = field_by_tag(*counter);
      if (count == nullptr) return Error::absent("fix field", owned("tag " + std::to_string(*counter)));
      if (count->dtype().tag() != DataTypeKindTag::Int32)
        return expected_field_error(*count, "an int32 repeating-group counter");
    }
    // A group standing for a component says so on its occurrence too.
    if (std::optional<Text> component = fix_entry(field, "component");
        component && (is_serie_tag(field.dtype().tag()) || is_map_tag(field.dtype().tag()))) {
      // The reference is stated on the group and again on its item. The names are compared
      // loosely, so spelling alone does not make them conflict.
      std::optional<Text> on_item = fix_entry(*item_of(field.dtype()), "component");
      if (!on_item || !string::compare_names_loosely(on_item->view(), component->view()))
        return Error::conflict("the group's component reference on its item", "a different or absent item reference",
                               field.name());
    }
  }
  return check_references(field, 0);
}

// Checks the indexed fields and then the catalog, stopping at the first fault. It is costly, and
// is therefore run on staged copies when something held is replaced or removed, not for each new
// field.
Status FixRegistry::validate() const {
  for (std::size_t p : order_) KS_TRY(check_definition(DefinitionKind::Field, fields_[p]));
  std::unordered_map<int32_t, std::string_view> holders;
  for (const auto& [key, definition] : catalog_.definitions()) {
    KS_TRY(check_definition(key.first, definition));
    KS_ASSIGN_OR_RETURN(TagIdentity identity, require_fix_tag(definition));
    // A component and a group of the same name may share a tag: Parties and Parties both on 100007
    // pass, while Parties and Legs on 100007 are refused.
    auto [at, fresh] = holders.try_emplace(identity.tag, key.second);
    if (!fresh && at->second != key.second)
      return Error::conflict("one FIX definition per derived tag", "two definitions on one tag",
                             owned(std::string(at->second) + " and " + key.second + " both hold " +
                                   std::to_string(identity.tag)));
  }
  return ok();
}

// ---- Insertion -----------------------------------------------------------------------

std::optional<std::size_t> FixRegistry::same_identity_position(int32_t tag, uint32_t id, std::string_view name) const {
  // The id is only a hash, so tag and loose name are confirmed before the held field counts as the
  // same one.
  auto at = by_id_.find(id);
  if (at == by_id_.end() || at->second >= fields_.size()) return std::nullopt;
  const std::optional<TagIdentity>& held = identity_[at->second];
  if (!held || held->tag != tag || !string::compare_names_loosely(fields_[at->second].name().view(), name))
    return std::nullopt;
  return at->second;
}

// Refuses an arrival whose id, name, alternate tags or aliases already belong to another field.
// Its canonical tag is not among these claims: a second name on a tag is allowed and handled by
// add_alias_to_holder.
Status FixRegistry::check_field_claims(const Field& arrival, const TagIdentity& identity,
                                       std::span<const int32_t> alternates, std::optional<std::size_t> excluded) const {
  auto claimed = [&](const auto& index, const auto& key) -> const Field* {
    auto at = index.find(key);
    // The excluded position is the field being replaced, whose own claims must not count against
    // its successor.
    if (at == index.end() || at->second == excluded) return nullptr;
    return &fields_[at->second];
  };
  std::string_view name = arrival.name().view();
  // When tag and name match, the holder is the excluded one, so a conflict here means two
  // different fields arrived at the same id.
  if (const Field* holder = claimed(by_id_, identity.id))
    return claim_conflict_error(identity_claim(identity.tag, name), arrival, *holder);
  if (const Field* holder = claimed(by_name_, name_hash(name, kNameSeed)))
    return claim_conflict_error(name_claim(name), arrival, *holder);
  for (int32_t tag : alternates) {
    if (const Field* group = group_by_counter(tag); group != nullptr && is_map_group(*group))
      return Error::conflict("a scalar alternate tag free of Map group counters", "Map group",
                             owned(std::string(name) + ": alternate tag " + std::to_string(tag) + " belongs to " +
                                   group->name().to_string()));
    if (const Field* holder = claimed(by_alternate_, tag))
      return claim_conflict_error(alternate_tag_claim(tag), arrival, *holder);
  }
  for (const Text& alias : fix_names(arrival))
    if (const Field* holder = claimed(by_alias_, name_hash(alias.view(), kAliasSeed)))
      return claim_conflict_error(alias_claim(alias.view()), arrival, *holder);
  return ok();
}

// Makes the name of a second field on a tag an alias of the tag's canonical holder. Nothing
// changes if the holder already has that name, or if another field owns the alias, which is logged
// and not refused.
Status FixRegistry::add_alias_to_holder(std::size_t holder, std::string_view name) {
  const Field& held = fields_[holder];
  if (string::compare_names_loosely(held.name().view(), name)) return ok();
  std::vector<Text> aliases = fix_names(held);
  for (const Text& alias : aliases)
    if (string::compare_names_loosely(alias.view(), name)) return ok();
  if (std::optional<std::size_t> other = alias_position(name)) {
    KS_LOG(log::Level::Debug, "kestrum::fix::registry", "alias {} of {} stays with {}", name, held.name().view(),
                 fields_[*other].name().view());
    return ok();
  }
  // The change is made on a copy, so a name that set_fix_names refuses leaves the holder and its
  // indexes alone.
  Field copy = held;
  aliases.push_back(owned(name));
  KS_TRY(set_fix_names(copy, aliases));
  replace_field_at(holder, std::move(copy));
  return ok();
}

// Stores a scalar field and answers the one it replaced, if any. Claims are checked before the
// first change. The rest of the definition is not, so insert_field either checks the arrival
// beforehand or validates the result.
Result<std::optional<Field>> FixRegistry::insert_scalar_field(Field field) {
  KS_ASSIGN_OR_RETURN(TagIdentity identity, require_fix_tag(field));
  if (std::optional<Text> idmap = fix_entry(field, "idmap")) {
    Result<std::vector<IdMapRecord>> records = read_fix_idmap(idmap->view());
    if (!records) return invalid_protocol_value("idmap", records.error().message());
    for (const IdMapRecord& record : *records)
      if (record.role && identity.tag != 448)
        return invalid_protocol_value("idmap", "expected a role only on PartyID(448), " + field.name().to_string() +
                                                   " states one");
  }
  KS_ASSIGN_OR_RETURN(std::vector<int32_t> alternates, fix_alternate_tags(field));
  std::optional<std::size_t> same = same_identity_position(identity.tag, identity.id, field.name().view());
  KS_TRY(check_field_claims(field, identity, alternates, same));
  if (same) {
    // A replacement keeps the spelling already held: if sendingtime is stored, an arrival called
    // SendingTime replaces its content but not its name.
    field.set_name(fields_[*same].name());
    return std::optional<Field>(replace_field_at(*same, std::move(field)));
  }
  // Done before the new field is added. The held field stays canonical for the tag, as
  // index_position does not displace it.
  if (auto holder = by_tag_.find(identity.tag); holder != by_tag_.end())
    KS_TRY(add_alias_to_holder(holder->second, field.name().view()));
  fields_.push_back(std::move(field));
  index_position(fields_.size() - 1);
  if (identity.tag == 35) rebuild_msgcodes();
  // An empty answer means success with nothing replaced, not a failure.
  return std::optional<Field>();
}

// Sends components and groups to add_definition and files scalars itself. A new identity is
// checked alone, whereas a replacement can break references held elsewhere and so needs the staged
// copy.
Result<std::optional<Field>> FixRegistry::insert_field(Field field) {
  KS_ASSIGN_OR_RETURN(DefinitionKind kind, definition_category(field));
  if (kind != DefinitionKind::Field) return add_definition(kind, std::move(field));
  KS_ASSIGN_OR_RETURN(TagIdentity identity, require_fix_tag(field));
  if (!same_identity_position(identity.tag, identity.id, field.name().view())) {
    // Nothing stored changes but the new field's own entries: checking the
    // arrival alone keeps the whole registry sound.
    KS_TRY(check_definition(kind, field));
    return insert_scalar_field(std::move(field));
  }
  // Every change is made to the copy. An early return on error drops it, and this registry stays
  // as it was.
  FixRegistry staged = *this;
  KS_ASSIGN_OR_RETURN(std::optional<Field> replaced, staged.insert_scalar_field(std::move(field)));
  KS_TRY(staged.validate());
  *this = std::move(staged);
  return replaced;
}

bool FixRegistry::derived_tag_taken(int32_t tag) const { return field_by_tag(tag) != nullptr; }

// Picks a tag from the name: the hash gives a starting slot and the search moves on from there to
// the first free one. The same name thus gets the same tag as long as its slot is free, whatever
// the order of arrival.
Result<int32_t> FixRegistry::allocate_derived_tag(std::string_view name) const {
  xxhash::Xxh32State state(0);
  state.write(name);
  constexpr uint32_t kSlots = kDerivedTagEnd - kDerivedTagFirst;
  uint32_t start = state.finish() % kSlots;
  for (uint32_t i = 0; i < kSlots; ++i) {
    // The search wraps round within the range. From slot 999999 the first candidate is 1099999 and
    // the next is 100000.
    auto candidate = static_cast<int32_t>(kDerivedTagFirst + (start + i) % kSlots);
    // Scalar fields that claim a derived tag, even as an alternate, make it taken, not only
    // catalog definitions.
    if (!derived_tag_taken(candidate)) return candidate;
  }
  return Error::invalid_record(owned(name), Text::from_static("expected a free derived definition tag, got all 1000000 slots taken"));
}

namespace {

// A message's members sit at most 64 steps below it: a struct member and a
// group's occurrence are one step each. A group that states a counter states
// a readable tag: the message finds the group by it.
Status check_message_depth(const Field& member, uint32_t steps) {
  // Members start at step 1. A list at step 1 has its occurrence at 2 and the fields inside at 3,
  // so each nested group uses two steps.
  if (steps > kMaxReferenceDepth)
    return Error::invalid_record(member.name(), Text::from_static("message schemas are nested at most 64 levels"));
  const DataType& dtype = member.dtype();
  if (is_serie_tag(dtype.tag()) || is_map_tag(dtype.tag())) {
    // Only the error matters: a counter that does not read is refused, while an absent one passes.
    KS_TRY(fix_counter(member));
    return check_message_depth(*item_of(dtype), steps + 1);
  }
  if (dtype.tag() == DataTypeKindTag::Struct)
    for (const Field& child : dtype.struct_fields()) KS_TRY(check_message_depth(child, steps + 1));
  return ok();
}

// A component stating a wire code is a message definition: a Struct (the
// shape check has seen to that) that is not nullable, since a message is
// never absent from its own row; a code a wire line can carry; a category
// of the fixed set.
Status check_message_definition(const Field& field) {
  // Without a wire code the component is no message, and none of the rules below apply to it.
  std::optional<Text> code = fix_entry(field, "msgtype");
  if (!code) return {};
  if (field.nullable())
    return Error::invalid_record(field.name(), owned(string::expected_got_message("a non-null Struct message definition",
                                                                                  field::field_to_text(field))));
  // The setter holds the rule for codes, so it is run on a copy that is then thrown away. The
  // definition itself is not altered.
  Field probe = field;
  KS_TRY(set_fix_msgtype(probe, code->view()));
  if (std::optional<Text> category = fix_entry(field, "msgcat"); category && !is_message_category(category->view()))
    return Error::invalid_record(
        field.name(), owned(string::expected_got_message("one fixed FIX message category",
                                                          "FIX:msgcat=" + category->to_string())));
  // A scalar member states a readable tag, or none.
  for (const Field& member : field.dtype().struct_fields())
    if (!member.dtype().is_nested()) KS_TRY(fix_tag(member));
  for (const Field& member : field.dtype().struct_fields()) KS_TRY(check_message_depth(member, 1));
  return {};
}

}  // namespace

// Files a component or group and answers the one it replaced. The tag is settled first, then the
// definition is checked. A new one goes straight into the catalog, and a replacement goes through
// a staged copy.
Result<std::optional<Field>> FixRegistry::add_definition(DefinitionKind kind, Field field) {
  if (kind == DefinitionKind::Field) return insert_field(std::move(field));
  // Must come first: the message check reads struct members, which only a datatype of the right
  // shape has.
  KS_TRY(check_shape(kind, field));
  if (kind == DefinitionKind::Component) KS_TRY(check_message_definition(field));
  KS_TRY(check_definition_name(field.name().view()));
  std::optional<std::string_view> held_name = catalog_.spelling(kind, field.name().view());
  const Field* held = held_name ? catalog_.find_exact(kind, *held_name) : nullptr;
  // One definition per loose name: another spelling of a held one (letter
  // case included) would replace it under a name no one asked for.
  if (held_name && *held_name != field.name().view())
    return Error::conflict("the existing canonical FIX definition spelling", "a different canonical spelling",
                           owned("expected " + std::string(*held_name) + ", got " + field.name().to_string()));
  std::optional<int32_t> held_tag;
  // A held tag that does not read counts as none, so the replacement may get a new one.
  if (held != nullptr)
    if (Result<std::optional<int32_t>> read = fix_tag(*held); read) held_tag = *read;
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> stated, fix_tag(field));
  // A stated tag outside the derived range is kept and left to check_definition. One inside it is
  // kept if it is free or already this definition's own. If 100007 belongs to another definition,
  // a new tag is allocated from the name, without an error. With no stated tag, the held one is
  // carried over.
  int32_t chosen;
  if (stated && (*stated < kDerivedTagFirst || *stated >= kDerivedTagEnd)) {
    chosen = *stated;
  } else if (stated && (stated == held_tag || !derived_tag_taken(*stated))) {
    chosen = *stated;
  } else if (!stated && held_tag) {
    chosen = *held_tag;
  } else {
    KS_ASSIGN_OR_RETURN(chosen, allocate_derived_tag(field.name().view()));
  }
  KS_TRY(set_fix_tag(field, chosen));
  // Runs once the tag is stored, because a Map group or a derived tag is judged by what the field
  // now states.
  KS_TRY(check_definition(kind, field));
  if (kind == DefinitionKind::Group) {
    // A group whose occurrences cannot be read off the wire is not filed.
    KS_ASSIGN_OR_RETURN(Field layout, numeric_group_layout(field, false));
    KS_TRY(compile_group_plan(layout));
  }
  // Taken as a copy, since the field is moved into the catalog below and the name is still needed
  // afterwards.
  std::string name = field.name().to_string();
  if (held == nullptr) {
    // A new definition changes nothing another one relies on: only its tag
    // must be its own among the catalog's.
    if (catalog_.states_tag(chosen))
      for (const auto& [key, definition] : catalog_.definitions())
        if (fix_tag(definition).value_or(std::nullopt) == chosen)
        return Error::conflict("one FIX definition per derived tag", "two definitions on one tag",
                               owned(key.second + " and " + name + " both hold " + std::to_string(chosen)));
    // Only the new definition's own wire code can change the message codes:
    // a code no one held is simply taken, with no rebuild, which reads tag
    // 35's whole code set, on every addition. A second definition on a held
    // code rebuilds, since tag 35's set decides which of them the code answers.
    bool shared_code = false;
    if (kind == DefinitionKind::Component)
      if (std::optional<Text> code = fix_entry(field, "msgtype"))
        shared_code = !msgcodes_.try_emplace(code->to_string(), name).second;
    catalog_.index(kind, name, std::move(field));
    if (shared_code) rebuild_msgcodes();
    return std::optional<Field>();
  }
  FixRegistry staged = *this;
  // Copied now: the pointer leads into this registry's catalog, whose content is gone once the
  // staged copy is moved in.
  std::optional<Field> replaced = *held;
  staged.catalog_.index(kind, name, field);
  staged.rebuild_msgcodes();
  // The occurrences of the replaced definition elsewhere follow it; the
  // definition itself stays as given, so an override it states is still refused.
  staged.refresh_catalog();
  staged.catalog_.index(kind, name, std::move(field));
  KS_TRY(staged.validate());
  *this = std::move(staged);
  return replaced;
}

// ---- Removal -------------------------------------------------------------------------

Result<std::optional<Field>> FixRegistry::remove(const RemovalKey& key) {
  // A scalar field is tried first, so a name shared with a component or group removes the scalar.
  FixRegistry staged = *this;
  if (std::optional<Field> removed = staged.remove_field(key)) {
    // Another definition may still refer to the removed one: that is a
    // refusal the caller must hear, not an absence.
    KS_TRY(staged.validate());
    *this = std::move(staged);
    return removed;
  }
  // Only a name can go on to the catalog. A tag or id that matched no scalar is answered as
  // absent.
  const auto* name = std::get_if<std::string>(&key);
  if (name == nullptr) return std::optional<Field>();
  // A component the name spells that another definition still refers to
  // stays; the group the name spells is tried next.
  std::optional<Error> refused;
  for (DefinitionKind kind : {DefinitionKind::Component, DefinitionKind::Group}) {
    std::optional<std::string_view> spelled = catalog_.spelling(kind, *name);
    if (!spelled) continue;
    // Each kind starts from a fresh copy. A refused attempt has already erased the component from
    // the last one, and the group must be judged with it in place.
    staged = *this;
    std::optional<Field> removed = staged.catalog_.erase(kind, std::string(*spelled));
    if (!removed) continue;
    staged.rebuild_msgcodes();
    if (Status checked = staged.validate(); !checked) {
      // Only the first refusal is kept, and it is reported only if the other kind is not removed
      // either.
      if (!refused) refused = std::move(checked).error();
      continue;
    }
    *this = std::move(staged);
    return removed;
  }
  if (refused) return std::unexpected(std::move(*refused));
  return std::optional<Field>();
}

// ---- Code sets -----------------------------------------------------------------------

namespace {

Error msgcat_conflict(std::string_view name) {
  return Error::conflict("the fixed MsgCat operation identifiers", "a changed or removed MsgCat code set", owned(name));
}

// Whether a code-set name, as the caller spelled it, names the MsgCat set:
// letter case, blanks, hyphens and underscores do not tell the spellings
// apart. It is asked before the name itself is checked, so that a spelling
// the other sets may not use is still refused as a change of MsgCat.
bool names_msgcat(std::string_view name) noexcept { return string::compare_names_loosely(name, kMsgCatCodeSet); }

}  // namespace

// Adds a code set under its folded key. Filing the same text again is accepted, but a different
// text under a held name is refused, so changing a set takes merge_codeset or set_codeset.
Status FixRegistry::file_codeset(std::string_view name, std::string text) {
  if (names_msgcat(name) && text != msgcat_codeset_text()) return msgcat_conflict(name);
  KS_ASSIGN_OR_RETURN(std::string key, codeset_key(name));
  // Tested again on the key that will be used for storage, so the fixed set is protected by its
  // stored name as well as by the caller's spelling.
  if (key == kMsgCatCodeSet && text != msgcat_codeset_text()) return msgcat_conflict(name);
  if (auto at = codesets_.find(key); at != codesets_.end()) {
    if (at->second == text) return ok();
    return Error::conflict("one FIX code set per name", "a different code set under that name", owned(key));
  }
  codesets_.emplace(std::move(key), std::move(text));
  // The set may be the one tag 35 reads by, whose names and aliases are message spellings.
  rebuild_msgcodes();
  return ok();
}

// Joins new codes to a held set, or starts one if the name is free. Everything is worked out on
// copies, and the stored text changes only after the last check.
Status FixRegistry::merge_codeset(std::string_view name, std::span<const CodeEntry> codes) {
  if (names_msgcat(name) && !leaves_msgcat_unchanged(codes)) return msgcat_conflict(name);
  KS_ASSIGN_OR_RETURN(std::string key, codeset_key(name));
  if (key == kMsgCatCodeSet && !leaves_msgcat_unchanged(codes)) return msgcat_conflict(name);
  KS_TRY(check_code_entries(codes));
  // An empty list changes nothing, but it comes after the name checks, so a bad name is still
  // refused.
  if (codes.empty()) return ok();
  std::vector<CodeEntry> held;
  if (auto at = codesets_.find(key); at != codesets_.end()) {
    KS_ASSIGN_OR_RETURN(held, read_code_entries(at->second));
  }
  std::vector<CodeEntry> merged = merge_code_entries(std::move(held), codes);
  // Two lists that are each sound can clash once joined, so the result is checked as well.
  KS_TRY(check_code_entries(merged));
  std::string text = canonical_codes_text(merged);
  if (key == kMsgCatCodeSet && text != msgcat_codeset_text()) return msgcat_conflict(name);
  codesets_.insert_or_assign(std::move(key), std::move(text));
  rebuild_msgcodes();
  return ok();
}

// Replaces a whole code set, where merge_codeset adds to it. An empty list means removal, and is
// then subject to the refusals of remove_codeset.
Status FixRegistry::set_codeset(std::string_view name, std::span<const CodeEntry> codes) {
  if (codes.empty()) {
    KS_TRY(remove_codeset(name));
    return ok();
  }
  if (names_msgcat(name)) {
    // The entries are checked before they are turned into text for the comparison, so a malformed
    // list is reported as such and not as a change of the fixed set.
    KS_TRY(check_code_entries(codes));
    if (canonical_codes_text(codes) != msgcat_codeset_text()) return msgcat_conflict(name);
  }
  KS_ASSIGN_OR_RETURN(std::string key, codeset_key(name));
  KS_TRY(check_code_entries(codes));
  std::string text = canonical_codes_text(codes);
  if (key == kMsgCatCodeSet && text != msgcat_codeset_text()) return msgcat_conflict(name);
  codesets_.insert_or_assign(std::move(key), std::move(text));
  rebuild_msgcodes();
  return ok();
}

// Removes a set and answers its codes, or nothing when it is not held. The fixed set is refused
// outright, and so is one that a field or a definition's member reads by, since check_references
// would then fail for that field.
Result<std::optional<std::vector<CodeEntry>>> FixRegistry::remove_codeset(std::string_view name) {
  if (names_msgcat(name)) return msgcat_conflict(name);
  KS_ASSIGN_OR_RETURN(std::string key, codeset_key(name));
  if (key == kMsgCatCodeSet) return msgcat_conflict(name);
  auto at = codesets_.find(key);
  if (at == codesets_.end()) return std::optional<std::vector<CodeEntry>>();
  auto reads_by = [&](const Field& field) {
    std::optional<Text> set = fix_entry(field, "codeset");
    return set && string::compare_names_loosely(set->view(), key);
  };
  for (const Field& field : fields_)
    if (reads_by(field))
      return Error::conflict("a FIX code set no field reads by", "one a field names", field.name());
  for (const auto& [def_key, definition] : catalog_.definitions()) {
    if (definition.dtype().tag() != DataTypeKindTag::Struct && item_of(definition.dtype()) == nullptr) continue;
    // A component's members are its own children, while those of a list or Map group are the
    // children of its item.
    const Field* shape = definition.dtype().tag() == DataTypeKindTag::Struct ? &definition : item_of(definition.dtype());
    for (const Field& member : shape->dtype().struct_fields())
      if (reads_by(member))
        return Error::conflict("a FIX code set no field reads by", "one a field names",
                               owned(member.name().to_string() + " on " + def_key.second));
  }
  // Read before the erase, so a stored text that does not read is refused and the set stays where
  // it is.
  KS_ASSIGN_OR_RETURN(std::vector<CodeEntry> members, read_code_entries(at->second));
  codesets_.erase(at);
  rebuild_msgcodes();
  return std::optional<std::vector<CodeEntry>>(std::move(members));
}

// ---- Equality ------------------------------------------------------------------------

bool operator==(const FixRegistry& a, const FixRegistry& b) {
  // Indexes are not compared, as they are derived from the fields and the catalog.
  if (a.codesets_ != b.codesets_ || a.catalog_.definitions() != b.catalog_.definitions()) return false;
  if (a.order_.size() != b.order_.size() || a.fields_.size() != b.fields_.size()) return false;
  for (std::size_t i = 0; i < a.order_.size(); ++i)
    if (a.fields_[a.order_[i]] != b.fields_[b.order_[i]]) return false;
  return true;
}

}  // namespace kestrum::fix
