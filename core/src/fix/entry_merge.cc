/*
 * Merges lists of FIX entries so that statements of the same field or group become one entry, and
 * also folds, sorts and counts such lists. Entries meet by tag or counter where both have one,
 * otherwise by loosely equal name, and a scalar never meets a group. The merge keeps three things
 * in step by position: the receiving list, the key of each entry, and an index that finds the
 * first match without a scan. Groups are merged instance by instance, which leads back into the
 * same merge for the lists inside them.
 */
#include "kestrum/fix/entry_merge.h"

#include <algorithm>
#include <array>
#include <numeric>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"

namespace kestrum::fix {

namespace {

// A missing entry and one that parse_tag refuses both give nothing.
std::optional<int32_t> stated_tag_entry(const Field& f, std::string_view key) {
  std::optional<Text> t = fix_entry(f, key);
  return t ? parse_tag(t->view()) : std::nullopt;
}

// What an entry is filed under: a group's counter tag, else the field's tag.
struct KeyFacts {
  // When false, the entry is filed by name alone and key means nothing; test this first.
  bool has = false;
  int32_t key = 0;
  bool operator==(const KeyFacts&) const = default;
};

// A group without a counter falls back to its tag; an entry with neither is unkeyed.
KeyFacts key_facts_of(const FixRegistry* registry, const ContentEntry& e) {
  EntryTags tags = tag_and_counter(registry, e.field);
  if (e.is_group && tags.counter) return {true, *tags.counter};
  if (tags.tag) return {true, *tags.tag};
  return {};
}

bool all_ascii(std::string_view name) {
  return std::ranges::all_of(name, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The positions filed under each key, ascending: the first answers a probe,
// and an entry that changes its key or name moves without a rebuild.
template <class Key>
class PositionMap {
 public:
  void add(Key key, std::size_t position) {
    std::vector<std::size_t>& at = at_[key];
    // Inserting in order matters when an entry is filed again: adding 3 to {0, 5} gives {0, 3, 5},
    // so the first position stays the earliest match.
    at.insert(std::upper_bound(at.begin(), at.end(), position), position);
  }
  void remove(Key key, std::size_t position) {
    auto it = at_.find(key);
    if (it == at_.end()) return;
    std::vector<std::size_t>& at = it->second;
    auto held = std::lower_bound(at.begin(), at.end(), position);
    if (held != at.end() && *held == position) at.erase(held);
    // An emptied list is dropped with its key, since first() reads the front of any list it finds.
    if (at.empty()) at_.erase(it);
  }
  std::optional<std::size_t> first(Key key) const {
    auto it = at_.find(key);
    return it == at_.end() ? std::nullopt : std::optional<std::size_t>(it->second.front());
  }
  bool empty() const noexcept { return at_.empty(); }

 private:
  std::unordered_map<Key, std::vector<std::size_t>> at_;
};

// The positions of the receiving entries by key and by name, one table per
// kind (scalar, group). A probe answers the first position filed under a
// key. Name hashes fold the name the way the loose comparison does, so a
// probe confirms the name before it answers and a hash collision sends the
// match to the scan.
class EntryIndex {
 public:
  // NotFiled is a final answer, because loosely equal names share a hash. Collision means that the
  // first entry under the hash has another name, while a later one may still match.
  enum class Outcome : uint8_t { NotFiled, Found, Collision };
  struct Probe {
    Outcome outcome;
    std::size_t position;
  };
  using NameMap = PositionMap<uint64_t>;

  // A name past ASCII is hashed by its whole loose fold, so two names that
  // compare loosely equal always share a hash.
  static uint64_t hash_of(std::string_view name) {
    if (all_ascii(name)) return name_hash(name, kNameSeed);
    return name_hash(string::fold_spelling(name).view(), kNameSeed);
  }

  void file(std::size_t position, const ContentEntry& entry, const KeyFacts& key) { refile(position, entry, key, true); }
  void unfile(std::size_t position, const ContentEntry& entry, const KeyFacts& key) {
    refile(position, entry, key, false);
  }

  const NameMap& untagged(bool group) const noexcept { return untagged_[group ? 1 : 0]; }
  const NameMap& all_names(bool group) const noexcept { return all_names_[group ? 1 : 0]; }

  std::optional<std::size_t> by_tag(bool group, int32_t key) const {
    const PositionMap<int32_t>& map = tags_[group ? 1 : 0];
    if (map.empty()) return std::nullopt;
    return map.first(key);
  }

  // The position has a meaning with Found alone; the other outcomes carry 0 as a filler.
  static Probe probe(uint64_t hash, const NameMap& map, const EntryList& entries, std::string_view name) {
    std::optional<std::size_t> at = map.first(hash);
    if (!at) return {Outcome::NotFiled, 0};
    if (string::compare_names_loosely(entries[*at].field.name().view(), name)) return {Outcome::Found, *at};
    return {Outcome::Collision, 0};
  }

 private:
  // Hash and tables are worked out from the entry as it is now, so an entry must be unfiled while
  // it still has the name and key it was filed under.
  void refile(std::size_t position, const ContentEntry& entry, const KeyFacts& key, bool add) {
    std::string_view name = entry.field.name().view();
    const std::size_t kind = entry.is_group ? 1 : 0;
    uint64_t hash = hash_of(name);
    auto apply = [&](auto& map, auto k) {
      if (add) map.add(k, position);
      else map.remove(k, position);
    };
    apply(all_names_[kind], hash);
    if (key.has) apply(tags_[kind], key.key);
    else apply(untagged_[kind], hash);
  }

  // In each pair, slot 0 is for scalars and slot 1 for groups, so a counter field and its group
  // can share a number without meeting. Every entry is in all_names_, and also in either tags_ or
  // untagged_, depending on whether it has a key.
  std::array<PositionMap<int32_t>, 2> tags_;
  std::array<NameMap, 2> untagged_;
  std::array<NameMap, 2> all_names_;
};

// The first receiving entry of the same kind with an equal key, where both
// have one, else with a loosely equal name.
std::optional<std::size_t> scan_for_match(const EntryList& receiving, const std::vector<KeyFacts>& keys,
                                          const ContentEntry& entry, const KeyFacts& key) {
  std::string_view name = entry.field.name().view();
  for (std::size_t i = 0; i < receiving.size(); ++i) {
    if (receiving[i].is_group != entry.is_group) continue;
    // Two keyed entries are compared by key alone: equal names under tags 48 and 55 stay apart.
    // The name decides as soon as either side lacks a key.
    if (keys[i].has && key.has) {
      if (keys[i].key == key.key) return i;
    } else if (string::compare_names_loosely(receiving[i].field.name().view(), name)) {
      return i;
    }
  }
  return std::nullopt;
}

// Gives the position scan_for_match would give, by way of the index.
std::optional<std::size_t> find_match(const EntryIndex& index, const EntryList& receiving,
                                      const std::vector<KeyFacts>& keys, const ContentEntry& entry,
                                      const KeyFacts& key) {
  std::string_view name = entry.field.name().view();
  uint64_t hash = EntryIndex::hash_of(name);
  // An unkeyed entry can meet any entry of its kind by name, keyed or not, so all names are
  // searched.
  if (!key.has) {
    EntryIndex::Probe p = EntryIndex::probe(hash, index.all_names(entry.is_group), receiving, name);
    if (p.outcome == EntryIndex::Outcome::Collision) return scan_for_match(receiving, keys, entry, key);
    if (p.outcome == EntryIndex::Outcome::Found) return p.position;
    return std::nullopt;
  }
  // A keyed entry meets an unkeyed one by name, a keyed one by key.
  EntryIndex::Probe p = EntryIndex::probe(hash, index.untagged(entry.is_group), receiving, name);
  // The scan compares keys as well as names, so its answer needs no lookup by tag afterwards.
  if (p.outcome == EntryIndex::Outcome::Collision) return scan_for_match(receiving, keys, entry, key);
  std::optional<std::size_t> by_name;
  if (p.outcome == EntryIndex::Outcome::Found) by_name = p.position;
  std::optional<std::size_t> by_key = index.by_tag(entry.is_group, key.key);
  // The earlier position wins, as in a scan from the front: a name match at 4 and a key match at 2
  // give 2.
  if (by_name && by_key) return std::min(*by_name, *by_key);
  return by_name ? by_name : by_key;
}

// Instances are paired by position, and an empty slot never erases a filled one: {A, empty} merged
// with {empty, B, C} gives {A, B, C}.
void merge_slots(std::vector<InstanceSlot>& into, const FixRegistry* registry, std::vector<InstanceSlot> from) {
  if (into.size() < from.size()) into.resize(from.size());
  for (std::size_t i = 0; i < from.size(); ++i) {
    if (!from[i]) continue;
    if (!into[i]) into[i] = std::move(from[i]);
    else merge_entries(*into[i], registry, std::move(*from[i]));
  }
}

}  // namespace

EntryTags tag_and_counter(const FixRegistry* registry, const Field& field) {
  // A definition the registry holds states its tag facts in its own entries,
  // which a row child copies with the definition.
  (void)registry;
  return {stated_tag_entry(field, "tag"), stated_tag_entry(field, "counter")};
}

// An incoming entry without a match is appended and indexed at once, so later incoming entries can
// meet it too. Repeats within the incoming list are therefore merged as well.
void merge_entries(EntryList& receiving, const FixRegistry* registry, EntryList incoming) {
  std::vector<KeyFacts> keys;
  keys.reserve(receiving.size() + incoming.size());
  for (const ContentEntry& e : receiving) keys.push_back(key_facts_of(registry, e));
  EntryIndex index;
  for (std::size_t i = 0; i < receiving.size(); ++i) index.file(i, receiving[i], keys[i]);
  for (ContentEntry& entry : incoming) {
    KeyFacts key = key_facts_of(registry, entry);
    std::optional<std::size_t> match = find_match(index, receiving, keys, entry, key);
    if (!match) {
      receiving.push_back(std::move(entry));
      keys.push_back(key);
      // Filed from its place in the list, since the incoming entry has been moved from by now.
      index.file(receiving.size() - 1, receiving.back(), key);
      continue;
    }
    ContentEntry& held = receiving[*match];
    // The held group keeps its own field; just the instances are merged.
    if (held.is_group) {
      merge_slots(held.slots, registry, std::move(entry.slots));
      continue;
    }
    // The first stated value wins: 10 held against 20 incoming stays 10, while null held against
    // 20 becomes 20 and takes the incoming field with it.
    if (!held.value.is_null() || entry.value.is_null()) continue;
    // A stated value fills what the earlier statement left null; the entry
    // is filed again where its key or name changes.
    bool refile = held.field.name().view() != entry.field.name().view() || !(keys[*match] == key);
    // Must come before the overwrite, which destroys the old name. An unkeyed entry filled by a
    // keyed one, for instance, moves from the untagged table to the tag table.
    if (refile) index.unfile(*match, held, keys[*match]);
    held = std::move(entry);
    keys[*match] = key;
    if (refile) index.file(*match, held, key);
  }
}

// Merging into an empty list is what brings repeats together, in order of first appearance.
EntryList fold_entries(const FixRegistry* registry, EntryList entries) {
  EntryList folded;
  merge_entries(folded, registry, std::move(entries));
  // A group appended without a match brings its instance lists as they were, so each is folded
  // here in its turn.
  for (ContentEntry& e : folded) {
    if (!e.is_group) continue;
    for (InstanceSlot& slot : e.slots)
      if (slot) *slot = fold_entries(registry, std::move(*slot));
  }
  return folded;
}

// Puts keyed entries first by ascending number, a scalar ahead of a group with the same number,
// then unkeyed ones by lowercased name. Tags 55 and 8 with unkeyed "b" and "A" come out as 8, 55,
// A, b.
void sort_entries(EntryList& entries, const FixRegistry* registry) {
  for (ContentEntry& e : entries)
    for (InstanceSlot& slot : e.slots)
      if (slot) sort_entries(*slot, registry);
  // Comes after the descent, because a list with a single group still has inner lists to sort.
  if (entries.size() < 2) return;
  struct SortKey {
    bool untagged;
    int32_t tag;
    bool group;
    std::string name;
    std::size_t position;
  };
  std::vector<SortKey> sort_keys;
  sort_keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    KeyFacts key = key_facts_of(registry, entries[i]);
    // The unused parts of a sort key are set alike, so they never decide: keyed entries leave the
    // name empty, unkeyed ones leave tag and group at their defaults.
    if (key.has) sort_keys.push_back({false, key.key, entries[i].is_group, {}, i});
    else sort_keys.push_back({true, 0, false, string::ascii_lowercase(entries[i].field.name().view()), i});
  }
  // The sort itself does not keep equal items in order; the original position as last part does,
  // and makes the result fully determined.
  std::ranges::sort(sort_keys, [](const SortKey& a, const SortKey& b) {
    return std::tie(a.untagged, a.tag, a.group, a.name, a.position) <
           std::tie(b.untagged, b.tag, b.group, b.name, b.position);
  });
  EntryList ordered;
  ordered.reserve(entries.size());
  for (const SortKey& k : sort_keys) ordered.push_back(std::move(entries[k.position]));
  entries = std::move(ordered);
}

// Works from the innermost lists outwards. The first failure ends it and leaves the counters
// stated so far in place.
Status state_group_counters(EntryList& entries, const FixRegistry& registry) {
  for (ContentEntry& e : entries)
    for (InstanceSlot& slot : e.slots)
      if (slot) {
        KS_TRY(state_group_counters(*slot, registry));
      }
  // Counts are gathered first because the loop below may append to entries, which would invalidate
  // an iteration over it.
  std::vector<std::pair<int32_t, std::size_t>> counted;
  for (const ContentEntry& e : entries) {
    if (!e.is_group) continue;
    // Empty slots count too: a group under counter 453 with three slots, one of them empty, states
    // 3.
    if (std::optional<int32_t> counter = tag_and_counter(&registry, e.field).counter)
      counted.emplace_back(*counter, e.slots.size());
  }
  for (const auto& [counter, count] : counted) {
    const Field* definition = registry.field_by_tag(counter);
    // A counter the registry does not know, or defines as a nested type, is left as it stands.
    if (definition == nullptr || definition->dtype().is_nested()) continue;
    Field field = *definition;
    field.set_nullable(false);
    constexpr std::size_t kMaxCount = static_cast<std::size_t>(INT64_MAX);
    // The count is capped before the cast, so it cannot turn negative, and is then converted to
    // the type the definition gives the counter.
    KS_ASSIGN_OR_RETURN(Scalar value,
                        value::coerce_to_field(field, Scalar::i64(static_cast<int64_t>(std::min(count, kMaxCount)))));
    ContentEntry stated = ContentEntry::scalar(std::move(field), std::move(value));
    // A counter already stated is replaced in place, whatever it said; a new one goes to the end,
    // so tag order needs a sort afterwards.
    if (std::optional<std::size_t> at = find_tagged_field(entries, counter, definition->name().view()))
      entries[*at] = std::move(stated);
    else
      entries.push_back(std::move(stated));
  }
  return {};
}

}  // namespace kestrum::fix
