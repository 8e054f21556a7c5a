#pragma once
// The live indexes of the graph's iterator: the elements still live under
// their identities, with an expiry index and the identifiers each element
// registered. Taking an element out removes every index entry that points
// at it, and only those: an identifier a later element took over stays
// with that element.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/graph/element.h"

namespace kestrum::graph {

struct LiveRecord {
  OperationEventData element;
};

struct LiveIndexes {
  std::map<Uuid, LiveRecord> live;
  std::set<std::pair<int64_t, Uuid>> expiry;
  std::map<Uuid, std::vector<std::pair<std::string, std::string>>> registrations;
  // namespace -> identifier -> identity
  std::map<std::string, std::map<std::string, Uuid, std::less<>>, std::less<>> identifiers;
};

// The record taken out, or nothing when the identity was not live (then
// nothing changes).
std::optional<LiveRecord> remove_live_identity(LiveIndexes& state, const Uuid& identity);

}  // namespace kestrum::graph
