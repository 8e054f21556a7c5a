/*
 * Hashes definition names, keeps the index of named definitions, and builds the texts and errors
 * used when definitions collide. The index holds the definitions in one ordered map and derives
 * tag counts, counter pointers and spelling lists from it, so adding or erasing a definition has
 * to update them together. A loose lookup hashes the folded name to a slot, picks a matching
 * spelling from that slot's list, and then reads the map by that exact spelling. Counter pointers
 * aim at nodes of the map, which is why a copied index has to rebuild them.
 */
#include "kestrum/fix/name_index.h"

#include "kestrum/datatype/text.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"
#include "kestrum/log/log.h"
#include "kestrum/scalar/render.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/coerce.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {
namespace {

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

}  // namespace

// Folds and hashes in chunks of 64 bytes, without building the folded string. XXH64 does not
// depend on where its input is split, so "Order-Qty" and "order_qty" both hash as "orderqty".
uint64_t name_hash(std::string_view name, uint64_t seed) noexcept {
  xxhash::Xxh64State state(seed);
  char chunk[64];
  std::size_t used = 0;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '_') continue;
    chunk[used++] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (used == sizeof chunk) {
      state.write(std::string_view(chunk, used));
      used = 0;
    }
  }
  state.write(std::string_view(chunk, used));
  return state.finish();
}

Word kind_word(DefinitionKind kind) noexcept {
  switch (kind) {
    case DefinitionKind::Field: return "fields";
    case DefinitionKind::Component: return "components";
    case DefinitionKind::Group: return "groups";
  }
  // Reached only by a value outside the three enumerators, since each case returns.
  return "fields";
}

std::string_view reference_key(DefinitionKind kind) noexcept {
  switch (kind) {
    case DefinitionKind::Field: return "FIX:field";
    case DefinitionKind::Component: return "FIX:component";
    case DefinitionKind::Group: return "FIX:group";
  }
  return "FIX:field";
}

// The kind is mixed in above the low 32 bits, so one name gets a different slot for each kind. The
// two mixing steps are reversible and add no collisions, but hashes can still coincide, so readers
// of a slot compare kind and spelling too.
uint64_t DefinitionIndex::slot(DefinitionKind kind, std::string_view name) noexcept {
  uint64_t x = (static_cast<uint64_t>(kind) << 32) ^ name_hash(name, kCatalogSeed);
  x = (x ^ (x >> 33)) * 0xFF51AFD7ED558CCDULL;
  return x ^ (x >> 33);
}

void DefinitionIndex::index(DefinitionKind kind, std::string_view name, Field definition) {
  auto& list = spellings_[slot(kind, name)];
  bool held = false;
  // Replacing a definition must not list its spelling twice. The list keeps the order of indexing,
  // which decides the spelling a loose lookup finds first.
  for (const auto& [k, spelled] : list) held = held || (k == kind && spelled == name);
  if (!held) list.emplace_back(kind, std::string(name));
  count_tag(definition, 1);
  // The definition is passed as an lvalue and copied, so it is still whole for the move below when
  // the key was already held.
  auto [at, fresh] = definitions_.try_emplace(Key(kind, std::string(name)), definition);
  if (!fresh) {
    // The old definition's tag and counter are read from its own entries, so they must be taken
    // off before it is overwritten.
    count_tag(at->second, -1);
    if (kind == DefinitionKind::Group) count_counter(&at->second, -1);
    at->second = std::move(definition);
  }
  // Counted only once stored, because the address kept must be that of the map node and not of the
  // parameter.
  if (kind == DefinitionKind::Group) count_counter(&at->second, 1);
}

// counters_ is left out of the copy because its pointers would lead into the other index's map. A
// move needs no rebuild, as the map's nodes move along with it.
DefinitionIndex::DefinitionIndex(const DefinitionIndex& other)
    : definitions_(other.definitions_), tags_(other.tags_), spellings_(other.spellings_) {
  rebuild_counters();
}

DefinitionIndex& DefinitionIndex::operator=(const DefinitionIndex& other) {
  if (this == &other) return *this;
  definitions_ = other.definitions_;
  tags_ = other.tags_;
  spellings_ = other.spellings_;
  rebuild_counters();
  return *this;
}

void DefinitionIndex::rebuild_counters() {
  counters_.clear();
  // The filter bits are cleared here along with the table, then set again for the groups that are
  // present.
  counter_filter_.clear();
  for (const auto& [key, definition] : definitions_)
    if (key.first == DefinitionKind::Group) count_counter(&definition, 1);
}

void DefinitionIndex::count_counter(const Field* definition, int delta) {
  Result<std::optional<int32_t>> counter = fix_counter(*definition);
  // A group whose counter is missing or unreadable stays indexed by name but is not found by
  // counter.
  if (!counter || !*counter) return;
  if (delta > 0) {
    counters_[**counter].push_back(definition);
    // Tags 1 and 65537 share a bit, so removing one of them must leave the bit set; a stale bit
    // only costs a map lookup.
    counter_filter_.add(**counter);
  } else if (auto at = counters_.find(**counter); at != counters_.end()) {
    // When one of two groups with the same counter goes, the one left becomes the single holder
    // that group_counted_by can answer.
    std::erase(at->second, definition);
    if (at->second.empty()) counters_.erase(at);
  }
}

void DefinitionIndex::count_tag(const Field& definition, int delta) {
  std::optional<Text> stated = fix_entry(definition, "tag");
  std::optional<int32_t> tag = stated ? parse_tag(stated->view()) : std::nullopt;
  if (!tag) return;
  if (delta > 0) {
    // A new entry starts from zero. On the way down it is erased at zero, because states_tag only
    // asks whether the key is present.
    ++tags_[*tag];
  } else if (auto at = tags_.find(*tag); at != tags_.end() && --at->second == 0) {
    tags_.erase(at);
  }
}

// The view points into the stored spelling, so it must not be kept across a change to the index.
std::optional<std::string_view> DefinitionIndex::spelling(DefinitionKind kind, std::string_view name) const {
  auto at = spellings_.find(slot(kind, name));
  if (at == spellings_.end()) return std::nullopt;
  for (const auto& [k, spelled] : at->second)
    if (k == kind && string::compare_names_loosely(spelled, name)) return std::string_view(spelled);
  return std::nullopt;
}

const Field* DefinitionIndex::find_exact(DefinitionKind kind, std::string_view name) const {
  auto at = definitions_.find(Key(kind, std::string(name)));
  return at == definitions_.end() ? nullptr : &at->second;
}

// With "OrderQty" indexed before "ORDERQTY" under one kind, both names lead to the first;
// find_exact reaches the second.
const Field* DefinitionIndex::find_loosely(DefinitionKind kind, std::string_view name) const {
  std::optional<std::string_view> spelled = spelling(kind, name);
  return spelled ? find_exact(kind, *spelled) : nullptr;
}

std::optional<Field> DefinitionIndex::erase(DefinitionKind kind, std::string_view name) {
  auto at = definitions_.find(Key(kind, std::string(name)));
  if (at == definitions_.end()) return std::nullopt;
  // This must come before the move and the erase: it needs the node's address and the counter
  // entry still in place.
  if (kind == DefinitionKind::Group) count_counter(&at->second, -1);
  Field removed = std::move(at->second);
  definitions_.erase(at);
  count_tag(removed, -1);
  auto list = spellings_.find(slot(kind, name));
  if (list != spellings_.end()) {
    // Only the exact spelling goes; other spellings in the slot still answer loose lookups.
    std::erase_if(list->second, [&](const auto& entry) { return entry.first == kind && entry.second == name; });
    if (list->second.empty()) spellings_.erase(list);
  }
  return removed;
}


Result<TagIdentity> require_fix_tag(const Field& field) {
  std::optional<Text> stored = fix_entry(field, "tag");
  if (!stored) return Error::absent("FIX:tag", field.name());
  std::optional<int32_t> tag = parse_tag(stored->view());
  if (!tag) return expected_error("tag", kTagExpectation, stored->view());
  KS_ASSIGN_OR_RETURN(uint32_t id, fix_id(*tag, field.name().view()));
  return TagIdentity{*tag, id};
}

bool differs_only_in_metadata(const Field& a, const Field& b) {
  if (a.name().view() != b.name().view() || a.dtype() != b.dtype() || a.nullable() != b.nullable()) return false;
  // Fields that share their representation answer false without a comparison of their metadata
  // maps.
  if (a.shares_rep(b)) return false;
  return a.metadata() != b.metadata();
}

std::string identity_claim(int32_t tag, std::string_view name) {
  return "identity " + std::to_string(tag) + " " + quoted(name);
}
std::string name_claim(std::string_view name) { return "name " + quoted(name); }
std::string alias_claim(std::string_view alias) { return "alias " + quoted(alias); }
std::string alternate_tag_claim(int32_t tag) { return "alternate tag " + std::to_string(tag); }

Error datatype_mismatch_error(const Field& stored, int32_t tag, const Field& arrival) {
  std::string reason = "expected the datatype ";
  datatype::write_datatype_text(reason, stored.dtype());
  reason.append(" stored for ").append(std::to_string(tag)).append(", got ");
  datatype::write_datatype_text(reason, arrival.dtype());
  return Error::invalid_record(arrival.name(), owned(reason));
}

// The claim texts above fit in front of " of ", as in "alternate tag 38 of A, held by B".
Error claim_conflict_error(std::string_view claim, const Field& arrival, const Field& holder) {
  std::string path(claim);
  path.append(" of ").append(arrival.name().view()).append(", held by ").append(holder.name().view());
  return Error::conflict("fix field", "fix field", owned(path));
}

Error error_at_path(std::string_view path, const Error& error) {
  return Error::invalid_record(owned(path), owned(error.message()));
}

Error error_field_documents() {
  return Error::invalid_record(Text::from_static("fields"), Text::from_static("expected a JSON array of field documents"));
}

// Index 0, name "Side" and tag 54 give "$.NoSides(552)[0].Side(54)".
std::string side_member_path(uint64_t index, std::string_view name, int32_t tag) {
  return "$.NoSides(552)[" + std::to_string(index) + "]." + std::string(name) + "(" + std::to_string(tag) + ")";
}

std::string md_entry_member_path(uint64_t index, std::string_view name, int32_t tag) {
  return "$.NoMDEntries(268)[" + std::to_string(index) + "]." + std::string(name) + "(" + std::to_string(tag) + ")";
}

Error error_md_entry_not_sequence(uint64_t index) {
  return Error::invalid_record(owned("$.NoMDEntries(268)[" + std::to_string(index) + "]"),
                               Text::from_static("expected the typed occurrence to be a sequence"));
}

Error error_message_name_absent() {
  return error_expected_at("message name", "an error occurred when formatting an argument");
}

// Tries the forms in order and takes the first that exists. The last one is not optional, so there
// is a text for each value.
Text value_display_text(const scalar::Scalar& value) {
  if (value.is_null()) return Text::from_static("null");
  if (std::optional<std::string_view> text = scalar::scalar_text(value)) return Text::copy_unchecked(*text);
  if (std::optional<std::string> form = value::scalar_text_form(value)) return Text::from_lossy(*form);
  if (std::optional<std::string> payload = scalar::scalar_payload_display(value)) return Text::from_lossy(*payload);
  return Text::from_lossy(scalar::scalar_compact_text(value));
}

}  // namespace kestrum::fix
