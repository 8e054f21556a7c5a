// Precompiled header of the core library: standard headers and the light
// third-party ones. Arrow's heavy headers stay in the .cc files that use them.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <arrow/status.h>
#include <arrow/type_fwd.h>
#include <fmt/format.h>
