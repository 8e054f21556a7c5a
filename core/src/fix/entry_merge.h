#pragma once
// Two statements of one FIX content made one. The first statement of a field
// wins; a later statement only fills what the first left null or did not
// state at all; repeating groups merge occurrence by occurrence. Entries
// meet by their key (a group's counter tag, else the field's own tag) or,
// where one side has none, by their names compared loosely. Beside the
// merge: the canonical order of an entry list and the restating of every
// group's counter, which a rebuilt row needs after a merge.
#include <cstdint>
#include <optional>

#include "kestrum/error/error.h"
#include "kestrum/fix/latest_form.h"

namespace kestrum::fix {

class FixRegistry;

// The tag and the counter tag a field states, each read as a FIX tag; an
// unreadable one counts as absent. Never fails.
struct EntryTags {
  std::optional<int32_t> tag;
  std::optional<int32_t> counter;
};
EntryTags tag_and_counter(const FixRegistry* registry, const Field& field);

// Merges `incoming` into `receiving`, in place. Never fails.
void merge_entries(EntryList& receiving, const FixRegistry* registry, EntryList incoming);
// The list with its duplicate statements folded, inside groups too.
EntryList fold_entries(const FixRegistry* registry, EntryList entries);

// Keyed entries by tag (a field before the group it counts), then the
// others by their names in ASCII lower case; equal keys keep their order.
// Every occurrence of every group is ordered the same way.
void sort_entries(EntryList& entries, const FixRegistry* registry);
// Writes every group's counter field as the number of its occurrences, as
// the registry defines the counter; a counter the registry does not define
// is left alone. Fails only when the count does not convert to the counter.
Status state_group_counters(EntryList& entries, const FixRegistry& registry);

}  // namespace kestrum::fix
