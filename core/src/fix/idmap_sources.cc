#include "kestrum/fix/idmap_sources.h"

#include <memory>
#include <string>
#include <string_view>

#include "kestrum/fix/registry.h"
#include "kestrum/log/log.h"

namespace kestrum::fix {
namespace {

constexpr std::string_view kTarget = "kestrum::fix::idmap";

// The top-level objects of a compact document, as written: quoted texts
// hold no quote, so braces inside them are skipped by the quote state.
std::vector<std::string_view> document_objects(std::string_view text, bool& well_bracketed) {
  std::vector<std::string_view> out;
  well_bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  bool quoted = false;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    char c = text[i];
    if (c == '"') quoted = !quoted;
    if (quoted) continue;
    if (c == '{' && depth++ == 0) start = i;
    if (c == '}' && --depth == 0) out.push_back(text.substr(start, i - start + 1));
  }
  return out;
}

std::vector<IdMapSource> collect_idmap_sources(const FixRegistry& registry) {
  std::vector<IdMapSource> out;
  for (const Field* field : registry.ordered_fields()) {
    std::optional<Text> stated = fix_entry(*field, "idmap");
    if (!stated) continue;
    Result<std::optional<int32_t>> tag = fix_tag(*field);
    if (!tag || !*tag) continue;
    Result<std::vector<IdMapRecord>> whole = read_fix_idmap(stated->view());
    if (whole) {
      for (IdMapRecord& record : *whole) out.push_back(IdMapSource{**tag, std::move(record)});
      continue;
    }
    // The records before the first faulty one still count; the fault is
    // said once, never dropped silently.
    KS_LOG(log::Level::Warn, kTarget, "tag {} FIX:idmap: {}", **tag, whole.error().message());
    bool bracketed = false;
    for (std::string_view object : document_objects(stated->view(), bracketed)) {
      if (!bracketed) break;
      Result<std::vector<IdMapRecord>> one = read_fix_idmap("[" + std::string(object) + "]");
      if (!one || one->size() != 1) break;
      out.push_back(IdMapSource{**tag, std::move(one->front())});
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
