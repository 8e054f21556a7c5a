#pragma once
// The book builder: market items in non-decreasing effective instant become
// book states, one per symbol and instant at which something happened to
// it, plus every book at each epoch-aligned grid instant when a grid is
// set. Live entries whose expiry instant comes are deleted at that instant
// even when no item arrives then. Invalid items are queued as errors in
// stream order; a symbol whose instant fails keeps its book as it was.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/graph/book.h"

namespace kestrum::graph {

// The items of a builder, in order; nothing at the end. An error ends the
// source.
class MarketSource {
 public:
  virtual ~MarketSource() = default;
  virtual std::optional<Result<MarketItem>> next() = 0;
};

struct ExpiryEntry {
  int64_t expiry_at = 0;
  std::string book_symbol;
  bool on_ask = false;
  MarketIdentity live_identity;
  Uuid scheduled_uuid{};
  friend auto operator<=>(const ExpiryEntry&, const ExpiryEntry&) = default;
  friend bool operator==(const ExpiryEntry&, const ExpiryEntry&) = default;
};

// A book state, or an error item.
using BookOutput = Result<Book>;

class BookBuilder {
 public:
  BookBuilder(std::unique_ptr<MarketSource> source, int64_t snapshot_width, bool global_mode);

  // Steps until at least one output is queued (true) or nothing is left.
  bool advance();
  bool has_output() const noexcept { return popped_ < queue_.size(); }
  BookOutput pop();

 private:
  const std::optional<Result<MarketItem>>& peek();
  MarketItem take();
  void process_instant(int64_t now);
  void emit_grid_snapshot(int64_t instant, const std::set<std::string>& excluded);
  // `settled`: the book's event was settled at `now` and is unchanged since.
  void emit(Book& book, int64_t now, bool snapshot, bool settled);
  std::map<std::string, std::vector<MarketItem>> expire_due(int64_t now);
  void reschedule_symbol(const std::string& symbol, int64_t now);

  std::unique_ptr<MarketSource> source_;
  std::optional<Result<MarketItem>> head_;
  bool source_done_ = false;
  bool cadence_enabled_ = false;
  int64_t snapshot_width_ = 0;
  std::optional<int64_t> next_grid_instant_;
  std::optional<int64_t> last_operation_instant_;
  // The outputs not yet popped are queue_[popped_..]; the list is emptied,
  // keeping its room, once every output was popped.
  std::vector<BookOutput> queue_;
  std::size_t popped_ = 0;
  std::map<std::string, Book> books_;
  std::set<ExpiryEntry> expiry_schedule_;
  // Each symbol's entries in the schedule, so that rescheduling one symbol
  // leaves the others' alone, and the versions of its sides' levels last
  // walked where no live entry stated an expiry: the same levels hold the
  // same entries, so they are not walked again.
  struct Scheduled {
    std::vector<ExpiryEntry> entries;
    std::array<std::optional<uint64_t>, 2> without_expiry;
  };
  std::map<std::string, Scheduled> scheduled_;
  bool global_mode_ = false;
  bool finished_ = false;
};

}  // namespace kestrum::graph
