#pragma once
// Facts an operation takes over from the one it follows: a later execution
// report that only names its order is completed from the order. Each carry
// fills only what the follower lacks; what it states itself wins.
#include <array>
#include <optional>
#include <string>
#include <map>
#include <string_view>

#include "kestrum/fix/message.h"
#include "kestrum/fix/properties.h"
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

// ---- The message form ----------------------------------------------------------------
// The same rules over two messages; what the target takes over stays in
// step with its content (identifiers are written into the fields that state
// their keys), and the target settles again when it changed.

// The tag of the field stating `key` on `map` (keys compared ignoring ASCII
// case; records naming a role do not count): InvalidRecord at
// "$.<map>.<key>" when no field states it.
Result<int32_t> resolve_idmap_field(const FixRegistry& registry, IdMapName map, std::string_view key);
bool carry_event_facts(FixMsg& target, const FixMsg& source, bool with_side);
// Account and user identifiers, and alternative identifiers under the keys
// the registry's identifier-map sources on altids follow.
bool carry_identifiers(FixMsg& target, const FixMsg& source);
// The source's cross code when it states one the target does not share,
// then the target's cross identity from its code; whether it changed.
bool carry_crosscode(FixMsg& target, const FixMsg& source);
// The earlier execution instant (a message's own, else its currunix when it
// follows nothing and reports an execution) and the earlier recording
// instant; whether either changed.
bool carry_instants(FixMsg& target, const FixMsg& source);

// Feeds the chain position to a fact digest: "state", the state code,
// "seqnum", the count as 8 little-endian bytes and, when present,
// "prevuuid" and its 16 bytes, each item followed by one zero byte. `Sink`
// is any hash state with `write(std::string_view)`.
template <class Sink>
void digest_chain_position(Sink& sink, const EventFacts& event) {
  static constexpr char kZero[1] = {0};
  auto item = [&](std::string_view bytes) {
    sink.write(bytes);
    sink.write(std::string_view(kZero, 1));
  };
  item("state");
  item(event.state);
  item("seqnum");
  char count[8];
  for (int i = 0; i < 8; ++i) count[i] = static_cast<char>(static_cast<uint8_t>(event.seqnum >> (8 * i)));
  item(std::string_view(count, 8));
  if (event.prevuuid) {
    item("prevuuid");
    item(std::string_view(reinterpret_cast<const char*>(event.prevuuid->data()), 16));
  }
}

}  // namespace kestrum::fix
