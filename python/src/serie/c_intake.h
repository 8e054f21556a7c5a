#pragma once
// The Arrow C data interface structs that callers hand over, made safe to
// import. Every struct tree is checked before Arrow's importer reads it
// (kestrum/arrow/c_structs.h), and every release callback that came from the
// caller is wrapped so that it runs with the interpreter's pending exception
// set aside: a release written in Python runs Python code, and a release
// that raises, or any release run while this system's own ValueError is
// pending, must neither drop nor replace that exception.
#include <arrow/c/abi.h>

#include <vector>

#include "kestrum/arrow/c_structs.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// Wraps the release callbacks of a schema or array (the root's: it releases
// the whole tree). A released struct is left as it is.

// Checks a schema and an array moved out of a caller, guarding their
// releases first; a refused tree is a ValueError (both structs stay for
// the caller to release).
PyStatus check_c_pair(ArrowSchema& schema, ArrowArray& array);

// Replaces a caller's stream, in place, with one that checks the schema
// and every batch it hands out and guards their releases and its own; a
// refused schema or batch is the stream's error (EINVAL with its text).
// A stream without its callbacks is a ValueError and is left unchanged.
// With `deferred`, the reads of memory each batch's check would make are
// appended to it instead (see check_c_array_tree), for a caller that holds
// every batch it pulls and checks them together before importing any.
PyStatus guard_stream(ArrowArrayStream& stream, std::vector<arrow_bridge::ReadProbe>* deferred = nullptr);

}  // namespace kestrum::py
