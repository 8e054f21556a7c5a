#pragma once
// The event record a book key reads, the version 8 identity of a content
// code, and identity lists kept sorted. The identities a market event
// derives from its facts are settled in element.h, for the one event type
// the graph builds.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/graph/lanes.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::graph {

using uuid::UuidBytes;

struct MarketOperation;

// The facts of one event. Decimals are counts at 18 fractional digits.
struct EventRecord {
  // Facts of every element.
  std::optional<int128> price, quantity, lastpx, lastqty, avgpx, cumqty, leavesqty, prevpx, prevqty, spotrate,
      forwardpoints;
  UuidBytes curruuid{};
  UuidBytes crossuuid{};
  std::string crosscode;
  std::vector<UuidBytes> srcuuids;  // ascending, each once
  std::string currency = "XXX";
  std::string unit;
  std::optional<std::string> cficode, miccode, ticker;
  uint64_t currhashcode = 0;
  uint64_t crosshashcode = 0;
  std::vector<securityid::SecurityId> securityids;  // at most one per source, by source name
  std::map<std::string, std::string> metadata;
  uint8_t side = 0;
  // Facts of an event at an instant.
  std::optional<UuidBytes> prevuuid;
  std::optional<int64_t> creaunix, execunix, recdunix, exprtime, prevunix, snapunix;
  std::string state = "00UNKNOWN";
  int64_t currunix = 0;
  uint64_t seqnum = 0;
  // Facts of an operation.
  std::optional<uint32_t> marketoperationid;
  std::optional<std::string> tif;
  std::vector<std::pair<std::string, std::string>> accountids, userids, altids;  // by key
  std::optional<Lane> bid, ask;
  std::optional<bool> tradable;
  // The (name, value) identifiers the event is known by (order and message
  // identifiers), by name; no digest reads them.
  std::vector<std::pair<std::string, std::string>> identifiers;
  // The market-operation record the event belongs to, when it has one.
  // Shared, never changed through the link; two events are equal only when
  // they link the same record.
  std::shared_ptr<const MarketOperation> operation;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// ---- Identities --------------------------------------------------------------------------

// The version 8 identity of a 64-bit code: 00000000-0000-8000-vxxx-..., its
// low 62 bits in the last 62 bits.
UuidBytes content_identity(uint64_t code) noexcept;

// ---- Lists of identities -----------------------------------------------------------------

// Ascending, each once (left alone when already so).
void sort_identities(std::vector<UuidBytes>& ids);

// The union of two ascending lists free of repeats, ascending and free of
// repeats itself; nothing when `added` brings no identity `present` lacks.
std::optional<std::vector<UuidBytes>> union_identities(std::span<const UuidBytes> present,
                                                       std::span<const UuidBytes> added);

// The identities a value names: the uuid members of a serie, in order;
// nothing for any other value.
std::vector<UuidBytes> identities_of_value(const scalar::Scalar& value);

}  // namespace kestrum::graph
