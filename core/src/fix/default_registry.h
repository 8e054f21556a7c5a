#pragma once
// The process-wide default registry: found once on first use and never
// changed after. KESTRUM_FIX_REGISTRY names a local folder (a path or a
// file URL) to load; without it, the "fix" folder under the user's
// configuration folder is loaded when it exists, else a new registry serves.
#include <memory>

#include "kestrum/env/setting.h"
#include "kestrum/error/error.h"
#include "kestrum/fix/registry.h"

namespace kestrum::fix {

inline constexpr std::string_view kRegistryVariable = "KESTRUM_FIX_REGISTRY";

// The default, resolved from the process environment when still unset; a
// failure leaves it unset, so a later call tries again.
Result<std::shared_ptr<FixRegistry>> resolve_default_registry();
// Sets the default; Conflict once it is resolved or installed.
Status install_default_registry(FixRegistry registry);

// The check the variable's value passes before it is read: a value that is
// not UTF-8 is a Codec error for "text" showing the bytes.
Status check_registry_variable_text(std::string_view value);
// The registry the environment names, without touching the default cell.
Result<FixRegistry> load_registry_from_environment(const env::EnvironmentSource& source);

}  // namespace kestrum::fix
