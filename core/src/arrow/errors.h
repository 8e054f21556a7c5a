#pragma once
// The system's errors carried through Arrow library operations.
//
// Where the system answers Arrow (a record-batch reader it implements, a
// kernel, a writer callback) its failures travel as Arrow "external" errors:
// an Arrow status whose detail holds the system's `Error` or
// `ArrowRecordError` and whose message is that error's own text. When such a
// status comes back out of the Arrow operation, `recover_wrapped_error` hands
// the original error back, so failures raised inside come out as themselves.
#include <arrow/type_fwd.h>

#include <cstdint>

#include "kestrum/error/error.h"
#include "kestrum/error/record_error.h"
#include "kestrum/field/field.h"

// Named apart from Arrow's own `arrow` namespace, which code inside `kestrum`
// must keep reaching as `arrow::`.
namespace kestrum::arrow_bridge {

// An external Arrow error boxing the system's error.
arrow::Status external_arrow_status(Error error);
// An external Arrow error boxing a record error.
arrow::Status external_arrow_status(ArrowRecordError error);

// The record error an Arrow error stands for: the boxed record error itself,
// the boxed system error as Core, any other Arrow error (an external error
// boxing anything else among them) as Arrow. The test is by the box's type,
// never by text.
ArrowRecordError recover_wrapped_error(arrow::Status status);

// A record error as the system's error: Core gives the error it holds, Arrow
// the Arrow error, every other variant an Arrow error boxing the record error
// (its text is the record error's text).
Error error_from_record_error(ArrowRecordError error);

// An Arrow error as the system's error, recovering a boxed error first.
Error error_from_arrow_status(arrow::Status status);

}  // namespace kestrum::arrow_bridge
