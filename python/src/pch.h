// Precompiled header of the extension: the CPython API, the standard headers
// and the binding layer's error and result types, which nearly every unit
// includes.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kspy/glue/errors.h"
