#include "kestrum/fix/idmap_sources.h"

#include <memory>
#include <string>
#include <string_view>

#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/registry.h"
#include "kestrum/log/log.h"

namespace kestrum::fix {
namespace {

constexpr std::string_view kTarget = "kestrum::fix::idmap";

std::vector<IdMapSource> collect_idmap_sources(const FixRegistry& registry) {
  std::vector<IdMapSource> out;
  for (const Field* field : registry.ordered_fields()) {
    std::optional<Text> stated = fix_entry(*field, "idmap");
    if (!stated) continue;
    Result<std::optional<int32_t>> tag = fix_tag(*field);
    if (!tag || !*tag) continue;
    // The records before the first faulty one still count; the fault is
    // said once, never dropped silently.
    DocumentCursor cursor(stated->view());
    while (true) {
      Result<std::optional<IdMapRecord>> record = read_idmap_record(cursor);
      if (!record) {
        KS_LOG(log::Level::Warn, kTarget, "tag {} FIX:idmap: {}", **tag, record.error().message());
        break;
      }
      if (!*record) break;
      out.push_back(IdMapSource{**tag, std::move(**record)});
    }
  }
  return out;
}

}  // namespace

const std::vector<IdMapSource>& FixRegistry::idmap_sources() const {
  // Raced rather than waited for: two first readers each collect, the first
  // stored list stands.
  return *idmap_sources_.cell().get_or_race(
      [this] { return std::make_shared<const std::vector<IdMapSource>>(collect_idmap_sources(*this)); });
}

const std::vector<IdMapSource>& idmap_sources(const FixRegistry& registry) { return registry.idmap_sources(); }

}  // namespace kestrum::fix
