/*
 * Brings facts that one message states into another: event facts with security identifiers, id map
 * entries, the cross code and two instants. Each carry function writes to `target`, reads
 * `source`, and returns whether it carried or changed something. Values written straight into the
 * target's event are followed by a merge mark, a settle, a projection or a stated-instant mark,
 * while id map entries pass through the target's own setters, which may refuse them.
 */
#include "kestrum/fix/carry.h"

#include <string>
#include <utility>
#include <vector>

#include "kestrum/error/try.h"
#include "kestrum/fix/idmap_sources.h"
#include "kestrum/fix/instants.h"
#include "kestrum/fix/message_access.h"
#include "kestrum/fix/observations.h"
#include "kestrum/fix/registry.h"
#include "kestrum/fix/security_statement.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/hash/xxh3.h"
#include "kestrum/string/fold.h"

namespace kestrum::fix {
namespace {

using IdMap = std::map<std::string, std::string, std::less<>>;

// Keys of the event's `other` map, where both instants are held as DateTime64 scalars.
constexpr int32_t kExecunixTag = 65062;
constexpr int32_t kRecdunixTag = 65063;

IdMap& map_of(EventFacts& event, IdMapName map) {
  switch (map) {
    case IdMapName::AccountIds: return event.accountids;
    case IdMapName::UserIds: return event.userids;
    case IdMapName::AltIds: return event.altids;
  }
  return event.altids;
}

// The mutable overload only selects a member and writes nothing, and the result goes back out as
// const.
const IdMap& map_of(const EventFacts& event, IdMapName map) {
  return map_of(const_cast<EventFacts&>(event), map);
}

// A tag that is absent, or held as another scalar kind, counts as not stated.
std::optional<int64_t> instant_of(const FixMsg& m, int32_t tag) {
  auto it = m.event().other.find(tag);
  if (it == m.event().other.end() || it->second.kind() != scalar::ScalarKind::DateTime64)
    return std::nullopt;
  return instant_ns(it->second);
}

// Writes the source's entries of one map the target lacks into the
// target's content and its map; `keys` restricts them when given.
bool carry_message_map(FixMsg& target, const FixMsg& source, IdMapName map,
                       const std::vector<std::string>* keys) {
  // Copied: writing into the target never changes what the source states,
  // even where the two are one message.
  const IdMap from = map_of(source.event(), map);
  bool changed = false;
  for (const auto& [key, value] : from) {
    // A null `keys` lets every entry through, whereas an empty list lets none through.
    if (keys && std::ranges::find(*keys, key) == keys->end()) continue;
    // A key no field of the target's registry states is not carried.
    Result<bool> set = map == IdMapName::AccountIds ? set_account_id(target, key, value)
                       : map == IdMapName::UserIds  ? set_user_id(target, key, value)
                                                    : set_alt_id(target, key, value);
    // A setter that fails counts as no change, and the loop goes on with the next key.
    changed |= set && *set;
  }
  return changed;
}

}  // namespace

// Takes the first source, in idmap_sources order, whose map and key match, ignoring ASCII case.
// Sources with a role are passed over, so a key known only through them ends in the error below.
Result<int32_t> resolve_idmap_field(const FixRegistry& registry, IdMapName map, std::string_view key) {
  for (const IdMapSource& source : idmap_sources(registry))
    if (source.record.map == map && !source.record.role && string::equal_ignoring_ascii_case(source.record.key.view(), key))
      return source.tag;
  return std::unexpected(Error::invalid_record(
      Text::from_lossy("$." + std::string(idmap_name_text(map)) + "." + std::string(key)),
      Text::from_static("no FIX field states this key; it cannot be written")));
}

bool carry_event_facts(FixMsg& target, const FixMsg& source, bool with_side) {
  // Works on a copy, so the target stays untouched when there is nothing to carry.
  EventFacts facts = target.event();
  if (!carry_event_facts(facts, source.event(), with_side)) return false;
  // Identifiers the message holds a field of its own for are stated
  // through it; the others are noted, standing with the event.
  std::vector<std::pair<int32_t, Scalar>> stated;
  std::vector<securityid::SecurityId> noted;
  for (const auto& [source_name, code] : facts.securityids) {
    // Identifiers the target already has are neither stated nor noted again.
    if (target.event().securityids.contains(source_name)) continue;
    // The names are matched exactly, and 0 means the message has no field of its own for that
    // source. An identifier of such a source that build_security_id refuses joins neither list and
    // simply stays in `facts`.
    const int32_t tag = source_name == "ISIN" ? 65055 : source_name == "BLOOMBERG" ? 65059 : source_name == "FIGI" ? 65061 : 0;
    if (tag != 0) stated.emplace_back(tag, Scalar::string(Text::from_lossy(code)));
    else if (Result<securityid::SecurityId> id = securityid::build_security_id(source_name, code)) noted.push_back(*id);
  }
  // The noted ones enter through note_security_id, which keeps them with
  // the message's own.
  for (const securityid::SecurityId& id : noted) facts.securityids.erase(std::string(securityid::id_source_text(id)));
  // This replaces the whole event, so it must come before note_security_id, whose additions it
  // would otherwise overwrite.
  MessageAccess::event(target) = std::move(facts);
  for (const securityid::SecurityId& id : noted) note_security_id(target, id);
  MessageAccess::mark_merged(target);
  // Settles directly when no field has to be written or when put_field_values does not succeed.
  if (stated.empty() || !target.put_field_values(stated)) MessageAccess::settle(target);
  return true;
}

bool carry_identifiers(FixMsg& target, const FixMsg& source) {
  bool changed = false;
  EventFacts& event = MessageAccess::event(target);
  bool facts = false;
  // Only fills a gap: a value the target already has is kept, even where the source differs.
  if (!event.tif && source.event().tif) {
    event.tif = source.event().tif;
    facts = true;
  }
  if (!event.tradable && source.event().tradable) {
    event.tradable = source.event().tradable;
    facts = true;
  }
  if (facts) MessageAccess::mark_merged(target);
  changed |= facts;
  changed |= carry_message_map(target, source, IdMapName::AccountIds, nullptr);
  changed |= carry_message_map(target, source, IdMapName::UserIds, nullptr);
  // Without a registry this list stays empty, and since it is passed as a non-null pointer, no
  // AltIds entry is carried then.
  std::vector<std::string> follow;
  if (target.registry())
    for (const IdMapSource& s : idmap_sources(*target.registry()))
      if (s.record.map == IdMapName::AltIds && s.record.follow) follow.push_back(s.record.key.to_string());
  changed |= carry_message_map(target, source, IdMapName::AltIds, &follow);
  if (changed) MessageAccess::settle(target);
  return changed;
}

// Unlike carry_identifiers, a non-empty source code replaces a different one in the target; an
// empty or absent one leaves the target's code alone.
bool carry_crosscode(FixMsg& target, const FixMsg& source) {
  EventFacts& event = MessageAccess::event(target);
  const std::optional<std::string>& code = source.event().crosscode;
  bool changed = false;
  if (code && !code->empty() && event.crosscode != code) {
    event.crosscode = code;
    changed = true;
  }
  // Recomputed even when the code did not change, so the hash always follows the code; no code or
  // an empty one gives 0.
  uint64_t hash = event.crosscode && !event.crosscode->empty() ? xxhash::xxh3_64(*event.crosscode) : 0;
  // Copied before project runs, so that a changed crossuuid is also reported as a change.
  uuid::UuidBytes before = event.crossuuid;
  if (hash != event.crosshashcode) {
    event.crosshashcode = hash;
    changed = true;
  }
  MessageAccess::project(target);
  return changed || before != event.crossuuid;
}

// The earlier instant wins for both tags: with 100 in the target and 80 in the source, 80 is
// written; the other way round nothing changes.
bool carry_instants(FixMsg& target, const FixMsg& source) {
  auto candidate = [](const FixMsg& m) -> std::optional<int64_t> {
    if (std::optional<int64_t> own = instant_of(m, kExecunixTag)) return own;
    // An event with a prevuuid counts only through an instant it states itself; its currunix is
    // not used.
    if (m.event().prevuuid) return std::nullopt;
    if (is_actual_execution(m)) return m.event().currunix;
    return std::nullopt;
  };
  auto earlier = [](std::optional<int64_t> a, std::optional<int64_t> b) -> std::optional<int64_t> {
    if (a && b) return std::min(*a, *b);
    return a ? a : b;
  };
  bool changed = false;
  EventFacts& event = MessageAccess::event(target);
  // Compared with the stated instant, not the candidate: a target with no stated instant but a
  // currunix of 500, against a source at 700, gets 500 written.
  if (std::optional<int64_t> exec = earlier(candidate(target), candidate(source));
      exec && exec != instant_of(target, kExecunixTag)) {
    event.other[kExecunixTag] = utc_instant(*exec);
    MessageAccess::marks(target) |= kStatedExecunix;
    changed = true;
  }
  // Only stated instants count here; currunix is no fallback.
  if (std::optional<int64_t> rec = earlier(instant_of(target, kRecdunixTag), instant_of(source, kRecdunixTag));
      rec && rec != instant_of(target, kRecdunixTag)) {
    event.other[kRecdunixTag] = utc_instant(*rec);
    MessageAccess::marks(target) |= kStatedRecdunix;
    changed = true;
  }
  return changed;
}

}  // namespace kestrum::fix
