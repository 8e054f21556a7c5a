/*
 * Takes one element out of the live map and then out of the indexes that refer to it, following
 * its own expiry time and registered pairs instead of scanning.
 */
#include "kestrum/graph/live_index.h"

namespace kestrum::graph {

std::optional<LiveRecord> remove_live_identity(LiveIndexes& state, const Uuid& identity) {
  auto it = state.live.find(identity);
  if (it == state.live.end()) return std::nullopt;
  LiveRecord record = std::move(it->second);
  state.live.erase(it);
  // The expiry entry is found by its exact pair, so the element's exprtime must still be the one
  // it was indexed under.
  if (record.element.exprtime) state.expiry.erase({*record.element.exprtime, identity});
  auto reg = state.registrations.find(identity);
  if (reg == state.registrations.end()) return record;
  std::vector<std::pair<std::string, std::string>> pairs = std::move(reg->second);
  state.registrations.erase(reg);
  for (const auto& [space, id] : pairs) {
    if (state.identifiers.empty()) break;
    auto ns = state.identifiers.find(space);
    if (ns == state.identifiers.end()) continue;
    if (ns->second.empty()) {
      state.identifiers.erase(ns);
      continue;
    }
    auto entry = ns->second.find(id);
    // An identifier that now maps to another identity belongs to that element and is left alone.
    if (entry == ns->second.end() || entry->second != identity) continue;
    ns->second.erase(entry);
    if (ns->second.empty()) state.identifiers.erase(ns);
  }
  return record;
}

}  // namespace kestrum::graph
