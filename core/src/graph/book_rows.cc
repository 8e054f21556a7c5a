/*
 * Describes book states as a typed row schema, builds row values from them, and checks that a
 * state equals what can be derived from its own contents. Column tables drive the schema, and the
 * push functions append values in the same order, since a row is a list of scalars matched to its
 * fields by position. The check settles each operation again, then compares components with the
 * book, then derives both sides' depth and finally the book's event. ProvenEntries carries proofs
 * from one check to the next, so entries, levels and depths that have not changed are not derived
 * again.
 */
#include "kestrum/graph/book_rows.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/idmap/idmap.h"
#include "kestrum/scalar/render.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/uuid/uuid.h"

namespace kestrum::graph {
namespace {

using datatype::DataType;
using datatype::DataTypeKindTag;
using scalar::ScalarKind;

// One column of the schema. A column has no link to its value but its place in the table:
// column_difference names the column at index i for the value pushed at index i. Reordering a
// table without its push function would put values under the wrong names.
struct Column {
  std::string_view name;
  std::string_view display;
  char type;  // see column_type
  bool nullable;
  std::string_view description = {};
};

// t timestamp, u uuid, s utf8, 8 uint64, U uuid serie, S state, d decimal,
// c ccy, n unit, e side, m idmap, C cfi, M mic, k metadata map, i int32,
// f timeinforce, b boolean, l lane, 4 uint32
constexpr std::array<Column, 16> kEventColumns = {{
    {"currunix", "CurrUnix", 't', false, "When the event happened: the settled instant, UTC."},
    {"creaunix", "CreaUnix", 't', true,
     "When the event was created, where that is known; the earliest its chain knows once followed."},
    {"execunix", "ExecUnix", 't', true,
     "The latest execution clock this lifecycle reached as of this event; an execution dates itself, following "
     "carries it, and duplicate statements keep their earliest observation."},
    {"recdunix", "RecdUnix", 't', true,
     "When this event was recorded, where that is known; the earliest its statements know."},
    {"exprtime", "ExprTime", 't', true,
     "When the event stops being good, where it does; the latest its chain knows once followed."},
    {"prevunix", "PrevUnix", 't', true, "When the event this one follows happened, where it follows one."},
    {"snapunix", "SnapUnix", 't', true,
     "The grid instant a walk read this event as the snapshot of; empty on every row no snapshot was taken of."},
    {"curruuid", "CurrUuid", 'u', false,
     "The event's identity: UUIDv7 ordered by millisecond and sequence, with a content payload seeded by its cross "
     "hash."},
    {"crossuuid", "CrossUuid", 'u', false,
     "The identity every event of one chain shares, derived from the code they share; the event's own where it "
     "names none."},
    {"crosscode", "CrossCode", 's', true,
     "The code every event of one chain shares, as the event spells it; empty where none."},
    {"currhashcode", "CurrHashCode", '8', false, "The XXH3-64 of what the event states."},
    {"crosshashcode", "CrossHashCode", '8', false, "The XXH3-64 of the cross code; zero where the event names none."},
    {"prevuuid", "PrevUuid", 'u', true, "The identity of the event this one follows, where it follows one."},
    {"seqnum", "SeqNum", '8', true, "The event's place in its chain: how many came before it."},
    {"srcuuids", "SrcUuids", 'U', true,
     "The sorted unique identities of the elements this event was read from: provenance, never its chain - no walk "
     "moves it."},
    {"state", "State", 'S', true,
     "The state the event reached, ranked so it sorts by lifecycle; 00UNKNOWN where nothing states one, the furthest "
     "its chain knows once followed."},
}};

// Must keep the order of push_market_values, which fills these nineteen places. The table is used
// in operations, executions, sides and the book itself, so a change here alters all four layouts.
// With no description given, column_field leaves that metadata entry out.
constexpr std::array<Column, 19> kMarketColumns = {{
    {"price", "Price", 'd', true},
    {"currency", "Currency", 'c', false},
    {"quantity", "Quantity", 'd', true},
    {"unit", "Unit", 'n', false},
    {"side", "Side", 'e', false},
    {"securityids", "Security IDs", 'm', true},
    {"cficode", "CFI", 'C', true},
    {"miccode", "MIC", 'M', true},
    {"lastpx", "Last Price", 'd', true},
    {"lastqty", "Last Quantity", 'd', true},
    {"avgpx", "Average Price", 'd', true},
    {"cumqty", "Cumulative Quantity", 'd', true},
    {"leavesqty", "Leaves Quantity", 'd', true},
    {"prevpx", "Previous Price", 'd', true},
    {"prevqty", "Previous Quantity", 'd', true},
    {"spotrate", "Spot Rate", 'd', true},
    {"forwardpoints", "Forward Points", 'd', true},
    {"ticker", "Ticker", 's', true},
    {"metadata", "Metadata", 'k', true},
}};

// Paired by place with push_operation_values. Only operations and executions carry these columns;
// a side or a book has none of them.
constexpr std::array<Column, 8> kOperationColumns = {{
    {"marketoperationid", "Market MarketOperation ID", 'i', true},
    {"tif", "Time In Force", 'f', true},
    {"tradable", "Tradable", 'b', true},
    {"accountids", "Account IDs", 'm', true},
    {"userids", "User IDs", 'm', true},
    {"altids", "Alternate IDs", 'm', true},
    {"bid", "Bid", 'l', true},
    {"ask", "Ask", 'l', true},
}};

// Paired by place with push_book_entry_values. A column added here needs a value in both branches
// there, including the one that writes five nulls for an operation without book facts.
constexpr std::array<Column, 5> kBookEntryColumns = {{
    {"mdupdateaction", "MD Update Action", 's', true},
    {"bookscope", "Book Scope", 's', true},
    {"mdentrypositionno", "MD Entry Position", '4', true},
    {"mdentrypx", "MD Entry Price", 'd', true},
    {"mdentrysize", "MD Entry Size", 'd', true},
}};

// Decimal columns and the decimal members of a lane share this type. The values get their scale
// separately, from kLaneScale in decimal_value, so the two must agree.
Result<DataType> decimal_type() { return datatype::decimal_datatype_by_width(38, 18); }

// A lane is a nested struct with all members nullable. The decimal type is made once and copied
// into price, spotrate, forwardpoints and quantity.
Result<DataType> lane_type() {
  KS_ASSIGN_OR_RETURN(DataType dec, decimal_type());
  std::vector<Field> fields;
  fields.reserve(6);
  fields.push_back(field::new_field("price", dec, true));
  fields.push_back(field::new_field("spotrate", dec, true));
  fields.push_back(field::new_field("forwardpoints", dec, true));
  fields.push_back(field::new_field("currency", DataType::of(DataTypeKindTag::Ccy), true));
  fields.push_back(field::new_field("quantity", dec, true));
  fields.push_back(field::new_field("unit", DataType::of(DataTypeKindTag::Unit), true));
  return datatype::struct_datatype(std::move(fields));
}

// Turns a table's type letter into a data type. The letters come from the constant tables and not
// from input, so an unknown one is a programming error and panics, while a type that cannot be
// built is returned as an error.
Result<DataType> column_type(char type) {
  switch (type) {
    case 't': return datatype::datetime64_datatype(datatype::TimeUnit::Nanosecond, datatype::kUtcZoneId);
    case 'u': return DataType::of(DataTypeKindTag::Uuid);
    case 's': return DataType::of(DataTypeKindTag::Utf8String);
    case '8': return DataType::of(DataTypeKindTag::UInt64);
    case '4': return DataType::of(DataTypeKindTag::UInt32);
    case 'i': return DataType::of(DataTypeKindTag::Int32);
    case 'b': return DataType::of(DataTypeKindTag::Boolean);
    case 'U':
      return datatype::serie_datatype(DataTypeKindTag::Serie,
                                      field::new_field("srcuuid", DataType::of(DataTypeKindTag::Uuid), false));
    case 'S': return DataType::of(DataTypeKindTag::State);
    case 'd': return decimal_type();
    case 'c': return DataType::of(DataTypeKindTag::Ccy);
    case 'n': return DataType::of(DataTypeKindTag::Unit);
    case 'e': return DataType::of(DataTypeKindTag::Side);
    case 'C': return DataType::of(DataTypeKindTag::CfiCode);
    case 'M': return DataType::of(DataTypeKindTag::MicCode);
    case 'f': return DataType::of(DataTypeKindTag::TimeInForce);
    case 'm': return idmap::idmap_datatype();
    case 'k':
      return datatype::map_entries_field(DataType::of(DataTypeKindTag::Utf8String),
                                         DataType::of(DataTypeKindTag::Utf8String), true);
    case 'l': return lane_type();
    default: panic("a market column has a known type");
  }
}

// Every column gets a display entry, but a description entry is written only when the table has
// one, so readers of the metadata must accept its absence.
Result<Field> column_field(const Column& c) {
  KS_ASSIGN_OR_RETURN(DataType type, column_type(c.type));
  Field f = field::new_field(c.name, std::move(type), c.nullable);
  KS_TRY(field::set_metadata_entry(f, "display", c.display));
  if (!c.description.empty()) KS_TRY(field::set_metadata_entry(f, "description", c.description));
  return f;
}

// Stops at the first column that fails, leaving the fields appended so far in `out`. The callers
// give up their partly filled list in that case.
template <std::size_t N>
Status append_columns(std::vector<Field>& out, const std::array<Column, N>& columns) {
  for (const Column& c : columns) {
    KS_ASSIGN_OR_RETURN(Field f, column_field(c));
    out.push_back(std::move(f));
  }
  return {};
}

// An execution has the four tables' columns, 16 + 19 + 8 + 5 = 48, but no nested executions of its
// own, which keeps the type from containing itself. With `serie` false the bare item is returned,
// and `name` and `nullable_serie` have no effect.
Result<Field> execution_field(std::string_view name, bool nullable_serie, bool serie) {
  std::vector<Field> fields;
  fields.reserve(48);
  KS_TRY(append_columns(fields, kEventColumns));
  KS_TRY(append_columns(fields, kMarketColumns));
  KS_TRY(append_columns(fields, kOperationColumns));
  KS_TRY(append_columns(fields, kBookEntryColumns));
  Field item = field::new_field("execution", datatype::struct_datatype(std::move(fields)), false);
  if (!serie) return item;
  return field::new_field(name, datatype::serie_datatype(DataTypeKindTag::Serie, std::move(item)), nullable_serie);
}

// A side has 6 + 19 + 2 = 27 members: the picked event columns, the market columns, and its two
// lists. side_value must push in this same order.
Result<Field> side_field(std::string_view name) {
  std::vector<Field> fields;
  fields.reserve(27);
  // These are places in kEventColumns: curruuid, crossuuid, crosscode, currhashcode, crosshashcode
  // and srcuuids. Inserting a column into that table shifts them, so the numbers must be changed
  // along with it.
  for (std::size_t i : {7, 8, 9, 10, 11, 14}) {
    KS_ASSIGN_OR_RETURN(Field f, column_field(kEventColumns[i]));
    fields.push_back(std::move(f));
  }
  KS_TRY(append_columns(fields, kMarketColumns));
  for (std::string_view list : {"live", "deltas"}) {
    KS_ASSIGN_OR_RETURN(Field item, market_operation_field());
    fields.push_back(field::new_field(list, datatype::serie_datatype(DataTypeKindTag::Serie, std::move(item)), false));
  }
  return field::new_field(name, datatype::struct_datatype(std::move(fields)), false);
}

// ---- Values ---------------------------------------------------------------------------

Scalar instant_value(int64_t ns) {
  return Scalar::temporal(ScalarKind::DateTime64, ns, datatype::TimeUnit::Nanosecond, datatype::kUtcZoneId);
}
Scalar optional_instant(const std::optional<int64_t>& v) { return v ? instant_value(*v) : Scalar::null(); }
Scalar decimal_value(const std::optional<int128>& v) { return v ? Scalar::d128(*v, kLaneScale) : Scalar::null(); }
Scalar text_value(std::string_view v) { return Scalar::string(Text::copy_unchecked(v)); }
Scalar optional_text(const std::optional<std::string>& v) { return v ? text_value(*v) : Scalar::null(); }

// An empty map becomes null, not an empty mapping, so the two cannot be told apart in a row. The
// columns filled this way are nullable for that reason.
Scalar map_value(const IdentifierMap& map, bool nullable_values) {
  (void)nullable_values;
  if (map.empty()) return Scalar::null();
  scalar::Pairs pairs;
  pairs.reserve(map.size());
  for (const auto& [k, v] : map) pairs.emplace_back(text_value(k), text_value(v));
  return Scalar::mapping_of(ScalarKind::SortedMap, Arc<scalar::Pairs>::make(std::move(pairs)));
}

// Keeps the pairs in the order the vector has them. Nothing is sorted here although the value is
// marked as a sorted map, so the order has to be settled before the facts reach this point. An
// empty list becomes null.
Scalar securityids_value(const std::vector<std::pair<std::string, std::string>>& ids) {
  if (ids.empty()) return Scalar::null();
  scalar::Pairs pairs;
  pairs.reserve(ids.size());
  for (const auto& [source, code] : ids) pairs.emplace_back(text_value(source), text_value(code));
  return Scalar::mapping_of(ScalarKind::SortedMap, Arc<scalar::Pairs>::make(std::move(pairs)));
}

// Pushes sixteen values in the order of kEventColumns. Empty text and empty lists become null
// where the column is nullable, while crosshashcode stays a plain zero because its column is not.
void push_event_values(std::vector<Scalar>& out, const EventHeader& e) {
  out.push_back(instant_value(e.currunix));
  out.push_back(optional_instant(e.creaunix));
  out.push_back(optional_instant(e.execunix));
  out.push_back(optional_instant(e.recdunix));
  out.push_back(optional_instant(e.exprtime));
  out.push_back(optional_instant(e.prevunix));
  out.push_back(optional_instant(e.snapunix));
  out.push_back(Scalar::uuid(e.curruuid));
  out.push_back(Scalar::uuid(e.crossuuid));
  out.push_back(e.crosscode.empty() ? Scalar::null() : text_value(e.crosscode));
  out.push_back(Scalar::u64(e.currhashcode));
  out.push_back(Scalar::u64(e.crosshashcode));
  out.push_back(e.prevuuid ? Scalar::uuid(*e.prevuuid) : Scalar::null());
  // The first event of a chain has no predecessors and reads as null; the second reads as 1. A
  // reader must therefore take null as zero.
  out.push_back(e.seqnum == 0 ? Scalar::null() : Scalar::u64(e.seqnum));
  out.push_back(e.srcuuids.empty() ? Scalar::null() : scalar::serie_scalar_from_uuids(e.srcuuids));
  out.push_back(Scalar::code(ScalarKind::State, Text::copy_unchecked(e.state)));
}

// Pushes nineteen values in the order of kMarketColumns. value_difference runs it over both the
// derived and the stored facts, so a value pushed here is also a value that can be named in an
// error.
void push_market_values(std::vector<Scalar>& out, const ElementFacts& f) {
  out.push_back(decimal_value(f.price));
  out.push_back(Scalar::code(ScalarKind::Ccy, Text::copy_unchecked(f.currency)));
  out.push_back(decimal_value(f.quantity));
  out.push_back(Scalar::code(ScalarKind::Unit, Text::copy_unchecked(f.unit)));
  out.push_back(Scalar::side(f.side));
  out.push_back(securityids_value(f.securityids));
  out.push_back(f.cficode ? Scalar::code(ScalarKind::CfiCode, Text::copy_unchecked(*f.cficode)) : Scalar::null());
  out.push_back(f.miccode ? Scalar::code(ScalarKind::MicCode, Text::copy_unchecked(*f.miccode)) : Scalar::null());
  out.push_back(decimal_value(f.lastpx));
  out.push_back(decimal_value(f.lastqty));
  out.push_back(decimal_value(f.avgpx));
  out.push_back(decimal_value(f.cumqty));
  out.push_back(decimal_value(f.leavesqty));
  out.push_back(decimal_value(f.prevpx));
  out.push_back(decimal_value(f.prevqty));
  out.push_back(decimal_value(f.spotrate));
  out.push_back(decimal_value(f.forwardpoints));
  out.push_back(optional_text(f.ticker));
  out.push_back(map_value(f.metadata, true));
}

// Pushes eight values in the order of kOperationColumns, and serves both the rows and
// operation_difference. Absent lanes are null as a whole and not structs of nulls.
void push_operation_values(std::vector<Scalar>& out, const OperationEventData& e) {
  out.push_back(e.marketoperationid ? Scalar::i32(*e.marketoperationid) : Scalar::null());
  out.push_back(e.tif ? Scalar::code(ScalarKind::TimeInForce, Text::copy_unchecked(*e.tif)) : Scalar::null());
  out.push_back(e.tradable ? Scalar::boolean(*e.tradable) : Scalar::null());
  out.push_back(map_value(e.accountids, false));
  out.push_back(map_value(e.userids, false));
  out.push_back(map_value(e.altids, false));
  out.push_back(e.bid ? lane_value(*e.bid) : Scalar::null());
  out.push_back(e.ask ? lane_value(*e.ask) : Scalar::null());
}

// Pushes five values on both paths. Returning early without the nulls would leave the row short
// and shift whatever follows it, such as the executions member of market_operation_value.
void push_book_entry_values(std::vector<Scalar>& out, const std::optional<BookFacts>& b) {
  if (!b) {
    for (int i = 0; i < 5; ++i) out.push_back(Scalar::null());
    return;
  }
  out.push_back(b->mdupdateaction ? text_value(update_action_text(*b->mdupdateaction)) : Scalar::null());
  out.push_back(optional_text(b->bookscope));
  out.push_back(b->mdentrypositionno ? Scalar::u32(*b->mdentrypositionno) : Scalar::null());
  out.push_back(decimal_value(b->mdentrypx));
  out.push_back(decimal_value(b->mdentrysize));
}

// Has the same 48 values as market_operation_value without the leading kind and the trailing
// executions, matching execution_field.
Scalar execution_value(const MarketOperation& op) {
  std::vector<Scalar> members;
  members.reserve(48);
  push_event_values(members, op.event);
  push_market_values(members, op.event);
  push_operation_values(members, op.event);
  push_book_entry_values(members, op.book);
  return scalar::serie_scalar_from_values(std::move(members));
}

// Lays a side out in the order of side_field. Live entries are flattened level by level and in
// list order within a level, the same walk operations_of makes, so an index in an error path such
// as bid.live[3] is also the index in the row's list.
Scalar side_value(const BookSide& side) {
  std::vector<Scalar> members;
  members.reserve(27);
  const ElementFacts& f = side.facts;
  members.push_back(Scalar::uuid(f.curruuid));
  members.push_back(Scalar::uuid(f.crossuuid));
  members.push_back(f.crosscode.empty() ? Scalar::null() : text_value(f.crosscode));
  members.push_back(Scalar::u64(f.currhashcode));
  members.push_back(Scalar::u64(f.crosshashcode));
  members.push_back(f.srcuuids.empty() ? Scalar::null() : scalar::serie_scalar_from_uuids(f.srcuuids));
  push_market_values(members, f);
  std::vector<Scalar> live;
  live.reserve(side.live_count());
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& op : list) live.push_back(market_operation_value(*op));
  std::vector<Scalar> deltas;
  deltas.reserve(side.deltas.size());
  for (const MarketOperation& op : side.deltas) deltas.push_back(market_operation_value(op));
  // The two list fields are not nullable, so a side without entries or deltas gets an empty serie
  // and not null.
  members.push_back(live.empty() ? scalar::empty_serie_scalar() : scalar::serie_scalar_from_values(std::move(live)));
  members.push_back(deltas.empty() ? scalar::empty_serie_scalar()
                                   : scalar::serie_scalar_from_values(std::move(deltas)));
  return scalar::serie_scalar_from_values(std::move(members));
}

// ---- Checks ---------------------------------------------------------------------------

// `path` ("$.member...") is written from the row; the fault roots it at the
// row's ordinal.
Error row_error(uint64_t ordinal, std::string_view path, std::string reason) {
  if (path.starts_with("$.")) path.remove_prefix(2);
  return Error::invalid_record(Text::from_lossy(row_member_path(ordinal, path)), Text::from_lossy(reason));
}

// Writes the identity as one decimal number, reading its bytes with the most significant first. An
// identity whose last two bytes are 1 and 2, and the rest zero, gives 1 * 256 + 2, so "Uuid(258)".
// Digits come out lowest first and are therefore inserted at the front; the do-while makes an
// all-zero identity print one 0 and not nothing.
std::string uuid_debug(const Uuid& id) {
  uint128 v = 0;
  for (uint8_t b : id) v = (v << 8) | b;
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(v % 10)));
    v /= 10;
  } while (v != 0);
  return "Uuid(" + digits + ")";
}

std::string optional_debug(const std::optional<std::string>& v) {
  return v ? "Some(" + quoted(*v) + ")" : std::string("None");
}

// The scalar counterpart of optional_debug, so that an absent value reads "None" in both kinds of
// message.
std::string optional_scalar(const Scalar& v) {
  return v.is_null() ? std::string("None") : "Some(" + scalar::scalar_compact_text(v) + ")";
}

// The four identity facts in their order, then the value fields; `equal`
// says whether anything else differs. Answers the first difference.
struct Identities {
  Uuid curruuid, crossuuid;
  uint64_t currhashcode, crosshashcode;
};
Identities identities_of(const ElementFacts& f) { return {f.curruuid, f.crossuuid, f.currhashcode, f.crosshashcode}; }

// The order decides what is reported: a row wrong in both curruuid and currhashcode is named at
// curruuid. No result means only that these four agree, so callers still have to compare the rest
// of the facts.
std::optional<Error> identity_difference(uint64_t ordinal, const std::string& at, const Identities& canonical,
                                         const Identities& stored) {
  auto differ = [&](std::string_view fact, std::string expected, std::string got) {
    return row_error(ordinal, at + "." + std::string(fact),
                     "expected the value derived from the row " + expected + ", got " + got);
  };
  if (canonical.curruuid != stored.curruuid)
    return differ("curruuid", uuid_debug(canonical.curruuid), uuid_debug(stored.curruuid));
  if (canonical.crossuuid != stored.crossuuid)
    return differ("crossuuid", uuid_debug(canonical.crossuuid), uuid_debug(stored.crossuuid));
  if (canonical.currhashcode != stored.currhashcode)
    return differ("currhashcode", std::to_string(canonical.currhashcode), std::to_string(stored.currhashcode));
  if (canonical.crosshashcode != stored.crosshashcode)
    return differ("crosshashcode", std::to_string(canonical.crosshashcode), std::to_string(stored.crosshashcode));
  return std::nullopt;
}

// The first of `columns` whose values differ, a value on one side only
// counting as a difference.
template <std::size_t N>
std::optional<Error> column_difference(uint64_t ordinal, const std::string& at, const std::array<Column, N>& columns,
                                       const std::vector<Scalar>& canonical, const std::vector<Scalar>& stored,
                                       std::string_view wording) {
  // Both lists must hold at least N values in the order of the table, since they are indexed
  // without a size check. The columns after the first difference are not looked at.
  for (std::size_t i = 0; i < N; ++i) {
    const Scalar& a = canonical[i];
    const Scalar& b = stored[i];
    // Nulls are settled before the comparison, so compare_scalars sees only two present values.
    // Two nulls are the same, and a null against a value is a difference whichever side it is on.
    const bool same = a.is_null() ? b.is_null() : (!b.is_null() && scalar::compare_scalars(a, b) == 0);
    if (!same)
      return row_error(ordinal, at + "." + std::string(columns[i].name),
                       "expected the value derived from " + std::string(wording) + " " + optional_scalar(a) +
                           ", got " + optional_scalar(b));
  }
  return std::nullopt;
}

// Compares the facts in the form they have in a row, so the error can name a column and show both
// values. A fact without a market column, such as crosscode, gives no result here, which is why
// callers end with a general error of their own.
std::optional<Error> value_difference(uint64_t ordinal, const std::string& at, const ElementFacts& canonical,
                                      const ElementFacts& stored, std::string_view wording) {
  std::vector<Scalar> a, b;
  a.reserve(kMarketColumns.size());
  b.reserve(kMarketColumns.size());
  push_market_values(a, canonical);
  push_market_values(b, stored);
  return column_difference(ordinal, at, kMarketColumns, a, b, wording);
}

// The operation's further facts (its identifiers, time in force, lanes).
std::optional<Error> operation_difference(uint64_t ordinal, const std::string& at, const OperationEventData& canonical,
                                          const OperationEventData& stored) {
  // Works like value_difference, over the operation columns. The book entry columns are not
  // compared here, so a difference in them falls through to the last error of check_canonical.
  std::vector<Scalar> a, b;
  a.reserve(kOperationColumns.size());
  b.reserve(kOperationColumns.size());
  push_operation_values(a, canonical);
  push_operation_values(b, stored);
  return column_difference(ordinal, at, kOperationColumns, a, b, "the row");
}

// The path of an operation in one of the state's containers.
std::string container_path(std::string_view container, std::size_t index) {
  return "$." + std::string(container) + "[" + std::to_string(index) + "]";
}

// `canonical` is the work copy the operation is settled in: assigned over,
// it keeps its storage from one operation to the next.
Status check_canonical(const MarketOperation& op, uint64_t ordinal, std::string_view container, std::size_t index,
                       MarketOperation& canonical) {
  // The operation is compared with itself after settling: if settle_operation changes nothing, the
  // stored facts were already the derived ones. The comparison below covers the whole operation,
  // and the steps after it only look for the best member to name.
  canonical = op;
  settle_operation(canonical);
  if (canonical == op) return {};
  const std::string at = container_path(container, index);
  if (auto e = identity_difference(ordinal, at, identities_of(canonical.event), identities_of(op.event)))
    return std::unexpected(std::move(*e));
  if (canonical == op) return {};
  if (auto e = value_difference(ordinal, at, canonical.event, op.event, "the row")) return std::unexpected(std::move(*e));
  if (auto e = operation_difference(ordinal, at, canonical.event, op.event)) return std::unexpected(std::move(*e));
  // Reached when the operations differ in something the comparisons above do not cover, for
  // example a time, the state or a book fact. The row must still be refused, so the error is
  // placed at currhashcode.
  return std::unexpected(
      row_error(ordinal, at + ".currhashcode", "operation differs from its canonical finalized value"));
}

// The side's live depth as derived: its own facts when they hold it.
Result<ElementFacts> check_live_depth(const BookSide& side, uint64_t ordinal, std::string_view word) {
  const std::string at = "$." + std::string(word);
  Result<ElementFacts> derived = derive_live_depth(side);
  // A failed derivation names its path from the side, so it is moved under the side's place in the
  // row: "$.live[2].price" loses its "$" and becomes "$.bid.live[2].price". Errors of other kinds
  // carry no such path and are returned unchanged.
  if (!derived) {
    const auto* record = error_as<errors::InvalidRecord>(derived.error());
    if (!record) return derived;
    std::string path = record->path.to_string();
    if (!path.empty() && path.front() == '$') path.erase(0, 1);
    return std::unexpected(row_error(ordinal, at + path, record->reason.to_string()));
  }
  if (auto e = identity_difference(ordinal, at, identities_of(*derived), identities_of(side.facts)))
    return std::unexpected(std::move(*e));
  // The identities agree by now, but other facts may still differ, and the full comparison
  // decides. The derived facts are handed back because the book's event is derived from them
  // afterwards.
  if (*derived == side.facts) return derived;
  if (auto e = value_difference(ordinal, at, *derived, side.facts, "live depth")) return std::unexpected(std::move(*e));
  return std::unexpected(
      row_error(ordinal, at + ".currhashcode", "book side differs from its canonical live-depth value"));
}

// One of a state's lists of operations: a side's live entries (from its
// levels) or its deltas or the executions (from `values`).
struct Container {
  // The name doubles as the middle of error paths, as in "$.ask.deltas[0]". A non-null `side`
  // tells operations_of to walk levels; otherwise `values` is read. The container only borrows
  // from the book and the proof cache, so both must outlive it.
  std::string_view name;
  bool live = false;
  const BookSide* side = nullptr;
  std::span<const MarketOperation> values;
  // The live entries' proof, when they were all proved together.
  const ProvenEntries::ProvenLevels* proven = nullptr;
};

// The container's operations in order, laid into `out`.
std::span<const MarketOperation* const> operations_of(const Container& c, std::vector<const MarketOperation*>& out) {
  // The returned span looks into `out`, so the next call with the same vector ends the use of the
  // earlier span. Callers sharing one scratch vector must finish with one container before asking
  // for another.
  out.clear();
  if (c.side != nullptr) {
    for (const auto& [key, list] : c.side->levels)
      for (const LiveEntry& op : list) out.push_back(op.get());
  } else {
    for (const MarketOperation& op : c.values) out.push_back(&op);
  }
  return out;
}

using ProvenLevels = ProvenEntries::ProvenLevels;

// Folds one entry into the summary that lets a whole list be checked against a book at once.
// `tickers` counts distinct symbols only up to two: entries A, A, B take it through 1, 1, 2, where
// 2 means more than one. Entries without a symbol are not counted.
void take_into(ProvenLevels& p, const MarketOperation& op) {
  const OperationEventData& e = op.event;
  if (e.ticker) {
    if (p.tickers == 0) {
      p.tickers = 1;
      p.ticker = e.ticker;
    } else if (p.tickers == 1 && *p.ticker != *e.ticker) {
      p.tickers = 2;
    }
  }
  // An absent value leaves the bound alone, so a bound stays empty until some entry states the
  // fact. Expiries of none, 900 and 700 leave 700.
  auto earliest = [](std::optional<int64_t>& into, const std::optional<int64_t>& v) {
    if (v && (!into || *v < *into)) into = v;
  };
  auto latest = [](std::optional<int64_t>& into, const std::optional<int64_t>& v) {
    if (v && (!into || *v > *into)) into = v;
  };
  p.latest_currunix = std::max(p.latest_currunix, e.currunix);
  latest(p.latest_snapunix, e.snapunix);
  earliest(p.earliest_exprtime, e.exprtime);
  p.largest_seqnum = std::max(p.largest_seqnum, e.seqnum);
  earliest(p.earliest_creaunix, e.creaunix);
  earliest(p.earliest_recdunix, e.recdunix);
  latest(p.latest_execunix, e.execunix);
}

// Whether every entry the proof covers names a symbol the book allows.
bool tickers_hold(const ProvenLevels& p, const std::optional<std::string>& book, bool global) noexcept {
  // Gives the same verdict as the per-entry test in check_components. A book without a symbol
  // accepts only entries without one; a global book accepts any symbol; another book accepts its
  // own symbol or none. A count of 2 fails for such a book, since at least one entry must then
  // name something else.
  if (!book) return p.tickers == 0;
  return global || p.tickers == 0 || (p.tickers == 1 && *p.ticker == *book);
}

// Whether every live entry the proof covers is dated at or before `bound`
// and still good after it.
bool times_hold(const ProvenLevels& p, int64_t bound) noexcept {
  // The limits differ in kind: at a bound of 1000, an entry dated 1000 holds, but one expiring at
  // 1000 does not, because it has to be good beyond the bound.
  return p.latest_currunix <= bound && (!p.latest_snapunix || *p.latest_snapunix <= bound) &&
         (!p.earliest_exprtime || *p.earliest_exprtime > bound);
}

// Whether the book's sequence and bounds enclose every entry the proof covers.
bool bounds_hold(const ProvenLevels& p, const EventHeader& book) noexcept {
  // Comparing with the extremes is enough, since a book that encloses the largest or earliest
  // value encloses the others too. A bound counts only if some entry states the fact, and then the
  // book must state it as well: with an earliest creation of 500, a book at 400 or 500 holds,
  // while one at 600 or with none does not.
  if (book.seqnum < p.largest_seqnum) return false;
  if (p.earliest_creaunix && !(book.creaunix && *book.creaunix <= *p.earliest_creaunix)) return false;
  if (p.earliest_recdunix && !(book.recdunix && *book.recdunix <= *p.earliest_recdunix)) return false;
  if (p.latest_execunix && !(book.execunix && *book.execunix >= *p.latest_execunix)) return false;
  return true;
}

// Checks the book against its parts in separate passes: symbols of all containers, then times,
// then bounds. The pass order fixes which fault is reported, so a wrong symbol among the
// executions comes before a late entry in bid.live. `scratch` is overwritten by each container
// that has to be walked.
Status check_components(const Book& book, uint64_t ordinal, std::span<const Container> containers,
                        std::vector<const MarketOperation*>& scratch) {
  if (!is_bid_side(book.bid.facts.side)) return std::unexpected(row_error(ordinal, "$.bid.side", "expected a bid side"));
  if (!is_ask_side(book.ask.facts.side))
    return std::unexpected(row_error(ordinal, "$.ask.side", "expected an ask side"));
  // Executions belong to the very instant of the book, so this asks for equality, where the later
  // time check works with the book's instant as a bound.
  for (std::size_t i = 0; i < book.executions.size(); ++i)
    if (book.executions[i].event.currunix != book.event.currunix)
      return std::unexpected(row_error(ordinal, execution_member_path(i, "currunix"),
                                       "expected " + std::to_string(book.event.currunix) + ", got " +
                                           std::to_string(book.executions[i].event.currunix)));
  const bool global = book.event.ticker && *book.event.ticker == "GLOBAL";
  // Proved entries the book encloses as a whole are not looked at one by
  // one; otherwise each is, so that the first that fails is named.
  for (const Container& c : containers) {
    if (c.proven && tickers_hold(*c.proven, book.event.ticker, global)) continue;
    std::span<const MarketOperation* const> ops = operations_of(c, scratch);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto& t = ops[i]->event.ticker;
      const bool ok = !book.event.ticker ? !t : (global || !t || *t == *book.event.ticker);
      if (!ok)
        return std::unexpected(row_error(ordinal, "$." + std::string(c.name) + "[" + std::to_string(i) + "]",
                                         "expected symbol " + optional_debug(book.event.ticker) + ", got " +
                                             optional_debug(t)));
    }
  }
  for (const Container& c : containers) {
    if (c.proven && times_hold(*c.proven, book.event.currunix)) continue;
    if (Status times = check_component_times(operations_of(c, scratch), book.event.currunix, c.name, c.live);
        !times) {
      // The path is used as it comes, without the container's name being added, because the name
      // was already given to the call. Only the ordinal is put in front.
      const auto* record = error_as<errors::InvalidRecord>(times.error());
      if (!record) return times;
      return std::unexpected(row_error(ordinal, record->path.view(), record->reason.to_string()));
    }
  }
  for (const Container& c : containers) {
    if (c.proven && bounds_hold(*c.proven, book.event)) continue;
    std::span<const MarketOperation* const> ops = operations_of(c, scratch);
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const OperationEventData& e = ops[i]->event;
      if (book.event.seqnum < e.seqnum)
        return std::unexpected(row_error(ordinal, graph_member_path(c.name, i, "seqnum"),
                                         "expected at least " + std::to_string(e.seqnum) + ", got " +
                                             std::to_string(book.event.seqnum)));
      // The book's creation and receipt bounds are the earliest of its
      // components', its execution bound the latest.
      auto bound = [&](std::string_view fact, const std::optional<int64_t>& book_bound,
                       const std::optional<int64_t>& own, bool at_or_before) -> Status {
        // A fact the component does not state cannot be violated. If it is stated, a book without
        // that bound fails: an own value of 500 against a missing book value is an error that
        // shows "None".
        if (!own) return {};
        if (book_bound && (at_or_before ? *book_bound <= *own : *book_bound >= *own)) return {};
        return std::unexpected(row_error(
            ordinal, graph_member_path(c.name, i, fact),
            std::string(at_or_before ? "expected the book bound at or before " : "expected the book bound at or after ") +
                std::to_string(*own) + ", got " +
                (book_bound ? "Some(" + std::to_string(*book_bound) + ")" : std::string("None"))));
      };
      KS_TRY(bound("creaunix", book.event.creaunix, e.creaunix, true));
      KS_TRY(bound("recdunix", book.event.recdunix, e.recdunix, true));
      KS_TRY(bound("execunix", book.event.execunix, e.execunix, false));
    }
  }
  return {};
}

}  // namespace

// The full operation row: the kind, the 48 columns an execution also has, and a nullable list of
// executions, 50 members in all. market_operation_value must follow this order.
Result<Field> market_operation_field() {
  std::vector<Field> fields;
  fields.reserve(50);
  Field kind = field::new_field("operationkind", DataType::of(DataTypeKindTag::Utf8String), false);
  KS_TRY(field::set_metadata_entry(kind, "display", "MarketOperation Kind"));
  fields.push_back(std::move(kind));
  KS_TRY(append_columns(fields, kEventColumns));
  KS_TRY(append_columns(fields, kMarketColumns));
  KS_TRY(append_columns(fields, kOperationColumns));
  KS_TRY(append_columns(fields, kBookEntryColumns));
  KS_ASSIGN_OR_RETURN(Field executions, execution_field("executions", true, true));
  fields.push_back(std::move(executions));
  return field::new_field("marketoperation", datatype::struct_datatype(std::move(fields)), false);
}

// A book row has 16 + 19 columns, two sides, the executions and the snapshot partitions, 39
// members in the order build_book_row pushes them. Of the last two lists only the partitions may
// be null.
Result<Field> book_field() {
  std::vector<Field> fields;
  fields.reserve(39);
  KS_TRY(append_columns(fields, kEventColumns));
  KS_TRY(append_columns(fields, kMarketColumns));
  KS_ASSIGN_OR_RETURN(Field bid, side_field("bid"));
  fields.push_back(std::move(bid));
  KS_ASSIGN_OR_RETURN(Field ask, side_field("ask"));
  fields.push_back(std::move(ask));
  KS_ASSIGN_OR_RETURN(Field executions, execution_field("executions", false, true));
  fields.push_back(std::move(executions));
  std::vector<Field> partition;
  partition.reserve(2);
  partition.push_back(field::new_field("symbol", DataType::of(DataTypeKindTag::Utf8String), true));
  partition.push_back(field::new_field("scope", DataType::of(DataTypeKindTag::Utf8String), false));
  Field item = field::new_field("snapshotpartition", datatype::struct_datatype(std::move(partition)), false);
  fields.push_back(field::new_field("snapshotpartitions",
                                    datatype::serie_datatype(DataTypeKindTag::Serie, std::move(item)), true));
  return field::new_field("book", datatype::struct_datatype(std::move(fields)), false);
}

// The closing null fills the nullable executions member. It has to be pushed, or the row would be
// one value short of market_operation_field.
Scalar market_operation_value(const MarketOperation& op) {
  std::vector<Scalar> members;
  members.reserve(50);
  members.push_back(text_value(kind_name(op.kind)));
  push_event_values(members, op.event);
  push_market_values(members, op.event);
  push_operation_values(members, op.event);
  push_book_entry_values(members, op.book);
  members.push_back(Scalar::null());
  return scalar::serie_scalar_from_values(std::move(members));
}

// The book's executions field is not nullable, so an empty list is written as an empty serie.
Scalar event_rows_value(std::span<const MarketOperation> events) {
  if (events.empty()) return scalar::empty_serie_scalar();
  std::vector<Scalar> rows;
  rows.reserve(events.size());
  for (const MarketOperation& op : events) rows.push_back(execution_value(op));
  return scalar::serie_scalar_from_values(std::move(rows));
}

// Writes the state as it stands and checks nothing; a caller that needs derived facts to be right
// runs check_book_row first, as book_row does.
Scalar build_book_row(const Book& state) {
  std::vector<Scalar> members;
  members.reserve(39);
  push_event_values(members, state.event);
  push_market_values(members, state.event);
  members.push_back(side_value(state.bid));
  members.push_back(side_value(state.ask));
  members.push_back(event_rows_value(state.executions));
  if (state.partitions.empty()) {
    members.push_back(Scalar::null());
  } else {
    std::vector<Scalar> parts;
    parts.reserve(state.partitions.size());
    for (const Partition& p : state.partitions)
      parts.push_back(scalar::serie_scalar_from_pair(optional_text(p.first), text_value(p.second)));
    members.push_back(scalar::serie_scalar_from_values(std::move(parts)));
  }
  return scalar::serie_scalar_from_values(std::move(members));
}

// Finds where an entry is, or the empty place where it would go, in a table probed one step at a
// time. The table size must be a power of two, since the mask and the shift depend on it: with
// 2048 places the shift is 64 - 11 = 53, which leaves 0 to 2047. The table must not be empty, and
// the probe ends because `add` keeps at least half the places free.
std::size_t ProvenEntries::place_of(const MarketOperation* op) const noexcept {
  const std::size_t mask = places_.size() - 1;
  std::size_t at = static_cast<std::size_t>(((reinterpret_cast<uintptr_t>(op) >> 4) * 0x9E3779B97F4A7C15ull) >>
                                            (64 - std::countr_zero(places_.size())));
  while (places_[at] != nullptr && places_[at] != op) at = (at + 1) & mask;
  return at;
}

// Membership is by address, so an equal operation held elsewhere does not count. Addresses can
// stand for entries because `kept_` shares ownership, and one still held cannot have its address
// taken by another.
bool ProvenEntries::contains(const LiveEntry& op) const {
  return !places_.empty() && places_[place_of(op.get())] == op.get();
}

// Null means these levels have no summary any more or never had one, and the side has to be
// walked. The pointer aims at a slot that a later add_levels may overwrite.
const ProvenEntries::ProvenLevels* ProvenEntries::find_levels(uint64_t version) const noexcept {
  for (const ProvenLevels& p : levels_)
    if (p.version == version) return &p;
  return nullptr;
}

namespace {
// Kind and identity, in order, stand for a whole delta here. That relies on check_book_row having
// checked each delta as canonical before any depth is looked up.
bool same_deltas(const std::vector<std::pair<uint8_t, Uuid>>& kept, const std::vector<MarketOperation>& deltas) {
  if (kept.size() != deltas.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (kept[i].first != deltas[i].kind || kept[i].second != deltas[i].event.curruuid) return false;
  return true;
}
}  // namespace

// The facts are compared as well as the inputs, so a side with known levels and deltas but altered
// facts is derived again and its fault found. `set` keeps a slot not yet filled from matching.
bool ProvenEntries::holds_depth(const BookSide& side) const {
  for (const ProvenDepth& d : depths_)
    if (d.set && d.version == side.levels.version() && d.count == side.live_count() && same_deltas(d.deltas, side.deltas) &&
        d.facts == side.facts)
      return true;
  return false;
}

// Call this only after the side's depth was derived and found equal. The slots are used in turn,
// so the oldest proof is the one replaced, and the delta list is cleared in place to reuse its
// storage.
void ProvenEntries::add_depth(const BookSide& side) {
  ProvenDepth& d = depths_[next_depth_];
  next_depth_ = (next_depth_ + 1) % depths_.size();
  d.set = true;
  d.version = side.levels.version();
  d.count = side.live_count();
  d.facts = side.facts;
  d.deltas.clear();
  for (const MarketOperation& op : side.deltas) d.deltas.emplace_back(op.kind, op.event.curruuid);
}

// Slot i of `sequences_` belongs to slot i of `levels_`. prove_side fills the sequence and marks
// it usable again after this call.
void ProvenEntries::add_levels(ProvenLevels levels) {
  // The entries kept for the levels replaced are theirs, not these.
  sequences_[next_levels_].usable = false;
  levels_[next_levels_] = std::move(levels);
  next_levels_ = (next_levels_ + 1) % levels_.size();
}

// Records an entry already proved canonical; adding it again does nothing. The table is rebuilt
// when it has no room left: with 700 entries remaining after a prune, the next limit is 1400 and
// the table gets bit_ceil(2800) = 4096 places, so it stays at most half full.
void ProvenEntries::add(const LiveEntry& op) {
  if (contains(op)) return;
  if (places_.empty() || kept_.size() >= next_prune_) {
    // A use count of 1 means `kept_` is the last holder and no book has the entry any more.
    // Letting it go frees its address for reuse, so the generation moves on and raw pointers kept
    // in older sequences are no longer matched against.
    if (std::erase_if(kept_, [](const LiveEntry& entry) { return entry.use_count() == 1; }) > 0) ++generation_;
    next_prune_ = std::max<std::size_t>(1024, kept_.size() * 2);
    // Places depend on the table size and on the entries probed before them, so after a prune or a
    // growth all are laid out afresh and not patched.
    places_.assign(std::bit_ceil(next_prune_ * 2), nullptr);
    for (const LiveEntry& entry : kept_) places_[place_of(entry.get())] = entry.get();
  }
  places_[place_of(op.get())] = op.get();
  kept_.push_back(op);
}

// Proves a side's live entries and returns their summary and their order. Both results refer to
// storage in this object that later calls reuse, so they are good for the current row only. If an
// entry fails, the ones before it stay proved, but no summary is recorded for the levels.
Result<ProvenEntries::SideProof> ProvenEntries::prove_side(const BookSide& side, uint64_t ordinal,
                                                           std::string_view name, const ProvenLevels* keep) {
  const uint64_t version = side.levels.version();
  // The same version means the same entries, so nothing is proved again. If the order was kept it
  // is reused, and otherwise it is only walked again into `building_`.
  if (const ProvenLevels* found = find_levels(version)) {
    const LevelEntries& held = sequences_[static_cast<std::size_t>(found - levels_.data())];
    if (held.usable) return SideProof{found, held.entries};
    building_.clear();
    for (const auto& [key, list] : side.levels)
      for (const LiveEntry& op : list) building_.push_back(op.get());
    return SideProof{found, building_};
  }
  // The levels are told apart from the latest proved of the same side and
  // symbol, none of whose entries has been let go of since: an entry at the
  // place it held there (or one further, past an entry removed or replaced
  // ahead of it) is the very entry, proved; the others are looked up, and
  // those not found proved here.
  const LevelEntries* before = nullptr;
  // Searches from the newest slot backwards. Adding the size before subtracting keeps the unsigned
  // index from wrapping: with 4 slots and the next one at 1, the search visits 0, 3, 2, 1.
  for (std::size_t back = 1; back <= levels_.size() && before == nullptr; ++back) {
    const LevelEntries& s = sequences_[(next_levels_ + levels_.size() - back) % levels_.size()];
    // An unchanged generation shows that no entry was released since, so the addresses in that
    // sequence still mean the same entries.
    if (s.usable && s.generation == generation_ && s.side == side.facts.side && s.ticker == side.facts.ticker)
      before = &s;
  }
  const std::span<const MarketOperation* const> earlier =
      before != nullptr ? std::span<const MarketOperation* const>(before->entries)
                        : std::span<const MarketOperation* const>();
  ProvenLevels proof;
  proof.version = version;
  building_.clear();
  std::size_t next = 0;
  for (const auto& [key, list] : side.levels)
    for (const LiveEntry& op : list) {
      const MarketOperation* entry = op.get();
      bool held = false;
      // With A B C D before and A C D now, A matches in place, C is found one further on past B,
      // and D is in place again. For a new entry `next` stays put, so the ones after it still
      // match. Two entries removed in a row defeat this shortcut, and the rest are then looked up
      // in the table: slower, with the same result.
      if (next < earlier.size() && earlier[next] == entry) {
        held = true;
        next += 1;
      } else if (next + 1 < earlier.size() && earlier[next + 1] == entry) {
        held = true;
        next += 2;
      }
      if (!held && !contains(op)) {
        // building_.size() is the entry's index in the flattened list, as the error path needs it.
        // The entry is added only once the check has passed, so a failing one is never remembered
        // as proved.
        KS_TRY(check_canonical(*op, ordinal, name, building_.size(), settling_));
        add(op);
      }
      take_into(proof, *op);
      building_.push_back(entry);
    }
  // Every entry proved is now held by `kept_` (one that was pruned while
  // proving was not one of these: they are held by the side).
  if (&levels_[next_levels_] == keep) next_levels_ = (next_levels_ + 1) % levels_.size();
  // The slot is noted first because add_levels moves `next_levels_` on.
  const std::size_t at = next_levels_;
  add_levels(std::move(proof));
  LevelEntries& kept = sequences_[at];
  // Swapping hands the slot's old storage to `building_` for the next walk. The generation is read
  // only now, since adding entries during the walk may have pruned and changed it.
  kept.entries.swap(building_);
  kept.generation = generation_;
  kept.usable = true;
  kept.side = side.facts.side;
  kept.ticker = side.facts.ticker;
  return SideProof{&levels_[at], kept.entries};
}

// Succeeds when the facts the row derives agree with those it stores. Operations come first,
// because the components, depths and event are judged from their facts. Without `proven`
// everything is derived here with local work storage; with it, the cache's storage and earlier
// proofs are used.
Status check_book_row(const Book& state, uint64_t ordinal, ProvenEntries* proven) {
  std::array<Container, 5> containers;
  std::vector<const MarketOperation*> own_scratch;
  std::vector<const MarketOperation*>& scratch = proven != nullptr ? proven->scratch_ : own_scratch;
  std::optional<MarketOperation> own_settling;
  MarketOperation& settling = proven != nullptr ? proven->settling_ : own_settling.emplace();
  const ProvenLevels* bid_levels = nullptr;
  for (const auto& [name, side] : {std::pair<std::string_view, const BookSide*>("bid", &state.bid),
                                   std::pair<std::string_view, const BookSide*>("ask", &state.ask)}) {
    const bool bid = name == "bid";
    Container& live = containers[bid ? 0 : 2];
    // The places 0 to 4 are bid.live, bid.deltas, ask.live, ask.deltas and executions.
    // check_components walks them in this order, so it also decides which container's fault is
    // reported first.
    live = Container{bid ? "bid.live" : "ask.live", true, side, {}, nullptr};
    // Levels already proved whole (the very same entries) are not proved
    // again; others are, entry by entry where no earlier proof holds the
    // entry, and then stand proved whole.
    std::span<const MarketOperation* const> live_ops;
    if (proven != nullptr) {
      KS_ASSIGN_OR_RETURN(ProvenEntries::SideProof proof,
                          proven->prove_side(*side, ordinal, live.name, bid ? nullptr : bid_levels));
      live.proven = proof.levels;
      live_ops = proof.entries;
      if (bid) bid_levels = proof.levels;
    } else {
      live_ops = operations_of(live, scratch);
      for (std::size_t i = 0; i < live_ops.size(); ++i)
        KS_TRY(check_canonical(*live_ops[i], ordinal, live.name, i, settling));
    }
    Container& deltas = containers[bid ? 1 : 3];
    deltas = Container{bid ? "bid.deltas" : "ask.deltas", false, nullptr, side->deltas, nullptr};
    // A delta that states a proved live entry of its side as it is (what a
    // new or changed entry's delta does) holds that entry's proof.
    // Many deltas over a deep side look their entries up by identity.
    std::vector<std::pair<Uuid, const MarketOperation*>> by_id;
    // The product is the number of pairs a plain scan could compare. Ten deltas over 20 entries
    // make 200 and are scanned; over 30 they make 300, and a sorted index is built. An empty
    // `by_id` afterwards tells the loop to scan.
    if (side->deltas.size() * live_ops.size() > 256) {
      by_id.reserve(live_ops.size());
      for (const MarketOperation* op : live_ops) by_id.emplace_back(op->event.curruuid, op);
      std::sort(by_id.begin(), by_id.end());
    }
    for (std::size_t i = 0; i < side->deltas.size(); ++i) {
      const MarketOperation& op = side->deltas[i];
      bool stated = false;
      if (by_id.empty()) {
        // The identity is compared first as the cheaper test, but full equality is still required:
        // the proof covers the entry's contents, and a delta that differs anywhere must be settled
        // itself.
        for (std::size_t at = live_ops.size(); !stated && at-- > 0;)
          stated = live_ops[at]->event.curruuid == op.event.curruuid && *live_ops[at] == op;
      } else {
        auto at = std::lower_bound(by_id.begin(), by_id.end(),
                                   std::pair<Uuid, const MarketOperation*>{op.event.curruuid, nullptr});
        // More than one live entry may carry the same identity, so the whole run of equal ones is
        // tried until one matches the delta in full.
        for (; !stated && at != by_id.end() && at->first == op.event.curruuid; ++at) stated = *at->second == op;
      }
      // Deltas that match no live entry as it now stands, such as one for an entry that has left
      // the side, have no proof to borrow.
      if (!stated) KS_TRY(check_canonical(op, ordinal, deltas.name, i, settling));
    }
  }
  containers[4] = Container{"executions", false, nullptr, state.executions, nullptr};
  for (std::size_t i = 0; i < state.executions.size(); ++i)
    KS_TRY(check_canonical(state.executions[i], ordinal, "executions", i, settling));
  KS_TRY(check_components(state, ordinal, containers, scratch));
  // A side proved before with the very same inputs holds its depth again.
  // The derived facts are read where they were derived, never moved.
  auto depth = [&](const BookSide& side, std::string_view word,
                   std::optional<Result<ElementFacts>>& derived) -> Result<const ElementFacts*> {
    // A held depth was stored with facts equal to these, so the side's own facts can stand in for
    // the derived ones.
    if (proven != nullptr && proven->holds_depth(side)) return &side.facts;
    // The result is placed in the caller's optional because a pointer into it is returned; a local
    // here would be gone by the time the event is derived. The depth is remembered only after the
    // derivation has succeeded.
    Result<ElementFacts>& facts = derived.emplace(check_live_depth(side, ordinal, word));
    if (!facts) return std::unexpected(std::move(facts.error()));
    if (proven != nullptr) proven->add_depth(side);
    return &*facts;
  };
  std::optional<Result<ElementFacts>> bid_derived, ask_derived;
  KS_ASSIGN_OR_RETURN(const ElementFacts* bid, depth(state.bid, "bid", bid_derived));
  KS_ASSIGN_OR_RETURN(const ElementFacts* ask, depth(state.ask, "ask", ask_derived));
  std::optional<EventHeader> unproved;
  const EventHeader* derived_event = nullptr;
  // Both branches derive the same event. With a cache it is written into the cache's own header,
  // which is reused from row to row; otherwise it lives in `unproved`, which has to stay in scope
  // as long as `canonical` is read.
  if (proven != nullptr) {
    derive_book_event(proven->event_, state, *bid, *ask);
    derived_event = &proven->event_;
  } else {
    derived_event = &unproved.emplace(derive_book_event(state, *bid, *ask));
  }
  const EventHeader& canonical = *derived_event;
  if (auto e = identity_difference(ordinal, "$", identities_of(canonical), identities_of(state.event)))
    return std::unexpected(std::move(*e));
  if (!(canonical == state.event)) {
    if (auto e = value_difference(ordinal, "$", canonical, state.event, "the row")) return std::unexpected(std::move(*e));
    // The identities and the market columns agree but something else does not, such as a time, the
    // sequence or the state. The mismatch is still an error, reported at currhashcode for want of
    // a closer member.
    return std::unexpected(row_error(ordinal, "$.currhashcode", "event differs from its canonical finalized value"));
  }
  return {};
}

// Checks before building, so a state that fails gives an error naming the ordinal and the member,
// and no row is built for it.
Result<Scalar> book_row(const Book& state, uint64_t ordinal) {
  KS_TRY(check_book_row(state, ordinal));
  return build_book_row(state);
}

}  // namespace kestrum::graph
