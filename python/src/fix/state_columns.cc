#include "kspy/fix/state_columns.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_decimal.h>
#include <arrow/array/builder_nested.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/buffer_builder.h>
#include <arrow/builder.h>
#include <arrow/extension_type.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <array>
#include <limits>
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
#include "kspy/fix/book_columns.h"

// Named apart from the other sources built in the same unit.
namespace kestrum::py::state_layout {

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

// The sizes the row estimate gives a state's values, read once from the
// estimate itself: a value's share is what it adds to a list holding it.
struct Sizes {
  uint64_t row = 0;   // a row (a list of its values) with no values
  uint64_t list = 0;  // a list as a value, without its items
  uint64_t instant = 0, uuid = 0, u64 = 0, decimal = 0;
  // Texts and codes: `base` plus `per_byte` for each byte of the text.
  struct Text {
    uint64_t base = 0, per_byte = 0;
    uint64_t of(std::size_t n) const noexcept { return base + per_byte * n; }
  };
  Text text, state, currency, unit, cfi, mic;
  std::array<uint64_t, 18> side{};
  uint64_t map = 0;        // a map, without its keys and items
  uint64_t uuids = 0;      // a list of identities, without them
  uint64_t partition = 0;  // a partition, without its texts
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
    s.list = share(scalar::empty_serie_scalar());
    s.instant = share(Scalar::temporal(ScalarKind::DateTime64, 0, datatype::TimeUnit::Nanosecond,
                                       datatype::kUtcZoneId));
    s.uuid = share(Scalar::uuid(graph::Uuid{}));
    s.u64 = share(Scalar::u64(0));
    s.decimal = share(Scalar::d128(0, graph::kLaneScale));
    s.text = text_share(std::nullopt);
    s.state = text_share(ScalarKind::State);
    s.currency = text_share(ScalarKind::Ccy);
    s.unit = text_share(ScalarKind::Unit);
    s.cfi = text_share(ScalarKind::CfiCode);
    s.mic = text_share(ScalarKind::MicCode);
    for (std::size_t i = 0; i < s.side.size(); ++i) s.side[i] = share(Scalar::side(uint8_t(i)));
    scalar::Pairs pair;
    pair.emplace_back(Scalar::string(Text::copy_unchecked("")), Scalar::string(Text::copy_unchecked("")));
    s.map = share(Scalar::mapping_of(ScalarKind::SortedMap, Arc<scalar::Pairs>::make(std::move(pair)))) -
            2 * s.text.of(0);
    const graph::Uuid one{};
    s.uuids = share(scalar::serie_scalar_from_uuids(std::span<const graph::Uuid>(&one, 1))) - s.uuid;
    s.partition =
        share(scalar::serie_scalar_from_pair(Scalar::null(), Scalar::string(Text::copy_unchecked("")))) -
        s.text.of(0);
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

arrow::Status append_text(arrow::StringBuilder& b, const std::optional<std::string>& v) {
  return v ? b.Append(*v) : b.AppendNull();
}
arrow::Status append_decimal(arrow::Decimal128Builder& b, const std::optional<int128>& v) {
  return v ? b.Append(decimal_of(*v)) : b.AppendNull();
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
arrow::Status append_uuids(arrow::ListBuilder& list, arrow::FixedSizeBinaryBuilder& item,
                           const std::vector<graph::Uuid>& ids) {
  if (ids.empty()) return list.AppendNull();
  ARROW_RETURN_NOT_OK(list.Append());
  for (const graph::Uuid& id : ids) ARROW_RETURN_NOT_OK(item.Append(id.data()));
  return arrow::Status::OK();
}

// Member builders looked up by column name: `find` answers the builder of a
// name, or null.
template <class B, class Find>
arrow::Status member(const Find& find, std::string_view name, B*& out) {
  arrow::ArrayBuilder* builder = find(name);
  if (builder == nullptr) return arrow::Status::Invalid("a book column is missing: ", name);
  out = dynamic_cast<B*>(builder);
  if (out == nullptr) return arrow::Status::Invalid("a book column of another layout: ", name);
  return arrow::Status::OK();
}

// The identity columns a book and each of its sides carry.
struct IdentityWriters {
  arrow::FixedSizeBinaryBuilder *curruuid = nullptr, *crossuuid = nullptr, *srcuuid = nullptr;
  arrow::StringBuilder* crosscode = nullptr;
  arrow::UInt64Builder *currhashcode = nullptr, *crosshashcode = nullptr;
  arrow::ListBuilder* srcuuids = nullptr;

  template <class Find>
  arrow::Status make(const Find& find) {
    ARROW_RETURN_NOT_OK(member(find, "curruuid", curruuid));
    ARROW_RETURN_NOT_OK(member(find, "crossuuid", crossuuid));
    ARROW_RETURN_NOT_OK(member(find, "crosscode", crosscode));
    ARROW_RETURN_NOT_OK(member(find, "currhashcode", currhashcode));
    ARROW_RETURN_NOT_OK(member(find, "crosshashcode", crosshashcode));
    ARROW_RETURN_NOT_OK(member(find, "srcuuids", srcuuids));
    srcuuid = dynamic_cast<arrow::FixedSizeBinaryBuilder*>(srcuuids->value_builder());
    if (srcuuid == nullptr) return arrow::Status::Invalid("a book column of another layout: srcuuids");
    return arrow::Status::OK();
  }
  arrow::Status append(const graph::ElementFacts& f) {
    ARROW_RETURN_NOT_OK(curruuid->Append(f.curruuid.data()));
    ARROW_RETURN_NOT_OK(crossuuid->Append(f.crossuuid.data()));
    ARROW_RETURN_NOT_OK(f.crosscode.empty() ? crosscode->AppendNull() : crosscode->Append(f.crosscode));
    ARROW_RETURN_NOT_OK(currhashcode->Append(f.currhashcode));
    ARROW_RETURN_NOT_OK(crosshashcode->Append(f.crosshashcode));
    return append_uuids(*srcuuids, *srcuuid, f.srcuuids);
  }
};
uint64_t identity_size(const Sizes& s, const graph::ElementFacts& f) {
  return 2 * s.uuid + (f.crosscode.empty() ? 0 : s.text.of(f.crosscode.size())) + 2 * s.u64 +
         (f.srcuuids.empty() ? 0 : s.uuids + s.uuid * f.srcuuids.size());
}

// The 19 market columns.
struct MarketWriters {
  arrow::Decimal128Builder *price = nullptr, *quantity = nullptr;
  arrow::StringBuilder *currency = nullptr, *unit = nullptr, *side = nullptr, *cficode = nullptr, *miccode = nullptr,
                       *ticker = nullptr;
  std::array<arrow::Decimal128Builder*, 9> figures{};  // lastpx to forwardpoints
  arrow::MapBuilder *securityids = nullptr, *metadata = nullptr;

  template <class Find>
  arrow::Status make(const Find& find) {
    ARROW_RETURN_NOT_OK(member(find, "price", price));
    ARROW_RETURN_NOT_OK(member(find, "currency", currency));
    ARROW_RETURN_NOT_OK(member(find, "quantity", quantity));
    ARROW_RETURN_NOT_OK(member(find, "unit", unit));
    ARROW_RETURN_NOT_OK(member(find, "side", side));
    ARROW_RETURN_NOT_OK(member(find, "securityids", securityids));
    ARROW_RETURN_NOT_OK(member(find, "cficode", cficode));
    ARROW_RETURN_NOT_OK(member(find, "miccode", miccode));
    constexpr std::array<std::string_view, 9> kFigures = {"lastpx", "lastqty", "avgpx",    "cumqty",       "leavesqty",
                                                          "prevpx", "prevqty", "spotrate", "forwardpoints"};
    for (std::size_t i = 0; i < kFigures.size(); ++i) ARROW_RETURN_NOT_OK(member(find, kFigures[i], figures[i]));
    ARROW_RETURN_NOT_OK(member(find, "ticker", ticker));
    ARROW_RETURN_NOT_OK(member(find, "metadata", metadata));
    return arrow::Status::OK();
  }
  arrow::Status append(const graph::ElementFacts& f) {
    ARROW_RETURN_NOT_OK(append_decimal(*price, f.price));
    ARROW_RETURN_NOT_OK(currency->Append(f.currency));
    ARROW_RETURN_NOT_OK(append_decimal(*quantity, f.quantity));
    ARROW_RETURN_NOT_OK(unit->Append(f.unit));
    ARROW_RETURN_NOT_OK(side->Append(side_names()[f.side]));
    ARROW_RETURN_NOT_OK(append_map(*securityids, f.securityids));
    ARROW_RETURN_NOT_OK(append_text(*cficode, f.cficode));
    ARROW_RETURN_NOT_OK(append_text(*miccode, f.miccode));
    const std::array<const std::optional<int128>*, 9> values = {&f.lastpx,    &f.lastqty, &f.avgpx,
                                                                &f.cumqty,    &f.leavesqty, &f.prevpx,
                                                                &f.prevqty,   &f.spotrate, &f.forwardpoints};
    for (std::size_t i = 0; i < values.size(); ++i) ARROW_RETURN_NOT_OK(append_decimal(*figures[i], *values[i]));
    ARROW_RETURN_NOT_OK(append_text(*ticker, f.ticker));
    return append_map(*metadata, f.metadata);
  }
};
uint64_t market_size(const Sizes& s, const graph::ElementFacts& f) {
  auto decimal = [&s](const std::optional<int128>& v) { return v ? s.decimal : 0; };
  auto text = [](const Sizes::Text& t, const std::optional<std::string>& v) -> uint64_t {
    return v ? t.of(v->size()) : 0;
  };
  uint64_t total = decimal(f.price) + s.currency.of(f.currency.size()) + decimal(f.quantity) + s.unit.of(f.unit.size());
  total += f.side < s.side.size() ? s.side[f.side] : 0;
  total += map_size(s, f.securityids) + text(s.cfi, f.cficode) + text(s.mic, f.miccode);
  for (const std::optional<int128>* v : {&f.lastpx, &f.lastqty, &f.avgpx, &f.cumqty, &f.leavesqty, &f.prevpx,
                                         &f.prevqty, &f.spotrate, &f.forwardpoints})
    total += decimal(*v);
  return total + text(s.text, f.ticker) + map_size(s, f.metadata);
}

// One side's own columns; its live lists and deltas stay empty.
struct SideWriters {
  arrow::StructBuilder* side = nullptr;
  IdentityWriters identity;
  MarketWriters market;
  arrow::ListBuilder *live = nullptr, *deltas = nullptr;

  arrow::Status make(arrow::ArrayBuilder* builder, const arrow::DataType& type) {
    side = dynamic_cast<arrow::StructBuilder*>(builder);
    if (side == nullptr || type.id() != arrow::Type::STRUCT) return arrow::Status::Invalid("a book side is a struct");
    const auto& st = static_cast<const arrow::StructType&>(type);
    auto find = [&](std::string_view name) -> arrow::ArrayBuilder* {
      const int at = st.GetFieldIndex(std::string(name));
      return at < 0 ? nullptr : side->field_builder(at);
    };
    ARROW_RETURN_NOT_OK(identity.make(find));
    ARROW_RETURN_NOT_OK(market.make(find));
    ARROW_RETURN_NOT_OK(member(find, "live", live));
    ARROW_RETURN_NOT_OK(member(find, "deltas", deltas));
    // Every column is written: none is left without its row.
    if (st.num_fields() != 27) return arrow::Status::Invalid("a book side of another layout");
    return arrow::Status::OK();
  }
  arrow::Status append(const graph::BookSide& s) {
    ARROW_RETURN_NOT_OK(side->Append());
    ARROW_RETURN_NOT_OK(identity.append(s.facts));
    ARROW_RETURN_NOT_OK(market.append(s.facts));
    ARROW_RETURN_NOT_OK(live->Append());
    return deltas->Append();
  }
};

}  // namespace kestrum::py::state_layout

namespace kestrum::py {

struct StateColumns::Writers {
  std::shared_ptr<arrow::DataType> type;  // the storage layout of the book struct
  // The builders of the book's columns, one per column but the executions.
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> columns;
  std::size_t executions_at = 0;
  std::array<arrow::TimestampBuilder*, 7> instants{};  // currunix, then the six optional ones
  state_layout::IdentityWriters identity;
  arrow::FixedSizeBinaryBuilder* prevuuid = nullptr;
  arrow::UInt64Builder* seqnum = nullptr;
  arrow::StringBuilder* state = nullptr;
  state_layout::MarketWriters market;
  std::array<state_layout::SideWriters, 2> sides{};  // bid, ask
  arrow::ListBuilder* partitions = nullptr;
  arrow::StructBuilder* partition = nullptr;
  arrow::StringBuilder *symbol = nullptr, *scope = nullptr;
  // The executions are market operations' rows without their kind and
  // their own executions: laid out as operations, those two columns left
  // out.
  std::unique_ptr<OperationColumns> executions;
  arrow::TypedBufferBuilder<int32_t> execution_offsets;
};

StateColumns::StateColumns() : writers_(std::make_unique<Writers>()) {}
StateColumns::~StateColumns() = default;

arrow::Result<std::unique_ptr<StateColumns>> StateColumns::make(const std::shared_ptr<arrow::DataType>& type) {
  std::unique_ptr<StateColumns> out(new StateColumns());
  Writers& w = *out->writers_;
  w.type = state_layout::storage_of(type);
  if (w.type->id() != arrow::Type::STRUCT) return arrow::Status::Invalid("a book row is a struct");
  const auto& st = static_cast<const arrow::StructType&>(*w.type);
  // Every column is written: none is left without its row.
  if (st.num_fields() != 39) return arrow::Status::Invalid("a book row of another layout");
  const int executions_at = st.GetFieldIndex("executions");
  if (executions_at < 0) return arrow::Status::Invalid("a book column is missing: executions");
  w.executions_at = std::size_t(executions_at);
  w.columns.resize(std::size_t(st.num_fields()));
  for (int i = 0; i < st.num_fields(); ++i) {
    if (i == executions_at) continue;
    ARROW_RETURN_NOT_OK(arrow::MakeBuilder(arrow::default_memory_pool(), st.field(i)->type(), &w.columns[std::size_t(i)]));
  }
  auto find = [&](std::string_view name) -> arrow::ArrayBuilder* {
    const int at = st.GetFieldIndex(std::string(name));
    return at < 0 ? nullptr : w.columns[std::size_t(at)].get();
  };
  constexpr std::array<std::string_view, 7> kInstants = {"currunix", "creaunix", "execunix", "recdunix",
                                                         "exprtime", "prevunix", "snapunix"};
  for (std::size_t i = 0; i < kInstants.size(); ++i) ARROW_RETURN_NOT_OK(state_layout::member(find, kInstants[i], w.instants[i]));
  ARROW_RETURN_NOT_OK(w.identity.make(find));
  ARROW_RETURN_NOT_OK(state_layout::member(find, "prevuuid", w.prevuuid));
  ARROW_RETURN_NOT_OK(state_layout::member(find, "seqnum", w.seqnum));
  ARROW_RETURN_NOT_OK(state_layout::member(find, "state", w.state));
  ARROW_RETURN_NOT_OK(w.market.make(find));
  for (auto [name, at] : {std::pair<std::string_view, std::size_t>{"bid", 0}, {"ask", 1}}) {
    const int column = st.GetFieldIndex(std::string(name));
    if (column < 0) return arrow::Status::Invalid("a book column is missing: ", name);
    ARROW_RETURN_NOT_OK(w.sides[at].make(w.columns[std::size_t(column)].get(), *st.field(column)->type()));
  }
  ARROW_RETURN_NOT_OK(state_layout::member(find, "snapshotpartitions", w.partitions));
  w.partition = dynamic_cast<arrow::StructBuilder*>(w.partitions->value_builder());
  if (w.partition == nullptr || w.partition->num_fields() != 2)
    return arrow::Status::Invalid("a book column of another layout: snapshotpartitions");
  w.symbol = dynamic_cast<arrow::StringBuilder*>(w.partition->field_builder(0));
  w.scope = dynamic_cast<arrow::StringBuilder*>(w.partition->field_builder(1));
  if (w.symbol == nullptr || w.scope == nullptr)
    return arrow::Status::Invalid("a book column of another layout: snapshotpartitions");
  // The executions' columns are those of the market operations the sides
  // list, bar the first (the kind) and the last (their executions).
  const auto& schema_book = static_cast<const arrow::StructType&>(
      type->id() == arrow::Type::EXTENSION ? *static_cast<const arrow::ExtensionType&>(*type).storage_type() : *type);
  const std::shared_ptr<arrow::DataType>& bid_type = schema_book.field(schema_book.GetFieldIndex("bid"))->type();
  const int live_at = bid_type->id() == arrow::Type::STRUCT
                          ? static_cast<const arrow::StructType&>(*bid_type).GetFieldIndex("live")
                          : -1;
  if (live_at < 0 || bid_type->field(live_at)->type()->id() != arrow::Type::LIST)
    return arrow::Status::Invalid("a book column of another layout: bid");
  const auto& live_type = static_cast<const arrow::ListType&>(*bid_type->field(live_at)->type());
  ARROW_ASSIGN_OR_RAISE(w.executions, OperationColumns::make(live_type.value_type()));
  const std::shared_ptr<arrow::DataType>& operation = state_layout::storage_of(live_type.value_type());
  const std::shared_ptr<arrow::DataType>& execution_list = st.field(executions_at)->type();
  if (execution_list->id() != arrow::Type::LIST) return arrow::Status::Invalid("the executions are a list");
  const std::shared_ptr<arrow::DataType>& execution = execution_list->field(0)->type();
  if (operation->num_fields() != execution->num_fields() + 2)
    return arrow::Status::Invalid("an execution of another layout");
  for (int i = 0; i < execution->num_fields(); ++i)
    if (!operation->field(i + 1)->type()->Equals(*execution->field(i)->type()) ||
        operation->field(i + 1)->name() != execution->field(i)->name())
      return arrow::Status::Invalid("an execution of another layout: ", execution->field(i)->name());
  ARROW_RETURN_NOT_OK(w.execution_offsets.Append(0));
  return out;
}

arrow::Status StateColumns::append(const graph::Book& book) {
  Writers& w = *writers_;
  const graph::EventHeader& e = book.event;
  for (const graph::ElementFacts* f : {static_cast<const graph::ElementFacts*>(&e), &book.bid.facts, &book.ask.facts})
    if (f->side >= state_layout::side_names().size()) return arrow::Status::Invalid("a side code past the 18 sides");
  // The event columns.
  ARROW_RETURN_NOT_OK(w.instants[0]->Append(e.currunix));
  ARROW_RETURN_NOT_OK(state_layout::append_instant(*w.instants[1], e.creaunix));
  ARROW_RETURN_NOT_OK(state_layout::append_instant(*w.instants[2], e.execunix));
  ARROW_RETURN_NOT_OK(state_layout::append_instant(*w.instants[3], e.recdunix));
  ARROW_RETURN_NOT_OK(state_layout::append_instant(*w.instants[4], e.exprtime));
  ARROW_RETURN_NOT_OK(state_layout::append_instant(*w.instants[5], e.prevunix));
  ARROW_RETURN_NOT_OK(state_layout::append_instant(*w.instants[6], e.snapunix));
  ARROW_RETURN_NOT_OK(w.identity.append(e));
  ARROW_RETURN_NOT_OK(e.prevuuid ? w.prevuuid->Append(e.prevuuid->data()) : w.prevuuid->AppendNull());
  ARROW_RETURN_NOT_OK(e.seqnum == 0 ? w.seqnum->AppendNull() : w.seqnum->Append(e.seqnum));
  ARROW_RETURN_NOT_OK(w.state->Append(e.state));
  ARROW_RETURN_NOT_OK(w.market.append(e));
  ARROW_RETURN_NOT_OK(w.sides[0].append(book.bid));
  ARROW_RETURN_NOT_OK(w.sides[1].append(book.ask));
  for (const graph::MarketOperation& op : book.executions) ARROW_RETURN_NOT_OK(w.executions->append(op));
  if (w.executions->length() > std::numeric_limits<int32_t>::max())
    return arrow::Status::CapacityError("book executions past a list's 32-bit offsets");
  ARROW_RETURN_NOT_OK(w.execution_offsets.Append(int32_t(w.executions->length())));
  if (book.partitions.empty()) {
    ARROW_RETURN_NOT_OK(w.partitions->AppendNull());
  } else {
    ARROW_RETURN_NOT_OK(w.partitions->Append());
    for (const graph::Partition& p : book.partitions) {
      ARROW_RETURN_NOT_OK(w.partition->Append());
      ARROW_RETURN_NOT_OK(state_layout::append_text(*w.symbol, p.first));
      ARROW_RETURN_NOT_OK(w.scope->Append(p.second));
    }
  }
  ++length_;
  return arrow::Status::OK();
}

uint64_t StateColumns::byte_size(const graph::Book& book) const {
  const state_layout::Sizes& s = state_layout::sizes();
  const graph::EventHeader& e = book.event;
  uint64_t total = s.row + s.instant;
  for (const std::optional<int64_t>* v : {&e.creaunix, &e.execunix, &e.recdunix, &e.exprtime, &e.prevunix, &e.snapunix})
    total += *v ? s.instant : 0;
  total += state_layout::identity_size(s, e) + (e.prevuuid ? s.uuid : 0) + (e.seqnum == 0 ? 0 : s.u64) + s.state.of(e.state.size());
  total += state_layout::market_size(s, e);
  // A side: its own facts and its two lists, empty here.
  for (const graph::BookSide* side : {&book.bid, &book.ask})
    total += s.list + state_layout::identity_size(s, side->facts) + state_layout::market_size(s, side->facts) + 2 * s.list;
  // An execution's row is an operation's without its kind.
  total += s.list;
  for (const graph::MarketOperation& op : book.executions)
    total += writers_->executions->byte_size(op) - s.text.of(graph::kind_name(op.kind).size());
  if (!book.partitions.empty()) {
    total += s.list;
    for (const graph::Partition& p : book.partitions)
      total += s.partition + (p.first ? s.text.of(p.first->size()) : 0) + s.text.of(p.second.size());
  }
  return total;
}

arrow::Result<std::shared_ptr<arrow::ArrayData>> StateColumns::finish() {
  Writers& w = *writers_;
  const auto& st = static_cast<const arrow::StructType&>(*w.type);
  std::vector<std::shared_ptr<arrow::ArrayData>> children(w.columns.size());
  for (std::size_t i = 0; i < w.columns.size(); ++i)
    if (w.columns[i]) ARROW_RETURN_NOT_OK(w.columns[i]->FinishInternal(&children[i]));
  // The executions: the operations' columns but the first and the last,
  // every row valid, listed state by state.
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ArrayData> operations, w.executions->finish());
  const std::shared_ptr<arrow::DataType>& execution_list = st.field(int(w.executions_at))->type();
  std::vector<std::shared_ptr<arrow::ArrayData>> members(operations->child_data.begin() + 1,
                                                         operations->child_data.end() - 1);
  auto executions = arrow::ArrayData::Make(execution_list->field(0)->type(), operations->length, {nullptr},
                                           std::move(members), 0);
  std::shared_ptr<arrow::Buffer> offsets;
  ARROW_RETURN_NOT_OK(w.execution_offsets.Finish(&offsets));
  ARROW_RETURN_NOT_OK(w.execution_offsets.Append(0));
  children[w.executions_at] =
      arrow::ArrayData::Make(execution_list, length_, {nullptr, std::move(offsets)}, {std::move(executions)}, 0);
  auto out = arrow::ArrayData::Make(w.type, length_, {nullptr}, std::move(children), 0);
  length_ = 0;
  return out;
}

}  // namespace kestrum::py
