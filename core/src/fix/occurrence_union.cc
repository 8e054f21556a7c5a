/*
 * Finds one field that two differently shaped occurrences of a member can share, then reshapes
 * values to fit it. unite_member_fields recurses through structs and groups, and its answer is the
 * `to` that carry_into_united takes along with the field a value was read under. That function and
 * carry_record call each other, one level of members at a time. Both directions match members by
 * name and count depth against the same limit.
 */
#include "kestrum/fix/occurrence_union.h"

#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/scalar/containers.h"

namespace kestrum::fix {
namespace {

using datatype::DataTypeKindTag;

// Groups nest at most this deep.
constexpr uint32_t kMaxDepth = 64;

bool is_list(const DataType& t) { return t.tag() == DataTypeKindTag::Serie || t.tag() == DataTypeKindTag::LargeSerie; }

// The members of a group's element: a list whose item is a struct.
const Field* group_item(const Field& f) {
  if (!is_list(f.dtype())) return nullptr;
  const Field* item = f.dtype().item_field();
  return item != nullptr && item->dtype().tag() == DataTypeKindTag::Struct ? item : nullptr;
}

// Returns the first match and its index; `at` is left alone when no name matches.
const Field* named_member(std::span<const Field> members, std::string_view name, std::size_t& at) {
  for (std::size_t i = 0; i < members.size(); ++i)
    if (members[i].name().view() == name) {
      at = i;
      return &members[i];
    }
  return nullptr;
}

}  // namespace

std::optional<Field> unite_member_fields(const Field& first, const Field& second, uint32_t depth) {
  // Equal types are settled before the depth check, so identical shapes unite at any depth. Only
  // nullability can still differ, and the nullable side wins.
  if (first.shares_rep(second) || first.dtype() == second.dtype()) {
    if (first.nullable() || !second.nullable()) return first;
    Field out = first;
    out.set_nullable(true);
    return out;
  }
  if (depth > kMaxDepth) return std::nullopt;
  // Two structs' members united by name, in the order met.
  auto united_members = [&](const Field& a, const Field& b) -> std::optional<std::vector<Field>> {
    // Starts from a copy of the first side's members, so their positions hold and new names go to
    // the end: {x, y} with {y, z} gives {x, y, z}, z nullable.
    std::vector<Field> members(a.dtype().struct_fields().begin(), a.dtype().struct_fields().end());
    for (const Field& theirs : b.dtype().struct_fields()) {
      std::size_t at = 0;
      if (named_member(members, theirs.name().view(), at) == nullptr) {
        Field added = theirs;
        added.set_nullable(true);
        members.push_back(std::move(added));
        continue;
      }
      std::optional<Field> both = unite_member_fields(members[at], theirs, depth + 1);
      // One member that cannot be united fails the whole union.
      if (!both) return std::nullopt;
      members[at] = std::move(*both);
    }
    return members;
  };
  // A component one occurrence states with members another lacks.
  if (first.dtype().tag() == DataTypeKindTag::Struct && second.dtype().tag() == DataTypeKindTag::Struct) {
    std::optional<std::vector<Field>> members = united_members(first, second);
    if (!members) return std::nullopt;
    Field out = first.with_dtype(datatype::struct_datatype(std::move(*members)));
    out.set_nullable(first.nullable() || second.nullable());
    return out;
  }
  const Field* a = group_item(first);
  const Field* b = group_item(second);
  if (a != nullptr && b != nullptr) {
    std::optional<std::vector<Field>> members = united_members(*a, *b);
    if (!members) return std::nullopt;
    Field item = a->with_dtype(datatype::struct_datatype(std::move(*members)));
    item.set_nullable(a->nullable() || b->nullable());
    // The list kind, Serie or LargeSerie, is taken from the first field when the two differ.
    Field out = first.with_dtype(datatype::serie_datatype(first.dtype().tag(), std::move(item)));
    out.set_nullable(first.nullable() || second.nullable());
    return out;
  }
  // A member stated several times in one occurrence and once in another.
  auto repeats = [](const Field& list, const Field& one) {
    // The element type must equal the single value's type exactly; a struct beside a list of
    // differently shaped structs gets no union.
    return is_list(list.dtype()) && list.dtype().item_field() != nullptr &&
           list.dtype().item_field()->dtype() == one.dtype();
  };
  if (repeats(first, second) || repeats(second, first)) {
    // Either side may be the list, and its field is the one kept as the base.
    Field out = repeats(first, second) ? first : second;
    Field item = *out.dtype().item_field();
    item.set_nullable(true);
    out = out.with_dtype(datatype::serie_datatype(out.dtype().tag(), std::move(item)));
    out.set_nullable(first.nullable() || second.nullable());
    return out;
  }
  return std::nullopt;
}

namespace {

// One struct value read under `from` as a value of `to`, member by name.
Scalar carry_record(const Scalar& record, const Field& from, const Field& to, uint32_t depth) {
  std::span<const Field> from_members = from.dtype().struct_fields();
  std::span<const Field> to_members = to.dtype().struct_fields();
  // Values are positional: stated[i] belongs to from_members[i]. A record shorter than its field
  // reads as null for the rest. With from {y, z} and to {x, y, z}, [5, 6] becomes [null, 5, 6].
  std::span<const Scalar> stated = record.serie_items();
  std::vector<Scalar> members;
  members.reserve(to_members.size());
  for (const Field& member : to_members) {
    std::size_t at = 0;
    const Field* source = named_member(from_members, member.name().view(), at);
    if (source == nullptr || at >= stated.size()) {
      members.push_back(Scalar::null());
      continue;
    }
    members.push_back(carry_into_united(stated[at], *source, member, depth + 1));
  }
  return scalar::serie_scalar_from_values(std::move(members));
}

}  // namespace

Scalar carry_into_united(Scalar value, const Field& from, const Field& to, uint32_t depth) {
  // A null stays a null and is not wrapped into a list holding one null.
  if (value.is_null() || from.dtype() == to.dtype() || depth > kMaxDepth) return value;
  if (from.dtype().tag() == DataTypeKindTag::Struct && to.dtype().tag() == DataTypeKindTag::Struct &&
      scalar::is_serie_kind(value.kind()))
    return carry_record(value, from, to, depth);
  const Field* theirs = group_item(from);
  const Field* ours = group_item(to);
  if (theirs != nullptr && ours != nullptr) {
    std::span<const Scalar> items = value.serie_items();
    std::vector<Scalar> carried;
    carried.reserve(items.size());
    // A null or non-record item becomes null instead of being dropped, so the list keeps its
    // length and positions.
    for (const Scalar& item : items)
      carried.push_back(item.is_null() || !scalar::is_serie_kind(item.kind()) ? Scalar::null()
                                                                              : carry_record(item, *theirs, *ours, depth));
    return scalar::serie_scalar_from_values(std::move(carried));
  }
  // A single 7 becomes [7]; the value itself goes in unchanged.
  if (is_list(to.dtype()) && !is_list(from.dtype())) {
    std::vector<Scalar> one;
    one.push_back(std::move(value));
    return scalar::serie_scalar_from_values(std::move(one));
  }
  return value;
}

}  // namespace kestrum::fix
