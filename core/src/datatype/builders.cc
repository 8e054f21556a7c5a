#include "kestrum/datatype/builders.h"

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/error/try.h"

namespace kestrum::datatype {

Result<DataType> struct_type_from_field_pair(Field first, Field second) {
  std::vector<Field> fields;
  fields.reserve(2);
  fields.push_back(std::move(first));
  fields.push_back(std::move(second));
  return struct_type_from_fields(std::move(fields));
}

Result<DataType> struct_type_from_field(Field field) {
  std::vector<Field> fields;
  fields.push_back(std::move(field));
  return struct_type_from_fields(std::move(fields));
}

Result<DataType> union_type_from_members(std::vector<UnionMember> members, UnionMode mode) {
  return union_datatype(std::move(members), mode);
}

Result<DataType> union_type_from_pairs(std::vector<std::pair<Field, int8_t>> pairs, UnionMode mode) {
  std::vector<UnionMember> members;
  members.reserve(pairs.size());
  for (auto& [field, id] : pairs) members.push_back(UnionMember{id, std::move(field)});
  return union_datatype(std::move(members), mode);
}

Result<DataType> variant_type_from_fields(std::vector<Field> fields) {
  if (fields.size() > 128) {
    return Error::invalid_data_type("Variant", Text::from_static("a variant cannot contain more than 128 members"));
  }
  std::vector<UnionMember> members;
  members.reserve(fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    members.push_back(UnionMember{static_cast<int8_t>(i), std::move(fields[i])});
  }
  return union_datatype(std::move(members), UnionMode::Dense);
}

Result<DataType> dictionary_type_from_arrow(const arrow::DataType& key, const arrow::DataType& value,
                                            uint32_t depth) {
  KS_ASSIGN_OR_RETURN(DataType k, datatype_from_arrow(key, depth));
  KS_ASSIGN_OR_RETURN(DataType v, datatype_from_arrow(value, depth));
  return dictionary_datatype(std::move(k), std::move(v));
}

std::optional<Field> datatype_children_next(const DataType& t, std::size_t& position, std::size_t end) {
  if (position >= end) return std::nullopt;
  const Field* f = child_at(t, position);
  if (!f) return std::nullopt;
  ++position;
  return *f;
}

}  // namespace kestrum::datatype
