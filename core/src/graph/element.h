#pragma once
// Elements of the market graph: the facts every node carries (an operation,
// an execution, a trade, a book, a book side), the identities derived from
// them and the digests they derive through.
//
// Identities are UUIDs held as their 16 canonical bytes; compared as bytes
// they order as the unsigned 128-bit values they spell. Decimals are counts
// of 10^-18 units; instants nanoseconds since the Unix epoch, UTC.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/graph/identities.h"
#include "kestrum/graph/lanes.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::graph {

using Uuid = uuid::UuidBytes;
using IdentifierMap = std::map<std::string, std::string, std::less<>>;

// The facts every element carries (a book side carries only these).
struct ElementFacts {
  std::optional<int128> price;
  std::optional<int128> quantity;
  std::optional<int128> lastpx;
  std::optional<int128> lastqty;
  std::optional<int128> avgpx;
  std::optional<int128> cumqty;
  std::optional<int128> leavesqty;
  std::optional<int128> prevpx;
  std::optional<int128> prevqty;
  std::optional<int128> spotrate;
  std::optional<int128> forwardpoints;
  Uuid curruuid{};
  Uuid crossuuid{};
  std::string crosscode;
  std::vector<Uuid> srcuuids;
  std::string currency = "XXX";
  std::string unit;
  std::optional<std::string> cficode;
  std::optional<std::string> miccode;
  std::optional<std::string> ticker;
  uint64_t currhashcode = 0;
  uint64_t crosshashcode = 0;
  // (source name, code), at most one per source, sorted by source name.
  std::vector<std::pair<std::string, std::string>> securityids;
  IdentifierMap metadata;
  uint8_t side = 0;
  friend bool operator==(const ElementFacts&, const ElementFacts&) = default;
};

// The facts of an element that happens at an instant.
struct EventHeader : ElementFacts {
  std::optional<Uuid> prevuuid;
  std::optional<int64_t> creaunix;
  std::optional<int64_t> execunix;
  std::optional<int64_t> recdunix;
  std::optional<int64_t> exprtime;
  std::optional<int64_t> prevunix;
  std::optional<int64_t> snapunix;
  std::string state = "00UNKNOWN";
  int64_t currunix = 0;
  uint64_t seqnum = 0;
  friend bool operator==(const EventHeader&, const EventHeader&) = default;
};

// The full event of an operation, an execution or a trade.
struct OperationEventData : EventHeader {
  std::optional<int32_t> marketoperationid;
  std::optional<std::string> tif;
  IdentifierMap accountids;
  IdentifierMap userids;
  IdentifierMap altids;
  std::optional<Lane> bid;
  std::optional<Lane> ask;
  std::optional<bool> tradable;
  friend bool operator==(const OperationEventData&, const OperationEventData&) = default;
};

// The UUIDv7 of (currunix, currhashcode) with seqnum as sequence and the
// cross hash as seed; nothing when the instant lies outside its range.
std::optional<Uuid> event_identity(int64_t currunix, uint64_t currhashcode, uint64_t seqnum,
                                   uint64_t crosshashcode) noexcept;
// Derives `curruuid` again (kept when the projection fails), then `crossuuid`.
void settle_event_identity(EventHeader& event) noexcept;
// `crosshashcode` from `crosscode`; the event identity again when it
// changed; then `crossuuid`. Whether the hash code or an identity changed.
bool settle_cross_identity(EventHeader& event) noexcept;
// The cross rule: the content identity of a non-zero cross hash, else `curruuid`.
Uuid cross_rule(uint64_t crosshashcode, const Uuid& curruuid) noexcept;
uint64_t cross_hashcode(std::string_view crosscode) noexcept;

// Byte encodings of digests.
void write_count(FactWriter& writer, uint64_t count) noexcept;
void write_identity(FactWriter& writer, const Uuid& id) noexcept;
// The leading part of every element digest.
void write_element_facts(FactWriter& writer, const ElementFacts& facts);
// Cross code, state, seqnum, prevuuid, then the element facts from price on.
void write_header_facts(FactWriter& writer, const EventHeader& header);
// The element facts, then the operation's own facts and its lanes.
void write_operation_facts(FactWriter& writer, const OperationEventData& event);


// The CFI code an element keeps: `text` when it classifies and states at
// least one attribute letter other than X, else none.
void cache_cfi_code(ElementFacts& facts, std::optional<std::string_view> text);

// Side codes.
bool is_bid_side(uint8_t side) noexcept;
bool is_ask_side(uint8_t side) noexcept;
// A state whose two leading digits read a number below 80.
bool state_is_live(std::string_view state) noexcept;

// The ISIN of `securityids` adds the identifiers it implies under sources
// not yet present.
void add_isin_implied_ids(ElementFacts& facts);
// The side a sideless quote takes from its lanes: BUY (1) when it states
// only a bid, SELL (2) when only an ask, else none (0). An event stating its
// own price, last price or average price is no one-sided quote.
uint8_t side_of_quoted_lanes(bool states_price, bool bid, bool ask) noexcept;
// Completes an event from the one lane its quote states.
void price_from_quote_side(OperationEventData& event);

// The optional instants of two items merged into `into`: creaunix and
// recdunix the earlier, execunix the later, seqnum the larger.
void merge_clocks(EventHeader& into, const EventHeader& item) noexcept;

}  // namespace kestrum::graph
