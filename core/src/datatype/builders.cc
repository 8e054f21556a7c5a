/*
 * Moves two fields, in argument order, into one vector and returns whatever
 * struct_type_from_fields answers.
 */
#include "kestrum/datatype/builders.h"

#include "kestrum/datatype/arrow_projection.h"
#include "kestrum/error/try.h"

namespace kestrum::datatype {

Result<DataType> struct_type_from_field_pair(Field first, Field second) {
  std::vector<Field> fields;
  // Room for both up front, so the second push never relocates the first.
  fields.reserve(2);
  fields.push_back(std::move(first));
  fields.push_back(std::move(second));
  return struct_type_from_fields(std::move(fields));
}

}  // namespace kestrum::datatype
