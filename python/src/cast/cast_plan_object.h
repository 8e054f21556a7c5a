#pragma once
// The Python class ArrowCastPlan: a compiled cast, immutable, shared by every
// thread that applies it.
#include "kspy/glue/class_table.h"

namespace kestrum::py {

extern TypeCell arrow_cast_plan_cell;

}  // namespace kestrum::py
