#pragma once
// Order books of the market graph.
//
// A market operation (an order, a quote, an execution or a trade report)
// is live on one side of its symbol's book under its market identity (cross
// identity, book scope, symbol). A side keeps its live entries in price
// levels, best first, each level in queue order, with an index from identity
// to level shared between copies of the side and copied on the first change
// (copy on write); live entries themselves are shared and never changed.
//
// Every change is all or nothing: an item applies to a copy that replaces
// the book only when it succeeded. Whoever changes facts settles the
// element's digest and identities before it is stored or emitted.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/graph/element.h"
#include "kestrum/hash/siphash.h"

namespace kestrum::graph {

inline constexpr uint8_t kOrder = 1;
inline constexpr uint8_t kQuote = 2;
inline constexpr uint8_t kExecution = 3;
inline constexpr uint8_t kTradeKind = 4;
// The update action of a book entry that restates a book snapshot.
inline constexpr uint8_t kSnapshotAction = 6;

// "order", "quote", "execution", "trade".
std::string_view kind_name(uint8_t kind) noexcept;
// "0" to "5", "snapshot" for 6.
std::string_view update_action_text(uint8_t action) noexcept;

// The book entry an operation states.
struct BookFacts {
  std::optional<int128> mdentrypx{};
  std::optional<int128> mdentrysize{};
  std::optional<uint32_t> mdentrypositionno{};
  std::optional<std::string> bookscope{};
  std::optional<uint8_t> mdupdateaction{};
  friend bool operator==(const BookFacts&, const BookFacts&) = default;
};

struct MarketOperation {
  OperationEventData event;
  // The operation's extension: its book entry, absent rather than empty.
  std::optional<BookFacts> book;
  uint8_t kind = kOrder;
  friend bool operator==(const MarketOperation&, const MarketOperation&) = default;
};

// Whether a book entry states nothing.
bool book_facts_empty(const BookFacts& facts) noexcept;
// Sets the operation's book entry; none, or one that states nothing, leaves
// the operation without one.
void set_operation_extension(MarketOperation& op, std::optional<BookFacts> facts);

// The key an operation is live under.
struct MarketIdentity {
  Uuid cross{};
  std::string scope;
  std::optional<std::string> symbol;
  friend bool operator==(const MarketIdentity&, const MarketIdentity&) = default;
  friend auto operator<=>(const MarketIdentity&, const MarketIdentity&) = default;
};
// Keyed, so that outside input cannot aim identities at one bucket; each
// index draws a key of its own.
struct MarketIdentityHash {
  hash::SipKey key = hash::take_thread_hash_key();
  std::size_t operator()(const MarketIdentity& id) const noexcept;
};
MarketIdentity market_identity(const MarketOperation& op);
std::string_view scope_of(const MarketOperation& op) noexcept;
// Same book scope (absent counts as empty) and same optional ticker.
bool same_book(const MarketOperation& a, const MarketOperation& b) noexcept;

// A price level's key: bids by descending price, asks by ascending price.
struct LevelKey {
  uint8_t marker = 0;  // 0 bid, 1 ask
  int128 price = 0;
  friend bool operator==(const LevelKey&, const LevelKey&) = default;
  friend bool operator<(const LevelKey& a, const LevelKey& b) noexcept {
    if (a.marker != b.marker) return a.marker < b.marker;
    return a.marker == 0 ? a.price > b.price : a.price < b.price;
  }
};

using LiveEntry = std::shared_ptr<const MarketOperation>;
using LevelMap = std::map<LevelKey, std::vector<LiveEntry>>;

// A side's price levels, shared between copies of the side (a book state
// and the live book it was taken from) and copied on the first change, so
// that taking a state costs no walk of its levels.
class SideLevels {
 public:
  using const_iterator = LevelMap::const_iterator;
  const_iterator begin() const noexcept { return view().begin(); }
  const_iterator end() const noexcept { return view().end(); }
  const_iterator find(const LevelKey& key) const { return view().find(key); }
  bool empty() const noexcept { return !map_ || map_->empty(); }
  const LevelMap& view() const noexcept;
  // The levels to change: this side's own, copied first while shared.
  LevelMap& edit();
  // Names what the levels hold: copies share it, every edit draws a new one
  // (0 for levels never edited, which hold nothing), so equal versions mean
  // the very same entries in the same places.
  uint64_t version() const noexcept { return version_; }

 private:
  std::shared_ptr<LevelMap> map_;
  uint64_t version_ = 0;
};
using EntryIdKey = std::tuple<std::optional<std::string>, std::string, std::string>;

struct SideIndex {
  std::unordered_map<MarketIdentity, LevelKey, MarketIdentityHash> identities;
  // An entry id names one identity, or none once two live entries stated it
  // (then the count of registrations).
  std::map<EntryIdKey, std::pair<std::optional<MarketIdentity>, uint64_t>> entry_ids;
};

// What taking a live entry out of a side yields.
struct RemovedEntry {
  LevelKey key;
  MarketIdentity identity;
  LiveEntry op;
  std::size_t index = 0;
};

// The undo record of one side while an item or a group applies: the
// insertions (by identity) and removals in the order they happened, the
// deltas and facts as they were.
struct SideJournal {
  ElementFacts facts;
  std::vector<std::variant<MarketIdentity, RemovedEntry>> changes;
  std::optional<std::vector<MarketOperation>> saved_deltas;
  std::size_t delta_count = 0;
};

// The identity a side takes once its deltas are emptied, worked out while
// it was settled with them; it holds while the side's digest is still
// `settled_digest` over the same levels.
struct EmptiedIdentity {
  uint64_t settled_digest = 0;
  uint64_t levels_version = 0;
  std::size_t live_count = 0;
  uint64_t currhashcode = 0;
  Uuid curruuid{};
  Uuid crossuuid{};
};

struct BookSide {
  ElementFacts facts;
  std::vector<MarketOperation> deltas;
  // The index of the live entries. A book state's side holds none, only
  // their count (`drop_index`): a side without one builds it from its
  // levels when it is looked up or changed.
  std::shared_ptr<SideIndex> index = std::make_shared<SideIndex>();
  SideLevels levels;
  // While set, every insertion and removal is recorded there (never copied
  // with the side).
  SideJournal* journal = nullptr;
  // Set where the side is settled with deltas (never copied with the side).
  std::optional<EmptiedIdentity> emptied;

  BookSide() = default;
  BookSide(const BookSide& o)
      : facts(o.facts), deltas(o.deltas), index(o.index), levels(o.levels), unindexed_count_(o.unindexed_count_) {}
  BookSide(BookSide&&) noexcept = default;
  BookSide& operator=(const BookSide& o) {
    facts = o.facts;
    deltas = o.deltas;
    index = o.index;
    levels = o.levels;
    unindexed_count_ = o.unindexed_count_;
    journal = nullptr;
    return *this;
  }
  BookSide& operator=(BookSide&&) noexcept = default;

  std::size_t live_count() const noexcept { return index ? index->identities.size() : unindexed_count_; }
  // Lets go of the index, keeping the count.
  void drop_index() noexcept {
    unindexed_count_ = live_count();
    index.reset();
  }

 private:
  std::size_t unindexed_count_ = 0;
};

using Partition = std::pair<std::optional<std::string>, std::string>;

struct Book {
  EventHeader event;
  BookSide bid;
  BookSide ask;
  std::vector<MarketOperation> executions;
  std::set<Partition> partitions;
};

struct Trade {
  OperationEventData event;
  std::vector<MarketOperation> executions;
};

// A book's own facts with a book entry: the reset of one partition by a
// snapshot that states no entry.
struct BookRecord {
  EventHeader event;
  BookFacts book;
};

using MarketItem = std::variant<MarketOperation, Trade, BookRecord>;
const EventHeader& item_event(const MarketItem& item) noexcept;
// `snapunix` when present, else `currunix`.
int64_t effective_instant(const MarketItem& item) noexcept;

// ---- Settling -------------------------------------------------------------------------
// ISIN enrichment, quote-side completion, cross identity, digest (with the
// kind and the book entry), event identity.
void settle_operation(MarketOperation& op);
// `currunix` to `instant` with identities following.
void retime_operation(MarketOperation& op, int64_t instant);
Result<Trade> build_trade(OperationEventData event, std::vector<MarketOperation> executions);
void retime_trade(Trade& trade, int64_t instant);
void settle_trade(Trade& trade);
void settle_side_identity(BookSide& side);
// The side's identity once its deltas were emptied: the one worked out when
// it was last settled with them if that still holds, else settled again.
void settle_emptied_side(BookSide& side);
void settle_book_identity(Book& book);
// The side of a book reset, bookscope and crosscode completed.
void settle_book_record(BookRecord& record);

// ---- Sides ----------------------------------------------------------------------------
Result<BookSide> new_book_side(uint8_t side);
LiveEntry find_live(const BookSide& side, const MarketIdentity& id);
MarketIdentity resolve_identity(const BookSide& side, const MarketOperation& op);
// The live entry of the operation's book (its ticker and scope) that states
// `id` as its MDEntryID; when two live entries stated it, the first in book
// order.
std::optional<MarketIdentity> find_entry_by_mdentryid(const BookSide& side, const MarketOperation& op,
                                                     std::string_view id);
// The identities of the live entries of the operation's book, levels best
// first, each level in queue order.
std::vector<MarketIdentity> book_identities_in_order(const BookSide& side, const MarketOperation& op);
// Where an entry goes in its level: after every entry whose stated position
// is at most its own (no position counting as the largest).
std::size_t position_upper_bound(const std::vector<LiveEntry>& level, const MarketOperation& op) noexcept;
// Whether a live entry of the operation's book (same ticker, same book scope
// where an absent scope matches only an absent one) holds the position the
// operation states; false when it states none.
bool position_occupied(const MarketOperation& op, const BookSide& side) noexcept;
// The refusal of a new anonymous entry at an occupied position.
Error error_position_occupied();
void insert_live(BookSide& side, const LevelKey& key, std::size_t index, LiveEntry op, const MarketIdentity& id);
LiveEntry take_live(BookSide& side, const MarketIdentity& id);
// Applies one order or quote; the side is unchanged on failure.
Status apply_to_side(BookSide& side, MarketOperation op, const MarketOperation* opposite);
Result<ElementFacts> derive_live_depth(const BookSide& side);
// Components dated at or before `bound` by their clock and effective time and,
// with `expiry`, still good after it; the first failure is at
// "$.{prefix}[{i}]" and the fact.
Status check_component_times(std::span<const MarketOperation* const> ops, int64_t bound, std::string_view prefix,
                             bool expiry);
// The halving mean of two counts, rounded toward zero.
int128 halving_mean(int128 a, int128 b) noexcept;

// ---- Paths of book faults ------------------------------------------------------------
// "$.{collection}[{index}].{member}"
std::string graph_member_path(std::string_view collection, uint64_t index, std::string_view member);
// "$.executions[{index}].{member}"
std::string execution_member_path(uint64_t index, std::string_view member);
// "$[{index}].{member}"
std::string row_member_path(uint64_t index, std::string_view member);

// ---- Books ----------------------------------------------------------------------------
// A new book of `symbol` at `now` (an empty symbol has no ticker).
Book new_book(std::string_view symbol, int64_t now);
EventHeader derive_book_event(const Book& book, const ElementFacts& bid, const ElementFacts& ask);
// The same into `e`, whose storage the copy of the book's event reuses.
void derive_book_event(EventHeader& e, const Book& book, const ElementFacts& bid, const ElementFacts& ask);
void clear_instant(Book& book);
Status finish_group(Book& book, bool bid_changed, bool ask_changed);
// One item at an instant; the book is unchanged on failure.
Status apply_item_at(Book& book, MarketItem item, int64_t instant);
// The items of one symbol at one instant, all or nothing.
Status apply_atomic_group(Book& book, std::vector<MarketItem> group);
// Replaces the partitions a replayed snapshot restates.
Status restore_snapshot(Book& book, std::vector<MarketOperation> bids, std::vector<MarketOperation> asks,
                        std::vector<BookRecord> controls, const std::set<Partition>& partitions, int64_t instant);

// The event at `now` with its identities derived again (`curruuid` kept when
// the projection fails).
void move_book_to(Book& book, int64_t now);

}  // namespace kestrum::graph
