#pragma once
// The module's FIX functions, registered in the module's order.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern const MemberRow kGlobalRegistry;
extern const MemberRow kInstallGlobalRegistry;
extern const MemberRow kFixSchema;
extern const MemberRow kFixSchemaCarrying;
extern const MemberRow kFixSchemaTags;
extern const MemberRow kFixCrateFields;

}  // namespace kestrum::py
