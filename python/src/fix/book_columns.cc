#include "kspy/fix/book_columns.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_decimal.h>
#include <arrow/array/builder_nested.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/builder.h>
#include <arrow/extension_type.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrum/arrow/rows.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/graph/lanes.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::py {
namespace {

using graph::int128;
using scalar::Scalar;
using scalar::ScalarKind;

// The type with every extension replaced by its storage, so that Arrow's
// builders take it; the finished arrays are seen under the schema's types.
std::shared_ptr<arrow::DataType> storage_of(const std::shared_ptr<arrow::DataType>& type) {
  if (type->id() == arrow::Type::EXTENSION)
    return storage_of(static_cast<const arrow::ExtensionType&>(*type).storage_type());
  auto field_of = [](const std::shared_ptr<arrow::Field>& f) { return f->WithType(storage_of(f->type())); };
  switch (type->id()) {
    case arrow::Type::STRUCT: {
      arrow::FieldVector fields;
      for (const auto& f : type->fields()) fields.push_back(field_of(f));
      return arrow::struct_(std::move(fields));
    }
    case arrow::Type::LIST: return arrow::list(field_of(type->field(0)));
    case arrow::Type::MAP: {
      const auto& map = static_cast<const arrow::MapType&>(*type);
      return std::make_shared<arrow::MapType>(field_of(map.key_field()), field_of(map.item_field()), map.keys_sorted());
    }
    default: return type;
  }
}

// The sizes the row estimate gives a row's values, read once from the
// estimate itself: a value's share is what it adds to a list holding it.
struct Sizes {
  uint64_t row = 0;      // a row (a list of its values) with no values
  uint64_t instant = 0, uuid = 0, u64 = 0, u32 = 0, i32 = 0, boolean = 0, decimal = 0;
  // Texts and codes: `base` plus `per_byte` for each byte of the text.
  struct Text {
    uint64_t base = 0, per_byte = 0;
    uint64_t of(std::size_t n) const noexcept { return base + per_byte * n; }
  };
  Text text, state, currency, unit, cfi, mic, tif;
  std::array<uint64_t, 18> side{};
  uint64_t map = 0;    // a map, without its keys and items
  uint64_t uuids = 0;  // a list of identities, without them
  uint64_t lane = 0;   // a lane, without its members
};

uint64_t share(const Scalar& value) {
  static const uint64_t empty = arrow_bridge::scalar_byte_size(scalar::empty_serie_scalar());
  return arrow_bridge::scalar_byte_size(scalar::serie_scalar_from_values({value})) - empty;
}

// A code of `kind`, or without one a string.
Sizes::Text text_share(std::optional<ScalarKind> kind) {
  auto of = [kind](std::string_view text) -> uint64_t {
    Text t = Text::copy_unchecked(text);
    return share(kind ? Scalar::code(*kind, std::move(t)) : Scalar::string(std::move(t)));
  };
  const uint64_t none = of("");
  const uint64_t four = of("ABCD");
  return Sizes::Text{none, (four - none) / 4};
}

const Sizes& sizes() {
  static const Sizes made = [] {
    Sizes s;
    s.row = arrow_bridge::scalar_byte_size(scalar::empty_serie_scalar());
    s.instant = share(Scalar::temporal(ScalarKind::DateTime64, 0, datatype::TimeUnit::Nanosecond,
                                       datatype::kUtcZoneId));
    s.uuid = share(Scalar::uuid(graph::Uuid{}));
    s.u64 = share(Scalar::u64(0));
    s.u32 = share(Scalar::u32(0));
    s.i32 = share(Scalar::i32(0));
    s.boolean = share(Scalar::boolean(false));
    s.decimal = share(Scalar::d128(0, graph::kLaneScale));
    s.text = text_share(std::nullopt);
    s.state = text_share(ScalarKind::State);
    s.currency = text_share(ScalarKind::Ccy);
    s.unit = text_share(ScalarKind::Unit);
    s.cfi = text_share(ScalarKind::CfiCode);
    s.mic = text_share(ScalarKind::MicCode);
    s.tif = text_share(ScalarKind::TimeInForce);
    for (std::size_t i = 0; i < s.side.size(); ++i) s.side[i] = share(Scalar::side(uint8_t(i)));
    scalar::Pairs pair;
    pair.emplace_back(Scalar::string(Text::copy_unchecked("")), Scalar::string(Text::copy_unchecked("")));
    s.map = share(Scalar::mapping_of(ScalarKind::SortedMap, Arc<scalar::Pairs>::make(std::move(pair)))) -
            2 * s.text.of(0);
    const graph::Uuid one{};
    s.uuids = share(scalar::serie_scalar_from_uuids(std::span<const graph::Uuid>(&one, 1))) - s.uuid;
    s.lane = share(scalar::empty_serie_scalar());
    return s;
  }();
  return made;
}

// The 18 side names, as a side's value is written.
const std::array<std::string, 18>& side_names() {
  static const std::array<std::string, 18> names = [] {
    std::array<std::string, 18> out;
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = std::string(scalar::scalar_text(Scalar::side(uint8_t(i))).value_or(std::string_view()));
    return out;
  }();
  return names;
}

arrow::Decimal128 decimal_of(int128 v) {
  auto u = static_cast<graph::uint128>(v);
  return arrow::Decimal128(static_cast<int64_t>(u >> 64), static_cast<uint64_t>(u));
}

// A decimal column whose nulls are written in runs: most of an entry's
// optional figures are null entry after entry, so a run is written once
// when a value follows it or the column is finished.
struct Decimals {
  arrow::Decimal128Builder* builder = nullptr;
  int64_t owed = 0;  // nulls after the builder's rows

  arrow::Status append(const std::optional<int128>& v) {
    if (!v) {
      ++owed;
      return arrow::Status::OK();
    }
    ARROW_RETURN_NOT_OK(flush());
    return builder->Append(decimal_of(*v));
  }
  void append_null() noexcept { ++owed; }
  arrow::Status flush() {
    if (owed == 0) return arrow::Status::OK();
    const int64_t n = owed;
    owed = 0;
    return builder->AppendNulls(n);
  }
};

}  // namespace

struct OperationColumns::Builders {
  std::unique_ptr<arrow::ArrayBuilder> root;
  arrow::StructBuilder* row = nullptr;
  arrow::StringBuilder* kind = nullptr;
  std::array<arrow::TimestampBuilder*, 7> instants{};  // currunix, then the six optional ones
  arrow::FixedSizeBinaryBuilder *curruuid = nullptr, *crossuuid = nullptr, *prevuuid = nullptr, *srcuuid = nullptr;
  arrow::StringBuilder *crosscode = nullptr, *state = nullptr;
  arrow::UInt64Builder *currhashcode = nullptr, *crosshashcode = nullptr, *seqnum = nullptr;
  arrow::ListBuilder* srcuuids = nullptr;
  Decimals price, quantity;
  arrow::StringBuilder *currency = nullptr, *unit = nullptr, *side = nullptr, *cficode = nullptr, *miccode = nullptr,
                       *ticker = nullptr;
  std::array<Decimals, 9> figures{};  // lastpx to forwardpoints
  arrow::MapBuilder *securityids = nullptr, *metadata = nullptr;
  arrow::Int32Builder* marketoperationid = nullptr;
  arrow::StringBuilder* tif = nullptr;
  arrow::BooleanBuilder* tradable = nullptr;
  std::array<arrow::MapBuilder*, 3> ids{};  // accountids, userids, altids
  struct Lane {
    arrow::StructBuilder* lane = nullptr;
    Decimals price, spotrate, forwardpoints, quantity;
    arrow::StringBuilder *currency = nullptr, *unit = nullptr;
  };
  std::array<Lane, 2> lanes{};  // bid, ask
  arrow::StringBuilder *mdupdateaction = nullptr, *bookscope = nullptr;
  arrow::UInt32Builder* mdentrypositionno = nullptr;
  Decimals mdentrypx, mdentrysize;
  arrow::ListBuilder* executions = nullptr;

  // Every decimal column's owed nulls written.
  arrow::Status flush() {
    for (Decimals* d : {&price, &quantity, &mdentrypx, &mdentrysize}) ARROW_RETURN_NOT_OK(d->flush());
    for (Decimals& d : figures) ARROW_RETURN_NOT_OK(d.flush());
    for (Lane& l : lanes)
      for (Decimals* d : {&l.price, &l.spotrate, &l.forwardpoints, &l.quantity}) ARROW_RETURN_NOT_OK(d->flush());
    return arrow::Status::OK();
  }
};

namespace {

// The member builder of `parent` named `name`, of builder class B.
template <class B>
arrow::Status member(arrow::StructBuilder& parent, const arrow::DataType& type, std::string_view name, B*& out) {
  const int at = static_cast<const arrow::StructType&>(type).GetFieldIndex(std::string(name));
  if (at < 0) return arrow::Status::Invalid("a market operation column is missing: ", name);
  out = dynamic_cast<B*>(parent.field_builder(at));
  if (out == nullptr) return arrow::Status::Invalid("a market operation column of another layout: ", name);
  return arrow::Status::OK();
}

arrow::Status append_text(arrow::StringBuilder& b, const std::optional<std::string>& v) {
  return v ? b.Append(*v) : b.AppendNull();
}
arrow::Status append_instant(arrow::TimestampBuilder& b, const std::optional<int64_t>& v) {
  return v ? b.Append(*v) : b.AppendNull();
}
template <class Pairs>
arrow::Status append_map(arrow::MapBuilder& b, const Pairs& pairs) {
  if (pairs.empty()) return b.AppendNull();
  ARROW_RETURN_NOT_OK(b.Append());
  auto& keys = static_cast<arrow::StringBuilder&>(*b.key_builder());
  auto& items = static_cast<arrow::StringBuilder&>(*b.item_builder());
  for (const auto& [k, v] : pairs) {
    ARROW_RETURN_NOT_OK(keys.Append(k));
    ARROW_RETURN_NOT_OK(items.Append(v));
  }
  return arrow::Status::OK();
}
template <class Pairs>
uint64_t map_size(const Sizes& s, const Pairs& pairs) {
  if (pairs.empty()) return 0;
  uint64_t total = s.map;
  for (const auto& [k, v] : pairs) total += s.text.of(k.size()) + s.text.of(v.size());
  return total;
}

}  // namespace

OperationColumns::OperationColumns() : builders_(std::make_unique<Builders>()) {}
OperationColumns::~OperationColumns() = default;

arrow::Result<std::unique_ptr<OperationColumns>> OperationColumns::make(const std::shared_ptr<arrow::DataType>& type) {
  std::unique_ptr<OperationColumns> out(new OperationColumns());
  Builders& b = *out->builders_;
  const std::shared_ptr<arrow::DataType> storage = storage_of(type);
  if (storage->id() != arrow::Type::STRUCT) return arrow::Status::Invalid("a market operation row is a struct");
  ARROW_RETURN_NOT_OK(arrow::MakeBuilder(arrow::default_memory_pool(), storage, &b.root));
  b.row = static_cast<arrow::StructBuilder*>(b.root.get());
  const arrow::DataType& t = *storage;
  arrow::StructBuilder& r = *b.row;
  ARROW_RETURN_NOT_OK(member(r, t, "operationkind", b.kind));
  constexpr std::array<std::string_view, 7> kInstants = {"currunix", "creaunix", "execunix", "recdunix",
                                                         "exprtime", "prevunix", "snapunix"};
  for (std::size_t i = 0; i < kInstants.size(); ++i) ARROW_RETURN_NOT_OK(member(r, t, kInstants[i], b.instants[i]));
  ARROW_RETURN_NOT_OK(member(r, t, "curruuid", b.curruuid));
  ARROW_RETURN_NOT_OK(member(r, t, "crossuuid", b.crossuuid));
  ARROW_RETURN_NOT_OK(member(r, t, "crosscode", b.crosscode));
  ARROW_RETURN_NOT_OK(member(r, t, "currhashcode", b.currhashcode));
  ARROW_RETURN_NOT_OK(member(r, t, "crosshashcode", b.crosshashcode));
  ARROW_RETURN_NOT_OK(member(r, t, "prevuuid", b.prevuuid));
  ARROW_RETURN_NOT_OK(member(r, t, "seqnum", b.seqnum));
  ARROW_RETURN_NOT_OK(member(r, t, "srcuuids", b.srcuuids));
  b.srcuuid = dynamic_cast<arrow::FixedSizeBinaryBuilder*>(b.srcuuids->value_builder());
  if (b.srcuuid == nullptr) return arrow::Status::Invalid("a market operation column of another layout: srcuuids");
  ARROW_RETURN_NOT_OK(member(r, t, "state", b.state));
  ARROW_RETURN_NOT_OK(member(r, t, "price", b.price.builder));
  ARROW_RETURN_NOT_OK(member(r, t, "currency", b.currency));
  ARROW_RETURN_NOT_OK(member(r, t, "quantity", b.quantity.builder));
  ARROW_RETURN_NOT_OK(member(r, t, "unit", b.unit));
  ARROW_RETURN_NOT_OK(member(r, t, "side", b.side));
  ARROW_RETURN_NOT_OK(member(r, t, "securityids", b.securityids));
  ARROW_RETURN_NOT_OK(member(r, t, "cficode", b.cficode));
  ARROW_RETURN_NOT_OK(member(r, t, "miccode", b.miccode));
  constexpr std::array<std::string_view, 9> kFigures = {"lastpx",   "lastqty", "avgpx",    "cumqty",       "leavesqty",
                                                        "prevpx",   "prevqty", "spotrate", "forwardpoints"};
  for (std::size_t i = 0; i < kFigures.size(); ++i) ARROW_RETURN_NOT_OK(member(r, t, kFigures[i], b.figures[i].builder));
  ARROW_RETURN_NOT_OK(member(r, t, "ticker", b.ticker));
  ARROW_RETURN_NOT_OK(member(r, t, "metadata", b.metadata));
  ARROW_RETURN_NOT_OK(member(r, t, "marketoperationid", b.marketoperationid));
  ARROW_RETURN_NOT_OK(member(r, t, "tif", b.tif));
  ARROW_RETURN_NOT_OK(member(r, t, "tradable", b.tradable));
  ARROW_RETURN_NOT_OK(member(r, t, "accountids", b.ids[0]));
  ARROW_RETURN_NOT_OK(member(r, t, "userids", b.ids[1]));
  ARROW_RETURN_NOT_OK(member(r, t, "altids", b.ids[2]));
  for (auto [name, at] : {std::pair<std::string_view, std::size_t>{"bid", 0}, {"ask", 1}}) {
    Builders::Lane& lane = b.lanes[at];
    ARROW_RETURN_NOT_OK(member(r, t, name, lane.lane));
    const arrow::DataType& lt =
        *t.field(static_cast<const arrow::StructType&>(t).GetFieldIndex(std::string(name)))->type();
    ARROW_RETURN_NOT_OK(member(*lane.lane, lt, "price", lane.price.builder));
    ARROW_RETURN_NOT_OK(member(*lane.lane, lt, "spotrate", lane.spotrate.builder));
    ARROW_RETURN_NOT_OK(member(*lane.lane, lt, "forwardpoints", lane.forwardpoints.builder));
    ARROW_RETURN_NOT_OK(member(*lane.lane, lt, "currency", lane.currency));
    ARROW_RETURN_NOT_OK(member(*lane.lane, lt, "quantity", lane.quantity.builder));
    ARROW_RETURN_NOT_OK(member(*lane.lane, lt, "unit", lane.unit));
    if (lt.num_fields() != 6) return arrow::Status::Invalid("a lane of another layout");
  }
  ARROW_RETURN_NOT_OK(member(r, t, "mdupdateaction", b.mdupdateaction));
  ARROW_RETURN_NOT_OK(member(r, t, "bookscope", b.bookscope));
  ARROW_RETURN_NOT_OK(member(r, t, "mdentrypositionno", b.mdentrypositionno));
  ARROW_RETURN_NOT_OK(member(r, t, "mdentrypx", b.mdentrypx.builder));
  ARROW_RETURN_NOT_OK(member(r, t, "mdentrysize", b.mdentrysize.builder));
  ARROW_RETURN_NOT_OK(member(r, t, "executions", b.executions));
  // Every column is written: none is left without its row.
  if (t.num_fields() != 50) return arrow::Status::Invalid("a market operation row of another layout");
  return out;
}

arrow::Status OperationColumns::append(const graph::MarketOperation& op) {
  Builders& b = *builders_;
  const graph::OperationEventData& e = op.event;
  if (e.side >= side_names().size()) return arrow::Status::Invalid("a side code past the 18 sides");
  ARROW_RETURN_NOT_OK(b.row->Append());
  ARROW_RETURN_NOT_OK(b.kind->Append(graph::kind_name(op.kind)));
  // The event columns.
  ARROW_RETURN_NOT_OK(b.instants[0]->Append(e.currunix));
  ARROW_RETURN_NOT_OK(append_instant(*b.instants[1], e.creaunix));
  ARROW_RETURN_NOT_OK(append_instant(*b.instants[2], e.execunix));
  ARROW_RETURN_NOT_OK(append_instant(*b.instants[3], e.recdunix));
  ARROW_RETURN_NOT_OK(append_instant(*b.instants[4], e.exprtime));
  ARROW_RETURN_NOT_OK(append_instant(*b.instants[5], e.prevunix));
  ARROW_RETURN_NOT_OK(append_instant(*b.instants[6], e.snapunix));
  ARROW_RETURN_NOT_OK(b.curruuid->Append(e.curruuid.data()));
  ARROW_RETURN_NOT_OK(b.crossuuid->Append(e.crossuuid.data()));
  ARROW_RETURN_NOT_OK(e.crosscode.empty() ? b.crosscode->AppendNull() : b.crosscode->Append(e.crosscode));
  ARROW_RETURN_NOT_OK(b.currhashcode->Append(e.currhashcode));
  ARROW_RETURN_NOT_OK(b.crosshashcode->Append(e.crosshashcode));
  ARROW_RETURN_NOT_OK(e.prevuuid ? b.prevuuid->Append(e.prevuuid->data()) : b.prevuuid->AppendNull());
  ARROW_RETURN_NOT_OK(e.seqnum == 0 ? b.seqnum->AppendNull() : b.seqnum->Append(e.seqnum));
  if (e.srcuuids.empty()) {
    ARROW_RETURN_NOT_OK(b.srcuuids->AppendNull());
  } else {
    ARROW_RETURN_NOT_OK(b.srcuuids->Append());
    for (const graph::Uuid& id : e.srcuuids) ARROW_RETURN_NOT_OK(b.srcuuid->Append(id.data()));
  }
  ARROW_RETURN_NOT_OK(b.state->Append(e.state));
  // The market columns.
  ARROW_RETURN_NOT_OK(b.price.append(e.price));
  ARROW_RETURN_NOT_OK(b.currency->Append(e.currency));
  ARROW_RETURN_NOT_OK(b.quantity.append(e.quantity));
  ARROW_RETURN_NOT_OK(b.unit->Append(e.unit));
  ARROW_RETURN_NOT_OK(b.side->Append(side_names()[e.side]));
  ARROW_RETURN_NOT_OK(append_map(*b.securityids, e.securityids));
  ARROW_RETURN_NOT_OK(append_text(*b.cficode, e.cficode));
  ARROW_RETURN_NOT_OK(append_text(*b.miccode, e.miccode));
  const std::array<const std::optional<int128>*, 9> figures = {&e.lastpx,   &e.lastqty, &e.avgpx,
                                                               &e.cumqty,   &e.leavesqty, &e.prevpx,
                                                               &e.prevqty,  &e.spotrate, &e.forwardpoints};
  for (std::size_t i = 0; i < figures.size(); ++i) ARROW_RETURN_NOT_OK(b.figures[i].append(*figures[i]));
  ARROW_RETURN_NOT_OK(append_text(*b.ticker, e.ticker));
  ARROW_RETURN_NOT_OK(append_map(*b.metadata, e.metadata));
  // The operation columns.
  ARROW_RETURN_NOT_OK(e.marketoperationid ? b.marketoperationid->Append(*e.marketoperationid)
                                          : b.marketoperationid->AppendNull());
  ARROW_RETURN_NOT_OK(append_text(*b.tif, e.tif));
  ARROW_RETURN_NOT_OK(e.tradable ? b.tradable->Append(*e.tradable) : b.tradable->AppendNull());
  ARROW_RETURN_NOT_OK(append_map(*b.ids[0], e.accountids));
  ARROW_RETURN_NOT_OK(append_map(*b.ids[1], e.userids));
  ARROW_RETURN_NOT_OK(append_map(*b.ids[2], e.altids));
  for (std::size_t at = 0; at < 2; ++at) {
    const std::optional<graph::Lane>& lane = at == 0 ? e.bid : e.ask;
    Builders::Lane& l = b.lanes[at];
    if (!lane) {
      // A missing lane holds a null in every member, as a null row does
      // (the struct's own null would give them valid empty values).
      ARROW_RETURN_NOT_OK(l.lane->Append(false));
      for (Decimals* d : {&l.price, &l.spotrate, &l.forwardpoints, &l.quantity}) d->append_null();
      ARROW_RETURN_NOT_OK(l.currency->AppendNull());
      ARROW_RETURN_NOT_OK(l.unit->AppendNull());
      continue;
    }
    ARROW_RETURN_NOT_OK(l.lane->Append());
    ARROW_RETURN_NOT_OK(l.price.append(lane->price));
    ARROW_RETURN_NOT_OK(l.spotrate.append(lane->spotrate));
    ARROW_RETURN_NOT_OK(l.forwardpoints.append(lane->forwardpoints));
    ARROW_RETURN_NOT_OK(append_text(*l.currency, lane->currency));
    ARROW_RETURN_NOT_OK(l.quantity.append(lane->quantity));
    ARROW_RETURN_NOT_OK(append_text(*l.unit, lane->unit));
  }
  // The book entry columns.
  const std::optional<graph::BookFacts>& entry = op.book;
  if (entry && entry->mdupdateaction) {
    ARROW_RETURN_NOT_OK(b.mdupdateaction->Append(graph::update_action_text(*entry->mdupdateaction)));
  } else {
    ARROW_RETURN_NOT_OK(b.mdupdateaction->AppendNull());
  }
  ARROW_RETURN_NOT_OK(entry ? append_text(*b.bookscope, entry->bookscope) : b.bookscope->AppendNull());
  ARROW_RETURN_NOT_OK(entry && entry->mdentrypositionno ? b.mdentrypositionno->Append(*entry->mdentrypositionno)
                                                        : b.mdentrypositionno->AppendNull());
  if (entry) {
    ARROW_RETURN_NOT_OK(b.mdentrypx.append(entry->mdentrypx));
    ARROW_RETURN_NOT_OK(b.mdentrysize.append(entry->mdentrysize));
  } else {
    b.mdentrypx.append_null();
    b.mdentrysize.append_null();
  }
  // An operation's own row lists no executions.
  ARROW_RETURN_NOT_OK(b.executions->AppendNull());
  ++length_;
  return arrow::Status::OK();
}

uint64_t OperationColumns::byte_size(const graph::MarketOperation& op) const {
  const Sizes& s = sizes();
  const graph::OperationEventData& e = op.event;
  auto decimal = [&s](const std::optional<int128>& v) { return v ? s.decimal : 0; };
  auto text = [](const Sizes::Text& t, const std::optional<std::string>& v) -> uint64_t {
    return v ? t.of(v->size()) : 0;
  };
  uint64_t total = s.row + s.text.of(graph::kind_name(op.kind).size());
  total += s.instant;
  for (const std::optional<int64_t>* v : {&e.creaunix, &e.execunix, &e.recdunix, &e.exprtime, &e.prevunix, &e.snapunix})
    total += *v ? s.instant : 0;
  total += 2 * s.uuid;
  total += e.crosscode.empty() ? 0 : s.text.of(e.crosscode.size());
  total += 2 * s.u64;
  total += e.prevuuid ? s.uuid : 0;
  total += e.seqnum == 0 ? 0 : s.u64;
  total += e.srcuuids.empty() ? 0 : s.uuids + s.uuid * e.srcuuids.size();
  total += s.state.of(e.state.size());
  total += decimal(e.price) + s.currency.of(e.currency.size()) + decimal(e.quantity) + s.unit.of(e.unit.size());
  total += e.side < s.side.size() ? s.side[e.side] : 0;
  total += map_size(s, e.securityids);
  total += text(s.cfi, e.cficode) + text(s.mic, e.miccode);
  for (const std::optional<int128>* v : {&e.lastpx, &e.lastqty, &e.avgpx, &e.cumqty, &e.leavesqty, &e.prevpx,
                                         &e.prevqty, &e.spotrate, &e.forwardpoints})
    total += decimal(*v);
  total += text(s.text, e.ticker) + map_size(s, e.metadata);
  total += e.marketoperationid ? s.i32 : 0;
  total += text(s.tif, e.tif);
  total += e.tradable ? s.boolean : 0;
  total += map_size(s, e.accountids) + map_size(s, e.userids) + map_size(s, e.altids);
  for (const std::optional<graph::Lane>* lane : {&e.bid, &e.ask}) {
    if (!*lane) continue;
    const graph::Lane& l = **lane;
    total += s.lane + decimal(l.price) + decimal(l.spotrate) + decimal(l.forwardpoints) + text(s.currency, l.currency) +
             decimal(l.quantity) + text(s.unit, l.unit);
  }
  if (const std::optional<graph::BookFacts>& entry = op.book) {
    total += entry->mdupdateaction ? s.text.of(graph::update_action_text(*entry->mdupdateaction).size()) : 0;
    total += text(s.text, entry->bookscope);
    total += entry->mdentrypositionno ? s.u32 : 0;
    total += decimal(entry->mdentrypx) + decimal(entry->mdentrysize);
  }
  return total;
}

arrow::Result<std::shared_ptr<arrow::ArrayData>> OperationColumns::finish() {
  std::shared_ptr<arrow::ArrayData> out;
  ARROW_RETURN_NOT_OK(builders_->flush());
  ARROW_RETURN_NOT_OK(builders_->root->FinishInternal(&out));
  length_ = 0;
  return out;
}

}  // namespace kestrum::py
