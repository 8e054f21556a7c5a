#pragma once
// The Python option classes RecordOptions and TextOptions over one core
// options value each, with a hash lock that freezes an object once it has
// served as a dictionary key.
#include <optional>

#include "kestrum/options/record_options.h"
#include "kspy/glue/args.h"
#include "kspy/glue/class_table.h"
#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

extern TypeCell record_options_cell;
extern TypeCell text_options_cell;

// A copy of the options a RecordOptions or TextOptions object holds, or
// nothing when `o` is neither.
PyResult<std::optional<options::RecordOptions>> held_record_options(Borrowed o);
// A new TextOptions object for plain-text options, a RecordOptions object
// for every other encoding.
PyResult<Ref> record_options_into_python(options::RecordOptions options);

// apply_arrow_batch, apply_arrow_reader and limit_arrow_reader, the same on
// both classes.
PyResult<Ref> options_apply_arrow_batch(Call& c);
PyResult<Ref> options_apply_arrow_reader(Call& c);
PyResult<Ref> options_limit_arrow_reader(Call& c);

}  // namespace kestrum::py
