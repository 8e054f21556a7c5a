/*
 * Derives the identities of events, turns their facts into bytes for a `FactWriter`, and completes
 * facts that can be worked out from others. An event's uuid is built from its time, content hash,
 * sequence number and cross hash, so those must be final before `settle_event_identity` runs; the
 * cross uuid comes last because it may fall back on the event's own. The three fact writers share
 * one body from price to metadata and differ in what they put around it. Optional facts that are
 * absent write nothing, so absent and zero stay distinct. The remaining helpers edit the event or
 * facts passed in and keep no state between calls.
 */
#include "kestrum/graph/element.h"

#include <algorithm>
#include <cstring>

#include "kestrum/digest/digest.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/security_code/cfi.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/txhash/uuid.h"

namespace kestrum::graph {

// The hash and the nanosecond time are packed as a digest pair, from which the version 7 uuid is
// made together with `seqnum` and `crosshashcode`. Gives nullopt when that conversion refuses its
// input, leaving the caller to decide what to keep.
std::optional<Uuid> event_identity(int64_t currunix, uint64_t currhashcode, uint64_t seqnum,
                                   uint64_t crosshashcode) noexcept {
  txhash::TxHash pair;
  pair.digest = digest::digest_from_int(digest::DigestAlgorithm::Xxh3_64, currhashcode);
  pair.unix = currunix;
  pair.unit = datatype::TimeUnit::Nanosecond;
  Result<Uuid> id = txhash::txhash_to_uuid_v7(pair, seqnum, crosshashcode);
  if (!id) return std::nullopt;
  return *id;
}

// A non-zero hash alone decides the result, so events at different times with the same hash share
// one cross uuid. Zero means no cross code, and the event then stands for itself.
Uuid cross_rule(uint64_t crosshashcode, const Uuid& curruuid) noexcept {
  return crosshashcode != 0 ? content_identity(crosshashcode) : curruuid;
}

uint64_t cross_hashcode(std::string_view crosscode) noexcept {
  return crosscode.empty() ? 0 : xxhash::xxh3_64(crosscode);
}

// Trusts the stored `crosshashcode` without hashing `crosscode` again. If no identity can be made,
// the previous `curruuid` stays and the cross uuid is derived from it.
void settle_event_identity(EventHeader& event) noexcept {
  if (auto id = event_identity(event.currunix, event.currhashcode, event.seqnum, event.crosshashcode))
    event.curruuid = *id;
  event.crossuuid = cross_rule(event.crosshashcode, event.curruuid);
}

// Returns whether the cross hash or cross uuid differed from what `crosscode` implies. `curruuid`
// is derived again only when the hash moved, since the hash is one of its inputs.
bool settle_cross_identity(EventHeader& event) noexcept {
  bool changed = false;
  const uint64_t h = cross_hashcode(event.crosscode);
  if (h != event.crosshashcode) {
    event.crosshashcode = h;
    changed = true;
    if (auto id = event_identity(event.currunix, event.currhashcode, event.seqnum, event.crosshashcode))
      event.curruuid = *id;
  }
  // Must follow the update of `curruuid`: with an empty `crosscode` the cross uuid is that very
  // value.
  const Uuid cross = cross_rule(event.crosshashcode, event.curruuid);
  changed |= cross != event.crossuuid;
  event.crossuuid = cross;
  return changed;
}

// Most significant byte first whatever the host's order: 258 ends in the bytes 1, 2. The sequence
// number in `write_header_facts` goes the other way round.
void write_count(FactWriter& writer, uint64_t count) noexcept {
  char bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = char(count >> (56 - 8 * i));
  writer.write_fact_bytes(std::string_view(bytes, 8));
}

void write_identity(FactWriter& writer, const Uuid& id) noexcept {
  writer.write_fact_bytes(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

namespace {

void write_optional_decimal(FactWriter& w, std::string_view name, const std::optional<int128>& v) {
  if (v) w.write_decimal_fact(name, *v);
}

// Currency, unit and side are written even at their defaults. Metadata entries use their own keys
// as fact names.
void write_from_price(FactWriter& w, const ElementFacts& f) {
  write_optional_decimal(w, "price", f.price);
  w.write_fact("currency", f.currency);
  write_optional_decimal(w, "quantity", f.quantity);
  w.write_fact("unit", f.unit);
  w.write_fact("side", security_code::side_name(f.side));
  // Each entry becomes two facts under one name, the source and then its code.
  for (const auto& [source, code] : f.securityids) {
    w.write_fact("securityids", source);
    w.write_fact("securityids", code);
  }
  if (f.cficode) w.write_fact("cficode", *f.cficode);
  if (f.miccode) w.write_fact("miccode", *f.miccode);
  write_optional_decimal(w, "lastpx", f.lastpx);
  write_optional_decimal(w, "lastqty", f.lastqty);
  write_optional_decimal(w, "avgpx", f.avgpx);
  write_optional_decimal(w, "cumqty", f.cumqty);
  write_optional_decimal(w, "leavesqty", f.leavesqty);
  write_optional_decimal(w, "spotrate", f.spotrate);
  write_optional_decimal(w, "forwardpoints", f.forwardpoints);
  if (f.ticker) w.write_fact("ticker", *f.ticker);
  for (const auto& [key, value] : f.metadata) w.write_fact(key, value);
}

void write_map_facts(FactWriter& w, std::string_view name, const IdentifierMap& map) {
  for (const auto& [key, value] : map) {
    w.write_fact(name, key);
    w.write_fact(name, value);
  }
}

}  // namespace

void write_element_facts(FactWriter& writer, const ElementFacts& facts) {
  if (!facts.crosscode.empty()) writer.write_fact("crosscode", facts.crosscode);
  write_from_price(writer, facts);
}

// The event's own uuid and its clocks are not among these facts; the link to the previous event
// is.
void write_header_facts(FactWriter& writer, const EventHeader& header) {
  if (!header.crosscode.empty()) writer.write_fact("crosscode", header.crosscode);
  writer.write_fact("state", header.state);
  char seq[8];
  // Least significant byte first: 258 starts with the bytes 2, 1.
  for (int i = 0; i < 8; ++i) seq[i] = char(header.seqnum >> (8 * i));
  writer.write_fact("seqnum", std::string_view(seq, 8));
  if (header.prevuuid)
    writer.write_fact("prevuuid", std::string_view(reinterpret_cast<const char*>(header.prevuuid->data()), 16));
  write_from_price(writer, header);
}

// Starts from the element facts, so state, sequence number and previous uuid are not written here.
void write_operation_facts(FactWriter& writer, const OperationEventData& event) {
  write_element_facts(writer, event);
  if (event.marketoperationid) {
    const uint32_t v = uint32_t(*event.marketoperationid);
    char b[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    writer.write_fact("marketoperationid", std::string_view(b, 4));
  }
  if (event.tif) writer.write_fact("tif", *event.tif);
  // One byte, 1 or 0, and nothing when unstated, which keeps false apart from unknown.
  if (event.tradable) {
    char b = *event.tradable ? 1 : 0;
    writer.write_fact("tradable", std::string_view(&b, 1));
  }
  write_map_facts(writer, "accountids", event.accountids);
  write_map_facts(writer, "userids", event.userids);
  write_map_facts(writer, "altids", event.altids);
  if (event.bid) write_lane_facts(*event.bid, writer, "bid");
  if (event.ask) write_lane_facts(*event.ask, writer, "ask");
}

bool is_bid_side(uint8_t side) noexcept { return side == 1 || side == 3; }
// Shares no value with the bid sides. A side in neither set, such as 0, belongs to no lane.
bool is_ask_side(uint8_t side) noexcept { return side == 2 || side == 4 || side == 5 || side == 6 || side == 17; }

// Only the two leading digits count: "79" is live, "80" is not, and text that is shorter or starts
// otherwise is not live.
bool state_is_live(std::string_view state) noexcept {
  if (state.size() < 2) return false;
  if (state[0] < '0' || state[0] > '9' || state[1] < '0' || state[1] > '9') return false;
  return (state[0] - '0') * 10 + (state[1] - '0') < 80;
}

// Adds nothing without a canonical ISIN that yields a national id. An entry already held under the
// same source wins, even if its code differs.
void add_isin_implied_ids(ElementFacts& facts) {
  auto isin = std::find_if(facts.securityids.begin(), facts.securityids.end(),
                           [](const auto& e) { return e.first == "ISIN"; });
  if (isin == facts.securityids.end()) return;
  if (!security_code::is_canonical_isin(isin->second)) return;
  std::optional<securityid::SecurityId> national = securityid::national_id_from_isin(isin->second);
  if (!national) return;
  std::string source(securityid::id_source_text(*national));
  std::string code(securityid::id_code_text(*national));
  // The binary search needs `securityids` sorted by source, and inserting at its result keeps that
  // order.
  auto at = std::lower_bound(facts.securityids.begin(), facts.securityids.end(), source,
                             [](const auto& e, const std::string& s) { return e.first < s; });
  if (at != facts.securityids.end() && at->first == source) return;
  facts.securityids.insert(at, {std::move(source), std::move(code)});
}

// A side is inferred only when exactly one lane is quoted and the event states no price of its
// own; otherwise 0.
uint8_t side_of_quoted_lanes(bool states_price, bool bid, bool ask) noexcept {
  if (states_price || bid == ask) return 0;
  return bid ? 1 : 2;
}

// Facts flow both ways between the event and the lane of its side. With side 0, quantity 5 and
// only a bid lane priced 100, the side becomes 1, the event takes price 100 and the lane takes
// quantity 5.
void price_from_quote_side(OperationEventData& event) {
  // A lane that is present but that `lane_or_none` reduces to nothing does not count as quoted.
  auto stated = [](const std::optional<Lane>& lane) { return lane && lane_or_none(*lane).has_value(); };
  if (event.side == 0) {
    event.side = side_of_quoted_lanes(event.price || event.lastpx || event.avgpx, stated(event.bid), stated(event.ask));
    if (event.side == 0) return;
  }
  const bool buy = is_bid_side(event.side);
  if (!buy && !is_ask_side(event.side)) return;
  std::optional<Lane>& lane = buy ? event.bid : event.ask;
  // The event's own facts where it leaves them out, from its lane.
  if (lane) {
    const Lane& l = *lane;
    if (!event.price) event.price = l.price;
    if (!event.quantity) event.quantity = l.quantity;
    // "XXX" marks an unset currency, as an empty text does for the unit, so either may be
    // replaced.
    if (event.currency == "XXX" && l.currency) event.currency = *l.currency;
    if (event.unit.empty() && l.unit) event.unit = *l.unit;
    if (!event.spotrate) event.spotrate = l.spotrate;
    if (!event.forwardpoints) event.forwardpoints = l.forwardpoints;
  }
  // The lane of the side, its own statements first, then the event's.
  Lane own{event.price,
           event.spotrate,
           event.forwardpoints,
           event.currency != "XXX" ? std::optional<std::string>(event.currency) : std::nullopt,
           event.quantity,
           !event.unit.empty() ? std::optional<std::string>(event.unit) : std::nullopt};
  std::optional<Lane> merged = merge_optional_lanes(lane, lane_or_none(std::move(own)), false);
  if (merged != lane) lane = std::move(merged);
}

// An absent clock never replaces a present one: 5 merged with none stays 5. `currunix` is left
// alone.
void merge_clocks(EventHeader& into, const EventHeader& item) noexcept {
  into.seqnum = std::max(into.seqnum, item.seqnum);
  auto earlier = [](std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    if (b && (!a || *b < *a)) a = b;
  };
  auto later = [](std::optional<int64_t>& a, const std::optional<int64_t>& b) {
    if (b && (!a || *b > *a)) a = b;
  };
  earlier(into.creaunix, item.creaunix);
  earlier(into.recdunix, item.recdunix);
  later(into.execunix, item.execunix);
}

// The old code is dropped first, so `text` must not view `facts.cficode` itself. An unknown code,
// or one whose attributes are all 'X', leaves the field empty.
void cache_cfi_code(ElementFacts& facts, std::optional<std::string_view> text) {
  facts.cficode.reset();
  if (!text) return;
  std::optional<security_code::CfiClass> cfi = security_code::lookup_cfi_category(*text);
  if (!cfi || std::ranges::all_of(cfi->attributes, [](char c) { return c == 'X'; })) return;
  facts.cficode = std::string(*text);
}

}  // namespace kestrum::graph
