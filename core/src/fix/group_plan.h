#pragma once
// Group plans: a repeating group's layout compiled once, so that reading an
// occurrence off the wire is a run of hash lookups: which column a tag
// fills, which tag opens a new occurrence and which counter opens a nested
// group. A registry files a group only when its plan compiles.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::fix {

struct GroupPlan;

struct NestedGroup {
  std::vector<std::size_t> path;  // member indexes from the occurrence struct down to the column
  std::shared_ptr<const GroupPlan> plan;
  std::size_t column = 0;
};

struct GroupPlan {
  Field field;
  std::vector<Field> columns;  // the leaf columns of one occurrence, in flattening order
  // Each column's member places from the occurrence struct down, one per
  // struct level: where the message builder stores a value its tag states.
  std::vector<std::vector<std::size_t>> column_paths;
  std::vector<NestedGroup> groups;
  std::optional<int32_t> first_tag;
  // A tag (or counter) two columns state maps to nothing: it is ambiguous.
  std::unordered_map<int32_t, std::optional<std::size_t>> by_tag;
  std::unordered_map<int32_t, std::optional<std::size_t>> by_counter;
};

// The layout a plan is compiled over: every struct member nullable, every
// list element non-null, the field itself as `nullable` says.
Result<Field> numeric_group_layout(const Field& field, bool nullable, uint32_t depth = 0);
Result<std::shared_ptr<const GroupPlan>> compile_group_plan(const Field& field, uint32_t depth = 0);

}  // namespace kestrum::fix
