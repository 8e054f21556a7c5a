#pragma once
// A struct data type assembled from a pair of fields, with the checks of its kind.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <arrow/type_fwd.h>

#include "kestrum/datatype/children.h"
#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/params.h"
#include "kestrum/error/error.h"
#include "kestrum/field/field.h"

namespace kestrum::datatype {

// A struct of exactly two fields; repeated names are refused as
// struct_type_from_fields refuses them.
Result<DataType> struct_type_from_field_pair(Field first, Field second);

}  // namespace kestrum::datatype
