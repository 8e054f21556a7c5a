#pragma once
// The latest form of a message's content. A capture may spell a field under
// an alias or its decimal tag, state one definition twice, give a number as
// text, or use a tag or code that later FIX versions retired. The latest
// form states every child the registry defines exactly as its definition,
// each definition once, and retired statements rewritten by their rules:
// the built-in table of retired codes, or the replacement plans a
// definition carries under "FIX:replacements".
//
// The work happens on a tree view of the row, the content entries: each
// child a scalar entry (field and value) or a group entry (field and one
// slot per occurrence). A rewrite is planned against the unchanged tree and
// applied after, so a rule applies whole or not at all.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::expression {
struct Plan;
}

namespace kestrum::fix {

class FixRegistry;

// ---- Content entries ---------------------------------------------------------------------

struct ContentEntry;
using EntryList = std::vector<ContentEntry>;
// An occurrence of a group: its entries, or nothing for an item that was no struct value.
using InstanceSlot = std::optional<EntryList>;

struct ContentEntry {
  Field field{Text(), DataType(), true};
  Scalar value;  // scalar entries
  bool is_group = false;
  std::vector<InstanceSlot> slots;  // group entries

  static ContentEntry scalar(Field field, Scalar value) {
    ContentEntry e{std::move(field), std::move(value), false, {}};
    return e;
  }
};

// The tree of a struct row (the first min(len) pairs). Never fails.
EntryList content_entries(std::span<const Field> fields, std::span<const Scalar> values);
// The row an entry list stands for; a group comes back as a serie of structs
// whose members are the union of its occurrences' members.
Result<std::pair<std::vector<Field>, std::vector<Scalar>>> entries_to_row(EntryList entries);

// ---- Lookups and placement plans ---------------------------------------------------------

// The scalar entry whose own "FIX:tag" is `tag`, else the one named exactly `name`.
std::optional<std::size_t> find_tagged_field(const EntryList& entries, int32_t tag, std::string_view name);
// The group (or a stated null shaped as one) counted by `counter`, else named loosely so.
std::optional<std::size_t> find_group_entry(const EntryList& entries, int32_t counter, std::string_view name);
bool has_entry_named(const EntryList& entries, std::string_view name);
// find_tagged_field with the name the registry gives the tag.
std::optional<std::size_t> find_entry_for_tag(const FixRegistry& registry, const EntryList& entries, int32_t tag);

struct EntryPlacement {
  std::optional<std::size_t> replace;  // nothing: append
  ContentEntry entry;
};
struct EntryPlan;
struct DescendPlan {
  std::vector<EntryPlan> nested;
  std::optional<Field> group_field;
  std::optional<std::size_t> group_index;
  std::optional<std::size_t> instance_index;
  EntryPlacement closing;
};
struct EntryPlan {
  enum class Kind : uint8_t { Place, Descend, Skip };
  Kind kind = Kind::Skip;
  std::optional<EntryPlacement> place;
  std::shared_ptr<DescendPlan> descend;
};
void apply_entry_plan(EntryList& entries, EntryPlan plan);

// ---- Canonical form ----------------------------------------------------------------------

struct LatestContext {
  const FixRegistry* registry = nullptr;
  std::optional<std::string> msgtype;
};

// The registry definition a row child stands for; nothing for an alias
// ("FIX:alias") or a child the registry does not define.
const Field* resolve_entry_definition(const LatestContext& context, const Field& field);
// The same for a text child named `name` carrying `tag` (0: none) and no
// other entry.
const Field* resolve_plain_definition(const FixRegistry& registry, std::string_view name, int32_t tag);
// Whether a row is already in the latest form; at the top level, the stated
// values that rules might still rewrite are added to `candidates`.
bool is_latest_form(const LatestContext& context, std::span<const Field> fields, std::span<const Scalar> values,
                    bool inside_group, std::vector<std::pair<const Field*, Scalar>>* candidates);
// Definitions resolved, duplicates folded, values converted, then the rules applied.
Result<EntryList> canonicalise_entries(const LatestContext& context, EntryList entries,
                                       std::optional<std::string_view> group);
// Rewrites the stated values by their rules, in place; never fails.
// `evaluation_row` is the row replacement plans are evaluated against until
// the first rewrite (nothing: rebuilt from the entries).
void apply_replacement_rules(const LatestContext& context, EntryList& entries, std::optional<std::string_view> group,
                             const std::pair<Field, Scalar>* evaluation_row = nullptr);

// A repeating group's definition with its members (at any depth) spelled
// as the registry defines them, each nullable: the occurrences a reader
// builds from it are in the latest form already.
Field latest_group_field(const FixRegistry& registry, const Field& group);

// The latest form of a row: nothing when it is already in it.
Result<std::optional<std::pair<std::vector<Field>, std::vector<Scalar>>>> latest_form_row(
    const LatestContext& context, std::span<const Field> fields, std::span<const Scalar> values);

// The top-level columns the rules of these definitions read to decide and
// to rewrite (a retired-code rule reads only the value it rewrites); none
// when a plan may read every column.
std::optional<std::vector<Text>> rule_read_columns(std::span<const std::pair<const Field*, Scalar>> candidates);

// ---- Replacement plans -------------------------------------------------------------------

// The compiled plans of a definition's "FIX:replacements", one slot per
// entry (an entry whose plan does not compile is an empty slot); reading
// stops at the first entry that is no entry object with a plan.
std::vector<std::shared_ptr<const expression::Plan>> replacement_plans(const Field& definition);
// Whether the definition states a first entry with a non-empty plan.
bool has_replacement_plans(const Field& definition);
// Whether a plan's `where` holds for a row of `content` (the message row),
// with the parameters msgtype and group; a clause that does not bind, or is
// no boolean, never holds. Bindings are kept per thread, layout and plan.
bool replacement_plan_applies(const std::shared_ptr<const expression::Plan>& plan, const Field& content,
                              const Scalar& row, std::optional<std::string_view> msgtype,
                              std::optional<std::string_view> group);
// A 64-bit key of a content layout: its columns' names, types and nullability,
// passed through the first step of the MurmurHash3 finaliser.
uint64_t layout_key(const Field& content);
// How many bindings the calling thread made (for checking that a clause is
// bound once per layout).
uint64_t replacement_bindings_made() noexcept;

// A qualified value ("B Inbound") respelled under a new code: every word
// equal to one of `names` is replaced by `code` ("C Inbound"); a value with
// no such word keeps its text.
std::string respell_qualified(const Scalar& value, std::span<const std::string> names, std::string_view code);
// The value converted to what the definition holds: the coercion first,
// else its FIX text read through the field; null when nothing fits.
Scalar value_for_field(const FixRegistry& registry, const Field& definition, const Scalar& value);

// The hash of a key of the compiled-filter tables: three words and two
// optional names folded by 17-bit rotations (each name's presence, then its
// bytes eight at a time little-endian, then 0xff), finished with the
// 64-bit mixer of MurmurHash3.
uint64_t latest_key_hash(uint64_t w1, uint64_t w2, uint64_t w3, std::optional<std::string_view> a,
                         std::optional<std::string_view> b) noexcept;

}  // namespace kestrum::fix
