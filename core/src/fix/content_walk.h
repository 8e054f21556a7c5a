#pragma once
// The walk over a message's content in entry order: which member is an
// entry, which tag it carries, and whether it is a group, a component, a
// value stated several times or a plain value. A sink sees each entry as
// the walk reaches it; the entry tree of FixMsg::content_entries is one
// sink, the market facts read off a book message another.
//
// A sink provides:
//   reserve(n)                          room for up to n sibling entries
//   leaf(tag, field, value)             a member stating one value (never null)
//   repeated(tag, field, values)        a value stated several times (the statements, nulls among them)
//   open_group(tag, field, count)       a group of `count` occurrences, then
//   open_item(item) ... close_item()    each occurrence, its members between
//   close_group()
//   open_component(tag, field) ... close_component()   a component, its members between
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "kestrum/fix/message_internal.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/registry.h"
#include "kestrum/value/entry_points.h"

namespace kestrum::fix::content_walk {

// Room for the counters of a struct's groups (at most one per member).
using CounterList = message_internal::ScratchList<int32_t, 32>;

// The counters the groups among `members` state. A member stating the
// counter of a sibling group is no entry of its own: the group's entry
// carries the count.
inline void sibling_counters(std::span<const Field> members, CounterList& counters) {
  for (const Field& m : members) {
    if (!message_internal::is_group_field(m)) continue;
    if (Result<std::optional<int32_t>> c = fix_counter(m); c && *c) counters.push_back(**c);
  }
}

template <class Sink>
void walk_child(const Field& field, const Scalar& value, std::optional<int32_t> tag, Sink& sink, uint32_t depth);

// The entries of sibling members (their tags by position, else each
// member's own), the counters of their groups already read.
template <class Sink>
void walk_members_with(std::span<const Field> members, std::span<const Scalar> vals,
                       std::span<const std::optional<int32_t>> tags, std::span<const int32_t> counters, Sink& sink,
                       uint32_t depth) {
  sink.reserve(std::min(members.size(), vals.size()));
  for (std::size_t i = 0; i < members.size() && i < vals.size(); ++i) {
    if (vals[i].is_null()) continue;
    std::optional<int32_t> tag = i < tags.size() ? tags[i] : definition_tag(members[i]);
    if (tag && !message_internal::is_group_field(members[i]) &&
        std::find(counters.begin(), counters.end(), *tag) != counters.end())
      continue;
    walk_child(members[i], vals[i], tag, sink, depth);
  }
}

template <class Sink>
void walk_members(std::span<const Field> members, std::span<const Scalar> vals,
                  std::span<const std::optional<int32_t>> tags, Sink& sink, uint32_t depth) {
  CounterList counters(members.size());
  sibling_counters(members, counters);
  walk_members_with(members, vals, tags, counters.items(), sink, depth);
}

// One member: nothing for a null or a member past the reference depth.
template <class Sink>
void walk_child(const Field& field, const Scalar& value, std::optional<int32_t> tag, Sink& sink, uint32_t depth) {
  if (value.is_null() || depth > kMaxReferenceDepth) return;
  using datatype::DataTypeKindTag;
  if (message_internal::is_group_field(field)) {
    int32_t group_tag = tag.value_or(0);
    if (Result<std::optional<int32_t>> c = fix_counter(field); c && *c) group_tag = **c;
    std::span<const Scalar> occurrences = value.serie_items();
    const Field& item = *field.dtype().item_field();
    std::span<const Field> members = item.dtype().struct_fields();
    sink.open_group(group_tag, field, occurrences.size());
    // Every occurrence shares the members: their tags and counters are read once.
    std::size_t room = occurrences.empty() ? 0 : members.size();
    message_internal::ScratchList<std::optional<int32_t>, 32> member_tags(room);
    CounterList counters(room);
    if (!occurrences.empty()) {
      for (const Field& m : members) member_tags.push_back(definition_tag(m));
      sibling_counters(members, counters);
    }
    for (const Scalar& occ : occurrences) {
      sink.open_item(item);
      if (!occ.is_null())
        walk_members_with(members, occ.serie_items(), member_tags.items(), counters.items(), sink, depth + 1);
      sink.close_item();
    }
    sink.close_group();
    return;
  }
  const DataType& t = field.dtype();
  if (t.tag() == DataTypeKindTag::Struct && scalar::is_serie_kind(value.kind())) {
    sink.open_component(tag.value_or(0), field);
    walk_members(t.struct_fields(), value.serie_items(), {}, sink, depth + 1);
    sink.close_component();
    return;
  }
  if ((t.tag() == DataTypeKindTag::Serie || t.tag() == DataTypeKindTag::LargeSerie) && t.item_field() &&
      !datatype::is_nested_datatype(t.item_field()->dtype()) && scalar::is_serie_kind(value.kind())) {
    sink.repeated(tag.value_or(0), field, value.serie_items());
    return;
  }
  sink.leaf(tag.value_or(0), field, value);
}

}  // namespace kestrum::fix::content_walk
