#pragma once
// Book states as rows of the nested "book" struct: the book's own event and
// market columns, its two sides (their live entries and deltas), the
// executions of its instant and the partitions its snapshots restated.
// Before a state becomes a row it is proved canonical: every operation it
// carries equals its own settled copy, the components agree with the book
// and the stored live depths and book event equal the derived ones.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/field/field.h"
#include "kestrum/graph/book.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::graph {

// The 16 event columns, the 19 market columns, "bid", "ask",
// "executions" and "snapshotpartitions".
Result<Field> book_field();
Result<Field> market_operation_field();

// The row of a book state; `ordinal` roots the paths of its refusals.
Result<Scalar> book_row(const Book& state, uint64_t ordinal);
// Live entries already proved canonical. An entry never changes, so its
// proof holds while it lives; the set keeps each one alive and lets go of
// those nobody else holds any more as it grows.
class ProvenEntries {
 public:
  bool contains(const LiveEntry& op) const;
  void add(const LiveEntry& op);

  // What the live entries of one side's levels, every one proved, state
  // together: enough to tell whether a book's event bounds them all, the
  // answer the entries one by one would give.
  struct ProvenLevels {
    uint64_t version = 0;
    // 0: no entry names a ticker; 1: those that name one all name `ticker`;
    // 2: they name more than one.
    uint8_t tickers = 0;
    std::optional<std::string> ticker;
    int64_t latest_currunix = INT64_MIN;
    std::optional<int64_t> latest_snapunix;
    std::optional<int64_t> earliest_exprtime;
    uint64_t largest_seqnum = 0;
    std::optional<int64_t> earliest_creaunix;
    std::optional<int64_t> earliest_recdunix;
    std::optional<int64_t> latest_execunix;
  };
  // The levels of `version` when all their entries were proved.
  const ProvenLevels* find_levels(uint64_t version) const noexcept;
  void add_levels(ProvenLevels levels);
  // Whether a side of the same facts, levels, count and deltas (their kinds
  // and identities) was proved to hold its live depth: what that depth is
  // derived from.
  bool holds_depth(const BookSide& side) const;
  void add_depth(const BookSide& side);

 private:
  friend Status check_book_row(const Book& state, uint64_t ordinal, ProvenEntries* proven);

  // A side's live entries proved and what they state together, with the
  // entries in book order (valid until the next side is proved).
  struct SideProof {
    const ProvenLevels* levels = nullptr;
    std::span<const MarketOperation* const> entries;
  };
  // Proves the side's live entries (those not yet proved, in book order,
  // named `name` in a refusal) and keeps their levels, never in place of
  // `keep`.
  Result<SideProof> prove_side(const BookSide& side, uint64_t ordinal, std::string_view name,
                               const ProvenLevels* keep);

  // Where `op` is or would go in `places_` (which has room).
  std::size_t place_of(const MarketOperation* op) const noexcept;

  // Every entry proved, kept alive, and the places of their addresses (a
  // power of two of them, at most half taken; an empty one is null), so
  // that looking one up costs no walk of a bucket's chain and keeping one
  // costs no node of its own.
  std::vector<LiveEntry> kept_;
  std::vector<const MarketOperation*> places_;
  std::size_t next_prune_ = 1024;
  // Counts the prunings of `kept_`: a sequence kept before the last one may
  // name entries since let go of.
  uint64_t generation_ = 0;
  // The last few levels proved (both sides of a few books), oldest first
  // to be replaced.
  std::array<ProvenLevels, 8> levels_{};
  std::size_t next_levels_ = 0;
  // What each of `levels_` holds, in book order, when its entries were
  // proved here: what the next levels of the same side are told apart from
  // entry by entry (the same address, the same entry while `kept_` holds
  // it), so that only the entries a change brought in are looked up.
  struct LevelEntries {
    std::vector<const MarketOperation*> entries;
    uint64_t generation = 0;
    bool usable = false;
    uint8_t side = 0;
    std::optional<std::string> ticker;
  };
  std::array<LevelEntries, 8> sequences_{};
  // Buffers kept between states: the sequence being proved, and the
  // operations of a container checked one by one.
  std::vector<const MarketOperation*> building_;
  std::vector<const MarketOperation*> scratch_;
  // The copy an operation is settled in to be compared with itself.
  MarketOperation settling_;
  // The copy a book's event is derived again in.
  EventHeader event_;
  struct ProvenDepth {
    uint64_t version = 0;
    std::size_t count = 0;
    ElementFacts facts;
    std::vector<std::pair<uint8_t, Uuid>> deltas;
    bool set = false;
  };
  std::array<ProvenDepth, 4> depths_{};
  std::size_t next_depth_ = 0;
};

// The checks `book_row` makes, alone; live entries `proven` holds are not
// proved again, and those proved here join it.
Status check_book_row(const Book& state, uint64_t ordinal, ProvenEntries* proven = nullptr);
// The row without checks.
Scalar build_book_row(const Book& state);
Scalar market_operation_value(const MarketOperation& op);
// One row of 48 values per event, in order: the 16 event values, the 19
// market values, the 8 operation values and the 5 book-entry values (the
// "executions" member of a book row); no events give the empty serie.
Scalar event_rows_value(std::span<const MarketOperation> events);

}  // namespace kestrum::graph
