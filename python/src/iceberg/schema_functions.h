#pragma once
// The Iceberg schema functions of the module: type promotions, field
// numbering and the schema documents, without a table.
#include "kspy/glue/class_table.h"

namespace kestrum::py::iceberg {

extern const MemberRow kCanPromote;
extern const MemberRow kAssignFieldIds;
extern const MemberRow kSchemaFromJson;
extern const MemberRow kSchemaIntoJson;

}  // namespace kestrum::py::iceberg
