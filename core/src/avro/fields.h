#pragma once
// The root Field under which Avro records are held as Arrow data: a record
// root becomes a struct named by the record's simple name, any other root a
// struct of one field "value". Unions of null and one branch become that
// branch, nullable; wider unions and records that contain themselves are
// refused.
#include <string_view>

#include "kestrum/avro/schema.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::avro {

Result<Field> avro_schema_to_field(const AvroSchema& schema, std::string_view root_name);

}  // namespace kestrum::avro
