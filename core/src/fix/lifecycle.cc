/*
 * Links FIX messages into chains of events and replays them as one timed stream, adding a final
 * event when a chain expires and snapshots of the open chains on a regular grid. next() drives it
 * and hands out one result per call, reading the source one message ahead. take() finds the chain
 * a message belongs to, lets walk_step() or restate_message() carry over what the chain's last
 * message stated, and store() keeps the outcome as the new last message. The open chains, their
 * expiry instants and the identifier index describe the same set, so store() and remove_chain()
 * change them together. Time is judged by currunix throughout the walk.
 */
#include "kestrum/fix/lifecycle.h"

#include <algorithm>
#include <climits>

#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"
#include "kestrum/fix/carry.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/market.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/observations.h"
#include "kestrum/security_code/order_codes.h"
#include "kestrum/string/fold.h"
#include "kestrum/value/canonical/walk.h"
#include "kestrum/xxhash/state.h"
#include "kestrum/datatype/grammar.h"

namespace kestrum::fix {
namespace {

constexpr int32_t kPrevunix = 65021;
constexpr int32_t kSnapunix = 65025;
constexpr int32_t kExprtime = 65053;
constexpr int32_t kExecunix = 65062;
constexpr int32_t kRecdunix = 65063;

// No value erases the entry, so a cleared instant is absent and not a stored null. The marks are
// left alone: a caller that states or clears the execution instant must set or clear
// kStatedExecunix itself.
void set_instant(FixMsg& m, int32_t tag, std::optional<int64_t> ns) {
  auto& other = MessageAccess::event(m).other;
  if (ns) other[tag] = utc_instant(*ns);
  else other.erase(tag);
}

// The rank of a state text: its two leading digits, or none.
std::optional<int> state_rank(std::string_view state) {
  // The size test comes first so that state[1] exists. "42x" ranks 42, while "4x" and "4" have no
  // rank.
  if (state.size() < 2 || state[0] < '0' || state[0] > '9' || state[1] < '0' || state[1] > '9') return std::nullopt;
  return (state[0] - '0') * 10 + (state[1] - '0');
}

// The target's state unless the source's ranks further; a text without a
// non-zero rank yields to the other.
const std::string& ranked_state(const std::string& target, const std::string& source) {
  // The result refers to one of the two arguments, and merge_span() tells by its address which one
  // won. Equal ranks keep the target. A target of "10" against a source of "40" gives the source,
  // but "00" counts as unranked and loses to any ranked text.
  std::optional<int> a = state_rank(target), b = state_rank(source);
  bool a_ranked = a && *a != 0, b_ranked = b && *b != 0;
  if (!a_ranked) return b_ranked ? source : target;
  if (!b_ranked) return target;
  return *b > *a ? source : target;
}

// A lifted text fact (OrderID, ClOrdID): present when stated, empty included.
std::optional<std::string> lifted_text(const FixMsg& m, int32_t tag) {
  std::optional<Scalar> v = m.typed_fact(tag);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<std::string_view> t = scalar::scalar_text(*v);
  if (!t) return std::nullopt;
  return std::string(*t);
}

// A first execution dates itself.
void date_first_execution(FixMsg& m) {
  // A message that already names a predecessor is left alone, because its execution instant may
  // have come from that chain.
  if (instant_fact(m, kExecunix) || m.event().prevuuid || !is_actual_execution(m)) return;
  set_instant(m, kExecunix, m.event().currunix);
  MessageAccess::marks(m) |= kStatedExecunix;
}

// Whether the message states none of the FIX bid and offer prices, sizes, spot rates and forward
// points. A null counts as not stated.
bool lanes_empty(const FixMsg& m) {
  for (int32_t tag : {132, 133, 134, 135, 188, 189, 190, 191}) {
    std::optional<Scalar> v = m.get_by_tag(tag);
    if (v && !v->is_null()) return false;
  }
  return true;
}

// The instrument facts and identifier maps carried from `live`; whether the
// message changed (a carried fact is held against later derivation).
bool carry_facts(FixMsg& m, const FixMsg& live) {
  EventFacts& mine = MessageAccess::event(m);
  bool changed = carry_event_facts(mine, live.event(), lanes_empty(m));
  // The mark follows miccode whether it was carried or was there before, so it is also cleared
  // when neither message has one.
  if (mine.miccode) MessageAccess::marks(m) |= kStatedMic;
  else MessageAccess::marks(m) &= uint16_t(~kStatedMic);
  if (changed) MessageAccess::mark_merged(m);
  // Identifiers are taken over through the fields that state them, so the
  // content says what the maps hold.
  if (carry_identifiers(m, live)) {
    MessageAccess::mark_merged(m);
    changed = true;
  }
  return changed;
}

// The rebuilt content with `parentorderid` holding the live OrderID.
Status inherit_parent_order(FixMsg& m, const std::string& order_id) {
  // set_content() takes fields and values as a pair of parallel lists, so a child without a value
  // gets a null to keep the positions aligned.
  std::vector<Field> fields(m.children().begin(), m.children().end());
  std::vector<Scalar> values;
  values.reserve(fields.size() + 1);
  for (std::size_t i = 0; i < fields.size(); ++i) values.push_back(m.value_at(i).value_or(Scalar::null()));
  bool placed = false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!string::compare_names_loosely(fields[i].name().view(), "parentorderid")) continue;
    std::optional<std::string_view> held = values[i].is_null() ? std::nullopt : scalar::scalar_text(values[i]);
    // A text already there is kept; a null or an empty text is filled. Only the first child of
    // that name is looked at, as in states_parent_order().
    if (!(held && !held->empty())) {
      KS_ASSIGN_OR_RETURN(values[i], value::coerce_to_field(fields[i], Scalar::string(Text::from_lossy(order_id))));
    }
    placed = true;
    break;
  }
  if (!placed) {
    fields.push_back(field::new_field("parentorderid", *datatype::parse_datatype("utf8"), true));
    values.push_back(Scalar::string(Text::from_lossy(order_id)));
  }
  return MessageAccess::set_content(m, std::move(fields), std::move(values));
}

// Whether the item states its parent order: a non-null child named
// parentorderid holding a non-empty text or any other value.
bool states_parent_order(const FixMsg& m) {
  std::span<const Field> kids = m.children();
  for (std::size_t i = 0; i < kids.size(); ++i) {
    if (!string::compare_names_loosely(kids[i].name().view(), "parentorderid")) continue;
    std::optional<Scalar> v = m.value_at(i);
    if (!v || v->is_null()) return false;
    std::optional<std::string_view> t = scalar::scalar_text(*v);
    return !t || !t->empty();
  }
  return false;
}

// C++ gives a remainder the sign of the dividend, which would be wrong for instants before the
// epoch. For a positive w the result lies in 0 to w - 1: floor_mod(-10, 60) is 50, not -10.
int64_t floor_mod(int64_t t, int64_t w) {
  int64_t r = t % w;
  return r < 0 ? r + w : r;
}

// The map's name is put before each key so that equal keys of different maps stay apart in the
// index. The order matters to take(), which follows the first match: accountids are tried before
// altids, and altids before userids.
std::vector<std::pair<std::string, std::string>> identifiers_of(const FixMsg& m) {
  std::vector<std::pair<std::string, std::string>> out;
  const EventFacts& e = m.event();
  for (auto [name, map] : {std::pair<std::string_view, const std::map<std::string, std::string, std::less<>>*>{
                               "accountids", &e.accountids},
                           {"altids", &e.altids},
                           {"userids", &e.userids}})
    for (const auto& [key, value] : *map) out.emplace_back(std::string(name) + "." + key, value);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

namespace {

// The span merged into `target`; with `keep_own_expiry` an expiry the
// target states stands against a later one of the source's.
bool merge_span(FixMsg& target, const FixMsg& source, bool keep_own_expiry) {
  EventFacts& mine = MessageAccess::event(target);
  const EventFacts& theirs = source.event();
  bool changed = false, held = false;
  // The earliest creation instant wins. This alone does not mark the target as merged; only a
  // changed expiry or state does.
  if (theirs.creaunix < mine.creaunix) {
    mine.creaunix = theirs.creaunix;
    changed = true;
  }
  std::optional<int64_t> own = instant_fact(target, kExprtime), other = instant_fact(source, kExprtime);
  // With an own expiry of 100 and 200 in the source, the target moves to 200, or stays at 100
  // under keep_own_expiry. A target without an expiry takes the source's in both cases.
  if (other && (!own || (*other > *own && !keep_own_expiry))) {
    set_instant(target, kExprtime, *other);
    changed = held = true;
  }
  // The address shows that the source's text won; comparing the texts as well avoids reporting a
  // change when both are the same.
  if (const std::string& state = ranked_state(mine.state, theirs.state); &state != &mine.state && state != mine.state) {
    mine.state = state;
    changed = held = true;
  }
  if (held) MessageAccess::mark_merged(target);
  return changed;
}

}  // namespace

bool merge_event_span(FixMsg& target, const FixMsg& source) { return merge_span(target, source, false); }

// Alive means a rank of at most 79 and an expiry, if there is one, strictly after currunix: a
// message at 100 that expires at 100 is over. A state without two leading digits is not alive,
// while "00" is.
bool is_alive(const FixMsg& m) {
  std::optional<int> rank = state_rank(m.event().state);
  if (!rank || *rank > 79) return false;
  std::optional<int64_t> expiry = instant_fact(m, kExprtime);
  return !expiry || m.event().currunix < *expiry;
}

// Makes `message` the successor of `live`. Nothing comes back when the two cannot be linked, when
// folding fails, or when linking changed nothing, so a caller that needs the message afterwards
// must keep a copy.
std::optional<FixMsg> follow_message(FixMsg message, const FixMsg& live) {
  if (same_delivery(message, live)) {
    Result<FixMsg> merged = fold_observations(message, live);
    if (!merged) return std::nullopt;
    return std::move(*merged);
  }
  const EventFacts& theirs = live.event();
  // An event cannot follow itself or a later one; equal instants may still follow each other.
  if (theirs.curruuid == message.event().curruuid || theirs.currunix > message.event().currunix) return std::nullopt;
  bool changed = false;

  // The latest execution instant the chain reached.
  std::optional<int64_t> own_exec = instant_fact(message, kExecunix), live_exec = instant_fact(live, kExecunix);
  // The later of both sides wins: own 50 and live 70 give 70. A first execution without an instant
  // offers its currunix, so 90 against 70 gives 90. Anything else inherits the live instant. This
  // has to run before prevuuid is set below, since a message with a predecessor no longer offers
  // its currunix.
  std::optional<int64_t> exec;
  if (own_exec) exec = live_exec ? std::max(*own_exec, *live_exec) : *own_exec;
  else if (!message.event().prevuuid && is_actual_execution(message))
    exec = live_exec ? std::max(message.event().currunix, *live_exec) : message.event().currunix;
  else exec = live_exec;
  if (exec && exec != own_exec) {
    set_instant(message, kExecunix, *exec);
    MessageAccess::marks(message) |= kStatedExecunix;
    changed = true;
  }

  EventFacts& mine = MessageAccess::event(message);
  if (mine.prevuuid != theirs.curruuid) {
    mine.prevuuid = theirs.curruuid;
    changed = true;
  }
  if (instant_fact(message, kPrevunix) != theirs.currunix) {
    set_instant(message, kPrevunix, theirs.currunix);
    changed = true;
  }
  // The number stops at the maximum instead of wrapping to 0, which would put the successor before
  // its predecessor.
  uint64_t seqnum = theirs.seqnum == UINT64_MAX ? UINT64_MAX : theirs.seqnum + 1;
  if (seqnum != mine.seqnum) {
    mine.seqnum = seqnum;
    changed = true;
  }
  changed |= carry_crosscode(message, live);

  // The span, but the message keeps an expiry it states itself.
  changed |= merge_span(message, live, true);
  // What the live event stated before this one.
  if (!mine.prevpx) {
    // The live event's own price becomes the previous price here, and its quantity likewise below.
    // A value the message already has is kept.
    if (std::optional<__int128> px = event_price(live)) {
      mine.prevpx = px;
      MessageAccess::mark_merged(message);
      changed = true;
    }
  }
  if (!mine.prevqty) {
    if (std::optional<__int128> qty = event_quantity(live)) {
      mine.prevqty = qty;
      MessageAccess::mark_merged(message);
      changed = true;
    }
  }
  changed |= carry_facts(message, live);
  if (!changed) return std::nullopt;
  message.refresh_event();
  return message;
}

// Links an item to the chain's last message, as follow_message() does, and also inherits order
// identifiers. Errors are kept as the item's note, which answer() later turns into an error
// result. Nothing comes back when the link added nothing.
std::optional<WalkItem> walk_step(WalkItem item, const FixMsg& live) {
  if (same_delivery(item.message, live)) {
    Result<FixMsg> folded = fold_observations(item.message, live);
    if (folded) return WalkItem{std::move(*folded), std::move(item.note)};
    // An earlier note is kept, as it names the first failure. The item itself comes back unfolded.
    if (!item.note) item.note = folded.error().message();
    return item;
  }
  std::optional<FixMsg> fallback;
  if (!item.note) {
    bool changed = false;
    std::optional<std::string> live_order = lifted_text(live, 37);
    std::optional<std::string> own_order = lifted_text(item.message, 37);
    // A different OrderID under the same chain is taken as a child order: own "B" after live "A"
    // gets the parent order "A", unless it states a parent itself. Both sides must state an
    // OrderID.
    if (live_order && own_order && *own_order != *live_order && !states_parent_order(item.message)) {
      if (Status placed = inherit_parent_order(item.message, *live_order); !placed) item.note = placed.error().message();
      else changed = true;
    }
    if (!item.note) {
      std::optional<std::string> live_client = lifted_text(live, 11);
      // An empty ClOrdID counts as stated, so it is not filled from the live message.
      if (live_client && !lifted_text(item.message, 11)) {
        std::pair<int32_t, Scalar> value{11, Scalar::string(Text::from_lossy(*live_client))};
        if (Status put = item.message.put_field_values({&value, 1}); !put) item.note = put.error().message();
        else changed = true;
      }
    }
    if (changed) {
      item.message.refresh_event();
      // follow_message() consumes the message and may return nothing. Without this copy the
      // identifiers just inherited would be lost in that case.
      fallback = item.message;
    }
  }
  std::optional<FixMsg> chained = follow_message(std::move(item.message), live);
  if (chained) return WalkItem{std::move(*chained), std::move(item.note)};
  if (fallback) return WalkItem{std::move(*fallback), std::move(item.note)};
  return std::nullopt;
}

// For another statement of the event the chain already holds: it takes the live message's place in
// the chain and does not come after it. With a live seqnum of 4 the result keeps 4, where
// follow_message() would give 5.
FixMsg restate_message(FixMsg m, const FixMsg& live) {
  const EventFacts& theirs = live.event();
  // The instants are carried before the chain position is restated: a
  // message's own execution candidate depends on whether it follows one.
  carry_instants(m, live);
  carry_crosscode(m, live);
  EventFacts& mine = MessageAccess::event(m);
  mine.prevuuid = theirs.prevuuid;
  set_instant(m, kPrevunix, instant_fact(live, kPrevunix));
  mine.seqnum = theirs.seqnum;
  set_instant(m, kSnapunix, instant_fact(live, kSnapunix));

  merge_event_span(m, live);
  // The live event's previous price is copied, not its own price, because both messages share the
  // same predecessor.
  if (!mine.prevpx) mine.prevpx = theirs.prevpx;
  if (!mine.prevqty) mine.prevqty = theirs.prevqty;
  carry_facts(m, live);
  m.refresh_event();
  return m;
}

void lifecycle_order(std::vector<WalkItem>& items) {
  // The sort is stable, so messages with the same sending time keep their incoming order.
  std::stable_sort(items.begin(), items.end(), [](const WalkItem& a, const WalkItem& b) {
    return a.message.sendingtime() < b.message.sendingtime();
  });
}

// ---- The walk -----------------------------------------------------------------------------------

std::size_t LifecycleWalk::KeyHash::operator()(const Key& k) const noexcept {
  // Multiplying one half before the xor keeps keys with two equal halves from all hashing to 0.
  return std::size_t(k.first * 0x9E3779B97F4A7C15ull ^ k.second);
}

namespace {
// The first byte becomes the highest, so comparing keys orders them as comparing the identifiers
// byte by byte would.
std::pair<uint64_t, uint64_t> key_of(const uuid::UuidBytes& id) {
  uint64_t hi = 0, lo = 0;
  for (int i = 0; i < 8; ++i) hi = (hi << 8) | id[std::size_t(i)];
  for (int i = 8; i < 16; ++i) lo = (lo << 8) | id[std::size_t(i)];
  return {hi, lo};
}
}  // namespace

LifecycleWalk::LifecycleWalk(Source source, int64_t width) : source_(std::move(source)), width_(width) {}

std::optional<WalkItem> LifecycleWalk::pull() {
  if (!source_) return std::nullopt;
  std::optional<WalkItem> item = source_();
  // Dropping the source at its end means it is not called again after it has reported that nothing
  // is left.
  if (!item) source_ = nullptr;
  return item;
}

// Sets the grid to the first multiple of the width at or after `at`. With a width of 60, 130 gives
// 130 + (60 - 10) = 180, 120 stays 120 and -10 gives 0. A width of zero or less, or a sum that
// overflows, leaves the grid off.
void LifecycleWalk::rearm_grid(int64_t at) {
  grid_armed_ = false;
  if (width_ <= 0) return;
  int64_t r = floor_mod(at, width_);
  if (r == 0) {
    grid_ = at;
    grid_armed_ = true;
    return;
  }
  grid_armed_ = !__builtin_add_overflow(at, width_ - r, &grid_);
}

void LifecycleWalk::start_snapshot(int64_t at) {
  snapshot_active_ = true;
  snapshot_at_ = at;
  // The keys are copied and sorted because next() emits one chain per call and the order must not
  // depend on the hash table.
  snapshot_keys_.clear();
  snapshot_keys_.reserve(live_.size());
  for (const auto& [key, entry] : live_) snapshot_keys_.push_back(key);
  std::sort(snapshot_keys_.begin(), snapshot_keys_.end());
  snapshot_cursor_ = 0;
  if (width_ > 0) grid_armed_ = !__builtin_add_overflow(at, width_, &grid_);
  else grid_armed_ = false;
}

// Takes the chain out of all four tables. The expiry pair goes first because its instant is read
// from the stored message.
void LifecycleWalk::remove_chain(const Key& key) {
  auto it = live_.find(key);
  if (it != live_.end()) {
    if (std::optional<int64_t> e = instant_fact(it->second.item.message, kExprtime)) expiries_.erase({*e, key});
    live_.erase(it);
  }
  if (auto ids = chain_ids_.find(key); ids != chain_ids_.end()) {
    for (const auto& [name, value] : ids->second) {
      auto slot = index_.find(name);
      if (slot == index_.end()) continue;
      // The entry is erased only while it still points to this chain, as another chain may have
      // claimed the identifier since.
      if (auto at = slot->second.find(value); at != slot->second.end() && at->second == key) slot->second.erase(at);
      if (slot->second.empty()) index_.erase(slot);
    }
    chain_ids_.erase(ids);
  }
}

std::optional<WalkItem> LifecycleWalk::expire(int64_t at, const Key& key) {
  // The pair goes before any check, so that next() cannot pick a stale one again and loop on it.
  expiries_.erase({at, key});
  auto it = live_.find(key);
  if (it == live_.end() || instant_fact(it->second.item.message, kExprtime) != at) return std::nullopt;
  WalkItem last = std::move(it->second.item);
  remove_chain(key);
  clock_ = clock_ ? std::max(*clock_, at) : at;
  WalkItem expired{last.message, last.note};
  FixMsg& x = expired.message;
  MessageAccess::set_currunix(x, at);
  Result<std::string_view> state = security_code::parse_state("expired");
  if (!state) panic("the shipped expired state");
  MessageAccess::event(x).state = std::string(*state);
  MessageAccess::marks(x) |= kStatedState;
  // These instants describe the last message, not its expiry. walk_step() below may bring the
  // chain's execution instant back from that message.
  set_instant(x, kExecunix, std::nullopt);
  set_instant(x, kRecdunix, std::nullopt);
  set_instant(x, kSnapunix, std::nullopt);
  MessageAccess::marks(x) &= uint16_t(~(kStatedExecunix | kStatedRecdunix));
  x.refresh_event();
  if (std::optional<WalkItem> chained = walk_step(WalkItem{x, expired.note}, last.message)) return chained;
  return expired;
}

// Requires a message in lookahead_. The next one is pulled before the chain is looked up, because
// only then is it known whether more messages share this instant.
WalkItem LifecycleWalk::take() {
  WalkItem m = std::move(*lookahead_);
  lookahead_.reset();
  const int64_t at = m.message.event().currunix;
  clock_ = clock_ ? std::max(*clock_, at) : at;
  lookahead_ = pull();
  if (!lookahead_ || lookahead_->message.event().currunix != at) {
    // This was the last message at its instant, so a snapshot due exactly then may run. With three
    // messages at 120, a grid at 120 waits for the third.
    boundary_pending_ = true;
    boundary_ = at;
  }
  Key key = key_of(m.message.event().crossuuid);
  // When the crossuuid names no open chain, the first identifier found in the index decides, and
  // the message then joins that chain under the chain's key.
  if (!live_.contains(key)) {
    for (const auto& [name, value] : identifiers_of(m.message)) {
      auto slot = index_.find(name);
      if (slot == index_.end()) continue;
      auto found = slot->second.find(value);
      if (found == slot->second.end()) continue;
      if (live_.contains(found->second)) key = found->second;
      break;
    }
  }
  auto live = live_.find(key);
  if (live == live_.end()) {
    date_first_execution(m.message);
    store(key, m);
    return m;
  }
  const FixMsg& last = live->second.item.message;
  WalkItem next;
  if (m.message.event().curruuid != live->second.curruuid) {
    // A message older than the chain's last one is passed on but not stored, so the chain does not
    // move backwards.
    if (m.message.event().currunix < last.event().currunix) {
      date_first_execution(m.message);
      return m;
    }
    std::optional<WalkItem> followed = walk_step(WalkItem{m.message, m.note}, last);
    // The message was copied into walk_step(), so it is still whole here when no link was made.
    next = followed ? std::move(*followed) : std::move(m);
  } else {
    std::optional<std::string> note = m.note ? m.note : live->second.item.note;
    next = WalkItem{restate_message(std::move(m.message), last), std::move(note)};
  }
  // This may replace or remove the entry `last` refers to, so it must follow the last use of it.
  store(key, next);
  return next;
}

void LifecycleWalk::store(const Key& key, WalkItem item) {
  auto live = live_.find(key);
  // The old expiry has to go while the old message is still stored; afterwards its instant could
  // not be found.
  if (live != live_.end())
    if (std::optional<int64_t> e = instant_fact(live->second.item.message, kExprtime)) expiries_.erase({*e, key});
  // A finished message closes its chain, and one that arrives finished opens none.
  if (!is_alive(item.message)) {
    if (live != live_.end()) remove_chain(key);
    return;
  }
  // The list grows over the chain's life, so identifiers stated only by earlier messages still
  // lead to it.
  std::vector<std::pair<std::string, std::string>>& mine = chain_ids_[key];
  for (auto& [name, value] : identifiers_of(item.message)) {
    auto& slot = index_[name];
    auto [at, fresh] = slot.try_emplace(value, key);
    if (!fresh) {
      // The latest chain to state an identifier owns it. If A holds "X" and B now states it, the
      // pair leaves A's list and the index points to B. A pair this chain already owns is skipped,
      // which keeps its list free of duplicates.
      if (at->second == key) continue;
      if (auto other = chain_ids_.find(at->second); other != chain_ids_.end())
        std::erase(other->second, std::pair<std::string, std::string>(name, value));
      at->second = key;
    }
    mine.emplace_back(name, value);
  }
  // Expiry and identifier are read before the item is moved into the table.
  std::optional<int64_t> expiry = instant_fact(item.message, kExprtime);
  uuid::UuidBytes id = item.message.event().curruuid;
  live_.insert_or_assign(key, Live{std::move(item), id});
  if (expiry) expiries_.insert({*expiry, key});
}

// A note replaces the message with an error in the output only. The walk goes on, and a chain that
// stored the item also answers its snapshots with that error.
std::optional<Result<FixMsg>> LifecycleWalk::answer(WalkItem item) {
  if (item.note)
    return Result<FixMsg>(
        std::unexpected(Error::invalid_record(Text::from_static("fix.lifecycle"), Text::from_lossy(*item.note))));
  return Result<FixMsg>(std::move(item.message));
}

// Each pass of the loop settles the earliest thing due and either returns a result or goes round
// again. At equal instants, expiries come first, then messages, then the snapshot.
std::optional<Result<FixMsg>> LifecycleWalk::next() {
  if (!started_) {
    started_ = true;
    lookahead_ = pull();
    if (lookahead_) rearm_grid(lookahead_->message.event().currunix);
  }
  for (;;) {
    if (snapshot_active_) {
      while (snapshot_cursor_ < snapshot_keys_.size()) {
        auto it = live_.find(snapshot_keys_[snapshot_cursor_++]);
        if (it == live_.end()) continue;
        // The snapshot instant is set on a copy, so the chain's stored message stays without it.
        WalkItem copy = it->second.item;
        set_instant(copy.message, kSnapunix, snapshot_at_);
        return answer(std::move(copy));
      }
      snapshot_active_ = false;
      snapshot_keys_.clear();
      snapshot_cursor_ = 0;
    }
    if (boundary_pending_) {
      boundary_pending_ = false;
      if (grid_armed_ && grid_ == boundary_) {
        start_snapshot(grid_);
        continue;
      }
    }
    if (ended_) return std::nullopt;
    // Copied, because expire() erases the pair from the set.
    std::optional<std::pair<int64_t, Key>> due;
    if (!expiries_.empty()) due = *expiries_.begin();
    if (lookahead_) {
      const int64_t m = lookahead_->message.event().currunix;
      // With no chain open there is nothing to show, so the grid jumps ahead to the next message
      // instead of stepping through empty snapshots.
      if (live_.empty()) rearm_grid(m);
      if (due && due->first <= m) {
        // A grid at 90 runs before an expiry at 100. A grid at 100 waits, so the snapshot no
        // longer shows the expired chain.
        if (grid_armed_ && grid_ < m && grid_ < due->first) {
          start_snapshot(grid_);
          continue;
        }
        if (std::optional<WalkItem> out = expire(due->first, due->second)) return answer(std::move(*out));
        continue;
      }
      // A grid equal to the message's instant is left to the boundary check above, after all
      // messages of that instant.
      if (grid_armed_ && grid_ < m) {
        start_snapshot(grid_);
        continue;
      }
      return answer(take());
    }
    if (live_.empty()) grid_armed_ = false;
    // The source is finished, yet chains with an expiry still play out, with the snapshots that
    // fall before it.
    if (due) {
      if (grid_armed_ && grid_ < due->first) {
        start_snapshot(grid_);
        continue;
      }
      if (std::optional<WalkItem> out = expire(due->first, due->second)) return answer(std::move(*out));
      continue;
    }
    // Chains without an expiry would give snapshots forever, so the grid stops at the latest
    // instant reached. With a clock of 130 and a width of 60, the snapshot at 120 is given and the
    // one at 180 is not.
    if (grid_armed_ && clock_ && grid_ <= *clock_) {
      start_snapshot(grid_);
      continue;
    }
    ended_ = true;
    return std::nullopt;
  }
}

}  // namespace kestrum::fix
