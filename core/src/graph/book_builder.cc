/*
 * Turns time-ordered market items into a queue of book states and errors. advance() steps from
 * instant to instant, taking the earlier of the peeked source item and the first scheduled expiry,
 * and returns true once pop() has something to hand out. process_instant() groups what falls on
 * that instant by symbol, applies it to the stored books, emits them and rebuilds the expiry
 * schedule of the touched symbols. A symbol that fails keeps its book as it was while the others
 * go on; a source error ends the run.
 */
#include "kestrum/graph/book_builder.h"

#include <unordered_set>
#include <utility>

#include "kestrum/error/panic.h"

namespace kestrum::graph {
namespace {

Error invalid(std::string_view path, std::string reason) {
  return Error::invalid_record(Text::from_lossy(path), Text::from_lossy(reason));
}

// A remainder that is not negative, as the grid needs for instants before zero: -7 by 5 leaves -2
// with `%` and 3 here. `b` must not be zero.
int64_t euclid_mod(int64_t a, int64_t b) noexcept {
  int64_t r = a % b;
  if (r < 0) r += b < 0 ? -b : b;
  return r;
}

struct SnapshotParts {
  std::set<Partition> partitions;
  std::vector<MarketOperation> bids;
  std::vector<MarketOperation> asks;
  std::vector<BookRecord> controls;
};

}  // namespace

BookBuilder::BookBuilder(std::unique_ptr<MarketSource> source, int64_t snapshot_width, bool global_mode)
    : source_(std::move(source)),
      cadence_enabled_(snapshot_width != 0),
      snapshot_width_(snapshot_width),
      global_mode_(global_mode) {}

// An output must be waiting, as the index is not checked. Reading moves a cursor and the storage
// is cleared once the last output is out, so popping never shifts the rest.
BookOutput BookBuilder::pop() {
  BookOutput out = std::move(queue_[popped_++]);
  if (popped_ == queue_.size()) {
    queue_.clear();
    popped_ = 0;
  }
  return out;
}

// Holds one item ahead so that its instant can be weighed against the schedule before it is
// consumed. The reference is to `head_` itself, so take() empties what it refers to.
const std::optional<Result<MarketItem>>& BookBuilder::peek() {
  if (!head_ && !source_done_) {
    head_ = source_->next();
    if (!head_) source_done_ = true;
  }
  return head_;
}

MarketItem BookBuilder::take() {
  if (!head_) panic("a source operation is taken only after it is peeked");
  if (!*head_) panic("a source error is never taken as an operation");
  MarketItem item = std::move(**head_);
  head_.reset();
  return item;
}

bool BookBuilder::advance() {
  for (;;) {
    if (finished_) return false;
    const auto& head = peek();
    // A source error is final: later calls return false even if expiries are still scheduled.
    if (head && !*head) {
      Error error = std::move(head_->error());
      head_.reset();
      source_done_ = true;
      queue_.push_back(std::unexpected(std::move(error)));
      finished_ = true;
      return true;
    }
    std::optional<int64_t> op_instant;
    if (head) op_instant = effective_instant(**head);
    std::optional<int64_t> expiry_instant;
    if (!expiry_schedule_.empty()) expiry_instant = expiry_schedule_.begin()->expiry_at;
    if (!op_instant && !expiry_instant) {
      finished_ = true;
      return false;
    }
    // With an item at 100 and an expiry at 90, `now` is 90 and the item waits in `head_`; at equal
    // instants process_instant() handles both together.
    const int64_t now = op_instant && expiry_instant ? std::min(*op_instant, *expiry_instant)
                                                     : (op_instant ? *op_instant : *expiry_instant);
    // Items that go back in time are dropped with one error per run of equal instants, and the
    // stream goes on. After 100, the items 90, 90, 95 give one error for both 90s and another for
    // 95.
    if (op_instant && *op_instant == now && last_operation_instant_ && *op_instant < *last_operation_instant_) {
      const int64_t last = *last_operation_instant_;
      for (;;) {
        const auto& h = peek();
        if (!h || !*h || effective_instant(**h) != now) break;
        take();
      }
      queue_.push_back(std::unexpected(invalid("$.operations", "expected a sorted operation timestamp at or after " +
                                                                   std::to_string(last) + ", got " +
                                                                   std::to_string(now))));
      return true;
    }
    // The grid starts at the first multiple of the width at or after `now`: with width 10, 1003
    // leaves 3 and starts it at 1010. If the sum overflows, no grid instant is set.
    if (!next_grid_instant_ && cadence_enabled_) {
      const int64_t r = euclid_mod(now, snapshot_width_);
      int64_t next = 0;
      if (r == 0) next_grid_instant_ = now;
      else if (!__builtin_add_overflow(now, snapshot_width_ - r, &next)) next_grid_instant_ = next;
    }
    // Grid instants before `now` go out one per pass, ahead of its changes: from 1010 with width
    // 10 and `now` 1035, these are 1010, 1020 and 1030. Without books nothing is queued, but the
    // grid still steps on.
    if (next_grid_instant_ && *next_grid_instant_ < now) {
      emit_grid_snapshot(*next_grid_instant_, {});
      if (has_output()) return true;
      continue;
    }
    process_instant(now);
    if (has_output()) return true;
  }
}

// Takes the entries due at `now` off the schedule and turns those that still hold into items.
// Testing for equality is enough, because advance() never picks an instant after the first expiry.
std::map<std::string, std::vector<MarketItem>> BookBuilder::expire_due(int64_t now) {
  std::map<std::string, std::vector<MarketItem>> groups;
  while (!expiry_schedule_.empty() && expiry_schedule_.begin()->expiry_at == now) {
    ExpiryEntry entry = *expiry_schedule_.begin();
    expiry_schedule_.erase(expiry_schedule_.begin());
    auto book = books_.find(entry.book_symbol);
    if (book == books_.end()) continue;
    LiveEntry live = find_live(entry.on_ask ? book->second.ask : book->second.bid, entry.live_identity);
    // A schedule entry is only a hint: its live entry may be gone, closed or replaced under the
    // same identity. The uuid noted when it was scheduled tells a replacement apart.
    if (!live || live->event.curruuid != entry.scheduled_uuid || live->event.exprtime != now ||
        !state_is_live(live->event.state))
      continue;
    MarketOperation op = *live;
    retime_operation(op, now);
    op.event.state = "95EXPIRED";
    BookFacts facts = op.book.value_or(BookFacts{});
    facts.mdupdateaction = 2;
    op.book = std::move(facts);
    op.event.altids.erase("MDENTRYREFID");
    settle_operation(op);
    groups[entry.book_symbol].push_back(std::move(op));
  }
  return groups;
}

void BookBuilder::reschedule_symbol(const std::string& symbol, int64_t now) {
  // Only the symbol's own entries leave the schedule (those already taken
  // out when they fell due are simply not found).
  auto own = scheduled_.find(symbol);
  if (own != scheduled_.end()) {
    for (const ExpiryEntry& entry : own->second.entries) expiry_schedule_.erase(entry);
    own->second.entries.clear();
  }
  auto book = books_.find(symbol);
  if (book == books_.end()) return;
  if (own == scheduled_.end()) own = scheduled_.try_emplace(symbol).first;
  Scheduled& scheduled = own->second;
  // A symbol whose instant failed keeps its older book; what fell due at
  // this instant is not scheduled at it again.
  const int64_t at = std::max(book->second.event.currunix, now);
  for (bool on_ask : {false, true}) {
    const BookSide& side = on_ask ? book->second.ask : book->second.bid;
    std::optional<uint64_t>& without = scheduled.without_expiry[on_ask ? 1 : 0];
    // The same version means the same entries, last found to hold no expiry, so the walk can be
    // skipped. A side with expiries is never skipped, because its schedule entries were just
    // erased and must go in again.
    if (without == side.levels.version()) continue;
    bool expiring = false;
    for (const auto& [key, list] : side.levels)
      for (const LiveEntry& op : list) {
        if (!op->event.exprtime) continue;
        expiring = true;
        // Scheduling an expiry at or before `at` could make advance() choose an instant that has
        // already passed.
        if (*op->event.exprtime <= at) continue;
        ExpiryEntry entry{*op->event.exprtime, symbol, on_ask, market_identity(*op), op->event.curruuid};
        if (expiry_schedule_.insert(entry).second) scheduled.entries.push_back(std::move(entry));
      }
    without = expiring ? std::nullopt : std::optional<uint64_t>(side.levels.version());
  }
}

void BookBuilder::process_instant(int64_t now) {
  const bool grid_now = next_grid_instant_ && *next_grid_instant_ == now;
  std::map<std::string, std::vector<MarketItem>> groups = expire_due(now);
  std::set<std::string> touched;
  for (const auto& [symbol, items] : groups) touched.insert(symbol);
  std::unordered_set<std::string> snapshot_symbols;
  std::map<std::string, SnapshotParts> snapshot_parts;
  std::map<std::string, Error> intake_errors;
  std::set<std::string> failed;

  const auto& head = peek();
  if (head && *head && effective_instant(**head) == now) {
    last_operation_instant_ = now;
    for (;;) {
      const auto& h = peek();
      if (!h || !*h || effective_instant(**h) != now) break;
      MarketItem item = take();
      const EventHeader& e = item_event(item);
      std::string symbol;
      // In global mode one book takes the items of all symbols; their tickers stay on the items
      // and in the partition keys, which keep them apart.
      if (global_mode_) {
        symbol = "GLOBAL";
      } else if (e.ticker) {
        symbol = *e.ticker;
      } else {
        queue_.push_back(std::unexpected(invalid("$.operation.ticker", "expected a symbol outside global mode")));
        continue;
      }
      touched.insert(symbol);
      if (!e.snapunix) {
        groups[symbol].push_back(std::move(item));
        continue;
      }
      snapshot_symbols.insert(symbol);
      SnapshotParts& parts = snapshot_parts[symbol];
      if (auto* rec = std::get_if<BookRecord>(&item)) {
        // The partition is noted even though the record brings no entry, so that it is restated as
        // empty if nothing else fills it. The key is copied before the record is moved from.
        parts.partitions.emplace(rec->event.ticker, rec->book.bookscope.value_or(""));
        parts.controls.push_back(std::move(*rec));
        continue;
      }
      auto* op = std::get_if<MarketOperation>(&item);
      // Orders and quotes are restated as book entries; executions and trades go on to the checks
      // below and join the symbol's ordinary group.
      if (op && op->kind <= kQuote) {
        parts.partitions.emplace(op->event.ticker, std::string(scope_of(*op)));
        (is_bid_side(op->event.side) ? parts.bids : parts.asks).push_back(std::move(*op));
        continue;
      }
      std::optional<Error> error;
      if (e.currunix > now)
        error = invalid("$.snapshot.executions[0].currunix", "expected a component timestamp at or before " +
                                                                  std::to_string(now) + ", got " +
                                                                  std::to_string(e.currunix));
      else if (*e.snapunix > now)
        error = invalid("$.snapshot.executions[0].snapunix", "expected an effective timestamp at or before " +
                                                                  std::to_string(now) + ", got " +
                                                                  std::to_string(*e.snapunix));
      if (error) {
        intake_errors.try_emplace(symbol, std::move(*error));
        continue;
      }
      if (op) {
        // An execution may be older than the snapshot that carries it, say 95 in one effective at
        // 100; it is moved to 100 to apply with the group.
        retime_operation(*op, now);
        settle_operation(*op);
      } else {
        retime_trade(std::get<Trade>(item), now);
      }
      groups[symbol].push_back(std::move(item));
    }
  }

  for (const std::string& symbol : touched) {
    if (auto it = intake_errors.find(symbol); it != intake_errors.end()) {
      queue_.push_back(std::unexpected(std::move(it->second)));
      failed.insert(symbol);
      continue;
    }
    // Every step leaves the book as it was when it fails, so the stored
    // book is worked on where it is; a new one is stored once it succeeded.
    auto stored = books_.find(symbol);
    const bool existed = stored != books_.end();
    std::optional<Book> fresh;
    if (!existed) fresh.emplace(new_book(symbol, now));
    Book& book = existed ? stored->second : *fresh;
    auto parts = snapshot_parts.find(symbol);
    // A symbol whose snapshot items were only executions or trades has a slot here too, but no
    // partition to restore.
    const bool restates = parts != snapshot_parts.end() && !parts->second.partitions.empty();
    // A snapshot that fails after the group applied must undo the group too.
    std::optional<Book> before;
    // The copy is needed only when both steps run on a stored book: either step alone undoes
    // itself, and a fresh book that fails is simply dropped.
    if (restates && existed && groups.contains(symbol)) before = book;
    auto put_back = [&] {
      if (before) book = std::move(*before);
    };
    if (auto g = groups.find(symbol); g != groups.end()) {
      Status applied = apply_atomic_group(book, std::move(g->second));
      if (!applied) {
        put_back();
        queue_.push_back(std::unexpected(std::move(applied.error())));
        failed.insert(symbol);
        continue;
      }
    }
    // The snapshot comes after the group, so its entries have the last word in the partitions it
    // restates.
    if (restates) {
      SnapshotParts& p = parts->second;
      Status restored = restore_snapshot(book, std::move(p.bids), std::move(p.asks), std::move(p.controls),
                                         p.partitions, now);
      if (!restored) {
        put_back();
        queue_.push_back(std::unexpected(std::move(restored.error())));
        failed.insert(symbol);
        continue;
      }
    }
    if (fresh) books_.insert_or_assign(symbol, std::move(*fresh));
  }

  if (grid_now) {
    emit_grid_snapshot(now, failed);
  } else {
    for (const std::string& symbol : touched) {
      if (failed.contains(symbol)) continue;
      auto it = books_.find(symbol);
      if (it == books_.end()) continue;
      // What applied at this instant ended by settling the book's event.
      emit(it->second, now, snapshot_symbols.contains(symbol), true);
    }
  }
  for (const std::string& symbol : touched) reschedule_symbol(symbol, now);
}

void BookBuilder::emit(Book& book, int64_t now, bool snapshot, bool settled) {
  // A book settled at `now` keeps its identities: the effective time is no
  // part of them.
  if (!settled || book.event.currunix != now) {
    move_book_to(book, now);
    settle_book_identity(book);
  }
  // The header is kept for the next output, so an instant left by an earlier snapshot must be
  // cleared as well.
  if (snapshot) book.event.snapunix = now;
  else book.event.snapunix.reset();
  // The state takes the instant's deltas, executions and partitions, which
  // the book lets go of right after; only the live book is copied.
  // Each side is copied as it is, sharing its levels, never built empty
  // first and then overwritten; the state keeps no index (only its count),
  // so the live book's stays its own and is changed in place.
  auto side_state = [](BookSide& from) {
    // The deltas are moved out first so that the copy does not duplicate them. `to` is copied
    // before `from` is settled again, so the emitted state keeps the identity settled with its
    // deltas.
    std::vector<MarketOperation> deltas = std::exchange(from.deltas, {});
    BookSide to(from);
    to.drop_index();
    to.deltas = std::move(deltas);
    // The side's identity follows its emptied deltas, as clearing them would.
    if (!to.deltas.empty()) settle_emptied_side(from);
    return to;
  };
  BookSide bid = side_state(book.bid);
  BookSide ask = side_state(book.ask);
  queue_.emplace_back(std::in_place, book.event, std::move(bid), std::move(ask), std::move(book.executions),
                      std::move(book.partitions));
  clear_instant(book);
}

void BookBuilder::emit_grid_snapshot(int64_t instant, const std::set<std::string>& excluded) {
  for (auto& [symbol, book] : books_) {
    if (excluded.contains(symbol)) continue;
    emit(book, instant, true, false);
  }
  int64_t next = 0;
  // If the next instant would overflow, the grid ends rather than wrapping around into the past.
  if (cadence_enabled_ && !__builtin_add_overflow(instant, snapshot_width_, &next)) next_grid_instant_ = next;
  else next_grid_instant_.reset();
}

}  // namespace kestrum::graph
