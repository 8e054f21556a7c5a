#pragma once
// FixRegistry: the one namespace of FIX definitions that every FIX operation
// resolves against. Every definition is an ordinary Field whose "FIX:" keys
// carry its FIX facts: scalar fields live in a store addressed by position
// and found through five hash indexes (identity, canonical tag, alternate
// tag, name, alias); components, groups and messages (components stating
// "FIX:msgtype") live in the catalog; code sets are kept as canonical texts
// under their folded names.
//
// Lookups never refuse (absence is an empty answer) and only read, so a
// shared registry is read by any number of threads without locks. Every
// mutation that could leave the registry half-changed works on a staged
// copy and adopts it only once the whole-registry check passes.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "kestrum/datatype/field_path.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/fix/codeset.h"
#include "kestrum/fix/group_plan.h"
#include "kestrum/fix/name_index.h"
#include "kestrum/once/once.h"

namespace kestrum::fix {

struct IdMapSource;

// The tags of the system's own fields (and of Map groups).
inline constexpr int32_t kOwnTagFirst = 65000;
inline constexpr int32_t kOwnTagLast = 65099;
// The tags named components and groups carry as their catalog identity.
inline constexpr int32_t kDerivedTagFirst = 100000;
inline constexpr int32_t kDerivedTagEnd = 1100000;  // exclusive
// Nesting of members below a definition.
inline constexpr uint32_t kMaxReferenceDepth = 64;

bool is_own_tag(int32_t tag) noexcept;

// A short key of a name (its length and its first and last bytes, one of
// kNameKeys): two names with different keys differ.
inline constexpr std::size_t kNameKeys = 256;
constexpr uint16_t name_key_of(std::size_t size, unsigned char front, unsigned char back) noexcept {
  return static_cast<uint16_t>((size * 31 + front * 7 + back) % kNameKeys);
}
constexpr uint16_t name_key(std::string_view name) noexcept {
  return name.empty() ? name_key_of(0, 0, 0)
                      : name_key_of(name.size(), static_cast<unsigned char>(name.front()),
                                    static_cast<unsigned char>(name.back()));
}
// Whether the field's "FIX:tag" reads as a tag of the own range.
bool has_derived_tag(const Field& field);

// What a field's shape files it under, or InvalidRecord for a nested shape
// that is neither a component nor a group.
Result<DefinitionKind> definition_category(const Field& field);

// A removal key: a tag, an identity or a name.
struct ByTag {
  int32_t tag;
};
struct ById {
  uint32_t id;
};
using RemovalKey = std::variant<ByTag, ById, std::string>;

// What folding one field did.
enum class FoldOutcome : uint8_t { Merged = 0, Added = 1, Skipped = 2 };

// Rewrites the receiver's "FIX:" entries as the merge of its own and the
// giver's: tags and identity keys must agree; alternate tags, aliases and
// branches are unions; the giver's code set wins; any other key keeps the
// receiver's value when it states one. A refusal leaves the receiver as it was.
Status merge_fix_properties(Field& receiver, const Field& giver);

class FixRegistry {
 public:
  // A new registry: the intrinsic "msgcatcodeset" and the two standard
  // clocks sendingtime (52) and transacttime (60).
  static FixRegistry make();
  // The intrinsic set without the clocks: where a reader starts, seeding the
  // clocks only once the document's own fields are in (a stored SendingTime
  // stays as stored).
  static FixRegistry make_unseeded();
  // Nothing at all, not even the intrinsic set.
  FixRegistry();
  // sendingtime (52) and transacttime (60) where no field holds the tag.
  Status seed_standard_clocks();

  // ---- Lookups -------------------------------------------------------------------------
  std::optional<std::size_t> tag_position(int32_t tag) const;
  // The name key of the field field_by_tag answers for a tag, read off one
  // slot: kNoFieldKey when it answers none, kUnkeyedTag when the slot does
  // not tell (ask field_by_tag).
  static constexpr uint16_t kNoFieldKey = UINT16_MAX;
  static constexpr uint16_t kUnkeyedTag = UINT16_MAX - 1;
  uint16_t tag_name_key(int32_t tag) const noexcept {
    // The slots are kept equal to the indexes, as tag_position trusts them:
    // a flat tag past the last slot is held by no field.
    if (tag >= 0 && static_cast<std::size_t>(tag) < flat_name_key_.size())
      return flat_name_key_[static_cast<std::size_t>(tag)];
    if (tag >= 0 && tag < kFlatTags) return kNoFieldKey;
    if (tag >= kOwnTagFirst && tag <= kOwnTagLast) return own_name_key_[static_cast<std::size_t>(tag - kOwnTagFirst)];
    return kUnkeyedTag;
  }
  std::optional<std::size_t> name_position(std::string_view name) const;
  std::optional<std::size_t> alias_position(std::string_view name) const;
  // The canonical holder of a tag, then a field listing it in "FIX:tags",
  // then (derived tags only) the catalog definition stating it.
  const Field* field_by_tag(int32_t tag) const;
  // A scalar field by canonical name, then by alias, then a component, then a group.
  const Field* field_by_name(std::string_view name) const;
  // What a name denotes inside a message: a Map group first.
  const Field* member_by_name(std::string_view name) const;
  const Field* field_by_path(const datatype::FieldPath& path) const;
  // A name, else a dotted path of two or more steps.
  const Field* field_by_name_or_path(std::string_view text) const;
  const Field* field_by_id(uint32_t id) const;
  const Field* find_definition(DefinitionKind kind, std::string_view name) const;
  // A message definition by wire code, definition name, or an alias of tag
  // 35's code set.
  const Field* find_msgtype(std::string_view spelling) const;
  // A non-null struct under `root` whose members are the definitions of the
  // tags in order (each name once): a field of the tag, else the system's own
  // field for an own tag, and the repeating group the tag counts.
  Result<Field> schema_for_tags(std::span<const int32_t> tags, std::string_view root) const;
  // The message definition a stored canonical name names (a pickled view
  // carries it): the definition of that name first, so a definition whose
  // name is another's wire code still comes back as itself; then find_msgtype.
  const Field* message_by_name(std::string_view name) const;
  // find_msgtype, absence being Absent "one FIX message type".
  Result<const Field*> require_msgtype(std::string_view spelling) const;
  // Declares a message type from a spelling (a wire code, a code name or an
  // alias of tag 35's code set): the code set gains the code or the
  // spellings, and a message definition exists for the wire code after.
  // Answers that definition (a copy); a refusal changes nothing.
  Result<Field> register_msgtype(std::string_view spelling, std::optional<std::string_view> name,
                                 std::optional<std::string_view> description);
  // The canonical text of a code set by name (as spelled, then folded).
  const std::string* find_codeset(std::string_view name) const;
  // The one group whose counter is the tag; nothing when none or two are.
  const Field* group_counted_by(int32_t tag) const { return group_by_counter(tag); }

  // ---- Listing -------------------------------------------------------------------------
  std::span<const Field> stored_fields() const noexcept { return fields_; }
  // The scalar fields with a valid tag in iteration order: tag ascending,
  // the tag's canonical holder first, then identity ascending.
  std::vector<const Field*> ordered_fields() const;
  const DefinitionIndex& catalog() const noexcept { return catalog_; }
  // The fields in iteration order, then the catalog's definitions: the walk
  // equality and the stable hash share.
  std::vector<const Field*> canonical_walk() const;
  // XXH3-64 of the walk, the code sets and the definitions, the same in
  // every process for registries built alike.
  uint64_t stable_hash() const;
  // Every dialect a definition names in "FIX:branches", ascending, as spelled.
  std::vector<std::string> dialects() const;
  // The field iteration answers after the one of identity `last` (the first
  // without one); nothing past the end or for an identity no longer held.
  const Field* next_field_after(std::optional<uint32_t> last) const;
  // field_by_tag, absence being Absent "fix field" at "tag N".
  Result<const Field*> field_by_tag_or_absent(int32_t tag) const;
  const std::map<std::string, std::string, std::less<>>& codesets() const noexcept { return codesets_; }
  // The identifier-map sources the fields declare (idmap_sources.h), in tag
  // order: collected once, on first use, and shared by every reader.
  const std::vector<IdMapSource>& idmap_sources() const;

  // ---- Mutation ------------------------------------------------------------------------
  // Files a field under its shape's kind; answers the definition it replaced.
  Result<std::optional<Field>> insert_field(Field field);
  // A component or group added or replaced (a scalar goes to insert_field).
  Result<std::optional<Field>> add_definition(DefinitionKind kind, Field field);
  // Removes the scalar field the key reaches (a name that reaches none: the
  // component, else the group of that name). Absence answers nothing; a
  // removal the whole-registry check refuses (another definition still
  // refers to it) answers that refusal and keeps the registry.
  Result<std::optional<Field>> remove(const RemovalKey& key);
  // Takes a component or group out of the catalog without any check: the
  // undo of definitions a fold added just before a later step refused.
  std::optional<Field> erase_definition(DefinitionKind kind, std::string_view name);
  // The lenient doors: a field the registry does not hold is added, one it
  // holds (same identity, or a stored name or alias under another tag) is
  // merged into the stored definition. Fields of the own tag range are
  // skipped. Each works on a staged copy: a refusal changes nothing.
  // add_field answers how the field was taken: added, merged or skipped.
  Result<FoldOutcome> add_field(Field field);
  // Every field folded in order; the counts of added and merged fields.
  Result<std::pair<std::size_t, std::size_t>> add_fields(std::span<const Field> fields);
  // Merges into the stored field of the same identity (or replaces the held
  // definition); refuses anything new.
  Status update(Field field);
  // The fold of one field into this registry itself (no staging).
  Result<FoldOutcome> fold_field(Field field);

  // Files a code set read from a document: an identical held text is accepted.
  Status file_codeset(std::string_view name, std::string text);
  Status merge_codeset(std::string_view name, std::span<const CodeEntry> codes);
  // Replaces a set's members whole; no codes remove the set.
  Status set_codeset(std::string_view name, std::span<const CodeEntry> codes);
  Result<std::optional<std::vector<CodeEntry>>> remove_codeset(std::string_view name);

  // Every definition checked, then no two catalog entries on one tag.
  Status validate() const;
  Status check_definition(DefinitionKind kind, const Field& field) const;

  friend bool operator==(const FixRegistry& a, const FixRegistry& b);

 private:
  Result<std::optional<Field>> insert_scalar_field(Field field);
  std::optional<std::size_t> same_identity_position(int32_t tag, uint32_t id, std::string_view name) const;
  Status check_field_claims(const Field& arrival, const TagIdentity& identity, std::span<const int32_t> alternates,
                            std::optional<std::size_t> excluded) const;
  Status add_alias_to_holder(std::size_t holder, std::string_view name);
  Field replace_field_at(std::size_t position, Field field);
  // The catalog's occurrences of referenced definitions brought up to date
  // with what they refer to (after a referenced field's facts changed).
  void refresh_catalog();
  // A definition with its occurrences brought up to date; nothing when none moved.
  std::optional<Field> refreshed_definition(DefinitionKind kind, const Field& definition) const;
  std::optional<Field> refreshed_occurrence(const Field& member, uint32_t depth) const;
  void index_position(std::size_t position);
  void unindex_position(std::size_t position);
  std::optional<Field> remove_field(const RemovalKey& key);
  Status check_references(const Field& field, uint32_t depth) const;
  Result<FoldOutcome> fold_scalar_field(Field field);
  Status merge_into_identity(Field field);
  Status merge_into_named(std::size_t position, Field field);
  Status fold_codeset_members(std::size_t position, const Field& arrival);
  Result<bool> fold_definition(DefinitionKind kind, Field field);
  Result<std::vector<Field>> merge_members(std::string_view parent, std::span<const Field> held,
                                           std::span<const Field> incoming) const;
  const Field* group_by_counter(int32_t tag) const;
  Result<int32_t> allocate_derived_tag(std::string_view name) const;
  bool derived_tag_taken(int32_t tag) const;
  // The wire codes of the message definitions and the alias spellings of
  // tag 35's code set, rebuilt whole after any change they depend on.
  void rebuild_msgcodes();
  bool order_less(std::size_t a, std::size_t b) const;

  std::vector<Field> fields_;
  std::vector<std::optional<TagIdentity>> identity_;
  std::unordered_map<uint32_t, std::size_t> by_id_;
  std::unordered_map<int32_t, std::size_t> by_tag_;
  std::unordered_map<int32_t, std::size_t> by_alternate_;
  TagFilter position_filter_;  // the tags by_tag_ and by_alternate_ may hold
  // by_tag_ and by_alternate_ again for the tags below kFlatTags, as flat
  // slots (kNoPosition where the index holds none, kWidePosition where its
  // position does not fit a slot), kept equal to them at every change: a
  // look-up by tag reads a slot instead of hashing.
  static constexpr int32_t kFlatTags = 16384;
  static constexpr uint32_t kNoPosition = UINT32_MAX;
  static constexpr uint32_t kWidePosition = UINT32_MAX - 1;
  std::vector<uint32_t> flat_canonical_;
  std::vector<uint32_t> flat_alternate_;
  // The name key of the field a flat tag's slots answer (tag_name_key).
  std::vector<uint16_t> flat_name_key_;
  // The same for the own tags, kept at every change as the flat slots are.
  static constexpr std::array<uint16_t, kOwnTagLast - kOwnTagFirst + 1> unkeyed_own_tags() {
    std::array<uint16_t, kOwnTagLast - kOwnTagFirst + 1> keys{};
    keys.fill(kNoFieldKey);
    return keys;
  }
  std::array<uint16_t, kOwnTagLast - kOwnTagFirst + 1> own_name_key_ = unkeyed_own_tags();
  uint16_t own_key_of(int32_t tag) const;
  void mirror_tag(int32_t tag);
  uint16_t flat_key_of(int32_t tag) const;
  void mirror_all_tags();
  std::unordered_map<uint64_t, std::size_t> by_name_;
  std::unordered_map<uint64_t, std::size_t> by_alias_;
  std::vector<std::size_t> order_;
  DefinitionIndex catalog_;
  std::map<std::string, std::string, std::less<>> msgcodes_;  // wire code -> message definition name
  std::map<std::string, std::string, std::less<>> codesets_;  // folded name -> canonical text
  // Folded alias of tag 35's code set -> wire code; nothing when two codes claim it.
  std::map<std::string, std::optional<std::string>, std::less<>> msgtype_spellings_;
  // What idmap_sources answers, once collected. A copy starts without it, and
  // every change of a field's place or facts (index_position,
  // unindex_position) empties it.
  class SourceCell {
   public:
    SourceCell() = default;
    SourceCell(const SourceCell&) noexcept {}
    SourceCell& operator=(const SourceCell&) noexcept {
      clear();
      return *this;
    }
    // Only the registry's sole holder clears the cell.
    void clear() noexcept {
      cell_.~OnceCell();
      ::new (static_cast<void*>(&cell_)) Cell();
    }
    using Cell = once::OnceCell<std::shared_ptr<const std::vector<IdMapSource>>>;
    Cell& cell() const noexcept { return cell_; }

   private:
    mutable Cell cell_;
  };
  SourceCell idmap_sources_;
};


}  // namespace kestrum::fix
