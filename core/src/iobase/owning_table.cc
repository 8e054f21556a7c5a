/*
 * Keeps one process-wide function pointer, stored with release and loaded with acquire order, so a
 * thread that sees the probe also sees what was written before its installation.
 */
#include "kestrum/iobase/owning_table.h"

#include <atomic>

namespace kestrum::iobase {

namespace {
std::atomic<OwningTableProbe> installed_probe{nullptr};
}  // namespace

void install_owning_table_probe(OwningTableProbe probe) noexcept {
  installed_probe.store(probe, std::memory_order_release);
}

Result<std::unique_ptr<OwnedTable>> find_owning_table(const IOBase& folder) {
  OwningTableProbe probe = installed_probe.load(std::memory_order_acquire);
  if (probe == nullptr) return std::unique_ptr<OwnedTable>();
  return probe(folder);
}

}  // namespace kestrum::iobase
