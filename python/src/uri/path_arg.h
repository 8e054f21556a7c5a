#pragma once
// A path argument: a str, or an os.PathLike[str] through its __fspath__.
#include <string>

#include "kspy/glue/ref.h"
#include "kspy/glue/result.h"

namespace kestrum::py {

// The path text as the caller wrote it; TypeError "expected str or
// os.PathLike[str]" for an object without __fspath__, and "path-like
// __fspath__ must return str, not bytes" when it answers anything but a str.
PyResult<std::string> path_text_from_python(Borrowed value);

}  // namespace kestrum::py
