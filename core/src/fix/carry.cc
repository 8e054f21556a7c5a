/*
 * Completes one event's facts from another's, field by field, writing only where the target states
 * nothing or holds a placeholder; CFI codes are the exception, being merged when both sides have
 * one. Each step also records whether it altered the target, and the carry functions return that
 * as one flag.
 */
#include "kestrum/fix/carry.h"

#include <algorithm>

#include "kestrum/security_code/cfi.h"

namespace kestrum::fix {

namespace {

// Inserts the source's entries whose key the target lacks (restricted to
// `keys` when given); whether any was inserted.
bool carry_map(std::map<std::string, std::string, std::less<>>& target,
               const std::map<std::string, std::string, std::less<>>& source,
               std::span<const std::string_view> keys = {}) {
  bool changed = false;
  for (const auto& [key, value] : source) {
    // An empty key list means no restriction, so it carries every missing entry rather than none.
    if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    // Presence decides, not the value: target {A:1} with source {A:2, B:3} becomes {A:1, B:3}.
    if (target.contains(key)) continue;
    target.emplace(key, value);
    changed = true;
  }
  return changed;
}

}  // namespace

std::optional<std::string> merge_miccode(const std::optional<std::string>& target,
                                         const std::optional<std::string>& source) {
  if (!target || *target == "XXXX") return source;
  return target;
}

bool carry_event_facts(EventFacts& target, const EventFacts& source, bool with_side) {
  bool changed = false;
  // When both sides say "XXX" nothing is written, so no change is reported.
  if (target.currency == "XXX" && source.currency != target.currency) {
    target.currency = source.currency;
    changed = true;
  }
  if (with_side && target.side == 0 && source.side != 0) {
    target.side = source.side;
    changed = true;
  }
  // An empty string counts as missing on both sides: it can be replaced, but is never carried
  // over.
  if ((!target.unit || target.unit->empty()) && source.unit && !source.unit->empty()) {
    target.unit = source.unit;
    changed = true;
  }
  if ((!target.ticker || target.ticker->empty()) && source.ticker && !source.ticker->empty()) {
    target.ticker = source.ticker;
    changed = true;
  }
  // The |= form runs the carry even when changed is already true; a short-circuiting || would skip
  // it.
  changed |= carry_map(target.securityids, source.securityids);
  if (target.cficode && source.cficode) {
    std::optional<std::string> merged = security_code::merge_cfi_codes(*target.cficode, *source.cficode);
    // A merged code replaces the target's only if its category is known and it differs; otherwise
    // the target keeps its own.
    if (merged && security_code::lookup_cfi_category(*merged) && *merged != *target.cficode) {
      target.cficode = std::move(merged);
      changed = true;
    }
  } else if (source.cficode) {
    target.cficode = source.cficode;
    changed = true;
  }
  // Comparing before and after detects the change, including "XXXX" giving way to no MIC when the
  // source has none.
  std::optional<std::string> mic = merge_miccode(target.miccode, source.miccode);
  if (mic != target.miccode) {
    target.miccode = std::move(mic);
    changed = true;
  }
  return changed;
}

bool carry_identifiers(EventFacts& target, const EventFacts& source) {
  bool changed = false;
  if (!target.tif && source.tif) {
    target.tif = source.tif;
    changed = true;
  }
  if (!target.tradable && source.tradable) {
    target.tradable = source.tradable;
    changed = true;
  }
  changed |= carry_map(target.accountids, source.accountids);
  changed |= carry_map(target.userids, source.userids);
  // Unlike the two maps above, alternative identifiers outside the follow keys stay behind, and
  // keys must match exactly, case included.
  changed |= carry_map(target.altids, source.altids, kDefaultFollowKeys);
  return changed;
}

}  // namespace kestrum::fix
