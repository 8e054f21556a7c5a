#pragma once
// The name side of the FIX registry: the one name hash every index of
// definition names files under, the definition kinds, the exact-and-loose
// index of named definitions, and the small checks and errors that an
// insertion or a merge needs when a new definition meets a stored one.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

// Each index of names has its own seed (eight ASCII letters read as one
// big-endian number), so one spelling sits in several indexes without their
// hashes colliding by construction.
inline constexpr uint64_t kNameSeed = 0x4E414D455F464958;     // NAME_FIX
inline constexpr uint64_t kAliasSeed = 0x414C4941535F4649;    // ALIAS_FI
inline constexpr uint64_t kCatalogSeed = 0x434154414C4F4753;  // CATALOGS
inline constexpr uint64_t kMsgAliasSeed = 0x4D53475F414C4941; // MSG_ALIA
inline constexpr uint64_t kMsgChildSeed = 0x4D53475F43484C44; // MSG_CHLD

// XXH64 under `seed` of the name with every space, "-" and "_" dropped and
// "A" to "Z" lowered (fold_name); other bytes pass unchanged.
uint64_t name_hash(std::string_view name, uint64_t seed) noexcept;

// The tags an index may hold: one bit per tag (modulo 2^16), set whenever
// the index gains the tag and cleared only when the index is rebuilt whole,
// so a clear bit proves the tag absent without touching the index.
class TagFilter {
 public:
  void add(int32_t tag) noexcept { bits_[slot(tag) / 64] |= uint64_t(1) << (slot(tag) % 64); }
  bool may_hold(int32_t tag) const noexcept { return (bits_[slot(tag) / 64] >> (slot(tag) % 64)) & 1; }
  void clear() noexcept { bits_.fill(0); }

 private:
  static std::size_t slot(int32_t tag) noexcept { return static_cast<uint32_t>(tag) & 0xFFFF; }
  std::array<uint64_t, 1024> bits_{};
};

// Scalar fields live in the registry's field store; components and groups
// in its catalog.
enum class DefinitionKind : uint8_t { Field = 0, Component = 1, Group = 2 };
// "fields", "components", "groups": the word of every document, folder and message.
Word kind_word(DefinitionKind kind) noexcept;
// "FIX:field", "FIX:component", "FIX:group": the reference marker keys.
std::string_view reference_key(DefinitionKind kind) noexcept;

// Definitions by exact (kind, name), ordered by kind then name bytes, and
// beside them the exact spellings that share a loose form, so a name
// written in any case, with or without separators, finds its definition.
class DefinitionIndex {
 public:
  using Key = std::pair<DefinitionKind, std::string>;

  DefinitionIndex() = default;
  // A copy indexes its own definitions' counters.
  DefinitionIndex(const DefinitionIndex& other);
  DefinitionIndex& operator=(const DefinitionIndex& other);
  DefinitionIndex(DefinitionIndex&&) noexcept = default;
  DefinitionIndex& operator=(DefinitionIndex&&) noexcept = default;

  // Adds or replaces the definition under its exact key.
  void index(DefinitionKind kind, std::string_view name, Field definition);
  // The first indexed spelling of `kind` loosely equal to `name`.
  std::optional<std::string_view> spelling(DefinitionKind kind, std::string_view name) const;
  const Field* find_loosely(DefinitionKind kind, std::string_view name) const;
  const Field* find_exact(DefinitionKind kind, std::string_view name) const;
  // Removes the exact key; answers the definition that was there.
  std::optional<Field> erase(DefinitionKind kind, std::string_view name);

  const std::map<Key, Field>& definitions() const noexcept { return definitions_; }
  bool empty() const noexcept { return definitions_.empty(); }
  // Whether some definition states `tag` in "FIX:tag": a probe, so that
  // finding a free derived tag does not walk every definition.
  bool states_tag(int32_t tag) const noexcept { return tags_.contains(tag); }
  // The one group whose "FIX:counter" reads as `tag`; nothing when none or
  // two state it.
  const Field* group_counted_by(int32_t tag) const noexcept {
    if (!counter_filter_.may_hold(tag)) return nullptr;
    auto at = counters_.find(tag);
    return at != counters_.end() && at->second.size() == 1 ? at->second.front() : nullptr;
  }

 private:
  static uint64_t slot(DefinitionKind kind, std::string_view name) noexcept;
  void count_tag(const Field& definition, int delta);
  void count_counter(const Field* definition, int delta);
  void rebuild_counters();
  std::map<Key, Field> definitions_;
  std::unordered_map<int32_t, uint32_t> tags_;  // stated tag -> definitions stating it
  // Counter tag -> the groups stating it (nodes of definitions_, which keep
  // their addresses until erased).
  std::unordered_map<int32_t, std::vector<const Field*>> counters_;
  TagFilter counter_filter_;  // the tags counters_ may hold
  std::unordered_map<uint64_t, std::vector<std::pair<DefinitionKind, std::string>>> spellings_;
};

// The tag a definition states and its identity: Absent "FIX:tag" at the
// name without one, the tag error for a text that is no tag.
struct TagIdentity {
  int32_t tag;
  uint32_t id;
};
Result<TagIdentity> require_fix_tag(const Field& field);

// Equal names, data types and nullability, and a different metadata map.
bool differs_only_in_metadata(const Field& a, const Field& b);

// The claim texts a colliding insertion names.
std::string identity_claim(int32_t tag, std::string_view name);
std::string name_claim(std::string_view name);
std::string alias_claim(std::string_view alias);
std::string alternate_tag_claim(int32_t tag);

Error datatype_mismatch_error(const Field& stored, int32_t tag, const Field& arrival);
Error claim_conflict_error(std::string_view claim, const Field& arrival, const Field& holder);
// InvalidRecord at `path` whose reason is the whole message of `error`.
Error error_at_path(std::string_view path, const Error& error);
// InvalidRecord "fields": the "fields" member of a definition document is no array.
Error error_field_documents();

// ---- Path texts of FIX and market faults ---------------------------------------------

// "$.NoSides(552)[{index}].{name}({tag})"
std::string side_member_path(uint64_t index, std::string_view name, int32_t tag);
// "$.NoMDEntries(268)[{index}].{name}({tag})"
std::string md_entry_member_path(uint64_t index, std::string_view name, int32_t tag);
// InvalidRecord at "$.NoMDEntries(268)[{index}]": the typed occurrence is no sequence.
Error error_md_entry_not_sequence(uint64_t index);
// Absent "message name" at the standard text of a failed formatting: the
// name a message type's code is spelled into could not be written.
Error error_message_name_absent();

// The generic text form of an entry value: texts as they are, other values
// by their text form ("null" for the null value); never fails.
Text value_display_text(const scalar::Scalar& value);

}  // namespace kestrum::fix
