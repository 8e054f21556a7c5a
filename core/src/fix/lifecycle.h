#pragma once
// Order lifecycles: a stream of messages sorted by time chained into the
// lifecycles they belong to. Each message is stated as the one after the
// live message of its chain (the last one, still alive), chains are retired
// when they expire, and, with a snapshot width, every live chain is restated
// at each epoch-aligned grid instant.
//
// The walk runs on the thread that pulls it and takes no lock; it keeps one
// item of lookahead and one live message per chain.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kestrum/error/error.h"
#include "kestrum/fix/message.h"

namespace kestrum::fix {

// A message on its way through the walk, with the text of the first
// refusal met for it (a message with a note is not enriched again).
struct WalkItem {
  FixMsg message;
  std::optional<std::string> note;
};

// Whether the event is alive: a state ranked 0 to 79 and no expiry at or
// before its own instant.
bool is_alive(const FixMsg& message);

// The span of one chain merged into `target`: the earlier `creaunix`, the
// later `exprtime`, the state of the higher two-digit rank (the target's on
// a tie; a state without a non-zero rank yields). A changed expiry or state
// holds the target's facts against derivation. Whether anything changed.
bool merge_event_span(FixMsg& target, const FixMsg& source);

// The message stated as the one after `live`: identities, instants,
// sequence and facts carried onto it and the message settled again; nothing
// when following changes nothing or does not apply (another observation of
// the same delivery is folded instead).
std::optional<FixMsg> follow_message(FixMsg message, const FixMsg& live);

// What one incoming item becomes against the live message it follows:
// another observation of the live delivery is folded with it; any other
// message inherits the live order's identities (its OrderID as the
// item's `parentorderid`, its ClOrdID) and is then chained after it. Never
// fails: a refusal becomes the item's note. Nothing when nothing changed.
std::optional<WalkItem> walk_step(WalkItem item, const FixMsg& live);

// A second statement of the live event (the same `curruuid`): the message
// keeps the chain position of the first and takes its chain facts.
FixMsg restate_message(FixMsg message, const FixMsg& live);

// The gathered items in walk order: by sending clock, earliest first, equal
// clocks in arrival order.
void lifecycle_order(std::vector<WalkItem>& items);

// The lazy walk. Each next() answers a message (chained, restated, as it
// came, an expired or a snapshot copy), an error, or nothing at the end.
class LifecycleWalk {
 public:
  using Source = std::function<std::optional<WalkItem>()>;
  // `width` is the snapshot width in nanoseconds; 0 or less disables
  // snapshots.
  LifecycleWalk(Source source, int64_t width);
  std::optional<Result<FixMsg>> next();

 private:
  using Key = std::pair<uint64_t, uint64_t>;  // high, low: the unsigned 128-bit order
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept;
  };
  struct Live {
    WalkItem item;
    uuid::UuidBytes curruuid{};
  };

  std::optional<WalkItem> pull();
  void rearm_grid(int64_t at);
  void start_snapshot(int64_t at);
  std::optional<WalkItem> expire(int64_t at, const Key& key);
  WalkItem take();
  void store(const Key& key, WalkItem item);
  void remove_chain(const Key& key);
  std::optional<Result<FixMsg>> answer(WalkItem item);

  Source source_;
  int64_t width_ = 0;
  bool started_ = false;
  bool ended_ = false;
  bool grid_armed_ = false;
  int64_t grid_ = 0;
  bool snapshot_active_ = false;
  int64_t snapshot_at_ = 0;
  bool boundary_pending_ = false;
  int64_t boundary_ = 0;
  std::optional<int64_t> clock_;
  std::optional<WalkItem> lookahead_;
  std::unordered_map<Key, Live, KeyHash> live_;
  std::unordered_map<std::string, std::unordered_map<std::string, Key>> index_;
  std::unordered_map<Key, std::vector<std::pair<std::string, std::string>>, KeyHash> chain_ids_;
  std::vector<Key> snapshot_keys_;
  std::size_t snapshot_cursor_ = 0;
  std::set<std::pair<int64_t, Key>> expiries_;
};

}  // namespace kestrum::fix
