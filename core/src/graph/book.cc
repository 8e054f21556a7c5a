/*
 * Keeps a two-sided market book current from operations, trades and snapshots, and derives content
 * identities for operations, trades, sides and the book. A group passes item by item through
 * apply_item to apply_to_side, which swaps live entries with take_live and insert_live and appends
 * a delta. Best-level totals are then checked before the sides' facts and, last, the book's event
 * are written, since the book's digest contains the sides' identities. Copies of a book share
 * levels and indexes until one changes. Groups edit the book in place under a journal that undoes
 * a failure; restore_snapshot edits a copy and assigns it at the end.
 */
#include "kestrum/graph/book.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <unordered_set>

#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/graph/event_key.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::graph {
namespace {

Error invalid(std::string_view path, std::string reason) {
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

std::string optional_text_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : std::string("None");
}

std::string side_text(uint8_t side) { return std::string(security_code::side_name(side)); }

// Thirty-eight nines: the loop multiplies 1 by ten 38 times and the return takes one off. The
// power itself still fits a signed 128-bit integer, whose limit is about 1.7 times 10^38.
constexpr int128 kDecimal18Max = [] {
  int128 v = 1;
  for (int i = 0; i < 38; ++i) v *= 10;
  return v - 1;
}();

// The bound is tighter than the range of int128, so a sum or mean can avoid overflow and still
// have to be refused here.
bool in_decimal18(int128 v) noexcept { return v <= kDecimal18Max && v >= -kDecimal18Max; }

void register_entry_id(SideIndex& index, const MarketOperation& op, const MarketIdentity& id);

// A change of a live entry records a removal and an insertion: room for
// both is made at once.
template <typename Change>
void record_change(SideJournal& journal, Change&& change) {
  if (journal.changes.capacity() == 0) journal.changes.reserve(2);
  journal.changes.emplace_back(std::forward<Change>(change));
}

// What `resolve_identity` answers for the operation and the entry live
// under it (`find_live`), the operation's own identity looked up once.
struct Located {
  MarketIdentity id;
  // Null when the side holds nothing live for the operation; `id` is then the operation's own
  // identity.
  LiveEntry entry;
};
Located locate_live(const BookSide& side, const MarketOperation& op);

// The index of a side's levels, entries registered in book order.
SideIndex index_levels(const SideLevels& levels) {
  SideIndex index;
  for (const auto& [key, list] : levels)
    for (const LiveEntry& op : list) {
      MarketIdentity id = market_identity(*op);
      // Registration reads `id`, so it has to come before the statement below that moves it into
      // the map.
      register_entry_id(index, *op, id);
      index.identities.insert_or_assign(std::move(id), key);
    }
  return index;
}

// The side's own index to change: copied first while shared, built first
// when the side holds none.
void make_index_exclusive(BookSide& side) {
  // Afterwards the side is the sole holder of its index, so writing to it cannot alter another
  // copy of the book. Iterators and references into the index taken earlier may belong to the
  // shared one and must be looked up again.
  if (!side.index) side.index = std::make_shared<SideIndex>(index_levels(side.levels));
  else if (side.index.use_count() > 1) side.index = std::make_shared<SideIndex>(*side.index);
}

// The side's index to look up; one built into `built` when the side holds none.
const SideIndex& index_of(const BookSide& side, std::optional<SideIndex>& built) {
  // The reference returned points into the side or into the caller's `built`, so `built` has to
  // live as long as the index is used. Without an index on the side, each call walks all its
  // levels to build one.
  if (side.index) return *side.index;
  return built.emplace(index_levels(side.levels));
}

std::optional<std::string_view> alt_id(const MarketOperation& op, std::string_view key) {
  // The view returned points into the operation's own map: it must not be used after the operation
  // is moved or that id is changed.
  auto it = op.event.altids.find(key);
  if (it == op.event.altids.end()) return std::nullopt;
  return std::string_view(it->second);
}

std::optional<uint8_t> action_of(const MarketOperation& op) {
  return op.book ? op.book->mdupdateaction : std::nullopt;
}

std::optional<uint8_t> item_action(const MarketItem& item) {
  if (const auto* op = std::get_if<MarketOperation>(&item)) return action_of(*op);
  if (const auto* rec = std::get_if<BookRecord>(&item)) return rec->book.mdupdateaction;
  return std::nullopt;
}

void write_decimal(FactWriter& w, std::string_view name, const std::optional<int128>& v) {
  if (v) w.write_decimal_fact(name, *v);
}

// Entry ids are filed under the operation's event key and the id.
EntryIdKey entry_id_key(const MarketOperation& op, std::string_view entry) {
  EventKey key = book_item_key(std::cref(op));
  return EntryIdKey{std::move(key.ticker), std::move(key.operation), std::string(entry)};
}

// The entry's registration of its entry id, undone on removal.
void register_entry_id(SideIndex& index, const MarketOperation& op, const MarketIdentity& id) {
  auto entry = alt_id(op, "MDENTRYID");
  if (!entry) return;
  EntryIdKey key = entry_id_key(op, *entry);
  // The value pairs the one holder's identity with a count of holders. The first entry to state an
  // id is filed with its identity and a count of 1, which lets find_entry_by_mdentryid answer
  // without a scan.
  auto [it, fresh] = index.entry_ids.try_emplace(std::move(key), std::optional<MarketIdentity>(id), 1);
  if (fresh) return;
  // A second holder makes the id ambiguous: the identity is dropped and the count becomes 2, a
  // third makes it 3. From then on lookups scan the levels, so that the first holder in book order
  // is the answer.
  if (it->second.first) {
    it->second.first.reset();
    it->second.second = 2;
  } else {
    ++it->second.second;
  }
}

void unregister_entry_id(SideIndex& index, const MarketOperation& op) {
  auto entry = alt_id(op, "MDENTRYID");
  if (!entry) return;
  EntryIdKey key = entry_id_key(op, *entry);
  auto it = index.entry_ids.find(key);
  if (it == index.entry_ids.end()) return;
  // With the identity dropped, the count tells when the last holder leaves. Two holders stand as
  // none and 2; removing one gives none and 1, where the remaining holder is found by scanning;
  // removing that one erases the record. An id with a known identity has a single holder and is
  // erased at once.
  if (!it->second.first && it->second.second > 1) --it->second.second;
  else index.entry_ids.erase(it);
}

// Whether the operation is live under `id`: its market identity compared
// part by part, without building it.
bool has_identity(const MarketOperation& op, const MarketIdentity& id) noexcept {
  return op.event.crossuuid == id.cross && scope_of(op) == id.scope && op.event.ticker == id.symbol;
}

// The entry live under `id` in the level at `key`, if any.
LiveEntry entry_in_level(const SideLevels& levels, const LevelKey& key, const MarketIdentity& id) {
  auto level = levels.find(key);
  if (level == levels.end()) return nullptr;
  for (const LiveEntry& op : level->second)
    if (has_identity(*op, id)) return op;
  return nullptr;
}

uint64_t position_key(const MarketOperation& op) {
  // An entry without a position gets the largest key, which puts it behind every entry of its
  // level that states one.
  return op.book && op.book->mdentrypositionno ? *op.book->mdentrypositionno : UINT64_MAX;
}

void continue_event(OperationEventData& e, const OperationEventData& x) {
  // Equal identities mean the same event has come again; linking it would make it its own
  // predecessor. Otherwise the sequence number moves past the predecessor's without going back:
  // with 4 before, a new event at 0 becomes 5, and one at 9 stays 9.
  if (e.curruuid != x.curruuid) {
    e.prevuuid = x.curruuid;
    e.prevunix = x.currunix;
    e.seqnum = std::max(e.seqnum, x.seqnum + 1);
  }
  // The earliest creation and recording times survive a chain of updates, while the execution time
  // kept is the latest.
  if (x.creaunix && (!e.creaunix || *x.creaunix < *e.creaunix)) e.creaunix = x.creaunix;
  if (x.recdunix && (!e.recdunix || *x.recdunix < *e.recdunix)) e.recdunix = x.recdunix;
  if (x.execunix && (!e.execunix || *x.execunix > *e.execunix)) e.execunix = x.execunix;
  // From here on the predecessor only fills gaps: whatever the new event states wins, and the
  // currency "XXX" counts as not stated.
  if (!e.exprtime) e.exprtime = x.exprtime;
  if (e.crosscode.empty()) e.crosscode = x.crosscode;
  if (e.currency == "XXX") e.currency = x.currency;
  if (e.unit.empty()) e.unit = x.unit;
  if (!e.ticker) e.ticker = x.ticker;
  if (e.securityids.empty()) e.securityids = x.securityids;
  if (!e.cficode) e.cficode = x.cficode;
  if (!e.miccode) e.miccode = x.miccode;
  if (!e.tif) e.tif = x.tif;
  if (!e.tradable) e.tradable = x.tradable;
  if (e.accountids.empty()) e.accountids = x.accountids;
  if (e.userids.empty()) e.userids = x.userids;
  // Ids already stated are kept by try_emplace. The reference id is not inherited, since it
  // belongs to the message that stated it; carried along, each later update would appear to make
  // that reference itself.
  for (const auto& [k, v] : x.altids)
    if (k != "MDENTRYREFID") e.altids.try_emplace(k, v);
}

// With `emptied`, also the identity the side takes once its deltas are
// emptied: the digest up to the deltas is the same, so one walk of the
// levels serves both.
void settle_side_facts(ElementFacts& facts, const SideLevels& levels, uint64_t live_count,
                       const std::vector<MarketOperation>& deltas, std::optional<EmptiedIdentity>* emptied = nullptr) {
  // The implied ids and the cross hash are set before the facts are digested, and the two
  // identities come after the digest they are computed from. The digest then covers the live
  // entries in book order and the deltas in arrival order, so reordering either changes the side's
  // identity.
  add_isin_implied_ids(facts);
  facts.crosshashcode = cross_hashcode(facts.crosscode);
  FactWriter w;
  write_element_facts(w, facts);
  write_count(w, live_count);
  for (const auto& [key, list] : levels)
    for (const LiveEntry& op : list) {
      w.write_fact_bytes(kind_name(op->kind));
      write_identity(w, op->event.curruuid);
    }
  std::optional<uint64_t> emptied_digest;
  if (emptied && !deltas.empty()) {
    // The writer is copied at the point where both digests still agree. Writing a count of 0 to
    // the copy gives what a side with the same levels and no deltas would digest, without a second
    // walk.
    FactWriter without = w;
    write_count(without, 0);
    emptied_digest = without.digest();
  }
  write_count(w, deltas.size());
  for (const MarketOperation& op : deltas) {
    w.write_fact_bytes(kind_name(op.kind));
    write_identity(w, op.event.curruuid);
  }
  facts.currhashcode = w.digest();
  facts.curruuid = content_identity(facts.currhashcode);
  facts.crossuuid = cross_rule(facts.crosshashcode, facts.curruuid);
  if (!emptied) return;
  // An older prepared identity is dropped even when there are no deltas and no new one is stored,
  // so that it cannot outlast the facts it was made for.
  emptied->reset();
  if (!emptied_digest) return;
  const Uuid curr = content_identity(*emptied_digest);
  // The settled digest, the version of the levels and the live count are stored beside the
  // prepared identity. settle_emptied_side compares them later to see that nothing but the deltas
  // has changed.
  emptied->emplace(EmptiedIdentity{facts.currhashcode, levels.version(), live_count, *emptied_digest, curr,
                                   cross_rule(facts.crosshashcode, curr)});
}

Status check_component_clocks(const Book& book, const EventHeader& e) {
  // The bound is the book's clock, which both callers have already moved to the instant being
  // applied. A component dated exactly at that instant passes.
  if (e.currunix > book.event.currunix)
    return std::unexpected(invalid("$.operation[0].currunix", "expected a component timestamp at or before " +
                                                                  std::to_string(book.event.currunix) + ", got " +
                                                                  std::to_string(e.currunix)));
  if (e.snapunix && *e.snapunix > book.event.currunix)
    return std::unexpected(invalid("$.operation[0].snapunix", "expected an effective timestamp at or before " +
                                                                  std::to_string(book.event.currunix) + ", got Some(" +
                                                                  std::to_string(*e.snapunix) + ")"));
  return {};
}

void merge_item_clocks(Book& book, const EventHeader& e) {
  merge_clocks(book.event, e);
  settle_event_identity(book.event);
}

// Which sides an item changed. Only those, and sides that lost deltas or entries for another
// reason, have their depth derived again. The clocks pointer aims into a vector of the book or
// into the item, so it has to be read before either is changed.
struct Flags {
  bool bid = false;
  bool ask = false;
  // The event whose clocks the book takes once the item holds (in the
  // book's lists or in the item), merged by the caller.
  const EventHeader* clocks = nullptr;
};

// Takes what it keeps out of `item`, which is left in an unspecified state.
// The book's event is left for the caller to merge `clocks` into.
Result<Flags> apply_item(Book& book, MarketItem& item) {
  const EventHeader& head = item_event(item);
  // A book for "GLOBAL" takes items of every ticker, and an item without a ticker fits every book.
  // A ticker on the item is refused when the book has a different one or none.
  const bool global = book.event.ticker && *book.event.ticker == "GLOBAL";
  if (head.ticker && !global && book.event.ticker != head.ticker)
    return std::unexpected(invalid("$.operation.ticker", "expected " + optional_text_debug(book.event.ticker) +
                                                             ", got " + optional_text_debug(head.ticker)));
  KS_TRY(check_component_clocks(book, head));
  Flags flags;
  if (auto* op = std::get_if<MarketOperation>(&item)) {
    if (op->kind == kExecution) {
      book.executions.push_back(std::move(*op));
      flags.clocks = &book.executions.back().event;
      return flags;
    }
    const uint8_t code = op->event.side;
    const bool bid = is_bid_side(code);
    if (!bid && !is_ask_side(code))
      return std::unexpected(invalid("$.operation.side", "expected a bid or ask operation, got " + side_text(code)));
    BookSide& near = bid ? book.bid : book.ask;
    BookSide& far = bid ? book.ask : book.bid;
    // The same entry may be live on the other side, as when an order changes side. It is looked up
    // before the operation is moved away, and the handle keeps it alive while the near side reads
    // it as predecessor. It leaves the far side only after the near side has accepted the
    // operation, so a refusal there leaves the far side as it was.
    Located opposite = locate_live(far, *op);
    KS_TRY(apply_to_side(near, std::move(*op), opposite.entry.get()));
    // Applying to the near side leaves the far one as it was: without an
    // opposite entry there is nothing to take there.
    const bool took = opposite.entry && take_live(far, opposite.id) != nullptr;
    (bid ? flags.bid : flags.ask) = true;
    (bid ? flags.ask : flags.bid) = took;
    if (near.deltas.empty())
      panic(bid ? "an applied bid operation is recorded as a delta" : "an applied ask operation is recorded as a delta");
    flags.clocks = &near.deltas.back().event;
    return flags;
  }
  if (auto* trade = std::get_if<Trade>(&item)) {
    // The executions are moved into the book but the trade's event stays in the item, which the
    // caller must therefore keep until the clocks are merged.
    for (MarketOperation& e : trade->executions) book.executions.push_back(std::move(e));
    flags.clocks = &trade->event;
    return flags;
  }
  // A book record changes no list here; it contributes its clocks. The clearing that a snapshot
  // record asks for is done by apply_atomic_group before the items are applied.
  flags.clocks = &std::get<BookRecord>(item).event;
  return flags;
}

void clear_partition(BookSide& side, const Partition& p, bool& changed) {
  // The identities are collected first because take_live erases entries and whole levels, which
  // would invalidate a walk in progress. `changed` is set but not reset, so it accumulates over
  // several partitions.
  std::vector<MarketIdentity> ids;
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& op : list)
      if (op->event.ticker == p.first && scope_of(*op) == p.second) ids.push_back(market_identity(*op));
  for (const MarketIdentity& id : ids)
    if (take_live(side, id)) changed = true;
}

}  // namespace

// For example, "executions", 2 and "side" give "$.executions[2].side".
std::string graph_member_path(std::string_view collection, uint64_t index, std::string_view member) {
  return "$." + std::string(collection) + "[" + std::to_string(index) + "]." + std::string(member);
}

std::string execution_member_path(uint64_t index, std::string_view member) {
  return graph_member_path("executions", index, member);
}

std::string row_member_path(uint64_t index, std::string_view member) {
  return "$[" + std::to_string(index) + "]." + std::string(member);
}

// ---- Names and identities ----------------------------------------------------------------

std::string_view kind_name(uint8_t kind) noexcept {
  // These texts are digested by settle_operation and settle_side_facts, so changing one changes
  // the identities of what it names.
  switch (kind) {
    case kOrder: return "order";
    case kQuote: return "quote";
    case kExecution: return "execution";
    case kTradeKind: return "trade";
    default: return "unknown";
  }
}

std::string_view update_action_text(uint8_t action) noexcept {
  // The action code is the index into the table, and a code above 6 also reads as "snapshot". The
  // texts enter the digests of operations and book records, so their spelling is part of those
  // identities.
  static constexpr std::string_view kTexts[] = {"0", "1", "2", "3", "4", "5", "snapshot"};
  return action <= 6 ? kTexts[action] : std::string_view("snapshot");
}

std::size_t MarketIdentityHash::operator()(const MarketIdentity& id) const noexcept {
  // Lengths are written before the two texts so that their border counts: scope "ab" with symbol
  // "c" feeds other bytes than scope "a" with symbol "bc". A missing symbol writes the largest
  // 64-bit value, which no real length reaches, and so differs from an empty symbol.
  hash::SipHasher13 h(key);
  h.write(std::string_view(reinterpret_cast<const char*>(id.cross.data()), id.cross.size()));
  h.write_u64(id.scope.size());
  h.write(id.scope);
  if (id.symbol) {
    h.write_u64(id.symbol->size());
    h.write(*id.symbol);
  } else {
    h.write_u64(UINT64_MAX);
  }
  return std::size_t(h.finish());
}

std::string_view scope_of(const MarketOperation& op) noexcept {
  // An operation without book facts and one without a scope both read as the empty scope, so they
  // fall in one partition. The view points into the operation.
  return op.book && op.book->bookscope ? std::string_view(*op.book->bookscope) : std::string_view();
}

MarketIdentity market_identity(const MarketOperation& op) {
  return MarketIdentity{op.event.crossuuid, std::string(scope_of(op)), op.event.ticker};
}

bool same_book(const MarketOperation& a, const MarketOperation& b) noexcept {
  return scope_of(a) == scope_of(b) && a.event.ticker == b.event.ticker;
}

const EventHeader& item_event(const MarketItem& item) noexcept {
  return std::visit([](const auto& v) -> const EventHeader& { return v.event; }, item);
}

int64_t effective_instant(const MarketItem& item) noexcept {
  const EventHeader& e = item_event(item);
  return e.snapunix ? *e.snapunix : e.currunix;
}

// ---- Settling ---------------------------------------------------------------------------

void settle_operation(MarketOperation& op) {
  // The first three steps complete the fields that the digest covers, and the event's identity is
  // settled from the finished digest. A field changed after this call leaves the hash and identity
  // stale until it is called again.
  add_isin_implied_ids(op.event);
  price_from_quote_side(op.event);
  settle_cross_identity(op.event);
  FactWriter w;
  write_operation_facts(w, op.event);
  w.write_fact("operationkind", kind_name(op.kind));
  if (op.book) {
    const BookFacts& b = *op.book;
    if (b.mdupdateaction) w.write_fact("mdupdateaction", update_action_text(*b.mdupdateaction));
    if (b.bookscope) w.write_fact("bookscope", *b.bookscope);
    if (b.mdentrypositionno) {
      const uint32_t v = *b.mdentrypositionno;
      // The bytes are laid out lowest first by shifts, so the digest does not depend on the
      // machine's byte order: position 258 is written as 2, 1, 0, 0.
      char bytes[4] = {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
      w.write_fact("mdentrypositionno", std::string_view(bytes, 4));
    }
    write_decimal(w, "mdentrypx", b.mdentrypx);
    write_decimal(w, "mdentrysize", b.mdentrysize);
  }
  op.event.currhashcode = w.digest();
  settle_event_identity(op.event);
}

bool book_facts_empty(const BookFacts& f) noexcept {
  return !f.mdentrypx && !f.mdentrysize && !f.mdentrypositionno && !f.bookscope && !f.mdupdateaction;
}

void set_operation_extension(MarketOperation& op, std::optional<BookFacts> facts) {
  // Facts that state nothing are stored as no extension at all, so the two ways of saying "no book
  // facts" leave the same operation.
  if (!facts || book_facts_empty(*facts)) op.book.reset();
  else op.book = std::move(*facts);
}

void retime_operation(MarketOperation& op, int64_t instant) {
  // Only the identity follows the new instant; the content hash stays as it was. settle_trade
  // therefore settles the operation again after this call.
  op.event.currunix = instant;
  settle_event_identity(op.event);
}

namespace {
bool execution_before(const MarketOperation& a, const MarketOperation& b) {
  // Sides are ordered by their names as text, not by their codes. With the cross code and then the
  // identity as tie-breakers, the order of a trade's executions does not depend on how they
  // arrived.
  const std::string_view sa = security_code::side_name(a.event.side), sb = security_code::side_name(b.event.side);
  if (sa != sb) return sa < sb;
  if (a.event.crosscode != b.event.crosscode) return a.event.crosscode < b.event.crosscode;
  return a.event.curruuid < b.event.curruuid;
}
}  // namespace

Result<Trade> build_trade(OperationEventData event, std::vector<MarketOperation> executions) {
  // Settling comes before sorting because the order falls back on `curruuid`, and before the
  // checks, which read the settled cross codes.
  for (MarketOperation& e : executions) settle_operation(e);
  std::stable_sort(executions.begin(), executions.end(), execution_before);
  if (executions.empty())
    return std::unexpected(invalid("$.executions", "expected a trade to contain at least one execution"));
  // The set holds views of the executions' own strings, so the vector must not be reordered or its
  // cross codes changed while the loop runs.
  std::unordered_set<std::string_view> crosscodes;
  crosscodes.reserve(executions.size());
  for (std::size_t i = 0; i < executions.size(); ++i) {
    const OperationEventData& e = executions[i].event;
    auto at = [i](std::string_view member) { return execution_member_path(i, member); };
    if (executions[i].kind != kExecution)
      return std::unexpected(
          invalid(at("operationkind"), "expected execution, got " + std::string(kind_name(executions[i].kind))));
    if (!is_bid_side(e.side) && !is_ask_side(e.side))
      return std::unexpected(invalid(at("side"), "expected a bid or ask side, got " + quoted(side_text(e.side))));
    if (e.currunix != event.currunix)
      return std::unexpected(invalid(at("currunix"), "expected the trade timestamp " + std::to_string(event.currunix) +
                                                          ", got " + std::to_string(e.currunix)));
    // An execution may leave its ticker out, but one that states it must match the trade, and a
    // trade without a ticker accepts none that does.
    if (e.ticker && event.ticker != e.ticker)
      return std::unexpected(invalid(at("ticker"), "expected symbol " + optional_text_debug(event.ticker) + ", got " +
                                                        optional_text_debug(e.ticker)));
    if (!crosscodes.insert(std::string_view(e.crosscode)).second)
      return std::unexpected(
          invalid(at("crosscode"), "expected a unique execution cross code, got " + quoted(e.crosscode)));
  }
  Trade trade{std::move(event), std::move(executions)};
  settle_trade(trade);
  return trade;
}

void retime_trade(Trade& trade, int64_t instant) {
  // settle_trade then sees executions at the old instant and moves each of them along.
  trade.event.currunix = instant;
  settle_event_identity(trade.event);
  settle_trade(trade);
}

void settle_trade(Trade& trade) {
  // Executions are brought to the trade's instant and settled again first, because the trade's
  // digest below is built from their identities in list order.
  for (MarketOperation& e : trade.executions)
    if (e.event.currunix != trade.event.currunix) {
      retime_operation(e, trade.event.currunix);
      settle_operation(e);
    }
  // Clocks are merged, missing facts filled in and the digest taken on a copy; the trade's event
  // is replaced once the copy is complete.
  OperationEventData copy = trade.event;
  for (const MarketOperation& e : trade.executions) merge_clocks(copy, e.event);
  add_isin_implied_ids(copy);
  price_from_quote_side(copy);
  settle_cross_identity(copy);
  FactWriter w;
  write_operation_facts(w, copy);
  write_count(w, trade.executions.size());
  for (const MarketOperation& e : trade.executions) write_identity(w, e.event.curruuid);
  copy.currhashcode = w.digest();
  settle_event_identity(copy);
  trade.event = std::move(copy);
}

void settle_side_identity(BookSide& side) {
  settle_side_facts(side.facts, side.levels, side.live_count(), side.deltas);
}

void settle_emptied_side(BookSide& side) {
  // The prepared identity is taken out whatever happens, so it serves once. It is used when the
  // deltas are gone and the digest, the levels' version and the live count are those it was
  // computed for; if one of them differs, the side is walked and digested in full.
  const std::optional<EmptiedIdentity> e = std::exchange(side.emptied, std::nullopt);
  if (!e || !side.deltas.empty() || e->settled_digest != side.facts.currhashcode ||
      e->levels_version != side.levels.version() || e->live_count != side.live_count())
    return settle_side_identity(side);
  side.facts.currhashcode = e->currhashcode;
  side.facts.curruuid = e->curruuid;
  side.facts.crossuuid = e->crossuuid;
}

namespace {

// A book's event settled from what its identity states: the event itself,
// the identities of its sides and executions, and its partitions.
void settle_book_event(EventHeader& h, const Uuid& bid, const Uuid& ask, const std::vector<MarketOperation>& executions,
                       const std::set<Partition>& partitions) {
  settle_cross_identity(h);
  FactWriter w;
  write_header_facts(w, h);
  write_count(w, uint64_t(h.currunix));
  write_identity(w, bid);
  write_identity(w, ask);
  for (const MarketOperation& e : executions) write_identity(w, e.event.curruuid);
  for (const Partition& p : partitions) {
    // Each part ends in a zero byte so that the border between ticker and scope counts: "AB" with
    // "C" gives other bytes than "A" with "BC". A missing ticker is written like an empty one.
    std::string bytes = p.first.value_or("");
    bytes.push_back('\0');
    bytes += p.second;
    bytes.push_back('\0');
    w.write_fact_bytes(bytes);
  }
  h.currhashcode = w.digest();
  settle_event_identity(h);
}

}  // namespace

void settle_book_identity(Book& book) {
  settle_book_event(book.event, book.bid.facts.curruuid, book.ask.facts.curruuid, book.executions, book.partitions);
}

void settle_book_record(BookRecord& record) {
  add_isin_implied_ids(record.event);
  settle_cross_identity(record.event);
  FactWriter w;
  write_header_facts(w, record.event);
  // A record that states no action is digested as a snapshot.
  w.write_fact("mdupdateaction", update_action_text(record.book.mdupdateaction.value_or(kSnapshotAction)));
  if (record.book.bookscope) w.write_fact("bookscope", *record.book.bookscope);
  record.event.currhashcode = w.digest();
  settle_event_identity(record.event);
}

// ---- Sides ------------------------------------------------------------------------------

Result<BookSide> new_book_side(uint8_t side) {
  if (!(side >= 1 && side <= 6) && side != 17)
    return std::unexpected(invalid("$.side", "expected a bid or ask side, got " + side_text(side)));
  BookSide out;
  out.facts.side = side;
  // Even an empty side is settled, because settle_book_identity reads its identity as soon as a
  // book is made.
  settle_side_identity(out);
  return out;
}

const LevelMap& SideLevels::view() const noexcept {
  static const LevelMap none;
  return map_ ? *map_ : none;
}

LevelMap& SideLevels::edit() {
  // Drawn from one counter for every side of every thread, so that no two
  // contents share a version.
  static std::atomic<uint64_t> versions{0};
  // The version changes at each request to edit, whether or not the caller then alters anything,
  // so edit() should be called once a change is certain. Relaxed ordering is enough: the counter
  // must give distinct numbers and orders no other memory.
  version_ = versions.fetch_add(1, std::memory_order_relaxed) + 1;
  // A map shared with another copy of the side is cloned before it is handed out. Iterators taken
  // from the view before this call may then belong to the old map and must not be used on the new
  // one.
  if (!map_) map_ = std::make_shared<LevelMap>();
  else if (map_.use_count() > 1) map_ = std::make_shared<LevelMap>(*map_);
  return *map_;
}

LiveEntry find_live(const BookSide& side, const MarketIdentity& id) {
  std::optional<SideIndex> built;
  const SideIndex& index = index_of(side, built);
  auto it = index.identities.find(id);
  if (it == index.identities.end()) return nullptr;
  return entry_in_level(side.levels, it->second, id);
}

std::optional<MarketIdentity> find_entry_by_mdentryid(const BookSide& side, const MarketOperation& op,
                                                     std::string_view id) {
  std::optional<SideIndex> built;
  const auto& ids = index_of(side, built).entry_ids;
  if (ids.empty()) return std::nullopt;
  auto it = ids.find(entry_id_key(op, id));
  if (it == ids.end()) return std::nullopt;
  // The identity is also missing after one of two holders has left, since the index does not know
  // which one remains; the scan below finds it.
  if (it->second.first) return it->second.first;
  // Two live entries stated the id: the first of them in book order.
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& e : list)
      if (same_book(*e, op) && alt_id(*e, "MDENTRYID") == id) return market_identity(*e);
  return std::nullopt;
}

// The result is the book's numbering: element 0 is position 1. apply_to_side counts its positional
// deletes in this list, which leaves out entries of another ticker or scope.
std::vector<MarketIdentity> book_identities_in_order(const BookSide& side, const MarketOperation& op) {
  std::vector<MarketIdentity> ids;
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& e : list)
      if (same_book(*e, op)) ids.push_back(market_identity(*e));
  return ids;
}

std::size_t position_upper_bound(const std::vector<LiveEntry>& level, const MarketOperation& op) noexcept {
  // The entry goes behind all those whose position is not greater than its own. In a level at
  // positions 1, 2, 2 and none, a new 2 goes to index 3 and a new entry without a position to
  // index 4. The level has to be sorted by position_key already, which inserting at this index
  // preserves.
  const uint64_t mine = position_key(op);
  return std::size_t(std::upper_bound(level.begin(), level.end(), mine,
                                      [](uint64_t p, const LiveEntry& entry) { return p < position_key(*entry); }) -
                     level.begin());
}

bool position_occupied(const MarketOperation& op, const BookSide& side) noexcept {
  // All levels of the side are searched, not just the one at the operation's price, and only
  // entries of the same ticker and scope count.
  if (!op.book || !op.book->mdentrypositionno) return false;
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& e : list)
      if (same_book(*e, op) && e->book && e->book->mdentrypositionno == op.book->mdentrypositionno)
        return true;
  return false;
}

Error error_position_occupied() {
  return invalid("$.operation.book.mdentrypositionno",
                 "a new anonymous entry cannot occupy an existing position; state MDEntryID or send a snapshot");
}

namespace {

Located locate_live(const BookSide& side, const MarketOperation& op) {
  auto by_entry_id = [&](std::string_view entry) -> std::optional<Located> {
    std::optional<MarketIdentity> id = find_entry_by_mdentryid(side, op, entry);
    if (!id) return std::nullopt;
    LiveEntry live = find_live(side, *id);
    return Located{std::move(*id), std::move(live)};
  };
  // The reference id comes first, then the operation's own identity, then its entry id. A
  // reference that finds nothing here is no error: the search goes on, and apply_to_side decides
  // whether to refuse it. resolve_identity follows the same order, and the two must be changed
  // together.
  if (auto ref = alt_id(op, "MDENTRYREFID"))
    if (auto found = by_entry_id(*ref)) return std::move(*found);
  MarketIdentity own = market_identity(op);
  std::optional<SideIndex> built;
  const SideIndex& index = index_of(side, built);
  if (auto it = index.identities.find(own); it != index.identities.end()) {
    LiveEntry live = entry_in_level(side.levels, it->second, own);
    return Located{std::move(own), std::move(live)};
  }
  if (auto entry = alt_id(op, "MDENTRYID"))
    if (auto found = by_entry_id(*entry)) return std::move(*found);
  // An identity the index does not hold has no live entry.
  return Located{std::move(own), nullptr};
}

}  // namespace

MarketIdentity resolve_identity(const BookSide& side, const MarketOperation& op) {
  if (auto ref = alt_id(op, "MDENTRYREFID"))
    if (auto id = find_entry_by_mdentryid(side, op, *ref)) return *id;
  MarketIdentity own = market_identity(op);
  std::optional<SideIndex> built;
  // An own identity that is live wins over the entry id, so an id that another entry also states
  // cannot redirect an update.
  if (index_of(side, built).identities.contains(own)) return own;
  if (auto entry = alt_id(op, "MDENTRYID"))
    if (auto id = find_entry_by_mdentryid(side, op, *entry)) return *id;
  return own;
}

void insert_live(BookSide& side, const LevelKey& key, std::size_t index, LiveEntry op, const MarketIdentity& id) {
  // The caller makes sure that nothing is live under `id`: the index would be pointed at the new
  // level while the old entry stayed in its own. The entry id is registered before the operation's
  // pointer is moved into the list.
  make_index_exclusive(side);
  register_entry_id(*side.index, *op, id);
  side.index->identities[id] = key;
  std::vector<LiveEntry>& list = side.levels.edit()[key];
  // The index must come from the level as it stands now; position_upper_bound gives at most the
  // list's size, which appends.
  if (index > list.size()) panic("a live entry is inserted within its level");
  list.insert(list.begin() + std::ptrdiff_t(index), std::move(op));
  // The identity alone is enough to undo an insertion: restore_side takes the entry out again by
  // it.
  if (side.journal) record_change(*side.journal, id);
}

// `id` must not refer to a key inside the side's index, because it is read again after that entry
// has been erased.
LiveEntry take_live(BookSide& side, const MarketIdentity& id) {
  if (!side.index) make_index_exclusive(side);
  auto it = side.index->identities.find(id);
  if (it == side.index->identities.end()) return nullptr;
  // Tested on the view before edit() is called, so that a level that is not there neither clones a
  // shared map nor changes the version.
  if (side.levels.find(it->second) == side.levels.end()) return nullptr;
  LevelMap& levels = side.levels.edit();
  // Looked up again because edit() may have replaced a shared map by a clone.
  auto level = levels.find(it->second);
  std::vector<LiveEntry>& list = level->second;
  auto at = std::find_if(list.begin(), list.end(), [&](const LiveEntry& op) { return has_identity(*op, id); });
  if (at == list.end()) return nullptr;
  LiveEntry out = std::move(*at);
  const std::size_t index = std::size_t(at - list.begin());
  // Copied because erasing an emptied level destroys the key, which the journal still needs.
  const LevelKey key = level->first;
  list.erase(at);
  // No empty level may stay behind: the first level is read as the best price, and
  // best_level_total panics on one without entries.
  if (list.empty()) levels.erase(level);
  // The entry found is erased where it was found, unless the index was
  // shared and had to be copied first.
  if (side.index.use_count() > 1) {
    make_index_exclusive(side);
    // `it` belongs to the index that was shared, not to the copy just made, so the copy is
    // searched by identity.
    side.index->identities.erase(id);
  } else {
    side.index->identities.erase(it);
  }
  unregister_entry_id(*side.index, *out);
  // The journal keeps the entry itself with its level and its place in the list, so that undoing
  // puts it back in the same queue position.
  if (side.journal) record_change(*side.journal, RemovedEntry{key, id, out, index});
  return out;
}

Status apply_to_side(BookSide& side, MarketOperation op, const MarketOperation* opposite) {
  const std::optional<uint8_t> action = action_of(op);
  // Codes 1 and 5 are partial updates: what they leave out is taken from the live predecessor, and
  // without one they must state both price and size.
  const bool change = action == 1 || action == 5;
  if (op.kind >= 3) return std::unexpected(invalid("$.operation", "expected an order or quote on a book side"));
  if (is_bid_side(op.event.side) != is_bid_side(side.facts.side))
    return std::unexpected(invalid("$.operation.side", "expected " + side_text(side.facts.side) + ", got " +
                                                           side_text(op.event.side)));
  if (action == 3 || action == 4) {
    if (!op.book->mdentrypositionno)
      return std::unexpected(invalid("$.operation.book.mdentrypositionno",
                                     "expected a positive position for delete-through or delete-from"));
    const uint32_t n = *op.book->mdentrypositionno;
    if (n == 0)
      return std::unexpected(invalid("$.operation.book.mdentrypositionno", "expected a positive position, got 0"));
    // The list is taken once, so positions keep their meaning while entries are removed. With five
    // entries and n = 2, action 3 removes positions 1 and 2, and action 4 removes 2 through 5.
    // Nothing is inserted; the operation is recorded as a delta.
    const std::vector<MarketIdentity> ids = book_identities_in_order(side, op);
    if (ids.size() < n)
      return std::unexpected(invalid("$.operation.book.mdentrypositionno", "expected a position from 1 through " +
                                                                               std::to_string(ids.size()) + ", got " +
                                                                               std::to_string(n)));
    for (std::size_t i = 0; i < ids.size(); ++i)
      if (action == 3 ? i <= n - 1 : i >= n - 1) take_live(side, ids[i]);
    side.deltas.push_back(std::move(op));
    return {};
  }
  // Taken before the predecessor's facts are merged in, which can fill in a missing ticker and
  // thereby change the identity. The identity to insert under is computed again further down.
  const MarketIdentity own = market_identity(op);
  if (action == 0 && !alt_id(op, "MDENTRYID") && !alt_id(op, "MDENTRYREFID") && position_occupied(op, side))
    return std::unexpected(error_position_occupied());
  // Built once here, as otherwise each lookup below would build a temporary index of its own.
  if (!side.index) make_index_exclusive(side);
  MarketIdentity k;
  LiveEntry found;
  // Whether `found` is the entry live under `k` already.
  bool located = false;
  // A stated reference has to resolve, either to an entry of this side or to the opposite entry
  // under that same entry id, ticker and scope. Otherwise the operation is refused instead of
  // falling back on its own identity.
  if (auto ref = alt_id(op, "MDENTRYREFID")) {
    if (auto id = find_entry_by_mdentryid(side, op, *ref)) {
      k = *id;
    } else if (opposite && same_book(*opposite, op) && alt_id(*opposite, "MDENTRYID") == ref) {
      k = market_identity(*opposite);
    } else {
      return std::unexpected(invalid("$.operation.altids.MDENTRYREFID",
                                     "the referenced live entry does not exist in this symbol and scope"));
    }
  } else if (opposite) {
    k = market_identity(*opposite);
  } else {
    // Resolving answers the operation's own identity whenever that is live,
    // so another answer means it is not.
    Located at = locate_live(side, op);
    k = std::move(at.id);
    found = std::move(at.entry);
    located = true;
  }
  // One operation can replace one live entry. It is refused when it resolves to one entry while
  // its own identity is live here as another, or when the far side holds an entry other than the
  // one resolved, since either would leave two candidates to continue.
  if ((k != own && !located && side.index->identities.contains(own)) ||
      (opposite && market_identity(*opposite) != k))
    return std::unexpected(
        invalid("$.operation.altids.MDENTRYID", "the referenced entry and destination entry are both live"));
  if (!located) found = find_live(side, k);
  // The predecessor is the entry on this side or, failing that, the one coming over from the other
  // side. `found` shares ownership, so the pointer stays valid after the entry is taken out of its
  // level.
  const MarketOperation* x = found ? found.get() : opposite;
  if (!x && change) {
    if (!op.book || !op.book->mdentrypx)
      return std::unexpected(
          invalid("$.operation.book.mdentrypx", "a partial update without a live predecessor must state its price"));
    if (!op.book->mdentrysize)
      return std::unexpected(
          invalid("$.operation.book.mdentrysize", "a partial update without a live predecessor must state its size"));
  }
  if (x) {
    // Different order ids are refused only when both operations state one; a missing id does not
    // block the continuation.
    auto mine = alt_id(op, "ORDERID");
    auto theirs = alt_id(*x, "ORDERID");
    if (mine && theirs && *mine != *theirs)
      return std::unexpected(invalid("$.operation.altids.ORDERID", "expected the live order " + std::string(*theirs) +
                                                                      ", got " + std::string(*mine)));
    // Zero stands for a pair that may not continue. Equal kinds may. An order continues a quote on
    // a partial update that states an order id the quote lacks. A quote continues an order on
    // actions 1, 2 and 5 when it states no order id, and the result stays an order.
    uint8_t k_kind = 0;
    if (x->kind == op.kind) k_kind = op.kind;
    else if (op.kind == kOrder && x->kind == kQuote && change && mine && !theirs) k_kind = kOrder;
    else if (op.kind == kQuote && x->kind == kOrder && (action == 1 || action == 2 || action == 5) && !mine)
      k_kind = kOrder;
    if (k_kind == 0)
      return std::unexpected(invalid("$.operation.kind", "expected a continuation of " +
                                                             std::string(kind_name(x->kind)) + ", got " +
                                                             std::string(kind_name(op.kind))));
    // Price and size are inherited separately: with a predecessor at price 100 and size 5, an
    // update stating only size 7 keeps price 100. This precedes settling so that the inherited
    // values are part of the digest.
    if (change || action == 2) {
      if (!op.book || !op.book->mdentrypx) op.event.price = x->event.price;
      if (!op.book || !op.book->mdentrysize) op.event.quantity = x->event.quantity;
    }
    continue_event(op.event, x->event);
    op.kind = k_kind;
    settle_operation(op);
  }
  // Checked after inheritance, so that an update may leave its price to the predecessor.
  if (!op.event.price) return std::unexpected(invalid("$.operation.price", "expected a price on a book side"));
  uint8_t marker = 0;
  if (is_bid_side(op.event.side)) marker = 0;
  else if (is_ask_side(op.event.side)) marker = 1;
  else
    return std::unexpected(invalid("$.operation.side", "expected the book side " + side_text(side.facts.side) +
                                                           ", got " + side_text(op.event.side)));
  // The side is as it was when `found` was looked up: with nothing live
  // under `k` there is nothing to take.
  if (found) take_live(side, k);
  const OperationEventData& e = op.event;
  // An operation whose state is no longer live, or which expires at or before its own time, is not
  // inserted. Its predecessor has been taken out already, so such an operation ends the entry and
  // leaves just a delta.
  if (state_is_live(e.state) && (!e.exprtime || *e.exprtime > e.currunix)) {
    MarketIdentity id = market_identity(op);
    LevelKey key{marker, *e.price};
    std::size_t index = 0;
    // Computed after the old entry was removed, so the index fits the list as it is now. An
    // updated entry therefore goes behind others of equal position, even when its price has not
    // changed.
    if (auto level = side.levels.find(key); level != side.levels.end()) index = position_upper_bound(level->second, op);
    // The live entry is a separate copy, because the operation itself moves into the deltas below.
    insert_live(side, key, index, std::make_shared<const MarketOperation>(op), id);
  }
  side.deltas.push_back(std::move(op));
  return {};
}

int128 halving_mean(int128 a, int128 b) noexcept {
  // Halving before adding keeps the sum within int128. The remainders restore what halving drops:
  // 7 and 5 give 3 + 2, plus (1 + 1) / 2, which is 6; 7 and 4 give 5, the half being dropped.
  const int128 ha = a / 2, hb = b / 2;
  const int128 ra = a - 2 * ha, rb = b - 2 * hb;
  return ha + hb + (ra + rb) / 2;
}

namespace {

// The side's depth facts written over `facts` (which may be the side's own):
// its best level's price, summed quantity, currency and unit, then its
// identities. Nothing is written when the sum does not fit.
// The summed quantity of the side's best level, none for an empty side;
// the refusal when the sum does not fit.
Result<std::optional<int128>> best_level_total(const BookSide& side) {
  // An empty side has no total, which is not the same as a total of 0 from entries without a
  // quantity.
  if (side.levels.empty()) return std::optional<int128>();
  const auto& [key, list] = *side.levels.begin();
  if (list.empty()) panic("a price level holds at least one entry");
  int128 total = 0;
  for (const LiveEntry& op : list) {
    int128 next = 0;
    // Each partial sum is checked, not just the last one. A missing quantity counts as 0.
    if (__builtin_add_overflow(total, op->event.quantity.value_or(0), &next) || !in_decimal18(next))
      return std::unexpected(invalid("$.quantity", "aggregate best-level quantity exceeds decimal18"));
    total = next;
  }
  return std::optional<int128>(total);
}

// The depth facts with `sum`, the side's best-level total.
void write_depth(ElementFacts& facts, const BookSide& side, const std::optional<int128>& sum,
                 std::optional<EmptiedIdentity>* emptied = nullptr) {
  // All four fields are reset first, so a side that has become empty does not keep the price or
  // currency of its last level. Currency and unit are those of the level's first entry and are not
  // compared with the others.
  facts.price.reset();
  facts.quantity.reset();
  facts.currency = "XXX";
  facts.unit.clear();
  if (sum) {
    const auto& [key, list] = *side.levels.begin();
    facts.price = key.price;
    facts.quantity = sum;
    facts.currency = list.front()->event.currency;
    facts.unit = list.front()->event.unit;
  }
  settle_side_facts(facts, side.levels, side.live_count(), side.deltas, emptied);
}

Status write_live_depth(ElementFacts& facts, const BookSide& side) {
  // The sum is the one step that can fail and comes first, so on a refusal the facts are
  // unchanged.
  KS_ASSIGN_OR_RETURN(std::optional<int128> sum, best_level_total(side));
  write_depth(facts, side, sum);
  return {};
}

// The book's event derived again over `e` (which may be the book's own).
void write_book_event(EventHeader& e, const Book& book, const ElementFacts& bid, const ElementFacts& ask);

}  // namespace

Result<ElementFacts> derive_live_depth(const BookSide& side) {
  ElementFacts facts = side.facts;
  KS_TRY(write_live_depth(facts, side));
  return facts;
}

// ---- Books ------------------------------------------------------------------------------

Book new_book(std::string_view symbol, int64_t now) {
  Book book;
  EventHeader& e = book.event;
  if (!symbol.empty()) e.ticker = std::string(symbol);
  e.currency = "XXX";
  e.state = "20NEW";
  e.currunix = now;
  e.seqnum = 0;
  e.crosscode = std::string(symbol);
  e.crosshashcode = cross_hashcode(e.crosscode);
  // The event's identity may be underivable, in which case the initial one stays.
  if (auto id = event_identity(now, e.currhashcode, e.seqnum, e.crosshashcode)) e.curruuid = *id;
  e.crossuuid = cross_rule(e.crosshashcode, e.curruuid);
  // Codes 1 and 2 are within the range new_book_side accepts, so a failure here would be a broken
  // invariant and not bad input.
  Result<BookSide> bid = new_book_side(1);
  if (!bid) panic("the shipped Buy side");
  Result<BookSide> ask = new_book_side(2);
  if (!ask) panic("the shipped Sell side");
  book.bid = std::move(*bid);
  book.ask = std::move(*ask);
  settle_book_identity(book);
  return book;
}

EventHeader derive_book_event(const Book& book, const ElementFacts& bid, const ElementFacts& ask) {
  EventHeader e = book.event;
  write_book_event(e, book, bid, ask);
  return e;
}

void derive_book_event(EventHeader& e, const Book& book, const ElementFacts& bid, const ElementFacts& ask) {
  e = book.event;
  write_book_event(e, book, bid, ask);
}

namespace {

void write_book_event(EventHeader& e, const Book& book, const ElementFacts& bid, const ElementFacts& ask) {
  const bool bid_levels = !book.bid.levels.empty(), ask_levels = !book.ask.levels.empty();
  e.price.reset();
  if (bid_levels && ask_levels) {
    const int128 b = book.bid.levels.begin()->first.price, a = book.ask.levels.begin()->first.price;
    // A midpoint exists unless the best bid is above the best ask: 100 and 104 give 102, equal
    // prices give that price, while a bid of 101 against an ask of 100 leaves the book without a
    // price.
    if (a >= b) {
      const int128 m = halving_mean(b, a);
      e.price = in_decimal18(m) ? m : b;
    }
  } else if (bid_levels) {
    e.price = book.bid.levels.begin()->first.price;
  } else if (ask_levels) {
    e.price = book.ask.levels.begin()->first.price;
  }
  const bool bid_live = book.bid.live_count() > 0, ask_live = book.ask.live_count() > 0;
  // The quantities come from the depth facts passed in, which must be up to date for both sides.
  // With both sides live the book shows their mean, 10 and 20 giving 15; with one, that side's
  // quantity.
  std::optional<int128> bq = bid_live ? bid.quantity : std::nullopt;
  std::optional<int128> aq = ask_live ? ask.quantity : std::nullopt;
  e.quantity.reset();
  if (bq && aq) {
    const int128 m = halving_mean(*bq, *aq);
    if (in_decimal18(m)) e.quantity = m;
  } else if (bq) {
    e.quantity = bq;
  } else if (aq) {
    e.quantity = aq;
  }
  if (bid_live && ask_live) {
    // Sides that disagree give the neutral values, "XXX" and an empty unit, instead of one side's.
    e.currency = bid.currency == ask.currency ? bid.currency : "XXX";
    e.unit = bid.unit == ask.unit ? bid.unit : "";
  } else if (bid_live) {
    e.currency = bid.currency;
    e.unit = bid.unit;
  } else if (ask_live) {
    e.currency = ask.currency;
    e.unit = ask.unit;
  } else {
    e.currency = "XXX";
    e.unit.clear();
  }
  // Comes last because the digest covers the header fields set above and the identities of both
  // sides, which must be settled by now.
  settle_book_event(e, bid.curruuid, ask.curruuid, book.executions, book.partitions);
}

}  // namespace

void clear_instant(Book& book) {
  // Live entries stay; what belonged to the old instant goes. The sides are settled again because
  // their digests cover the deltas. The book's own event is not, so the caller still has to finish
  // the group.
  for (BookSide* side : {&book.bid, &book.ask})
    if (!side->deltas.empty()) {
      side->deltas.clear();
      settle_emptied_side(*side);
    }
  book.executions.clear();
  book.partitions.clear();
}

namespace {

// What finishing a group rewrites, checked before anything is written.
struct GroupDepth {
  // The outer optional is empty when the side did not change and its facts are to be left alone;
  // the inner one is empty when the side changed and now has no levels.
  std::optional<std::optional<int128>> bid;
  std::optional<std::optional<int128>> ask;
};

// The best-level totals of the changed sides; the first that does not fit
// fails, and then nothing was written.
Result<GroupDepth> check_group(const Book& book, bool bid_changed, bool ask_changed) {
  GroupDepth depth;
  if (bid_changed) {
    KS_ASSIGN_OR_RETURN(depth.bid, best_level_total(book.bid));
  }
  if (ask_changed) {
    KS_ASSIGN_OR_RETURN(depth.ask, best_level_total(book.ask));
  }
  return depth;
}

void write_group(Book& book, const GroupDepth& depth) {
  // Each side's facts and the book's event are derived where they are kept.
  if (depth.bid) write_depth(book.bid.facts, book.bid, *depth.bid, &book.bid.emptied);
  if (depth.ask) write_depth(book.ask.facts, book.ask, *depth.ask, &book.ask.emptied);
  // The executions are sorted by identity and repeats dropped, so that the book's digest does not
  // depend on their order of arrival and an execution delivered twice counts once.
  if (book.executions.size() >= 2) {
    std::stable_sort(book.executions.begin(), book.executions.end(),
                     [](const MarketOperation& a, const MarketOperation& b) { return a.event.curruuid < b.event.curruuid; });
    book.executions.erase(std::unique(book.executions.begin(), book.executions.end(),
                                      [](const MarketOperation& a, const MarketOperation& b) {
                                        return a.event.curruuid == b.event.curruuid;
                                      }),
                          book.executions.end());
  }
  write_book_event(book.event, book, book.bid.facts, book.ask.facts);
}

}  // namespace

Status finish_group(Book& book, bool bid_changed, bool ask_changed) {
  // check_group holds all that can be refused and writes nothing, so a failure here leaves the
  // book as the items left it, for the caller to roll back.
  KS_ASSIGN_OR_RETURN(GroupDepth depth, check_group(book, bid_changed, ask_changed));
  write_group(book, depth);
  return {};
}

void move_book_to(Book& book, int64_t now) {
  book.event.currunix = now;
  settle_event_identity(book.event);
}

namespace {

// What moving a book's event to an instant changes of it.
struct EventInstant {
  int64_t currunix = 0;
  Uuid curruuid{};
  Uuid crossuuid{};
  std::optional<int64_t> snapunix;
};

struct BookJournal {
  // Whether the book's event and its sides' facts are saved whole; else
  // only the event's instant is, the rest being written once nothing can
  // fail any more.
  bool whole = true;
  std::optional<EventHeader> event;
  EventInstant instant;
  SideJournal bid;
  SideJournal ask;
  std::optional<std::vector<MarketOperation>> saved_executions;
  std::size_t execution_count = 0;
  bool partitions_saved = false;
  std::set<Partition> partitions;
};

// Starts recording; on a new instant the per-instant content moves into
// the journal, leaving the book's lists empty.
void begin_journal(Book& book, BookJournal& j, bool new_instant, bool whole) {
  j.whole = whole;
  if (whole) {
    j.event.emplace(book.event);
  } else {
    const EventHeader& e = book.event;
    j.instant = EventInstant{e.currunix, e.curruuid, e.crossuuid, e.snapunix};
  }
  // Without a new instant only a group adds partitions.
  j.partitions_saved = whole || new_instant;
  if (new_instant) j.partitions = std::exchange(book.partitions, {});
  else if (whole) j.partitions = book.partitions;
  // Taken before the list may be moved away below. It is used when the list stays, to cut off what
  // was appended.
  j.execution_count = book.executions.size();
  for (auto [side, sj] : {std::pair<BookSide*, SideJournal*>(&book.bid, &j.bid), {&book.ask, &j.ask}}) {
    if (whole) sj->facts = side->facts;
    sj->delta_count = side->deltas.size();
    if (new_instant) {
      sj->saved_deltas = std::move(side->deltas);
      // A moved-from vector has no guaranteed content, so it is cleared explicitly. The side's
      // facts still describe the old deltas until they are settled again.
      side->deltas.clear();
    }
    // From here on insert_live and take_live record into the caller's local journal. The pointer
    // must be cleared, by end_journal or roll_back, before that journal goes out of scope.
    side->journal = sj;
  }
  if (new_instant) {
    j.saved_executions = std::move(book.executions);
    book.executions.clear();
  }
}

void end_journal(Book& book) {
  book.bid.journal = nullptr;
  book.ask.journal = nullptr;
}

void restore_side(BookSide& side, SideJournal& j, bool facts_saved) {
  // Recording stops first; otherwise the calls to take_live below would append to the list being
  // walked.
  side.journal = nullptr;
  // Changes are undone newest first, so each recorded index fits the list at that moment. An
  // update recorded as a removal at index 2 and an insertion is undone by taking the new entry out
  // and then putting the old one back at 2.
  for (auto it = j.changes.rbegin(); it != j.changes.rend(); ++it) {
    if (const auto* id = std::get_if<MarketIdentity>(&*it)) {
      take_live(side, *id);
      continue;
    }
    RemovedEntry& r = std::get<RemovedEntry>(*it);
    make_index_exclusive(side);
    register_entry_id(*side.index, *r.op, r.identity);
    side.index->identities[r.identity] = r.key;
    std::vector<LiveEntry>& list = side.levels.edit()[r.key];
    if (r.index > list.size()) panic("a removed live entry goes back within its level");
    list.insert(list.begin() + std::ptrdiff_t(r.index), std::move(r.op));
  }
  // Deltas that stayed in place have only been appended to, so cutting back to the starting count
  // restores them.
  if (j.saved_deltas) side.deltas = std::move(*j.saved_deltas);
  else side.deltas.erase(side.deltas.begin() + std::ptrdiff_t(j.delta_count), side.deltas.end());
  if (facts_saved) side.facts = std::move(j.facts);
}

void roll_back(Book& book, BookJournal& j) {
  end_journal(book);
  restore_side(book.bid, j.bid, j.whole);
  restore_side(book.ask, j.ask, j.whole);
  if (j.saved_executions) book.executions = std::move(*j.saved_executions);
  else book.executions.erase(book.executions.begin() + std::ptrdiff_t(j.execution_count), book.executions.end());
  if (j.partitions_saved) book.partitions = std::move(j.partitions);
  if (j.event) {
    book.event = std::move(*j.event);
  } else {
    EventHeader& e = book.event;
    e.currunix = j.instant.currunix;
    e.curruuid = j.instant.curruuid;
    e.crossuuid = j.instant.crossuuid;
    e.snapunix = j.instant.snapunix;
  }
}

}  // namespace

Status apply_item_at(Book& book, MarketItem item, int64_t instant) {
  const bool new_instant = book.event.currunix != instant;
  BookJournal journal;
  // Until the item is known to hold, of the book's event only its instant
  // changes and the sides' facts not at all.
  begin_journal(book, journal, new_instant, false);
  // On a new instant the old deltas have moved into the journal. A side that had some needs its
  // identity derived again even if the item does not touch it, because its digest covered them.
  const bool bid_held = journal.bid.saved_deltas && !journal.bid.saved_deltas->empty();
  const bool ask_held = journal.ask.saved_deltas && !journal.ask.saved_deltas->empty();
  // The event's identities are derived once, by `write_group`, from the
  // instant and clocks it ends with: none is read before (a failure puts
  // the journal's back), and one that cannot be derived at the instant
  // could not be at any step before either, which leaves the one it had.
  book.event.currunix = instant;
  book.event.snapunix.reset();
  Result<Flags> flags = apply_item(book, item);
  // The totals are the last thing that can be refused. After this check the remaining steps return
  // no error, which is why the sides' facts need no backup here.
  Result<GroupDepth> depth = flags ? check_group(book, flags->bid || bid_held, flags->ask || ask_held)
                                   : Result<GroupDepth>(std::unexpected(std::move(flags.error())));
  if (!depth) {
    roll_back(book, journal);
    return std::unexpected(std::move(depth.error()));
  }
  end_journal(book);
  // Merged before write_group, which may sort the executions and erase repeats in the very vector
  // the clocks pointer can aim into.
  merge_clocks(book.event, *flags->clocks);
  write_group(book, *depth);
  return {};
}

Status apply_atomic_group(Book& book, std::vector<MarketItem> group) {
  if (group.empty()) return {};
  const int64_t t = item_event(group.front()).currunix;
  for (const MarketItem& item : group)
    if (item_event(item).currunix != t)
      return std::unexpected(
          invalid("$.operations", "expected every operation in one atomic group to have the same currunix"));
  // An instant equal to the book's is accepted and adds to what that instant already holds; an
  // earlier one is refused.
  if (t < book.event.currunix)
    return std::unexpected(invalid("$.operations", "expected a timestamp at or after " +
                                                       std::to_string(book.event.currunix) + ", got " +
                                                       std::to_string(t)));
  // A lone trade, or an operation that is neither a positional delete nor a snapshot, takes the
  // lighter path: it changes at most one live entry on each side. Book records, and actions that
  // can remove many entries, go through the full journal below.
  if (group.size() == 1) {
    const MarketItem& only = group.front();
    const auto* op = std::get_if<MarketOperation>(&only);
    const std::optional<uint8_t> action = item_action(only);
    if (std::holds_alternative<Trade>(only) ||
        (op && (!op->book || !(action == 3 || action == 4 || action == kSnapshotAction))))
      return apply_item_at(book, std::move(group.front()), t);
  }
  BookJournal journal;
  const bool new_instant = book.event.currunix != t;
  begin_journal(book, journal, new_instant, true);
  // A new instant empties the sides' deltas: their identities follow.
  if (journal.bid.saved_deltas && !journal.bid.saved_deltas->empty()) settle_side_identity(book.bid);
  if (journal.ask.saved_deltas && !journal.ask.saved_deltas->empty()) settle_side_identity(book.ask);
  // Has to precede the items, because apply_item measures their clocks against the book's.
  move_book_to(book, t);
  // A reference, not a duplicate: changes through this name reach the caller's book at once, and
  // the journal is what undoes them on failure.
  Book& copy = book;
  std::set<Partition> partitions;
  // The partitions of all snapshot items are collected and cleared before the first item is
  // applied. Clearing while applying would let the second entry of a snapshot wipe out the first.
  for (const MarketItem& item : group) {
    if (std::holds_alternative<Trade>(item)) continue;
    if (const auto* op = std::get_if<MarketOperation>(&item); op && op->kind == kExecution) continue;
    if (item_action(item) != kSnapshotAction) continue;
    const EventHeader& e = item_event(item);
    std::string scope;
    if (const auto* op = std::get_if<MarketOperation>(&item)) scope = std::string(scope_of(*op));
    else scope = std::get<BookRecord>(item).book.bookscope.value_or("");
    partitions.emplace(e.ticker, std::move(scope));
  }
  bool bid_changed = false, ask_changed = false;
  for (const Partition& p : partitions) {
    clear_partition(copy.bid, p, bid_changed);
    clear_partition(copy.ask, p, ask_changed);
  }
  for (MarketItem& item : group) {
    Result<Flags> flags = apply_item(copy, item);
    if (!flags) {
      roll_back(book, journal);
      return std::unexpected(std::move(flags.error()));
    }
    // Merged right after each item, since the next one may grow the vector that the clocks pointer
    // aims into.
    merge_item_clocks(copy, *flags->clocks);
    bid_changed = bid_changed || flags->bid;
    ask_changed = ask_changed || flags->ask;
  }
  // Added before the group is finished, because the book's digest covers the partitions.
  copy.partitions.insert(partitions.begin(), partitions.end());
  if (Status done = finish_group(copy, bid_changed, ask_changed); !done) {
    roll_back(book, journal);
    return done;
  }
  end_journal(book);
  return {};
}

namespace {

Status check_live_operation(uint8_t side_code, const MarketOperation& op, const std::string& path, bool check_state) {
  if (op.kind >= 3) return std::unexpected(invalid(path, "expected an order or quote on a book side"));
  // Live entries are checked for their state but deltas are not, as a delta may record an
  // operation that ended its entry.
  if (check_state && !state_is_live(op.event.state))
    return std::unexpected(invalid(path + ".state", "expected every live operation to have a live state"));
  const uint8_t s = op.event.side;
  // The first test alone would let a side that is neither bid nor ask pass for an ask; the second
  // refuses it.
  if (is_bid_side(s) != is_bid_side(side_code) || (!is_bid_side(s) && !is_ask_side(s)))
    return std::unexpected(invalid(path + ".side", "expected " + side_text(side_code) + ", got " + side_text(s)));
  if (!op.event.price) return std::unexpected(invalid(path + ".price", "expected a price on a book side"));
  return {};
}

// A snapshot component dated after the snapshot's instant, by its clock or
// its effective time, does not belong to it.
Status check_component_clocks(const EventHeader& e, int64_t instant, const std::string& at) {
  if (e.currunix > instant)
    return std::unexpected(invalid(at + ".currunix", "expected a component timestamp at or before " +
                                                         std::to_string(instant) + ", got " +
                                                         std::to_string(e.currunix)));
  if (e.snapunix && *e.snapunix > instant)
    return std::unexpected(invalid(at + ".snapunix", "expected an effective timestamp at or before " +
                                                         std::to_string(instant) + ", got Some(" +
                                                         std::to_string(*e.snapunix) + ")"));
  return {};
}


Status rebuild_live_side(BookSide& side, std::vector<MarketOperation> ops, const std::set<Partition>& partitions) {
  const uint8_t code = side.facts.side;
  if (!is_bid_side(code) && !is_ask_side(code))
    return std::unexpected(invalid("$.side", "expected a bid or ask side, got " + side_text(code)));
  std::vector<LiveEntry> entries;
  // Entries outside the snapshot's partitions are kept in book order and the new ones follow, so
  // the index in an error path counts over this combined list. The given operations are stored as
  // they come: nothing here settles them.
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& op : list)
      if (!partitions.contains(Partition(op->event.ticker, std::string(scope_of(*op))))) entries.push_back(op);
  for (MarketOperation& op : ops) entries.push_back(std::make_shared<const MarketOperation>(std::move(op)));
  BookSide fresh;
  fresh.facts = side.facts;
  fresh.deltas = side.deltas;
  const uint8_t marker = is_bid_side(code) ? 0 : 1;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string at = "$.live[" + std::to_string(i) + "]";
    KS_TRY(check_live_operation(code, *entries[i], at, true));
    MarketIdentity id = market_identity(*entries[i]);
    // Checked before the index is written, where a repeated identity would replace the first
    // entry's level while both entries stayed in the lists.
    if (fresh.index->identities.contains(id)) {
      char buffer[uuid::kUuidTextLength];
      return std::unexpected(invalid(at, "duplicate live market identity " +
                                             std::string(uuid::format_uuid(id.cross, buffer)) + " in scope " +
                                             id.scope));
    }
    LevelKey key{marker, *entries[i]->event.price};
    fresh.index->identities[id] = key;
    register_entry_id(*fresh.index, *entries[i], id);
    fresh.levels.edit()[key].push_back(entries[i]);
  }
  // The entries were appended in list order, so levels that state a position are sorted now.
  // Stable sorting keeps equal positions in that order and entries without one at the end, as
  // position_upper_bound expects.
  for (auto& [key, list] : fresh.levels.edit())
    if (list.size() >= 2 && std::any_of(list.begin(), list.end(), [](const LiveEntry& e) {
          return e->book && e->book->mdentrypositionno;
        }))
      std::stable_sort(list.begin(), list.end(),
                       [](const LiveEntry& a, const LiveEntry& b) { return position_key(*a) < position_key(*b); });
  for (std::size_t i = 0; i < fresh.deltas.size(); ++i)
    KS_TRY(check_live_operation(code, fresh.deltas[i], "$.deltas[" + std::to_string(i) + "]", false));
  KS_ASSIGN_OR_RETURN(ElementFacts facts, derive_live_depth(fresh));
  fresh.facts = std::move(facts);
  // The side is replaced once every check and the depth sum have passed; an earlier return leaves
  // it untouched.
  side = std::move(fresh);
  return {};
}

}  // namespace

Status check_component_times(std::span<const MarketOperation* const> ops, int64_t bound, std::string_view prefix,
                             bool expiry) {
  for (std::size_t i = 0; i < ops.size(); ++i) {
    const OperationEventData& e = ops[i]->event;
    // Every state checks every live entry: the path is spelled only for a
    // component that fails.
    const bool late = e.currunix > bound || (e.snapunix && *e.snapunix > bound);
    // An entry must outlive the bound: with a bound of 100, an expiration at 100 fails and one at
    // 101 passes.
    const bool expired = expiry && e.exprtime && *e.exprtime <= bound;
    if (!late && !expired) continue;
    const std::string at = "$." + std::string(prefix) + "[" + std::to_string(i) + "]";
    KS_TRY(check_component_clocks(e, bound, at));
    if (expired)
      return std::unexpected(invalid(at + ".exprtime", "expected a live expiration after " + std::to_string(bound) +
                                                           ", got Some(" + std::to_string(*e.exprtime) + ")"));
  }
  return {};
}

Status restore_snapshot(Book& book, std::vector<MarketOperation> bids, std::vector<MarketOperation> asks,
                        std::vector<BookRecord> controls, const std::set<Partition>& partitions, int64_t instant) {
  if (instant < book.event.currunix)
    return std::unexpected(invalid("$.snapshot", "expected a timestamp at or after " +
                                                     std::to_string(book.event.currunix) + ", got " +
                                                     std::to_string(instant)));
  for (const auto& [ops, prefix] : {std::pair{&bids, "snapshot.bid"}, std::pair{&asks, "snapshot.ask"}}) {
    std::vector<const MarketOperation*> components;
    components.reserve(ops->size());
    for (const MarketOperation& op : *ops) components.push_back(&op);
    KS_TRY(check_component_times(components, instant, prefix, true));
  }
  for (std::size_t i = 0; i < controls.size(); ++i)
    KS_TRY(check_component_clocks(controls[i].event, instant, "$.snapshot.controls[" + std::to_string(i) + "]"));
  // All changes are made to this copy, so an error further down leaves the caller's book as it
  // was. Levels and indexes are shared with the original until one of them is edited.
  Book copy = book;
  // A snapshot at the book's current instant keeps the deltas and executions already recorded
  // there.
  if (copy.event.currunix != instant) clear_instant(copy);
  move_book_to(copy, instant);
  copy.event.snapunix = instant;
  // The clocks are read before the operations are moved into the sides below.
  for (const MarketOperation& op : bids) merge_item_clocks(copy, op.event);
  for (const MarketOperation& op : asks) merge_item_clocks(copy, op.event);
  for (const BookRecord& r : controls) merge_item_clocks(copy, r.event);
  KS_TRY(rebuild_live_side(copy.bid, std::move(bids), partitions));
  KS_TRY(rebuild_live_side(copy.ask, std::move(asks), partitions));
  copy.partitions.insert(partitions.begin(), partitions.end());
  // Neither side is reported as changed, because rebuild_live_side has already derived their
  // depth. What is left is to order the executions and write the book's event from the new sides
  // and partitions.
  KS_TRY(finish_group(copy, false, false));
  book = std::move(copy);
  return {};
}

}  // namespace kestrum::graph
