/*
 * Walks a field's tree through its data type to find, hand out or remove the Parquet identifiers
 * stored on its fields. The searches read the tree in place. Numbering and stripping rebuild it:
 * each level clones its children, changes the clones and wraps them in a new data type, so the
 * caller's field is replaced only after the whole tree has succeeded.
 */
#include "kestrum/field/parquet_ids.h"

#include <limits>
#include <string>
#include <vector>

#include "kestrum/datatype/children.h"
#include "kestrum/error/try.h"
#include "kestrum/field/errors.h"

namespace kestrum::field {
namespace {

Status collect_max(const Field& f, std::optional<int32_t>& best) {
  KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field_parquet_field_id(f));
  // The test for an empty best lets a negative identifier win: -5 then -2 gives -2, where a start
  // from 0 would give 0.
  if (id && (!best || *id > *best)) best = id;
  for (std::size_t i = 0, n = datatype::child_count(f); i < n; ++i) KS_TRY(collect_max(*datatype::child_at(f, i), best));
  return ok();
}

const Field* find_id(const Field& f, int32_t id) {
  Result<std::optional<int32_t>> own = field_parquet_field_id(f);
  // An identifier that does not read is passed over, and the search still goes into that field's
  // children.
  if (own && *own && **own == id) return &f;
  for (std::size_t i = 0, n = datatype::child_count(f); i < n; ++i) {
    if (const Field* hit = find_id(*datatype::child_at(f, i), id)) return hit;
  }
  return nullptr;
}

// The data type with its children (and theirs) numbered from `counter`.
Result<DataType> number_children(const DataType& t, int64_t& counter) {
  if (datatype::child_count(t) == 0) return t;
  std::vector<Field> children = datatype::clone_children(t);
  for (Field& child : children) {
    KS_ASSIGN_OR_RETURN(std::optional<int32_t> id, field_parquet_field_id(child));
    // Stored identifiers do not move the counter: from 1, three leaf children holding none, 7 and
    // none end as 1, 7 and 2, with 3 next.
    if (!id) {
      if (counter >= kFieldIdentifierLimit) return error_field_identifier_overflow(child.name().view());
      KS_TRY(set_field_parquet_field_id(child, static_cast<int32_t>(counter)));
      ++counter;
    }
    // Descendants are numbered before the next sibling: a struct a holding x, followed by b, gives
    // a=1, x=2, b=3.
    KS_ASSIGN_OR_RETURN(DataType inner, number_children(child.dtype(), counter));
    KS_TRY(set_field_dtype(child, std::move(inner)));
  }
  return datatype::with_children(t, std::move(children));
}

// The data type with the ids of its children (and theirs) removed.
Result<DataType> strip_children(const DataType& t) {
  if (datatype::child_count(t) == 0) return t;
  std::vector<Field> children = datatype::clone_children(t);
  // Mutual recursion: each clone loses its own identifier, then comes back here for its children.
  for (Field& child : children) KS_TRY(strip_parquet_field_ids(child));
  return datatype::with_children(t, std::move(children));
}

}  // namespace

Status strip_parquet_field_ids(Field& field) {
  Field stripped = field;
  KS_TRY(remove_field_parquet_field_id(stripped));
  KS_ASSIGN_OR_RETURN(DataType inner, strip_children(stripped.dtype()));
  KS_TRY(set_field_dtype(stripped, std::move(inner)));
  field = std::move(stripped);
  return ok();
}

Result<std::optional<int32_t>> max_parquet_field_id(const Field& root) {
  std::optional<int32_t> best;
  KS_TRY(collect_max(root, best));
  return best;
}

std::optional<Field> field_by_parquet_field_id(const Field& root, int32_t id) {
  const Field* hit = find_id(root, id);
  if (hit == nullptr) return std::nullopt;
  return *hit;
}

Result<int32_t> assign_parquet_field_ids(Field& root, int32_t start) {
  int64_t counter = start;
  KS_ASSIGN_OR_RETURN(DataType numbered, number_children(root.dtype(), counter));
  KS_TRY(set_field_dtype(root, std::move(numbered)));
  // Numbering stops at the limit, so the 64-bit counter still fits the narrower type.
  return static_cast<int32_t>(counter);
}

}  // namespace kestrum::field
