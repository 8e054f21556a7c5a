#pragma once
// Facts an operation takes over from the one it follows: a later execution
// report that only names its order is completed from the order. Each carry
// fills only what the follower lacks; what it states itself wins.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/fix/message.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::fix {

// The alternative-identifier keys an event record carries from the one it
// follows.
inline constexpr std::array<std::string_view, 7> kDefaultFollowKeys = {
    "ORDERID",          "PARENTORDERID",         "PARENTCLORDID",         "TRANSVERSALKEY",
    "SECONDARYORDERID", "EXCHANGECLIENTORDERID", "OMSDEALERPARENTORDERID"};

// The target's MIC unless it has none or states "XXXX": then the source's.
std::optional<std::string> merge_miccode(const std::optional<std::string>& target,
                                         const std::optional<std::string>& source);

// Currency, side (only with `with_side`), unit, ticker, security
// identifiers, CFI code and MIC; whether the target changed.
bool carry_event_facts(EventFacts& target, const EventFacts& source, bool with_side);

// Time in force, tradability, account and user identifiers, and the
// alternative identifiers under the default follow keys; whether the target
// changed.
bool carry_identifiers(EventFacts& target, const EventFacts& source);

// Feeds the chain position (state, seqnum, prevuuid when present) to a fact
// digest.
void digest_chain_position(xxhash::Xxh3State& state, const EventFacts& event);

}  // namespace kestrum::fix
