/*
 * Gives zone names permanent numeric handles and finds the name again from a handle. A new name's
 * bytes are copied once, and both the name list and the hash index view that copy, so storage must
 * outlive them. The free functions work on one registry for the process, built on first use, and
 * retain_zone_name tries the built-in table before it.
 */
#include "kestrum/timezone/registry.h"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "kestrum/error/panic.h"
#include "kestrum/once/once.h"
#include "kestrum/parallel/blocking.h"
#include "kestrum/timezone/builtin.h"

namespace kestrum::timezone {

ZoneNameRegistry::ZoneNameRegistry(once::ZoneRegistry& names, std::size_t capacity)
    : names_(names), capacity_(capacity) {}

Result<uint32_t> ZoneNameRegistry::retain(std::string_view name) {
  if (name.size() > kZoneNameMaxBytes) {
    return Error::parse("timezone", 0, Text::copy_unchecked(fmt::format(
        "a time-zone name is at most {} bytes long, got {} bytes", kZoneNameMaxBytes, name.size())));
  }
  {
    auto lock = parallel::lock_shared_blocking(mutex_);
    if (auto hit = index_.find(name); hit != index_.end()) return hit->second;
  }
  auto lock = parallel::lock_blocking(mutex_);
  if (auto hit = index_.find(name); hit != index_.end()) return hit->second;
  // Checked after the look-ups, so a full registry still resolves the names it already holds.
  if (names_.size() >= capacity_) {
    return Error::parse("timezone", 0, Text::from_static("the process time-zone registry is full"));
  }
  KS_ASSERT(is_valid_utf8(name), "a zone name handed to the registry is UTF-8 text");
  auto bytes = std::make_unique<char[]>(name.size() + 1);
  std::memcpy(bytes.get(), name.data(), name.size());
  const std::string_view kept(bytes.get(), name.size());
  // Moving the pointer leaves the heap bytes in place, even when the vector regrows, so `kept`
  // stays valid. The bytes must be stored before the list and index view them.
  storage_.push_back(std::move(bytes));
  const uint32_t handle = names_.append(Text::from_static_unchecked(kept));
  index_.emplace(kept, handle);
  return handle;
}

Text ZoneNameRegistry::name(uint32_t handle) const {
  auto name = names_.name_of(handle);
  if (!name) panic("time-zone handles are minted only after their names are retained");
  return *std::move(name);
}

std::size_t ZoneNameRegistry::size() const { return names_.size(); }

namespace {
constinit once::Immortal<once::OnceCell<std::unique_ptr<ZoneNameRegistry>>> g_process_registry;
}  // namespace

ZoneNameRegistry& process_zone_registry() {
  return *g_process_registry->get_or_build(
      [] { return std::make_unique<ZoneNameRegistry>(once::zone_registry(), kZoneRegistryCapacity); });
}

Result<uint32_t> retain_zone_name(std::string_view name) {
  // Exact spelling only: "utc" passed here would be retained as a new name. Aliases and letter
  // case are settled earlier, by resolve_zone_name.
  if (auto index = find_builtin_zone(name)) return builtin_zone_handle(*index);
  return process_zone_registry().retain(name);
}

Text registered_zone_name(uint32_t handle) { return process_zone_registry().name(handle); }

}  // namespace kestrum::timezone
