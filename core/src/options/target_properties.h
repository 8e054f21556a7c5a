#pragma once
// The `with` properties of a plan's target as settings of a record read or
// write: `safe`, `batch_row_size`, `batch_byte_size`, `commit_row_size`,
// `max_row_size` and `max_byte_size`, each read from the first property of
// exactly that name; other names are not looked at here.
#include "kestrum/error/error.h"
#include "kestrum/expression/plan.h"
#include "kestrum/options/record_options.h"

namespace kestrum::options {

// The options with the properties set on them; the first malformed value
// is refused at "$.with.{name}" and nothing is set.
Result<RecordOptions> record_options_from_properties(RecordOptions defaults, const expression::Properties& properties);

}  // namespace kestrum::options
