/*
 * Turns two static tables into the system's own FIX field definitions and its rules for retired
 * tags and codes. Each own row is given a datatype and metadata by build_own_definition, and
 * own_definitions keeps the outcome of that one build, good or bad, for the life of the process.
 * digest_excluded_tags reads the tags back from those fields and merges them with a fixed list. On
 * the retired side, replacement_rules picks between a field's own plans and the slice of the table
 * that retired_rules finds by binary search, while rule_matches tests one rule against one value.
 */
#include "kestrum/fix/own_definitions.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "kestrum/datatype/datatype.h"
#include "kestrum/datatype/grammar.h"
#include "kestrum/error/try.h"
#include "kestrum/expression/statement.h"
#include "kestrum/fix/document_cursor.h"
#include "kestrum/fix/properties.h"
#include "kestrum/fix/replacements.h"
#include "kestrum/json/writer.h"
#include "kestrum/log/log.h"

namespace kestrum::fix {
namespace {

Text owned(std::string_view text) { return Text::copy_unchecked(text); }

// One row of the table. The datatype is a type text of the grammar, or one
// of the two built shapes named below.
struct OwnRow {
  // Rows are written as positional aggregates, so the order of these members is part of the
  // table's format. A row that needs a late member has to fill the earlier ones with {} or
  // std::nullopt.
  int32_t tag;
  // Also used as the column name inside the replacement plan text when id_source is set.
  std::string_view name;
  std::string_view display;
  std::string_view datatype;  // "@metadata": sorted map utf8 -> utf8; "@uuids": serie of non-null uuid
  std::string_view description;
  // At most one further name; empty means none is written.
  std::string_view alias = {};
  std::string_view codeset = {};
  // When present, it is stored on the field as a list of one record.
  std::optional<IdMapRecord> idmap = std::nullopt;
  // When set, the field gets a plan that restates its value as a secaltids occurrence under this
  // source.
  std::string_view id_source = {};
};

// All the instant columns in the table use this one type text, so they share precision and
// timezone.
constexpr std::string_view kClock = "timestamp(9, timezone = UTC)";

// The key is copied into a Text, while the rest of a row only views string literals. The record's
// last member is left unset for the rows here.
IdMapRecord idmap(IdMapName map, std::string_view key, bool follow) {
  return IdMapRecord{map, owned(key), follow, std::nullopt};
}

// Rows stand in ascending tag order, and own_definitions keeps that order, so a new row has to go
// in at its place. The views point at string literals and the vector is a function static, which
// keeps both valid for the whole process.
const std::vector<OwnRow>& own_rows() {
  static const std::vector<OwnRow> rows = {
      {65003, "currunix", "CurrUnix", kClock, "When the event happened: the settled instant, UTC."},
      {65008, "msgctxid", "MsgCtxId", "utf8", "The message context a bridge handled the message in, as its own log names it."},
      {65009, "msgpluginid", "MsgPluginId", "utf8",
       "The plugin that logged the line inside a bridge, as the bridge names it: the row's own msgpluginid column, never derived."},
      {65017, "currhashcode", "CurrHashCode", "uint64", "The XXH3-64 of what the event states and the named FIX content behind it."},
      {65018, "crosshashcode", "CrossHashCode", "uint64", "The XXH3-64 of the cross code; zero where the event names none."},
      {65021, "prevunix", "PrevUnix", kClock, "When the event this one follows happened, where it follows one."},
      {65022, "prevuuid", "PrevUuid", "uuid", "The identity of the event this one follows, where it follows one."},
      {65023, "creaunix", "CreaUnix", kClock,
       "When the message was created: what it states, else when the original was sent, else when it happened; the earliest its chain knows once followed.",
       "CreationTime"},
      {65025, "snapunix", "SnapUnix", kClock,
       "The grid instant a walk read this event as the snapshot of; empty on every row no snapshot was taken of."},
      {65026, "sourceurl", "SourceUrl", "url",
       "The object this message's line was read from; the capture's own column, carried beside the row and never one of its own."},
      {65027, "nofixentries", "NoFixEntries", "int32", "How many residual entries remain outside the row's projected columns."},
      {65032, "msgsessionid", "MsgSessionId", "utf8",
       "The session instance a bridge handled a line on, as its own row header brackets it - never what the message states about itself."},
      {65039, "curruuid", "CurrUuid", "uuid",
       "The event's identity: UUIDv7 ordered by millisecond and sequence, with a content payload seeded by its cross hash."},
      {65040, "crossuuid", "CrossUuid", "uuid",
       "The identity every event of one chain shares, derived from the code they share; the event's own where it names none."},
      {65042, "seqnum", "SeqNum", "uint64", "The event's place in its chain: how many came before it."},
      {65048, "crosscode", "CrossCode", "utf8",
       "The identifier every message of one lifecycle shares: OrderID, else ClOrdID, OrigClOrdID, QuoteID, QuoteReqID or MDReqID, the first stated."},
      {65049, "metadata", "Metadata", "@metadata",
       "What a bridge stated under its own namespaces - a `TECH.` or an `DODO.` key - each under the key as the bridge spelled it, folded, in sorted order."},
      {65051, "srcuuids", "SrcUuids", "@uuids",
       "The identities of the elements this message was read from: the text line it was parsed out of, and none for one parsed from raw bytes. Provenance, never lineage: no walk moves it."},
      {65052, "state", "State", "state",
       "The state the message reached, ranked so the column sorts by lifecycle: OrdStatus, else ExecType, 00UNKNOWN where neither states one; the furthest its chain knows once followed."},
      {65053, "exprtime", "ExprTime", kClock,
       "When the message stops being good: ExpireTime, else ValidUntilTime, ExpireDate or MaturityDate; a newer explicit deadline replaces the one its chain carried."},
      {65054, "msgcat", "MsgCat", "int32", "The stable integer code for the message type's business category.", {}, "msgcatcodeset"},
      {65055, "isincode", "IsinCode", "isin", "The normalized ISIN the message identifies."},
      {65059, "bloombergcode", "BloombergCode", "bloomberg", "The normalized Bloomberg identifier the message identifies."},
      {65060, "miccode", "MicCode", "mic",
       "The normalized market MIC the message identifies: LastMkt, else ExDestination, the market a bridge's instrument key names or SecurityExchange, the first an ISO 10383 MIC; a bridge's INSTRUMENT[EXCHANGE] states it.",
       "instrument[exchange]"},
      {65061, "figicode", "FIGICode", "figi", "The normalized FIGI the message identifies."},
      {65062, "execunix", "ExecUnix", kClock,
       "When the message's execution happened: ExecutionTimestamp, an execution TrdRegTimestamp, a proprietary EventTimestamp, or a trade's TransactTime, the first one stated; an execution report stating none executed at its currunix; the latest its chain reached once followed."},
      {65063, "recdunix", "RecdUnix", kClock,
       "When the message was recorded by its carrier, where the carrier states one; the earliest its statements know."},
      {65065, "msgsesseventid", "MsgSessEventId", "utf8",
       "The session event a bridge delivered the message as: MsgType, the session instance, the message context and MsgSeqNum joined by `:`, where all four are stated. Derived and never content: the key two observations of one delivery merge on."},
      {65066, "msgoriginator", "MsgOriginator", "utf8",
       "The plugin a message came into a bridge through, as the bridge's own log line names it: a message received from (X as ...), an execution report from X, or the plugin that logged a Receiving line. Provenance, never content."},
      {65067, "conversationid", "ConversationId", "utf8",
       "The conversation a bridge filed the message under, as stated: a CONVERSATIONID field, else the {conversationId: ...} of the log line. Provenance, never content."},
      {65068, "omsdealeraccount", "OmsDealerAccount", "utf8", "The account an OMS dealer books the order to, as the bridge stated it.", {}, {},
       idmap(IdMapName::AccountIds, "OMSDEALERACCOUNT", false)},
      {65069, "omsuserid", "OmsUserId", "utf8", "The OMS user who entered the order, as the bridge stated it.", {}, {},
       idmap(IdMapName::UserIds, "OMSUSERID", false)},
      {65070, "parentorderid", "ParentOrderId", "utf8", "The parent order's identifier, as the bridge stated it.", {}, {},
       idmap(IdMapName::AltIds, "PARENTORDERID", true)},
      {65071, "parentclordid", "ParentClOrdId", "utf8", "The parent order's client identifier, as the bridge stated it.", {}, {},
       idmap(IdMapName::AltIds, "PARENTCLORDID", true)},
      {65072, "omsdealerparentorderid", "OmsDealerParentOrderId", "utf8",
       "The OMS dealer's parent order identifier, as the bridge stated it.", {}, {},
       idmap(IdMapName::AltIds, "OMSDEALERPARENTORDERID", true)},
      {65073, "exchangeclientorderid", "ExchangeClientOrderId", "utf8",
       "The exchange's client order identifier, as the bridge stated it.", {}, {},
       idmap(IdMapName::AltIds, "EXCHANGECLIENTORDERID", true)},
      {65074, "transversalkey", "TransversalKey", "utf8",
       "The key a bridge threads one order through every system with, as it stated it.", {}, {},
       idmap(IdMapName::AltIds, "TRANSVERSALKEY", true)},
      {65075, "ultraderclordid", "UlTraderClOrdId", "utf8",
       "A trading screen's own client order identifier, as the bridge stated it.", {}, {},
       idmap(IdMapName::AltIds, "ULTRADERCLORDID", false)},
      {65076, "omsinstrumentid", "OmsInstrumentId", "utf8",
       "The instrument an OMS bridge names, as it stated it - `zqv;CH0012214059_XSWX_CHF` - and a secaltids occurrence under the OMSINSTRUMENTID source where that source can hold it.",
       {}, {}, std::nullopt, "OMSINSTRUMENTID"},
      {65077, "ullinkinstrumentid", "UllinkInstrumentId", "utf8",
       "The instrument a ULLINK bridge names under ULLINK.INSTRUMENTID, as it stated it, and a secaltids occurrence under the ULLINKINSTRUMENTID source where that source can hold it.",
       "ullink.instrumentid", {}, std::nullopt, "ULLINKINSTRUMENTID"},
  };
  return rows;
}

// Tags whose column may not be null; any row not listed is nullable. An event without a cross code
// still fills its two cross columns, with a zero hash and with its own identity. The array size is
// spelled out: a longer list fails to compile, while a size set too high leaves zeros that match
// no row.
constexpr std::array<int32_t, 6> kNonNull = {65003, 65017, 65018, 65023, 65039, 65040};
// Rows that get an explicit transient entry of false; the others get no such entry here. The six
// non-null tags are all in this list too.
constexpr std::array<int32_t, 19> kNotTransient = {65003, 65017, 65018, 65021, 65022, 65023, 65025,
                                                   65026, 65027, 65039, 65040, 65042, 65048, 65051,
                                                   65052, 65053, 65062, 65063, 65065};

// Resolves a row's type text. The two "@" names are markers of this table and not grammar, so they
// must be caught before the text reaches the parser.
Result<DataType> row_datatype(const OwnRow& row) {
  if (row.datatype == "@metadata") {
    KS_ASSIGN_OR_RETURN(DataType utf8, datatype::parse_datatype("utf8"));
    // Keys and values are both utf8, and the last argument asks for the sorted form of map.
    KS_ASSIGN_OR_RETURN(DataType entries, datatype::map_entries_field(utf8, utf8, true));
    return entries;
  }
  if (row.datatype == "@uuids") {
    KS_ASSIGN_OR_RETURN(DataType uuid, datatype::parse_datatype("uuid"));
    // The item field is built non-null, so the column itself may be null but an identity inside it
    // may not.
    return datatype::serie_datatype(datatype::DataTypeKindTag::Serie, field::new_field("srcuuid", uuid, false));
  }
  // A text the grammar rejects comes back as an error, which ends the whole build.
  return datatype::parse_datatype(row.datatype);
}

// Builds one field from its row. Each step returns at the first error, so a field with only part
// of its metadata never leaves this function.
Result<Field> build_own_definition(const OwnRow& row) {
  KS_ASSIGN_OR_RETURN(DataType dtype, row_datatype(row));
  bool nullable = std::ranges::find(kNonNull, row.tag) == kNonNull.end();
  Field field = field::new_field(row.name, std::move(dtype), nullable);
  // The tag is stored as metadata on the field, and digest_excluded_tags later reads it back from
  // there.
  KS_TRY(set_fix_tag(field, row.tag));
  KS_TRY(field::set_metadata_entry(field, "display", row.display));
  KS_TRY(field::set_metadata_entry(field, "description", row.description));
  // A map column is marked as counted by its own tag. Of the present rows only metadata, 65049, is
  // a map; srcuuids is a serie and gets no counter.
  if (field.dtype().tag() == datatype::DataTypeKindTag::SortedMap || field.dtype().tag() == datatype::DataTypeKindTag::Map)
    KS_TRY(set_fix_counter(field, row.tag));
  // An empty alias, codeset or id_source writes nothing, so the absence of an entry means the row
  // stated none.
  if (!row.alias.empty()) {
    const Text aliases[] = {owned(row.alias)};
    KS_TRY(set_fix_names(field, aliases));
  }
  if (!row.codeset.empty()) KS_TRY(set_fix_codeset(field, row.codeset));
  if (row.idmap) {
    const IdMapRecord records[] = {*row.idmap};
    KS_TRY(set_fix_idmap(field, records));
  }
  // For omsinstrumentid the plan reads: select [{securityaltid: omsinstrumentid,
  // securityaltidsource: 'OMSINSTRUMENTID'}] as secaltids where length(omsinstrumentid) <= 32. A
  // value of length 33 therefore fails the condition and gives no occurrence. Name and source are
  // pasted in without escaping, so a row needs a plain column name and a source without a single
  // quote.
  if (!row.id_source.empty()) {
    // Both sources lie outside the standard table, whose longest code bound is 32.
    std::string plan = "select [{securityaltid: " + std::string(row.name) + ", securityaltidsource: '" +
                       std::string(row.id_source) + "'}] as secaltids where length(" + std::string(row.name) + ") <= 32";
    std::string doc = std::string(row.display) + " names an instrument under the " + std::string(row.id_source) + " source";
    // The plan is parsed while the definitions are built, so a row whose text does not parse fails
    // the build and not a later message.
    KS_ASSIGN_OR_RETURN(expression::Plan parsed, expression::parse_plan(plan));
    const ReplacementPlan entries[] = {{std::move(parsed), owned(doc)}};
    KS_TRY(set_fix_replacements(field, entries));
  }
  // Only false is ever written here; a tag outside the list is left without the entry.
  if (std::ranges::find(kNotTransient, row.tag) != kNotTransient.end())
    KS_TRY(set_fix_transient(field, false));
  return field;
}

}  // namespace

// The span views a vector held in a function static, so it stays valid until the process ends and
// callers need not copy it.
Result<std::span<const Field>> own_definitions() {
  // The static holds the Result itself, so a failure is remembered and not tried again.
  // Initialisation runs once even with several threads arriving together. Nothing called from this
  // lambda may call own_definitions, because entering the initialisation of a static recursively
  // is undefined behaviour.
  static const Result<std::vector<Field>> built = []() -> Result<std::vector<Field>> {
    std::vector<Field> fields;
    for (const OwnRow& row : own_rows()) {
      Result<Field> field = build_own_definition(row);
      if (!field) {
        // This log line carries the real cause. It is written once, during the build, since later
        // calls only see the stored failure.
        KS_LOG(log::Level::Warn, "kestrum::fix::crated", "building FIX crate definitions: {}", field.error().message());
        // One bad row gives up the whole set; callers get all the definitions or none.
        return std::move(field.error());
      }
      fields.push_back(std::move(*field));
    }
    return fields;
  }();
  // Every caller, the first included, gets this same general error, so the detail has to be looked
  // up in the log.
  if (!built)
    return Error::invalid_record(Text::from_static("crate"),
                                 Text::from_static("expected the crate's own fields, got a build failure"));
  return std::span<const Field>(*built);
}

// Computed on first use and kept. The first call also triggers the build of the own definitions if
// nothing has asked for them yet.
std::span<const int32_t> digest_excluded_tags() {
  static const std::vector<int32_t> tags = [] {
    // Standard tags in no particular order, as they are sorted below. MsgType, 35, is absent, so
    // the type of a message stays part of its digest, while sequence number 34, sending time 52
    // and checksum 10 do not.
    std::vector<int32_t> out = {8,   9,   1128, 1156, 1129, 49,  56,  115, 128, 90,  91,  34,  50, 142, 57,
                                143, 116, 144,  129,  145,  43,  97,  52,  122, 212, 213, 347, 369, 93, 89, 10};
    // Own tags come from the built fields, so a new row in the table is excluded without an edit
    // here. If the build failed, the list holds the standard tags alone and is kept that way.
    if (Result<std::span<const Field>> own = own_definitions())
      for (const Field& field : *own)
        if (std::optional<Text> tag = fix_entry(field, "tag"))
          if (std::optional<int32_t> parsed = parse_tag(tag->view())) out.push_back(*parsed);
    // The sort has to come first, since unique only drops equal neighbours. Ascending order also
    // lets callers use a binary search.
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
  }();
  return tags;
}

// ---- Retired code rules ----------------------------------------------------------------

namespace {

// The helpers fill RetiredAssignment by position: kind, target, literal, source, parts, group,
// nested. A change to that struct's member order must be repeated in each of them. The literal is
// kept as a view, so it must outlive the table, as a string literal does.
RetiredAssignment rset(int32_t target, std::string_view literal) {
  return RetiredAssignment{RetiredAssignment::Kind::Set, target, literal, 0, {}, {}, {}};
}
// Names only the destination, because the value is that of the rule's own tag: the rule for 46
// with rmove(55) states the value of 46 as 55. The source stays 0.
RetiredAssignment rmove(int32_t target) { return RetiredAssignment{RetiredAssignment::Kind::Move, target, {}, 0, {}, {}, {}}; }
// Takes source before target, the reverse of the struct's order: rcopy(115, 628) reads 115 and
// fills 628.
RetiredAssignment rcopy(int32_t source, int32_t target) {
  return RetiredAssignment{RetiredAssignment::Kind::Copy, target, {}, source, {}, {}, {}};
}
// Each part pairs a day flag with the tag it is read from. For 541 the parts are 200, the month
// and year, and then 205, flagged as the day, so 202403 and 15 are the pieces of 20240315.
RetiredAssignment rcompose(int32_t target, std::vector<std::pair<bool, int32_t>> parts) {
  return RetiredAssignment{RetiredAssignment::Kind::Compose, target, {}, 0, std::move(parts), {}, {}};
}
// The nested assignments describe one entry of the group, so the target here stays 0. Instances
// can nest: the rule for 440 puts a partysubids entry inside a parties entry.
RetiredAssignment rinstance(std::string_view group, std::vector<RetiredAssignment> nested) {
  return RetiredAssignment{RetiredAssignment::Kind::Instance, 0, {}, 0, {}, group, std::move(nested)};
}

// The table, sorted by tag, each tag's rules in the order they are tried.
const std::vector<RetiredRule>& retired_table() {
  // Ascending tag order is required, because retired_rules searches by bisection and would return
  // a wrong slice otherwise. Within a tag, exact codes stand before the any-value rule, as for 166
  // and 226, so the general case is tried last. Tag 18 uses ContainsCode because its value can
  // list several codes at once. As an example, 40 stated as B is restated as 40=2 with 59=7. Codes
  // are case-sensitive.
  static const std::vector<RetiredRule> rules = {
      {18, RetiredMatch::ContainsCode, "T", {}, "", {rset(835, "1"), rset(840, "1"), rset(18, "R")}},
      {18, RetiredMatch::ContainsCode, "L", {}, "", {rset(1094, "1")}},
      {18, RetiredMatch::ContainsCode, "M", {}, "", {rset(1094, "2")}},
      {18, RetiredMatch::ContainsCode, "O", {}, "", {rset(1094, "3")}},
      {18, RetiredMatch::ContainsCode, "P", {}, "", {rset(1094, "4")}},
      {18, RetiredMatch::ContainsCode, "R", {}, "", {rset(1094, "5")}},
      {18, RetiredMatch::ContainsCode, "W", {}, "", {rset(1094, "7")}},
      {18, RetiredMatch::ContainsCode, "a", {}, "", {rset(1094, "8")}},
      {18, RetiredMatch::ContainsCode, "d", {}, "", {rset(1094, "9")}},
      {20, RetiredMatch::EqualsCode, "1", {}, "", {rset(150, "H")}},
      {20, RetiredMatch::EqualsCode, "2", {}, "", {rset(150, "G")}},
      {20, RetiredMatch::EqualsCode, "3", {}, "", {rset(150, "I")}},
      {37, RetiredMatch::AnyValue, "", {"r"}, "", {rmove(1369)}},
      {40, RetiredMatch::EqualsCode, "5", {}, "", {rset(40, "1"), rset(59, "7")}},
      {40, RetiredMatch::EqualsCode, "A", {}, "", {rset(40, "1"), rset(59, "7")}},
      {40, RetiredMatch::EqualsCode, "B", {}, "", {rset(40, "2"), rset(59, "7")}},
      {40, RetiredMatch::EqualsCode, "C", {}, "", {rset(40, "1"), rset(460, "4")}},
      {40, RetiredMatch::EqualsCode, "F", {}, "", {rset(40, "2"), rset(460, "4")}},
      {40, RetiredMatch::EqualsCode, "H", {}, "", {rset(40, "D"), rset(460, "4")}},
      {46, RetiredMatch::AnyValue, "", {}, "", {rmove(55)}},
      {47, RetiredMatch::EqualsCode, "A", {}, "", {rset(528, "A")}},
      {47, RetiredMatch::EqualsCode, "B", {}, "", {rset(528, "A")}},
      {47, RetiredMatch::EqualsCode, "C", {}, "", {rset(528, "P"), rset(529, "1 3")}},
      {47, RetiredMatch::EqualsCode, "D", {}, "", {rset(528, "P"), rset(529, "1 2")}},
      {47, RetiredMatch::EqualsCode, "E", {}, "", {rset(528, "P")}},
      {47, RetiredMatch::EqualsCode, "F", {}, "", {rset(528, "W")}},
      {47, RetiredMatch::EqualsCode, "H", {}, "", {rset(528, "I")}},
      {47, RetiredMatch::EqualsCode, "I", {}, "", {rset(528, "I")}},
      {47, RetiredMatch::EqualsCode, "J", {}, "", {rset(528, "I"), rset(529, "1 2")}},
      {47, RetiredMatch::EqualsCode, "K", {}, "", {rset(528, "I"), rset(529, "1 3")}},
      {47, RetiredMatch::EqualsCode, "L", {}, "", {rset(528, "P"), rset(529, "4")}},
      {47, RetiredMatch::EqualsCode, "M", {}, "", {rset(528, "W"), rset(529, "1 2")}},
      {47, RetiredMatch::EqualsCode, "N", {}, "", {rset(528, "W"), rset(529, "1 3")}},
      {47, RetiredMatch::EqualsCode, "O", {}, "", {rset(528, "P"), rset(529, "4")}},
      {47, RetiredMatch::EqualsCode, "P", {}, "", {rset(528, "P")}},
      {47, RetiredMatch::EqualsCode, "R", {}, "", {rset(528, "A"), rset(529, "4")}},
      {47, RetiredMatch::EqualsCode, "S", {}, "", {rset(528, "P"), rset(529, "5")}},
      {47, RetiredMatch::EqualsCode, "T", {}, "", {rset(528, "W"), rset(529, "5")}},
      {47, RetiredMatch::EqualsCode, "U", {}, "", {rset(528, "A"), rset(529, "1 2")}},
      {47, RetiredMatch::EqualsCode, "W", {}, "", {rset(528, "W")}},
      {47, RetiredMatch::EqualsCode, "X", {}, "", {rset(528, "W"), rset(529, "4")}},
      {47, RetiredMatch::EqualsCode, "Y", {}, "", {rset(528, "A"), rset(529, "1 3")}},
      {47, RetiredMatch::EqualsCode, "Z", {}, "", {rset(528, "A"), rset(529, "4")}},
      {63, RetiredMatch::EqualsCode, "A", {}, "", {rset(63, "2")}},
      {71, RetiredMatch::EqualsCode, "0", {"J"}, "", {rset(626, "1")}},
      {71, RetiredMatch::EqualsCode, "3", {"J"}, "", {rset(71, "0"), rset(626, "2")}},
      {76, RetiredMatch::AnyValue, "", {}, "", {rinstance("parties", {rmove(448), rset(452, "1")})}},
      {92, RetiredMatch::AnyValue, "", {}, "", {rinstance("parties", {rmove(448), rset(452, "2")})}},
      {109, RetiredMatch::AnyValue, "", {}, "", {rinstance("parties", {rmove(448), rset(452, "3")})}},
      {111, RetiredMatch::AnyValue, "", {}, "", {rmove(1138)}},
      {119, RetiredMatch::AnyValue, "", {}, "allocgrp", {rmove(737)}},
      {120, RetiredMatch::AnyValue, "", {}, "allocgrp", {rmove(736)}},
      {150, RetiredMatch::EqualsCode, "1", {}, "", {rset(150, "F")}},
      {150, RetiredMatch::EqualsCode, "2", {}, "", {rset(150, "F")}},
      {166, RetiredMatch::EqualsCode, "CED", {}, "", {rinstance("parties", {rmove(448), rset(447, "C"), rset(452, "10")})}},
      {166, RetiredMatch::EqualsCode, "DTC", {}, "", {rinstance("parties", {rmove(448), rset(447, "C"), rset(452, "10")})}},
      {166, RetiredMatch::EqualsCode, "EUR", {}, "", {rinstance("parties", {rmove(448), rset(447, "C"), rset(452, "10")})}},
      {166, RetiredMatch::EqualsCode, "FED", {}, "", {rinstance("parties", {rmove(448), rset(447, "C"), rset(452, "10")})}},
      {166, RetiredMatch::EqualsCode, "PNY", {}, "", {rinstance("parties", {rmove(448), rset(447, "C"), rset(452, "10")})}},
      {166, RetiredMatch::EqualsCode, "PTC", {}, "", {rinstance("parties", {rmove(448), rset(447, "C"), rset(452, "10")})}},
      {166, RetiredMatch::AnyValue, "", {}, "", {rinstance("parties", {rmove(448), rset(447, "E"), rset(452, "10")})}},
      {167, RetiredMatch::EqualsCode, "UST", {}, "", {rset(167, "TNOTE")}},
      {167, RetiredMatch::EqualsCode, "USTB", {}, "", {rset(167, "TBILL")}},
      {198, RetiredMatch::AnyValue, "", {"r"}, "", {rmove(1369)}},
      {204, RetiredMatch::EqualsCode, "0", {}, "", {rset(528, "A")}},
      {204, RetiredMatch::EqualsCode, "1", {}, "", {rset(528, "P")}},
      {205, RetiredMatch::AnyValue, "", {}, "", {rcompose(541, {{false, 200}, {true, 205}})}},
      {210, RetiredMatch::AnyValue, "", {}, "", {rmove(1082)}},
      {219, RetiredMatch::EqualsCode, "1", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "INTERPOLATED")}},
      {219, RetiredMatch::EqualsCode, "2", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "5Y")}},
      {219, RetiredMatch::EqualsCode, "3", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "5Y-OLD")}},
      {219, RetiredMatch::EqualsCode, "4", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "10Y")}},
      {219, RetiredMatch::EqualsCode, "5", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "10Y-OLD")}},
      {219, RetiredMatch::EqualsCode, "6", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "30Y")}},
      {219, RetiredMatch::EqualsCode, "7", {}, "", {rset(220, "USD"), rset(221, "Treasury"), rset(222, "30Y-OLD")}},
      {219, RetiredMatch::EqualsCode, "8", {}, "", {rset(220, "USD"), rset(221, "LIBOR"), rset(222, "3M")}},
      {219, RetiredMatch::EqualsCode, "9", {}, "", {rset(220, "USD"), rset(221, "LIBOR"), rset(222, "6M")}},
      {226, RetiredMatch::EqualsCode, "1", {}, "", {rset(788, "1")}},
      {226, RetiredMatch::AnyValue, "", {}, "", {rset(788, "2")}},
      {227, RetiredMatch::AnyValue, "", {}, "", {rmove(44)}},
      {239, RetiredMatch::AnyValue, "", {}, "", {rmove(310)}},
      {240, RetiredMatch::AnyValue, "", {}, "", {rmove(696)}},
      {310, RetiredMatch::EqualsCode, "UST", {}, "", {rset(310, "TNOTE")}},
      {310, RetiredMatch::EqualsCode, "USTB", {}, "", {rset(310, "TBILL")}},
      {314, RetiredMatch::AnyValue, "", {}, "", {rcompose(542, {{false, 313}, {true, 314}})}},
      {370, RetiredMatch::AnyValue, "", {}, "", {rinstance("hops", {rmove(629), rcopy(115, 628)})}},
      {439, RetiredMatch::AnyValue, "", {}, "", {rinstance("parties", {rmove(448), rset(452, "4")})}},
      {440, RetiredMatch::AnyValue, "", {}, "", {rinstance("parties", {rset(452, "4"), rinstance("partysubids", {rmove(523)})})}},
      {465, RetiredMatch::EqualsCode, "6", {}, "", {rset(854, "1")}},
      {465, RetiredMatch::EqualsCode, "1", {}, "", {rset(854, "0")}},
      {465, RetiredMatch::EqualsCode, "5", {}, "", {rset(854, "0")}},
      {465, RetiredMatch::EqualsCode, "8", {}, "", {rset(854, "0")}},
      {540, RetiredMatch::AnyValue, "", {}, "", {rmove(159)}},
      {575, RetiredMatch::EqualsCode, "Y", {}, "", {rset(1093, "1")}},
      {609, RetiredMatch::EqualsCode, "UST", {}, "", {rset(609, "TNOTE")}},
      {609, RetiredMatch::EqualsCode, "USTB", {}, "", {rset(609, "TBILL")}},
      {687, RetiredMatch::AnyValue, "", {"R", "AJ", "AG", "S", "AI", "AB", "8"}, "", {rmove(685)}},
      {687, RetiredMatch::AnyValue, "", {"AE", "AR"}, "", {rmove(1418)}},
      {852, RetiredMatch::EqualsCode, "Y", {}, "", {rset(1390, "1")}},
      {852, RetiredMatch::EqualsCode, "N", {}, "", {rset(1390, "0")}},
  };
  return rules;
}

}  // namespace

// Tag 20 yields its three rules. For tag 21 both searches stop at the first rule of 37, so the
// span is empty. The span views the static table and stays valid for the process.
std::span<const RetiredRule> retired_rules(int32_t tag) {
  const std::vector<RetiredRule>& rules = retired_table();
  // The search compares the tag member alone, so the relative order of rules sharing a tag plays
  // no part in it.
  auto first = std::ranges::lower_bound(rules, tag, {}, &RetiredRule::tag);
  auto last = std::ranges::upper_bound(rules, tag, {}, &RetiredRule::tag);
  return {first, last};
}

// The message type and group conditions are checked first and apply to every kind of match; the
// value is looked at last.
bool rule_matches(const RetiredRule& rule, std::optional<std::string_view> msgtype, std::optional<std::string_view> text,
                  std::optional<std::string_view> group) {
  // A rule limited to some message types does not match when the type is unknown. The whole type
  // is compared, so a rule for "A" would not take "AB".
  if (!rule.msgtypes.empty() && (!msgtype || std::ranges::find(rule.msgtypes, *msgtype) == rule.msgtypes.end()))
    return false;
  // The same holds for the group: the rule for 119 applies inside allocgrp and not where no group
  // is given.
  if (!rule.group.empty() && (!group || *group != rule.group)) return false;
  // This has to come before the text check, since an any-value rule also accepts a value that has
  // no text.
  if (rule.match == RetiredMatch::AnyValue) return true;
  if (!text) return false;
  // Equality is on the full text: for tag 20, "1" matches and "1 2" does not.
  if (rule.match == RetiredMatch::EqualsCode) return *text == rule.code;
  // A search inside the text, so "1 T" satisfies the tag 18 rule for T. Several rules of the tag
  // can match one value: "L M" satisfies both L and M.
  return text->find(rule.code) != std::string_view::npos;
}

namespace {

// Whether a "FIX:replacements" document states at least one plan entry: one
// that states none ("[]", "[ ]") leaves the built-in rules of the tag in place.
bool states_replacement_entry(std::string_view text) {
  // Reads no further than the first entry. A document that cannot be read there counts as stating
  // none, and so also leaves the built-in rules in force.
  DocumentCursor cursor(text);
  Result<std::optional<ReplacementSlices>> first = read_fix_replacements(cursor);
  // Three outcomes are told apart: an error, a clean read that finds no entry, and an entry. Only
  // the last gives true.
  return first && first->has_value();
}

}  // namespace

// A field's own plans take the place of the built-in rules of its tag; the two are never combined.
// The answer holds exactly one source, and the caller tells which by the variant's alternative.
RuleSource replacement_rules(const Field& field, std::optional<int32_t> tag) {
  // The document is handed on as text; only its first entry has been looked at here, so whoever
  // uses the plans still has to read them and handle errors in later ones.
  if (std::optional<Text> plans = fix_entry(field, "replacements"); plans && states_replacement_entry(plans->view()))
    return RegistryRules{*plans};
  // Without a tag there is nothing to look up, so such a field can only be rewritten by its own
  // plans.
  if (tag) {
    std::span<const RetiredRule> rules = retired_rules(*tag);
    // An empty slice is not returned as such. A caller that finds the span alternative can count
    // on at least one rule, and monostate is the single way of saying there are none.
    if (!rules.empty()) return rules;
  }
  return std::monostate{};
}

}  // namespace kestrum::fix
