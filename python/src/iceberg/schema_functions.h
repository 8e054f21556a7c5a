#pragma once
// The Iceberg schema functions of the module: type promotions, field
// numbering and the schema documents, without a table.
#include "kestrum/field/field.h"
#include "kspy/glue/class_table.h"

namespace kestrum::py::iceberg {

// A schema argument read with the root name "row" that must be a struct, as
// field numbering needs it: anything else is refused at "$".
PyResult<Field> struct_root_from_python(Borrowed value);

extern const MemberRow kCanPromote;
extern const MemberRow kAssignFieldIds;
extern const MemberRow kSchemaFromJson;
extern const MemberRow kSchemaIntoJson;

}  // namespace kestrum::py::iceberg
