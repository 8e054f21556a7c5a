#pragma once
// Python exceptions raised by objects that act as storage (filesystems, file
// objects) turned into the system's errors, so their failures travel through
// the core like any storage failure and come back out of the storage route
// (storage_error_to_python) as exceptions of the same family. Paths and
// exception texts are masked of credentials on the way in.
//
// Every routine here runs with the interpreter lock held and never fails: a
// failure inside (an import, an attribute, a comparison) is discarded and
// the documented fallback applies.
#include <string_view>

#include "kestrum/error/error.h"
#include "kspy/glue/ref.h"

namespace kestrum::py {

// The exception's class qualified name, ": " and its str() (or
// "<exception str() failed>"), masked.
std::string exception_text(Borrowed exception);

// Whether the exception's errno equals errno.<name> of the running platform.
bool errno_matches(Borrowed exception, const char* name);

// An Io error of `kind` whose message is the exception's text.
Error io_error_from_exception(IoKind kind, Borrowed exception);

// The system's error for an exception raised by `operation` (the Python
// method, e.g. "get_file_info") on `path` of `filesystem`.
Error exception_to_storage_error(Borrowed exception, Word operation, std::string_view path,
                                 std::string_view filesystem);

// Whether the failure may come from a folder standing where a file was
// expected (or the reverse), so that a second call to find out is worth it.
bool may_be_directory_error(Borrowed exception);

// The pending Python exception, fetched (the indicator is cleared) and
// converted as exception_to_storage_error does.
Error fetch_storage_error(Word operation, std::string_view path, std::string_view filesystem);

}  // namespace kestrum::py
