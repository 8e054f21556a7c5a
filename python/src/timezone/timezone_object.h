#pragma once
// The Python class Timezone: one immutable zone value, with the offsets,
// daylight saving and abbreviations of the zones whose rules this build
// carries.
#include "kestrum/timezone/timezone.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/ref.h"

namespace kestrum::py {

extern TypeCell timezone_cell;

// The zone of a Timezone object (the class or a subclass), else null.
const timezone::Timezone* held_timezone(Borrowed o);

}  // namespace kestrum::py
