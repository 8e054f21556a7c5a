#include "kestrum/graph/identities.h"

#include <algorithm>
#include <array>

#include "kestrum/datatype/timezone_id.h"
#include "kestrum/digest/digest.h"
#include "kestrum/error/try.h"
#include "kestrum/field/field.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/security_code/codes.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/txhash/uuid.h"
#include "kestrum/txhash/value.h"

namespace kestrum::graph {
namespace {

using datatype::DataTypeKindTag;

std::string_view bytes_of(const void* p, std::size_t n) { return std::string_view(static_cast<const char*>(p), n); }

void write_u64_fact(FactWriter& w, std::string_view name, uint64_t v) {
  std::array<char, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = char(v >> (8 * i));
  w.write_fact(name, std::string_view(b.data(), 8));
}

void write_u32_fact(FactWriter& w, std::string_view name, uint32_t v) {
  std::array<char, 4> b;
  for (int i = 0; i < 4; ++i) b[i] = char(v >> (8 * i));
  w.write_fact(name, std::string_view(b.data(), 4));
}

void write_optional_decimal(FactWriter& w, std::string_view name, const std::optional<int128>& v) {
  if (v) w.write_decimal_fact(name, *v);
}

void write_map(FactWriter& w, std::string_view name, const std::vector<std::pair<std::string, std::string>>& map) {
  for (const auto& [k, v] : map) {
    w.write_fact(name, k);
    w.write_fact(name, v);
  }
}

// Entries 1 to 14: what every element of an event states.
void write_core(FactWriter& w, const EventRecord& e) {
  if (!e.crosscode.empty()) w.write_fact("crosscode", e.crosscode);
  w.write_fact("state", e.state);
  write_u64_fact(w, "seqnum", e.seqnum);
  if (e.prevuuid) w.write_fact("prevuuid", bytes_of(e.prevuuid->data(), 16));
  write_optional_decimal(w, "price", e.price);
  w.write_fact("currency", e.currency);
  write_optional_decimal(w, "quantity", e.quantity);
  w.write_fact("unit", e.unit);
  w.write_fact("side", security_code::side_name(e.side < 18 ? e.side : 0));
  for (const securityid::SecurityId& id : e.securityids) {
    Text source = securityid::id_source_name(id);
    w.write_fact("securityids", source.view());
    w.write_fact("securityids", securityid::id_code_text(id));
  }
  if (e.cficode) w.write_fact("cficode", *e.cficode);
  if (e.miccode) w.write_fact("miccode", *e.miccode);
  write_optional_decimal(w, "lastpx", e.lastpx);
  write_optional_decimal(w, "lastqty", e.lastqty);
  write_optional_decimal(w, "avgpx", e.avgpx);
  write_optional_decimal(w, "cumqty", e.cumqty);
  write_optional_decimal(w, "leavesqty", e.leavesqty);
  write_optional_decimal(w, "spotrate", e.spotrate);
  write_optional_decimal(w, "forwardpoints", e.forwardpoints);
  if (e.ticker) w.write_fact("ticker", *e.ticker);
  for (const auto& [k, v] : e.metadata) w.write_fact(k, v);
}

bool buy_like(uint8_t side) noexcept { return side == 1 || side == 3; }
bool sell_like(uint8_t side) noexcept { return side == 2 || side == 4 || side == 5 || side == 6 || side == 17; }

}  // namespace

std::string_view operation_kind_label(OperationKind kind) noexcept {
  switch (kind) {
    case OperationKind::Order: return "order";
    case OperationKind::Quote: return "quote";
    case OperationKind::Execution: return "execution";
    case OperationKind::Trade: return "trade";
  }
  return "order";
}

// ---- Digests -----------------------------------------------------------------------------

FactWriter digest_core_facts(const EventRecord& event) {
  FactWriter w;
  write_core(w, event);
  return w;
}

FactWriter digest_event_facts(const EventRecord& event) {
  FactWriter w;
  write_core(w, event);
  if (event.marketoperationid) write_u32_fact(w, "marketoperationid", *event.marketoperationid);
  if (event.tif) w.write_fact("tif", *event.tif);
  if (event.tradable) w.write_fact("tradable", *event.tradable ? std::string_view("\1", 1) : std::string_view("\0", 1));
  write_map(w, "accountids", event.accountids);
  write_map(w, "userids", event.userids);
  write_map(w, "altids", event.altids);
  if (event.bid) write_lane_facts(*event.bid, w, "bid");
  if (event.ask) write_lane_facts(*event.ask, w, "ask");
  return w;
}

// ---- Identities --------------------------------------------------------------------------

UuidBytes content_identity(uint64_t code) noexcept {
  UuidBytes out{};
  out[6] = 0x80;
  uint64_t low = 0x8000000000000000ull | (code & 0x3FFFFFFFFFFFFFFFull);
  for (int i = 0; i < 8; ++i) out[8 + i] = uint8_t(low >> (56 - 8 * i));
  return out;
}

namespace {

void settle_crossuuid(EventRecord& e) {
  e.crossuuid = e.crosshashcode != 0 ? content_identity(e.crosshashcode) : e.curruuid;
}

uint64_t cross_hash_of(std::string_view code) { return code.empty() ? 0 : xxhash::xxh3_64(code); }

}  // namespace

Status project_event_identity(EventRecord& event) {
  txhash::TxHash pair;
  pair.digest = digest::digest_from_int(digest::DigestAlgorithm::Xxh3_64, event.currhashcode);
  pair.unix = event.currunix;
  pair.unit = datatype::TimeUnit::Nanosecond;
  Result<UuidBytes> id = txhash::txhash_to_uuid_v7(pair, event.seqnum, event.crosshashcode);
  Status out;
  if (id) {
    event.curruuid = *id;
  } else {
    event.curruuid = UuidBytes{};
    out = std::unexpected(Error::invalid_record(
        Text::from_static("curruuid"),
        Text::from_lossy("expected an instant within the UUIDv7 range, got " + std::to_string(event.currunix) +
                         " ns since the epoch")));
  }
  settle_crossuuid(event);
  return out;
}

Status settle_cross_identity(EventRecord& event) {
  uint64_t h = cross_hash_of(event.crosscode);
  if (h == event.crosshashcode) {
    settle_crossuuid(event);
    return {};
  }
  event.crosshashcode = h;
  return project_event_identity(event);
}

Status set_text_and_identity(EventRecord& event, std::string crosscode) {
  event.crosscode = std::move(crosscode);
  event.crosshashcode = cross_hash_of(event.crosscode);
  return project_event_identity(event);
}

Status redate_event(EventRecord& event, int64_t currunix) {
  event.currunix = currunix;
  return project_event_identity(event);
}

void set_event_state(EventRecord& event, std::string state) { event.state = std::move(state); }

void add_isin_security_ids(EventRecord& event) {
  auto isin = std::ranges::find_if(event.securityids, [](const securityid::SecurityId& id) {
    return securityid::id_source_text(id) == "ISIN";
  });
  if (isin == event.securityids.end()) return;
  if (!security_code::parse_isin(securityid::id_code_text(*isin))) return;
  std::optional<securityid::SecurityId> national = securityid::national_id_from_isin(securityid::id_code_text(*isin));
  if (!national) return;
  std::string_view source = securityid::id_source_text(*national);
  if (std::ranges::any_of(event.securityids,
                          [&](const securityid::SecurityId& id) { return securityid::id_source_text(id) == source; }))
    return;
  // The set is kept in source-name order (CUSIP, FIGI, ISIN, SEDOL ...).
  auto at = std::ranges::find_if(event.securityids, [&](const securityid::SecurityId& id) {
    return securityid::id_source_text(id) > source;
  });
  event.securityids.insert(at, *national);
}

void price_from_quote_side(EventRecord& e) {
  auto stated = [](const std::optional<Lane>& lane) { return lane && lane_or_none(*lane).has_value(); };
  if (e.side == 0) {
    if (e.price || e.lastpx || e.avgpx) return;
    bool bid = stated(e.bid), ask = stated(e.ask);
    if (bid == ask) return;
    e.side = bid ? 1 : 2;
  }
  bool buy = buy_like(e.side), sell = sell_like(e.side);
  if (!buy && !sell) return;
  std::optional<Lane>& lane = buy ? e.bid : e.ask;
  if (lane) {
    if (!e.price) e.price = lane->price;
    if (!e.quantity) e.quantity = lane->quantity;
    if (e.currency == "XXX" && lane->currency) e.currency = *lane->currency;
    if (e.unit.empty() && lane->unit) e.unit = *lane->unit;
    if (!e.spotrate) e.spotrate = lane->spotrate;
    if (!e.forwardpoints) e.forwardpoints = lane->forwardpoints;
  }
  Lane own{e.price,
           e.spotrate,
           e.forwardpoints,
           e.currency != "XXX" ? std::optional<std::string>(e.currency) : std::nullopt,
           e.quantity,
           !e.unit.empty() ? std::optional<std::string>(e.unit) : std::nullopt};
  std::optional<Lane> merged = merge_optional_lanes(lane, lane_or_none(own), false);
  if (merged == lane) return;
  lane = std::move(merged);
}

Status refresh_event_identity(EventRecord& event, OperationKind kind, const BookEntryFacts* entry) {
  add_isin_security_ids(event);
  price_from_quote_side(event);
  event.crosshashcode = cross_hash_of(event.crosscode);
  FactWriter w = digest_event_facts(event);
  w.write_fact("operationkind", operation_kind_label(kind));
  if (entry) {
    if (entry->update_action) {
      char digit = char('0' + std::min<uint8_t>(*entry->update_action, 5));
      w.write_fact("mdupdateaction", std::string_view(&digit, 1));
    } else {
      w.write_fact("mdupdateaction", "snapshot");
    }
    if (entry->bookscope) w.write_fact("bookscope", *entry->bookscope);
    if (entry->position) {
      std::array<char, 4> b;
      uint32_t v = static_cast<uint32_t>(*entry->position);
      for (int i = 0; i < 4; ++i) b[i] = char(v >> (8 * i));
      w.write_fact("mdentrypositionno", std::string_view(b.data(), 4));
    }
    if (entry->price) w.write_decimal_fact("mdentrypx", *entry->price);
    if (entry->size) w.write_decimal_fact("mdentrysize", *entry->size);
  }
  event.currhashcode = w.digest();
  return project_event_identity(event);
}

// ---- Lanes and identifiers ---------------------------------------------------------------

std::optional<Lane> lane_from_quote_side(const std::optional<QuoteSide>& side) {
  if (!side) return std::nullopt;
  return lane_or_none(Lane{side->price, side->spotrate, side->forwardpoints, side->currency, side->quantity, side->unit});
}

void set_bid_lane(EventRecord& event, const std::optional<QuoteSide>& side) { event.bid = lane_from_quote_side(side); }

void set_ask_lane(EventRecord& event, const std::optional<QuoteSide>& side) { event.ask = lane_from_quote_side(side); }

bool remove_event_identifier(EventRecord& event, std::string_view key) {
  auto& ids = event.identifiers;
  auto at = std::ranges::lower_bound(ids, key, std::less<>{}, &std::pair<std::string, std::string>::first);
  if (at == ids.end() || at->first != key) return false;
  ids.erase(at);
  return true;
}

Status refresh_identity_from_isin(EventRecord& event) {
  add_isin_security_ids(event);
  event.crosshashcode = cross_hash_of(event.crosscode);
  event.currhashcode = digest_event_facts(event).digest();
  return project_event_identity(event);
}

// ---- Chains -----------------------------------------------------------------------------

namespace {

int state_rank(std::string_view state) {
  if (state.size() < 2 || state[0] < '0' || state[0] > '9' || state[1] < '0' || state[1] > '9') return 0;
  return (state[0] - '0') * 10 + (state[1] - '0');
}

bool is_execution_state(std::string_view state) {
  return state == "40TRADE" || state == "80FILLED" || state == "40PARTFILL";
}

bool lane_empty(const std::optional<Lane>& lane) { return !lane || !lane_or_none(*lane); }

template <class T>
bool take_if_absent(std::optional<T>& mine, const std::optional<T>& theirs) {
  if (mine || !theirs) return false;
  mine = theirs;
  return true;
}

// The other's stated amounts, currency and lanes where the event states none.
bool merge_event_facts(EventRecord& e, const EventRecord& o, bool lanes_empty) {
  bool changed = false;
  for (auto member : {&EventRecord::price, &EventRecord::quantity, &EventRecord::lastpx, &EventRecord::lastqty,
                      &EventRecord::avgpx, &EventRecord::cumqty, &EventRecord::leavesqty, &EventRecord::spotrate,
                      &EventRecord::forwardpoints})
    changed |= take_if_absent(e.*member, o.*member);
  if (e.currency == "XXX" && o.currency != "XXX") {
    e.currency = o.currency;
    changed = true;
  }
  if (lanes_empty && (!lane_empty(o.bid) || !lane_empty(o.ask))) {
    e.bid = o.bid;
    e.ask = o.ask;
    changed = true;
  }
  return changed;
}

bool merge_map(std::vector<std::pair<std::string, std::string>>& mine,
               const std::vector<std::pair<std::string, std::string>>& theirs) {
  bool changed = false;
  for (const auto& entry : theirs) {
    auto at = std::ranges::lower_bound(mine, entry.first, {}, &std::pair<std::string, std::string>::first);
    if (at != mine.end() && at->first == entry.first) continue;
    mine.insert(at, entry);
    changed = true;
  }
  return changed;
}

bool merge_event_ids(EventRecord& e, const EventRecord& o) {
  bool changed = merge_map(e.accountids, o.accountids);
  changed |= merge_map(e.userids, o.userids);
  changed |= merge_map(e.altids, o.altids);
  return changed;
}

Status settle_event(EventRecord& e) {
  e.crosshashcode = cross_hash_of(e.crosscode);
  e.currhashcode = digest_event_facts(e).digest();
  return project_event_identity(e);
}

std::optional<int64_t> earlier(std::optional<int64_t> a, std::optional<int64_t> b) {
  if (a && b) return std::min(*a, *b);
  return a ? a : b;
}

}  // namespace

bool state_rank_is_open(std::string_view state) noexcept {
  if (state.size() < 2 || state[0] < '0' || state[0] > '9' || state[1] < '0' || state[1] > '9') return false;
  return state_rank(state) < 80;
}

bool merge_event_span(EventRecord& event, const EventRecord& other) {
  bool changed = false;
  if (std::optional<int64_t> c = earlier(event.creaunix, other.creaunix); c != event.creaunix) {
    event.creaunix = c;
    changed = true;
  }
  std::optional<int64_t> x = event.exprtime && other.exprtime ? std::max(*event.exprtime, *other.exprtime)
                                                              : (event.exprtime ? event.exprtime : other.exprtime);
  if (x != event.exprtime) {
    event.exprtime = x;
    changed = true;
  }
  if (state_rank(other.state) > state_rank(event.state)) {
    event.state = other.state;
    changed = true;
  }
  return changed;
}

Result<std::optional<EventRecord>> follow_event(EventRecord event, const EventRecord& p) {
  if (event.curruuid == p.curruuid || event.currunix < p.currunix) return std::optional<EventRecord>();
  bool changed = false;
  std::optional<int64_t> own = event.execunix;
  if (!own && !event.prevuuid && is_execution_state(event.state)) own = event.currunix;
  std::optional<int64_t> exec = own ? (p.execunix ? std::max(*own, *p.execunix) : own) : p.execunix;
  if (exec != event.execunix) {
    event.execunix = exec;
    changed = true;
  }
  if (event.prevuuid != p.curruuid || event.prevunix != p.currunix) {
    event.prevuuid = p.curruuid;
    event.prevunix = p.currunix;
    changed = true;
  }
  uint64_t seq = p.seqnum == UINT64_MAX ? UINT64_MAX : p.seqnum + 1;
  if (seq != event.seqnum) {
    event.seqnum = seq;
    changed = true;
  }
  if (!p.crosscode.empty() && p.crosscode != event.crosscode) {
    event.crosscode = p.crosscode;
    changed = true;
  }
  // The chain facts, but an expiry the event states itself stands (and a
  // later one of the predecessor's is no change).
  if (std::optional<int64_t> c = earlier(event.creaunix, p.creaunix); c != event.creaunix) {
    event.creaunix = c;
    changed = true;
  }
  if (!event.exprtime && p.exprtime) {
    event.exprtime = p.exprtime;
    changed = true;
  }
  if (state_rank(p.state) > state_rank(event.state)) {
    event.state = p.state;
    changed = true;
  }
  changed |= take_if_absent(event.prevpx, p.price);
  changed |= take_if_absent(event.prevqty, p.quantity);
  changed |= merge_event_facts(event, p, lane_empty(event.bid) && lane_empty(event.ask));
  changed |= merge_event_ids(event, p);
  if (!changed) return std::optional<EventRecord>();
  KS_TRY(settle_event(event));
  return std::optional<EventRecord>(std::move(event));
}

Result<EventRecord> restate_event(EventRecord first, const EventRecord& second) {
  if (!second.crosscode.empty() && second.crosscode != first.crosscode) first.crosscode = second.crosscode;
  first.prevuuid = second.prevuuid;
  first.prevunix = second.prevunix;
  first.seqnum = second.seqnum;
  first.snapunix = second.snapunix;
  auto candidate = [&](const EventRecord& e) -> std::optional<int64_t> {
    if (e.execunix) return e.execunix;
    if (!first.prevuuid && is_execution_state(e.state)) return e.currunix;
    return std::nullopt;
  };
  first.execunix = earlier(candidate(first), candidate(second));
  first.recdunix = earlier(first.recdunix, second.recdunix);
  merge_event_span(first, second);
  take_if_absent(first.prevpx, second.prevpx);
  take_if_absent(first.prevqty, second.prevqty);
  merge_event_facts(first, second, lane_empty(first.bid) && lane_empty(first.ask));
  merge_event_ids(first, second);
  KS_TRY(settle_event(first));
  return first;
}

// ---- Lists of identities and columns -----------------------------------------------------

std::vector<UuidBytes> identities_of_value(const Scalar& value) {
  std::vector<UuidBytes> out;
  if (!scalar::is_serie_kind(value.kind())) return out;
  for (const Scalar& item : value.serie_items())
    if (item.kind() == scalar::ScalarKind::Uuid) out.push_back(item.uuid_bytes());
  return out;
}

void sort_identities(std::vector<UuidBytes>& ids) {
  if (ids.size() < 2) return;
  if (!std::ranges::is_sorted(ids)) std::ranges::sort(ids);
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

std::optional<std::vector<UuidBytes>> union_identities(std::span<const UuidBytes> present,
                                                       std::span<const UuidBytes> added) {
  if (added.empty()) return std::nullopt;
  if (std::ranges::all_of(added, [&](const UuidBytes& id) { return std::ranges::binary_search(present, id); }))
    return std::nullopt;
  if (present.empty()) return std::vector<UuidBytes>(added.begin(), added.end());
  std::vector<UuidBytes> out;
  out.reserve(present.size() + added.size());
  if (present.back() < added.front()) {
    out.assign(present.begin(), present.end());
    out.insert(out.end(), added.begin(), added.end());
    return out;
  }
  std::ranges::set_union(present, added, std::back_inserter(out));
  return out;
}

std::string_view event_column_name(EventColumn column) noexcept {
  static constexpr std::array<std::string_view, kEventColumnCount> kNames = {
      "currunix", "creaunix",  "execunix",     "recdunix",      "exprtime", "prevunix", "snapunix", "curruuid",
      "crossuuid", "crosscode", "currhashcode", "crosshashcode", "prevuuid", "seqnum",   "srcuuids", "state"};
  return kNames[static_cast<std::size_t>(column)];
}

DataType event_column_type(EventColumn column) {
  switch (column) {
    case EventColumn::Currunix:
    case EventColumn::Creaunix:
    case EventColumn::Execunix:
    case EventColumn::Recdunix:
    case EventColumn::Exprtime:
    case EventColumn::Prevunix:
    case EventColumn::Snapunix:
      return *datatype::datetime64_datatype(datatype::TimeUnit::Nanosecond, datatype::kUtcZoneId);
    case EventColumn::Curruuid:
    case EventColumn::Crossuuid:
    case EventColumn::Prevuuid: return DataType::of(DataTypeKindTag::Uuid);
    case EventColumn::Crosscode: return DataType::of(DataTypeKindTag::Utf8String);
    case EventColumn::Currhashcode:
    case EventColumn::Crosshashcode:
    case EventColumn::Seqnum: return DataType::of(DataTypeKindTag::UInt64);
    case EventColumn::Srcuuids:
      return datatype::serie_datatype(DataTypeKindTag::Serie,
                                      field::new_field("srcuuid", DataType::of(DataTypeKindTag::Uuid), false));
    case EventColumn::State: return DataType::of(DataTypeKindTag::State);
  }
  return DataType::of(DataTypeKindTag::Utf8String);
}

}  // namespace kestrum::graph
