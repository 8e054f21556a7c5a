/*
 * Folds repeated observations of one delivery into a single message, and separately moves a
 * message's clock to its TransactTime. A parsed batch enters at fold_parsed_observations, which
 * sets the refused lines aside and passes the messages to fold_batch_observations; that groups
 * them by observation_event and hands each group of two or more to fold_group. There
 * observed_before sets the order, and each further observation goes through fold_observation, or
 * through fold_event_facts alone when it repeats one already folded. Both end in
 * merge_event_facts, which settles the base last. No state outlives a call: messages are passed
 * along by value or changed through the caller's reference.
 */
#include "kestrum/fix/observations.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "kestrum/error/try.h"
#include "kestrum/fix/derivations.h"
#include "kestrum/fix/entry_merge.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/security_statement.h"
#include "kestrum/graph/identities.h"
#include "kestrum/fix/properties.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {

namespace {

// Tags the facts below are kept under. The recording, execution, expiry and snapshot tags are read
// as instants, kPrevunix is copied as it stands, and kMsgsesseventid is read as text.
constexpr int32_t kRecdunix = 65063;
constexpr int32_t kExecunix = 65062;
constexpr int32_t kExprtime = 65053;
constexpr int32_t kPrevunix = 65021;
constexpr int32_t kSnapunix = 65025;
constexpr int32_t kMsgsesseventid = 65065;

// Looks only among the stated facts, while lookup_text asks get_by_tag. The answer is an owned
// copy, so it still holds the old text after a merge has overwritten the fact under the same tag.
std::optional<std::string> text_fact(const FixMsg& m, int32_t tag) {
  auto it = m.stated_facts().find(tag);
  if (it == m.stated_facts().end()) return std::nullopt;
  std::optional<std::string_view> t = scalar::scalar_text(it->second);
  if (!t) return std::nullopt;
  return std::string(*t);
}

// A null value answers like an absent one. The text is copied out because the view is taken from a
// Scalar local to this function.
std::optional<std::string> lookup_text(const FixMsg& m, int32_t tag) {
  std::optional<Scalar> v = m.get_by_tag(tag);
  if (!v || v->is_null()) return std::nullopt;
  std::optional<std::string_view> t = scalar::scalar_text(*v);
  if (!t) return std::nullopt;
  return std::string(*t);
}

bool one_of(const std::optional<std::string>& t, std::initializer_list<std::string_view> codes) {
  return t && std::find(codes.begin(), codes.end(), *t) != codes.end();
}

// The two leading digits of a state order it: "80FILLED" gives 8 * 10 + 0 = 80 and so outranks
// "40TRADE" at 40. A state without two leading digits, the empty one included, gives -1.
int state_rank(std::string_view state) {
  if (state.size() < 2 || state[0] < '0' || state[0] > '9' || state[1] < '0' || state[1] > '9') return -1;
  return (state[0] - '0') * 10 + (state[1] - '0');
}

// Both contents folded and merged, the base's first; the counters restated
// and the entries in canonical order.
Result<std::pair<std::vector<Field>, std::vector<Scalar>>> merged_content(const FixMsg& base, const FixMsg& other) {
  const FixRegistry* registry = base.registry().get();
  EntryList mine = fold_entries(registry, content_entries(base.children(), base.row().serie_items()));
  merge_entries(mine, registry, fold_entries(registry, content_entries(other.children(), other.row().serie_items())));
  // Merging can add occurrences to a group, so the counters are stated anew from the merged
  // entries. Without a registry this step is skipped. A failure here refuses the whole fold,
  // before the base has been touched.
  if (registry != nullptr) KS_TRY(state_group_counters(mine, *registry));
  sort_entries(mine, registry);
  return entries_to_row(std::move(mine));
}

}  // namespace

// A strict ordering, as the sort in fold_group requires: messages without a recording instant come
// first, then those with one by its value, and equal or doubly missing instants fall back to
// currunix. Two messages equal in both are not before one another in either direction.
bool observed_before(const FixMsg& a, const FixMsg& b) {
  std::optional<int64_t> ra = instant_fact(a, kRecdunix), rb = instant_fact(b, kRecdunix);
  if (!ra && rb) return true;
  if (ra && rb && *ra != *rb) return *ra < *rb;
  if (ra.has_value() != rb.has_value()) return false;
  return a.event().currunix < b.event().currunix;
}

// Decides by message type first, then by ExecType (150), and by the event's state only when 150
// gives no text. A stated 150 is final: with "0" the answer is false even if the state is
// "80FILLED".
bool is_actual_execution(const FixMsg& m) {
  std::string_view type = m.msgtype();
  std::optional<std::string> exec = lookup_text(m, 150);
  auto exec_trades = [&] { return one_of(exec, {"1", "2", "F"}); };
  if (type == "AE") {
    // A trade report that states a transaction type other than new, such as a cancel or a replace,
    // is no execution of its own. The type may be held as an integer or as text, so both forms are
    // tested; an absent or null one counts as new.
    std::optional<Scalar> trans = m.get_by_tag(487);
    if (trans && !trans->is_null()) {
      bool is_new = false;
      if (scalar::scalar_is_integer(*trans)) is_new = trans->as_i128() == 0;
      else if (std::optional<std::string_view> t = scalar::scalar_text(*trans))
        is_new = *t == "0" || *t == "N" || string::compare_names_loosely(*t, "New");
      if (!is_new) return false;
    }
    // A trade report without ExecType still counts as an execution, unlike the other types, which
    // then have to show it by their state.
    return !exec || exec_trades();
  }
  if (type == "AD" || type == "AQ" || type == "AR") return false;
  if (exec) return exec_trades();
  const std::string& state = m.event().state;
  return state == "40TRADE" || state == "80FILLED" || state == "40PARTFILL";
}

namespace {

// The event facts of `other` merged into `base`, the earlier of the two
// observations named by `base_earlier`.
void merge_event_facts(FixMsg& base, const FixMsg& other, bool base_earlier);

}  // namespace

Result<FixMsg> fold_observation(FixMsg base, const FixMsg& other) {
  // Taken before anything is merged, because the merge overwrites the base's recording instant and
  // the order could not be told afterwards.
  const bool base_earlier = observed_before(base, other);
  // The content: the base's statements first, the other's filling what the
  // base left null or did not state, groups occurrence by occurrence.
  KS_ASSIGN_OR_RETURN(auto content, merged_content(base, other));
  KS_TRY(MessageAccess::set_content(base, std::move(content.first), std::move(content.second)));
  // A lifted field the base already has stands, and a null one of the other observation is not
  // carried over.
  for (int32_t tag : lifted_tags()) {
    if (base.typed_fact(tag)) continue;
    if (std::optional<Scalar> v = other.typed_fact(tag); v && !v->is_null()) MessageAccess::facts(base)[tag] = *v;
  }
  if (!base.text() && other.text()) MessageAccess::text(base) = other.text();

  MessageAccess::settle(base);  // the united content's own facts first
  merge_event_facts(base, other, base_earlier);
  return base;
}

void fold_event_facts(FixMsg& base, const FixMsg& other) { merge_event_facts(base, other, observed_before(base, other)); }

namespace {

// Each fact has its own rule: some fill only a gap, others take the minimum, the maximum, the
// higher rank or the union. The order of the two observations comes in as an argument because the
// recording instant is rewritten midway, while the capture facts at the end still depend on it.
void merge_event_facts(FixMsg& base, const FixMsg& other, bool base_earlier) {
  // The other observation's security identifiers the base lacks are stated
  // in the content too, where it has room for them (a failure to state one
  // leaves it on the event alone).
  for (const auto& [source, code] : other.event().securityids)
    if (!base.event().securityids.contains(source))
      if (Result<securityid::SecurityId> id = securityid::build_security_id(source, code))
        (void)state_security_id(base, *id);
  MessageAccess::mark_merged(base);
  EventFacts& mine = MessageAccess::event(base);
  const EventFacts& given = other.event();
  // The code and its hash move together, so the base never pairs its own code with the other's
  // hash.
  if (!mine.crosscode && given.crosscode) {
    mine.crosscode = given.crosscode;
    mine.crosshashcode = given.crosshashcode;
  }
  if (std::optional<std::vector<uuid::UuidBytes>> ids = graph::union_identities(mine.srcuuids, given.srcuuids))
    mine.srcuuids = std::move(*ids);
  // The stated execution instant, or else currunix when the message is itself an execution and not
  // chained to a previous event. A chained message or a mere status therefore gives no instant
  // here.
  auto execution = [](const FixMsg& m) -> std::optional<int64_t> {
    if (std::optional<int64_t> e = instant_fact(m, kExecunix)) return e;
    if (!m.event().prevuuid && is_actual_execution(m)) return m.event().currunix;
    return std::nullopt;
  };
  std::optional<int64_t> exec_a = execution(base), exec_b = execution(other);
  if (exec_a || exec_b) {
    // The earliest execution instant wins: 1000 and 900 give 900, and a single one is taken as it
    // is.
    int64_t e = exec_a && exec_b ? std::min(*exec_a, *exec_b) : exec_a ? *exec_a : *exec_b;
    mine.other[kExecunix] = utc_instant(e);
    MessageAccess::marks(base) |= kStatedExecunix;
  }
  std::optional<int64_t> rec_a = instant_fact(base, kRecdunix), rec_b = instant_fact(other, kRecdunix);
  if (rec_a || rec_b) {
    mine.other[kRecdunix] = utc_instant(rec_a && rec_b ? std::min(*rec_a, *rec_b) : rec_a ? *rec_a : *rec_b);
    MessageAccess::marks(base) |= kStatedRecdunix;
  }
  mine.seqnum = std::max(mine.seqnum, given.seqnum);
  mine.creaunix = std::min(mine.creaunix, given.creaunix);
  std::optional<int64_t> exp_a = instant_fact(base, kExprtime), exp_b = instant_fact(other, kExprtime);
  // Unlike the execution and recording instants, the expiry takes the later of the two: 500 and
  // 700 give 700.
  if (exp_a || exp_b) mine.other[kExprtime] = utc_instant(exp_a && exp_b ? std::max(*exp_a, *exp_b) : exp_a ? *exp_a : *exp_b);
  int mine_rank = state_rank(mine.state), given_rank = state_rank(given.state);
  // Only a strictly higher rank replaces the base's state, so "40TRADE" is not replaced by
  // "40PARTFILL". A base ranked 0 or -1 takes the other's state whatever its rank.
  if (given_rank > mine_rank || mine_rank <= 0) mine.state = given.state;
  // The previous event's identity and its instant are taken from the same observation. If the base
  // already names a previous event, neither is touched.
  if (!mine.prevuuid && given.prevuuid) {
    mine.prevuuid = given.prevuuid;
    if (auto it = given.other.find(kPrevunix); it != given.other.end()) mine.other[kPrevunix] = it->second;
  }
  if (!mine.prevpx) mine.prevpx = given.prevpx;
  if (!mine.prevqty) mine.prevqty = given.prevqty;
  // "XXX", the ISO 4217 code for no currency, counts as unstated here, as does a side of 0.
  if (mine.currency == "XXX") mine.currency = given.currency;
  if (!mine.miccode) mine.miccode = given.miccode;
  if (mine.side == 0) mine.side = given.side;
  if (!mine.ticker) mine.ticker = given.ticker;
  if (!mine.cficode) mine.cficode = given.cficode;
  if (!mine.tif) mine.tif = given.tif;
  if (!mine.tradable) mine.tradable = given.tradable;
  // emplace leaves an existing key alone, so for a source both observations state, the base's code
  // stands.
  for (const auto& [source, code] : given.securityids) mine.securityids.emplace(source, code);
  // The accounts, users and alternative names either observation names,
  // the base's statement of a key standing.
  for (auto [into, from] : {std::pair{&mine.accountids, &given.accountids}, std::pair{&mine.userids, &given.userids},
                            std::pair{&mine.altids, &given.altids}})
    for (const auto& [key, value] : *from) into->emplace(key, value);
  for (const FixAnomaly& a : MessageAccess::idmap_anomalies(other)) MessageAccess::hold_idmap_anomaly(base, a);
  for (const auto& [key, value] : other.metadata()) MessageAccess::metadata(base).emplace(key, value);
  for (const FixAnomaly& a : MessageAccess::kept(other)) MessageAccess::keep_anomaly(base, a);

  // The capture facts: the earlier observation's statement wins; a
  // different statement of the later one is kept as an anomaly.
  for (auto [tag, name] : {std::pair<int32_t, std::string_view>{65066, "msgoriginator"}, {65067, "conversationid"}}) {
    std::optional<std::string> a = text_fact(base, tag), b = text_fact(other, tag);
    // Here age decides, not which message is the base: if the earlier observation states "A" and
    // the later "B", "A" is kept and the anomaly records "B". If only one states the fact, it is
    // kept without an anomaly.
    const std::optional<std::string>& earlier = base_earlier ? a : b;
    const std::optional<std::string>& later = base_earlier ? b : a;
    std::optional<std::string> kept = earlier ? earlier : later;
    if (kept) MessageAccess::facts(base)[tag] = Scalar::string(Text::from_lossy(*kept));
    if (earlier && later && *earlier != *later)
      MessageAccess::keep_anomaly(base, FixAnomaly{std::string(name), "states " + *later + " where an earlier observation states " + *earlier});
  }
  // The facts have changed since any earlier settling, so the base is settled once more; for
  // fold_event_facts this is the only time.
  MessageAccess::settle(base);
}

}  // namespace

Result<FixMsg> fold_observations(const FixMsg& a, const FixMsg& b) {
  if (observed_before(a, b)) return fold_observation(b, a);
  return fold_observation(a, b);
}

bool same_delivery(const FixMsg& message, const FixMsg& live) {
  std::optional<std::string> mine = text_fact(message, 65065);
  std::optional<std::string> theirs = text_fact(live, 65065);
  if (!mine || !theirs || *mine != *theirs) return false;
  const EventFacts& event = message.event();
  // An expiry without a recording instant whose currunix equals its deadline is not matched, even
  // though the session event agrees. With a deadline of 700, currunix 700 answers false and 701
  // answers true.
  if (event.state == "95EXPIRED" && !instant_fact(message, kRecdunix))
    if (std::optional<int64_t> deadline = instant_fact(message, kExprtime)) return *deadline != event.currunix;
  return true;
}

namespace {

// A timestamp restated in nanoseconds; nothing for any other value or one
// that does not fit.
std::optional<int64_t> clock_nanos(const std::optional<Scalar>& v) {
  if (!v || v->kind() != scalar::ScalarKind::DateTime64) return std::nullopt;
  return instant_ns(*v);
}

}  // namespace

FixMsg redate_by_transact_time(FixMsg message) {
  if (message.stated_sendingtime()) return message;
  std::optional<int64_t> transact = clock_nanos(message.get_by_tag(60));
  constexpr int64_t kDay = 86'400'000'000'000;
  // A time exactly at midnight UTC is taken for a bare date and leaves the message as it was. The
  // remainder is brought into 0 to kDay - 1, so times before 1970 work too: -1 gives kDay - 1,
  // which is not midnight.
  if (!transact || ((*transact % kDay) + kDay) % kDay == 0) return message;
  EventFacts& event = MessageAccess::event(message);
  // Kept so that, once currunix has moved, creaunix can still be recognised as having followed the
  // old clock.
  int64_t old = event.currunix;
  event.currunix = *transact;
  MessageAccess::project(message);
  MessageAccess::set_sending_clock(message, *transact, utc_instant(*transact));
  if (event.creaunix == old) event.creaunix = *transact;
  // An earlier OrigSendingTime sets creaunix even when creaunix was not the old clock.
  if (std::optional<int64_t> orig = clock_nanos(message.get_by_tag(122)); orig && *orig < *transact)
    event.creaunix = *orig;
  if (message.registry() && has_derivations(*message.registry())) {
    // Enrichment works on a copy, so if it fails the redated message is still whole and is settled
    // and returned instead.
    FixMsg enriched = message;
    if (enrich_message(enriched)) return enriched;
  }
  MessageAccess::settle(message);
  return message;
}

namespace {

// Whether `m` repeats `k`: the same content and the same statements of the
// facts that tell one execution report from another, cheapest first.
bool repeats(const FixMsg& m, const FixMsg& k) {
  // Optionals are compared whole: a tag absent from both messages agrees, while one absent here
  // and null there differs.
  if (!(m.row() == k.row()) || !(m.root() == k.root())) return false;
  for (int32_t tag : {6, 11, 14})
    if (m.typed_fact(tag) != k.typed_fact(tag)) return false;
  for (int32_t tag : {17, 31, 32, 37, 38, 41, 44, 53, 117, 131, 151, 188, 189, 190, 191, 194, 195, 198, 262, 1003, 58})
    if (m.get_by_tag(tag) != k.get_by_tag(tag)) return false;
  return true;
}

// One delivery's observations, latest first, folded into one message.
FixMsg fold_group(std::vector<FixMsg> group, std::vector<Error>& errors) {
  // The later ones in batch order, then the first: a tie keeps that order.
  std::rotate(group.begin(), group.begin() + 1, group.end());
  // Needs at least two messages, as its caller ensures. For a batch order A, B, C the rotation
  // gives B, C, A; if all three tie, the stable sort keeps that and B becomes the base.
  std::stable_sort(group.begin(), group.end(), [](const FixMsg& a, const FixMsg& b) { return observed_before(b, a); });
  FixMsg live = std::move(group.front());
  // Points into group, which is neither resized nor reordered from here on. The base is not
  // listed, so an observation equal to it still goes through a full fold.
  std::vector<const FixMsg*> kept;
  for (std::size_t i = 1; i < group.size(); ++i) {
    const FixMsg& m = group[i];
    if (std::any_of(kept.begin(), kept.end(), [&](const FixMsg* k) { return repeats(m, *k); })) {
      fold_event_facts(live, m);
      continue;
    }
    // live is copied in rather than moved, so a refused fold leaves it intact and costs only this
    // observation. A refused one is not added to kept either.
    Result<FixMsg> folded = fold_observation(live, m);
    if (!folded) {
      errors.push_back(std::move(folded.error()));
      continue;
    }
    live = std::move(*folded);
    kept.push_back(&m);
  }
  return live;
}

}  // namespace

std::optional<std::string> observation_event(const FixMsg& message) {
  // A message already chained to a previous event, or a snapshot, must not be folded under its
  // session event and so passes alone.
  if (message.event().prevuuid || instant_fact(message, kSnapunix)) return std::nullopt;
  return text_fact(message, kMsgsesseventid);
}

std::vector<FixMsg> fold_batch_observations(std::vector<FixMsg> messages, std::vector<Error>& errors,
                                            std::vector<std::size_t>* firsts) {
  // The group of each message, by the position of its first observation; a
  // batch where no session event repeats comes back as it is.
  std::vector<std::size_t> group_of(messages.size());
  std::unordered_map<std::string, std::size_t> by_event;
  by_event.reserve(std::min<std::size_t>(messages.size(), 4096));
  bool repeated = false;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    group_of[i] = i;
    std::optional<std::string> event = observation_event(messages[i]);
    if (!event) continue;
    // The first message to name an event opens its group, and later ones take its position: events
    // X, Y, X give group_of 0, 1, 0 and firsts 0, 1.
    auto [at, opened] = by_event.try_emplace(std::move(*event), i);
    if (!opened) {
      group_of[i] = at->second;
      repeated = true;
    }
  }
  // Filled before the early return, so the positions are also valid for a batch in which nothing
  // repeats.
  if (firsts != nullptr) {
    firsts->clear();
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (group_of[i] == i) firsts->push_back(i);
  }
  if (!repeated) return messages;
  std::vector<std::vector<FixMsg>> groups(messages.size());
  for (std::size_t i = 0; i < messages.size(); ++i) groups[group_of[i]].push_back(std::move(messages[i]));
  std::vector<FixMsg> out;
  out.reserve(by_event.size());
  // Groups sit at the position of their first message, so walking them in order puts the answers
  // in step with firsts. The slots of later observations are empty and skipped, and each other
  // slot yields exactly one message.
  for (std::vector<FixMsg>& group : groups) {
    if (group.empty()) continue;
    if (group.size() == 1) out.push_back(std::move(group.front()));
    else out.push_back(fold_group(std::move(group), errors));
  }
  return out;
}

std::vector<Result<FixMsg>> fold_parsed_observations(std::vector<Result<FixMsg>> answers) {
  // Where no session event repeats the answers stand as they were read.
  {
    // This pass only reads, so the answers can be returned untouched when no event comes twice.
    std::unordered_set<std::string> seen;
    bool repeated = false;
    for (const Result<FixMsg>& answer : answers)
      if (answer)
        if (std::optional<std::string> event = observation_event(*answer))
          if (!seen.insert(std::move(*event)).second) {
            repeated = true;
            break;
          }
    if (!repeated) return answers;
  }
  std::vector<FixMsg> messages;
  messages.reserve(answers.size());
  // Each refused line with the number of messages read before it.
  std::vector<std::pair<std::size_t, Error>> refused_lines;
  for (Result<FixMsg>& answer : answers) {
    if (answer) messages.push_back(std::move(*answer));
    else refused_lines.emplace_back(messages.size(), std::move(answer.error()));
  }
  std::vector<Error> refused_folds;
  std::vector<std::size_t> firsts;
  std::vector<FixMsg> folded = fold_batch_observations(std::move(messages), refused_folds, &firsts);
  std::vector<Result<FixMsg>> out;
  out.reserve(refused_folds.size() + refused_lines.size() + folded.size());
  for (Error& e : refused_folds) out.emplace_back(std::unexpected(std::move(e)));
  std::size_t line = 0;
  for (std::size_t k = 0; k < folded.size(); ++k) {
    // A refused line goes in front of the first answer whose first observation came after it. For
    // X, refused, X, Y the line is noted at 1 and firsts is 0, 2, which gives the folded X, the
    // refusal, then Y.
    for (; line < refused_lines.size() && refused_lines[line].first <= firsts[k]; ++line)
      out.emplace_back(std::unexpected(std::move(refused_lines[line].second)));
    out.push_back(std::move(folded[k]));
  }
  // Lines refused after the first observation of the last answer have no later message to stand in
  // front of, so they close the list.
  for (; line < refused_lines.size(); ++line) out.emplace_back(std::unexpected(std::move(refused_lines[line].second)));
  return out;
}

}  // namespace kestrum::fix
