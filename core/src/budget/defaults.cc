#include "kestrum/budget/defaults.h"

#include <expected>
#include <string>

#include "kestrum/budget/walk.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"

namespace kestrum::budget {

namespace {

using datatype::DataTypeKindTag;
using datatype::UnionMember;
using Tag = DataTypeKindTag;

// A planned default: whether it is a logical null. The failure is the located
// text of a position that has no usable default.
enum class Planned : uint8_t { Value, Null };
using Plan = std::expected<Planned, std::string>;

bool plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 32) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// The position being planned, rendered as it grows: "$" then the segments.
class Path {
 public:
  std::size_t mark() const { return text_.size(); }
  void pop(std::size_t mark) { text_.resize(mark); }
  void push_name(std::string_view name) {
    if (plain_identifier(name)) {
      text_ += '.';
      text_ += name;
    } else {
      text_ += '[';
      write_quoted(text_, name);
      text_ += ']';
    }
  }
  void push(std::string_view segment) { text_ += segment; }
  void push_member(int8_t id) { text_ += ".union[" + std::to_string(id) + "]"; }
  std::string fail(std::string_view message) const { return text_ + ": " + std::string(message); }

 private:
  std::string text_ = "$";
};

Plan plan_default(const DataType& dtype, Path& path, std::optional<int8_t>* branch);
std::optional<Plan> plan_null_default(const DataType& dtype, Path& path);

Plan plan_required_default(const Field& field, Path& path) {
  Plan p = plan_default(field.dtype(), path, nullptr);
  if (p && *p == Planned::Null) return std::unexpected(path.fail("non-nullable field has only a logical-null default"));
  return p;
}

Plan plan_item_default(const Field& field, Path& path) {
  if (!field.nullable()) return plan_required_default(field, path);
  std::optional<Plan> p = plan_null_default(field.dtype(), path);
  if (!p) return std::unexpected(path.fail("nullable physical layout cannot represent logical null"));
  return *p;
}

std::optional<Plan> plan_null_default(const DataType& dtype, Path& path) {
  if (dtype.tag() == Tag::RunEndEncoded) {
    const Field& values = dtype.run_end_type()->values;
    if (!values.nullable()) return std::nullopt;
    std::size_t m = path.mark();
    path.push(".run_end_values");
    auto p = plan_null_default(values.dtype(), path);
    path.pop(m);
    return p;
  }
  if (dtype.tag() == Tag::Union) {
    for (const UnionMember& member : dtype.union_members()) {
      if (!member.field.nullable()) continue;
      std::size_t m = path.mark();
      path.push_member(member.type_id);
      auto p = plan_null_default(member.field.dtype(), path);
      path.pop(m);
      if (p) return p;
    }
    return std::nullopt;
  }
  return Plan(Planned::Null);
}

Plan plan_union_default(const DataType& dtype, Path& path, std::optional<int8_t>* branch) {
  auto members = dtype.union_members();
  for (const UnionMember& member : members) {
    std::size_t m = path.mark();
    path.push_member(member.type_id);
    Plan p = plan_required_default(member.field, path);
    path.pop(m);
    if (p) {
      if (branch) *branch = member.type_id;
      return p;
    }
  }
  for (const UnionMember& member : members) {
    if (!member.field.nullable()) continue;
    std::size_t m = path.mark();
    path.push_member(member.type_id);
    auto p = plan_null_default(member.field.dtype(), path);
    path.pop(m);
    if (p) {
      if (branch) *branch = member.type_id;
      return *p;
    }
  }
  return std::unexpected(path.fail("union has no constructible member default"));
}

Plan plan_default(const DataType& dtype, Path& path, std::optional<int8_t>* branch) {
  switch (dtype.tag()) {
    case Tag::Null:
      return Planned::Null;
    case Tag::FixedSizeSerie: {
      if (dtype.width_word() == 0) return Planned::Value;
      const Field& item = *dtype.item_field();
      std::size_t m = path.mark();
      path.push("[]");
      path.push_name(item.name().view());
      Plan p = plan_item_default(item, path);
      path.pop(m);
      if (!p) return p;
      return Planned::Value;
    }
    case Tag::Struct:
      for (const Field& child : dtype.struct_fields()) {
        std::size_t m = path.mark();
        path.push_name(child.name().view());
        Plan p = plan_item_default(child, path);
        path.pop(m);
        if (!p) return p;
      }
      return Planned::Value;
    case Tag::Union:
      return plan_union_default(dtype, path, branch);
    case Tag::Dictionary: {
      std::size_t m = path.mark();
      path.push(".dictionary_value");
      Plan p = plan_default(dtype.dictionary_type()->value, path, nullptr);
      path.pop(m);
      return p;
    }
    case Tag::RunEndEncoded: {
      const Field& values = dtype.run_end_type()->values;
      std::size_t m = path.mark();
      path.push(".run_end_values");
      Plan p = plan_required_default(values, path);
      if (p) {
        path.pop(m);
        return p;
      }
      std::optional<Plan> n;
      if (values.nullable()) n = plan_null_default(values.dtype(), path);
      path.pop(m);
      if (n) return *n;
      return std::unexpected(path.fail("run-end values have no constructible logical default"));
    }
    default:
      return Planned::Value;
  }
}

}  // namespace

Result<bool> default_is_null(const DataType& dtype) {
  Path path;
  Plan p = plan_default(dtype, path, nullptr);
  if (!p) return Error::invalid_data_type("DefaultValue", Text::copy_unchecked(p.error()));
  return *p == Planned::Null;
}

std::optional<int8_t> default_union_branch(const DataType& union_type) {
  if (union_type.tag() != Tag::Union) return std::nullopt;
  Path path;
  std::optional<int8_t> branch;
  if (!plan_union_default(union_type, path, &branch)) return std::nullopt;
  return branch;
}

ArrowResult<const UnionMember*> union_physical_branch(const DataType& union_type) {
  auto members = union_type.union_members();
  if (members.empty()) return ArrowRecordError::internal("union_array::no_physical_branch");
  if (auto id = default_union_branch(union_type)) {
    for (const UnionMember& member : members)
      if (member.type_id == *id) return &member;
  }
  std::optional<ArrowRecordError> first_failure;
  for (const UnionMember& member : members) {
    SizeBudget fresh;
    auto st = charge_expanded(fresh, member.field.dtype(), 1, true);
    if (st) return &member;
    if (!first_failure) first_failure.emplace(std::move(st).error());
  }
  return std::move(*first_failure);
}

}  // namespace kestrum::budget
