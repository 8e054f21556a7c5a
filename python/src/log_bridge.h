#pragma once
// The bridge that carries the system's log records into Python's logging.
#include "kspy/glue/result.h"

namespace kestrum::py {

// Creates the bridge (importing logging; a failed import panics), filters at
// warning by default and lets every level of the "kestrum" targets through,
// and installs it as the process-wide sink. A second install in the same
// process is refused silently and the first bridge stays.
void install_log_bridge();

// Empties the bridge's cache of loggers and their enabled levels, so a level
// changed on a Python logger applies to the next record. Does nothing when
// no bridge was installed.
void reset_log_cache() noexcept;

// The module function refresh_logging().
PyResult<Ref> refresh_logging(Borrowed self);

}  // namespace kestrum::py
