/*
 * Turns a repeating group's field into a GroupPlan: compile_group_plan flattens the occurrence
 * struct into leaf columns with their paths, indexes these by tag and counter, and compiles each
 * nested group column the same way. numeric_group_layout rebuilds a field with the nullability
 * such plans expect. The depth is carried along the recursion, so layouts nested deeper than
 * kMaxGroupDepth end in an error rather than in a deep stack.
 */
#include "kestrum/fix/group_plan.h"

#include "kestrum/datatype/params.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/properties.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;

constexpr uint32_t kMaxGroupDepth = 64;

Error too_deep(const Field& field) {
  return Error::invalid_record(field.name(), Text::from_static("numeric FIX group layouts are nested at most 64 levels"));
}

bool is_group_kind(DataTypeKindTag tag) {
  return tag == DataTypeKindTag::Serie || tag == DataTypeKindTag::LargeSerie || tag == DataTypeKindTag::Map ||
         tag == DataTypeKindTag::SortedMap;
}

// Callers check is_group_kind first: a map answers with its entries field, and every other kind
// must have an item field to dereference.
const Field& element_of(const Field& field) {
  const DataType& dtype = field.dtype();
  if (dtype.tag() == DataTypeKindTag::Map || dtype.tag() == DataTypeKindTag::SortedMap) return dtype.map_type()->entries;
  return *dtype.item_field();
}

struct Flattened {
  std::vector<Field> columns;
  std::vector<std::vector<std::size_t>> paths;
};

Status flatten(const Field& element, uint32_t depth, std::vector<std::size_t>& path, Flattened& out) {
  // An element that is no struct yields no columns, so its plan has only the field.
  if (element.dtype().tag() != DataTypeKindTag::Struct) return ok();
  if (depth > kMaxGroupDepth) return too_deep(element);
  std::span<const Field> children = element.dtype().struct_fields();
  for (std::size_t i = 0; i < children.size(); ++i) {
    path.push_back(i);
    if (children[i].dtype().tag() == DataTypeKindTag::Struct) {
      KS_TRY(flatten(children[i], depth + 1, path, out));
    } else {
      out.columns.push_back(children[i]);
      out.paths.push_back(path);
    }
    // The path is shared by all levels, so each child takes its own index off again; a leaf under
    // members 2 and 0 is filed as {2, 0}.
    path.pop_back();
  }
  return ok();
}

}  // namespace

Result<Field> numeric_group_layout(const Field& field, bool nullable, uint32_t depth) {
  if (depth > kMaxGroupDepth) return too_deep(field);
  Field out = field;
  const DataType& dtype = field.dtype();
  if (dtype.tag() == DataTypeKindTag::Struct) {
    std::vector<Field> children;
    for (const Field& child : dtype.struct_fields()) {
      KS_ASSIGN_OR_RETURN(Field rebuilt, numeric_group_layout(child, true, depth + 1));
      children.push_back(std::move(rebuilt));
    }
    out = out.with_dtype(datatype::struct_datatype(std::move(children)));
  } else if (dtype.tag() == DataTypeKindTag::Serie || dtype.tag() == DataTypeKindTag::LargeSerie) {
    KS_ASSIGN_OR_RETURN(Field item, numeric_group_layout(*dtype.item_field(), false, depth + 1));
    out = out.with_dtype(datatype::serie_datatype(dtype.tag(), std::move(item)));
  }
  out.set_nullable(nullable);
  return out;
}

Result<std::shared_ptr<const GroupPlan>> compile_group_plan(const Field& field, uint32_t depth) {
  if (depth > kMaxGroupDepth) return too_deep(field);
  if (!is_group_kind(field.dtype().tag()))
    return Error::invalid_record(field.name(), Text::from_static("expected a FIX group Serie, LargeSerie or Map"));
  auto plan = std::make_shared<GroupPlan>(GroupPlan{field, {}, {}, {}, std::nullopt, {}, {}});
  Flattened flat;
  std::vector<std::size_t> path;
  KS_TRY(flatten(element_of(field), depth + 1, path, flat));
  plan->columns = std::move(flat.columns);
  for (std::size_t i = 0; i < plan->columns.size(); ++i) {
    const Field& column = plan->columns[i];
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> tag, fix_tag(column));
    if (tag) {
      if (!plan->first_tag) plan->first_tag = tag;
      auto [at, fresh] = plan->by_tag.try_emplace(*tag, i);
      // A repeated tag keeps its key but loses its index, so a third column with it cannot claim
      // the tag either.
      if (!fresh) at->second.reset();
    }
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> counter, fix_counter(column));
    if (counter) {
      // The index is the place the nested group takes in groups, read before the push below.
      auto [at, fresh] = plan->by_counter.try_emplace(*counter, plan->groups.size());
      if (!fresh) at->second.reset();
      // A group directly in the occurrence of a depth 0 plan has a path of one index and compiles
      // at depth 1 + 0 + 1 = 2.
      uint32_t nested_depth = static_cast<uint32_t>(flat.paths[i].size()) + depth + 1;
      KS_ASSIGN_OR_RETURN(std::shared_ptr<const GroupPlan> nested, compile_group_plan(column, nested_depth));
      plan->groups.push_back(NestedGroup{flat.paths[i], std::move(nested), i});
    }
  }
  plan->column_paths = std::move(flat.paths);
  return std::shared_ptr<const GroupPlan>(std::move(plan));
}

}  // namespace kestrum::fix
