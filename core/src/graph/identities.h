#pragma once
// The market event record and the identities derived from its facts.
//
// Every event carries a content code (`currhashcode`, the XXH3-64 of what it
// states), its own identity (`curruuid`, a UUIDv7 ordered by millisecond and
// sequence whose payload is seeded by the cross hash) and the identity of
// its lifecycle (`crossuuid`, a version 8 UUID of the cross code's XXH3-64,
// or the event's own identity where it names no cross code). Whatever
// changes a fact those depend on goes through one of the operations here, so
// the identities always follow the facts.
//
// An instant a UUIDv7 cannot hold (before 1970, or past 2^48 milliseconds)
// gives the nil identity and an error: an event never keeps the identity of
// the facts it stated before.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/error.h"
#include "kestrum/graph/lanes.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/securityid/security_id.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::graph {

using uuid::UuidBytes;

struct MarketOperation;

// What a market operation is, as its digest names it.
enum class OperationKind : uint8_t { Order = 1, Quote = 2, Execution = 3, Trade = 4 };
std::string_view operation_kind_label(OperationKind kind) noexcept;

// The book entry an operation of a book message carries.
struct BookEntryFacts {
  // 0 to 5: new, change, delete, deletethru, deletefrom, overlay; nothing
  // for an entry of a snapshot.
  std::optional<uint8_t> update_action;
  std::optional<std::string> bookscope;
  std::optional<int32_t> position;
  std::optional<int128> price;
  std::optional<int128> size;
};

// The facts of one event. Decimals are counts at 18 fractional digits.
struct EventRecord {
  // Facts of every element.
  std::optional<int128> price, quantity, lastpx, lastqty, avgpx, cumqty, leavesqty, prevpx, prevqty, spotrate,
      forwardpoints;
  UuidBytes curruuid{};
  UuidBytes crossuuid{};
  std::string crosscode;
  std::vector<UuidBytes> srcuuids;  // ascending, each once
  std::string currency = "XXX";
  std::string unit;
  std::optional<std::string> cficode, miccode, ticker;
  uint64_t currhashcode = 0;
  uint64_t crosshashcode = 0;
  std::vector<securityid::SecurityId> securityids;  // at most one per source, by source name
  std::map<std::string, std::string> metadata;
  uint8_t side = 0;
  // Facts of an event at an instant.
  std::optional<UuidBytes> prevuuid;
  std::optional<int64_t> creaunix, execunix, recdunix, exprtime, prevunix, snapunix;
  std::string state = "00UNKNOWN";
  int64_t currunix = 0;
  uint64_t seqnum = 0;
  // Facts of an operation.
  std::optional<uint32_t> marketoperationid;
  std::optional<std::string> tif;
  std::vector<std::pair<std::string, std::string>> accountids, userids, altids;  // by key
  std::optional<Lane> bid, ask;
  std::optional<bool> tradable;
  // The (name, value) identifiers the event is known by (order and message
  // identifiers), by name; no digest reads them.
  std::vector<std::pair<std::string, std::string>> identifiers;
  // The market-operation record the event belongs to, when it has one.
  // Shared, never changed through the link; two events are equal only when
  // they link the same record.
  std::shared_ptr<const MarketOperation> operation;

  friend bool operator==(const EventRecord&, const EventRecord&) = default;
};

// ---- Lanes and identifiers ---------------------------------------------------------------

// One side of a quote as stated: the lane's six facts, each optional.
struct QuoteSide {
  std::optional<int128> price, spotrate, forwardpoints, quantity;
  std::optional<std::string> currency, unit;
};
// The lane a quoted side states; nothing for no side or one stating nothing.
std::optional<Lane> lane_from_quote_side(const std::optional<QuoteSide>& side);
// Replace the event's lane with the one the side states (cleared when it
// states none). The content code is the caller's to settle.
void set_bid_lane(EventRecord& event, const std::optional<QuoteSide>& side);
void set_ask_lane(EventRecord& event, const std::optional<QuoteSide>& side);
// Takes the identifier under `key` out; whether there was one.
bool remove_event_identifier(EventRecord& event, std::string_view key);

// ---- Digests -----------------------------------------------------------------------------

// The writer fed with every digested fact of the event, unfinished, so a
// builder may add its own bytes before taking the digest.
FactWriter digest_event_facts(const EventRecord& event);
// The facts every element shares (up to the bridge's own metadata).
FactWriter digest_core_facts(const EventRecord& event);

// ---- Identities --------------------------------------------------------------------------

// The version 8 identity of a 64-bit code: 00000000-0000-8000-vxxx-..., its
// low 62 bits in the last 62 bits.
UuidBytes content_identity(uint64_t code) noexcept;
// curruuid from currunix, currhashcode, seqnum and crosshashcode, then
// crossuuid. An instant out of the UUIDv7 range gives the nil curruuid and
// an error.
Status project_event_identity(EventRecord& event);
// crosshashcode from crosscode; when it moved, the identities again.
Status settle_cross_identity(EventRecord& event);
// A new cross code and the identities it implies.
Status set_text_and_identity(EventRecord& event, std::string crosscode);
// A new instant and the identities it implies (the cross hash stays).
Status redate_event(EventRecord& event, int64_t currunix);
void set_event_state(EventRecord& event, std::string state);
// The national identifier an ISIN implies, unless its source is stated.
void add_isin_security_ids(EventRecord& event);
// A sideless event takes the side of its one quoted lane and that lane's
// facts where it states none; the lane of its side is completed from the
// event's own facts.
void price_from_quote_side(EventRecord& event);
// The whole refresh after a builder changed an event: the ISIN's
// identifiers, the quoted side, the cross identity, the content code
// (with the operation kind and the book entry), then the identities.
Status refresh_event_identity(EventRecord& event, OperationKind kind, const BookEntryFacts* entry = nullptr);
// The ISIN's identifiers, the cross identity, the content code of the
// element facts alone, then the identities.
Status refresh_identity_from_isin(EventRecord& event);

// ---- Chains -----------------------------------------------------------------------------

// Whether a state code is open: two leading digits ranking it below 80
// ("40TRADE" is, "90CANCELED" and "7" are not).
bool state_rank_is_open(std::string_view state) noexcept;

// The span of one chain: creaunix the earlier, exprtime the later, state
// the further by its two-digit rank; whether anything changed.
bool merge_event_span(EventRecord& event, const EventRecord& other);
// The event chained after its live predecessor: execution clock, chain
// position, cross code, chain facts, previous amounts and the facts it
// lacks taken over, then settled again. Nothing when the predecessor does
// not apply (the same identity, or a later instant) or nothing changed.
Result<std::optional<EventRecord>> follow_event(EventRecord event, const EventRecord& predecessor);
// A second statement of one event folded into the first: the second's
// chain position, the earlier execution and recording clocks, the chain
// facts, then settled again.
Result<EventRecord> restate_event(EventRecord first, const EventRecord& second);

// ---- Lists of identities and event columns -----------------------------------------------

// The uuid members of a serie value, in order; any other value gives none.
std::vector<UuidBytes> identities_of_value(const Scalar& value);
// Ascending, each once (left alone when already so).
void sort_identities(std::vector<UuidBytes>& ids);
// Nothing when `added` brings nothing new, else the sorted union.
std::optional<std::vector<UuidBytes>> union_identities(std::span<const UuidBytes> present,
                                                       std::span<const UuidBytes> added);

enum class EventColumn : uint8_t {
  Currunix, Creaunix, Execunix, Recdunix, Exprtime, Prevunix, Snapunix, Curruuid, Crossuuid, Crosscode,
  Currhashcode, Crosshashcode, Prevuuid, Seqnum, Srcuuids, State
};
inline constexpr std::size_t kEventColumnCount = 16;
std::string_view event_column_name(EventColumn column) noexcept;
DataType event_column_type(EventColumn column);

}  // namespace kestrum::graph
