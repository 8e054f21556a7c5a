/*
 * Binds typed Arrow builders to named columns, writes event rows into them and works out what a
 * row adds to the byte estimate of a batch. A make call has to succeed first, as it fills the
 * builder pointers that append uses. EventWriters::append then passes one header on to the
 * identity and market writers, so that their columns grow by the same row. Nulls of optional
 * columns are held back as a count, so flush must run before the builders are finished. The size
 * functions follow the same null rules as the appends, with constants measured once.
 */
#include "kspy/fix/column_writes.h"

#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <span>
#include <utility>

#include "kestrum/arrow/rows.h"
#include "kestrum/datatype/timezone_id.h"
#include "kestrum/graph/lanes.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::py::column_writes {

using scalar::Scalar;
using scalar::ScalarKind;

// Works by recursion: an extension is unwrapped until a plain type is left, and structs, lists and
// maps are rebuilt around their converted children. Any other type comes back as the same object.
// WithType changes a field's type alone, so names and nullability still match the schema.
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
      // Built from whole fields and not from bare types, which would lose the schema's own key and
      // item field names.
      return std::make_shared<arrow::MapType>(field_of(map.key_field()), field_of(map.item_field()), map.keys_sorted());
    }
    default: return type;
  }
}

namespace {

// Measures a list holding just this value and takes off the empty list. If the empty list came to
// 24 and the filled one to 40, the share would be 16.
uint64_t share(const Scalar& value) {
  static const uint64_t empty = arrow_bridge::scalar_byte_size(scalar::empty_serie_scalar());
  return arrow_bridge::scalar_byte_size(scalar::serie_scalar_from_values({value})) - empty;
}

// A code of `kind`, or without one a string.
Sizes::Text text_share(std::optional<ScalarKind> kind) {
  // Two measurements fix a straight line: the shorter text gives the base, and the difference over
  // four bytes gives the cost per byte. With 20 and 24 measured, per_byte is (24 - 20) / 4 = 1.
  // The division is of integers, so a fraction would be dropped.
  auto of = [kind](std::string_view text) -> uint64_t {
    Text t = Text::copy_unchecked(text);
    return share(kind ? Scalar::code(*kind, std::move(t)) : Scalar::string(std::move(t)));
  };
  const uint64_t none = of("");
  const uint64_t four = of("ABCD");
  return Sizes::Text{none, (four - none) / 4};
}

}  // namespace

const Sizes& sizes() {
  // A function-local static is initialised once, even with several threads calling, and is only
  // read afterwards. Within it the order matters: uuid and text must be set before map, uuids and
  // partition, which subtract them.
  static const Sizes made = [] {
    Sizes s;
    s.row = arrow_bridge::scalar_byte_size(scalar::empty_serie_scalar());
    s.list = share(scalar::empty_serie_scalar());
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
    // The sample pair's key and item are taken off again, because map_size adds the texts of each
    // pair itself. Leaving them in would count one pair too many for every map.
    s.map = share(Scalar::mapping_of(ScalarKind::SortedMap, Arc<scalar::Pairs>::make(std::move(pair)))) -
            2 * s.text.of(0);
    const graph::Uuid one{};
    // Measured with one identity and reduced by it, so that identity_size can add one uuid per
    // entry: three sources come to uuids + 3 * uuid.
    s.uuids = share(scalar::serie_scalar_from_uuids(std::span<const graph::Uuid>(&one, 1))) - s.uuid;
    s.partition =
        share(scalar::serie_scalar_from_pair(Scalar::null(), Scalar::string(Text::copy_unchecked("")))) -
        s.text.of(0);
    return s;
  }();
  return made;
}

const std::array<std::string, 18>& side_names() {
  static const std::array<std::string, 18> names = [] {
    std::array<std::string, 18> out;
    // The text is copied into an owned string within this one expression, while the temporary
    // scalar still lives. A code without a text leaves an empty name.
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = std::string(scalar::scalar_text(Scalar::side(uint8_t(i))).value_or(std::string_view()));
    return out;
  }();
  return names;
}

// The finder keeps a plain pointer to the type and a reference to the parent, so both must outlive
// the Members. The type must be a struct whose fields stand in the order of the parent's child
// builders.
Members Members::of_struct(std::string_view what, arrow::StructBuilder& parent, const arrow::DataType& type) {
  const auto* st = static_cast<const arrow::StructType*>(&type);
  return Members{what, [st, &parent](std::string_view name) -> arrow::ArrayBuilder* {
                   // GetFieldIndex gives -1 for an unknown name and also for one that occurs
                   // twice, so get reports both as a missing column.
                   const int at = st->GetFieldIndex(std::string(name));
                   return at < 0 ? nullptr : parent.field_builder(at);
                 }};
}

arrow::Status IdentityWriters::make(const Members& find) {
  ARROW_RETURN_NOT_OK(find.get("curruuid", curruuid));
  ARROW_RETURN_NOT_OK(find.get("crossuuid", crossuuid));
  ARROW_RETURN_NOT_OK(find.get("crosscode", crosscode));
  ARROW_RETURN_NOT_OK(find.get("currhashcode", currhashcode));
  ARROW_RETURN_NOT_OK(find.get("crosshashcode", crosshashcode));
  ARROW_RETURN_NOT_OK(find.get("srcuuids", srcuuids));
  // The list's item builder has no column name to look up, so it is taken from the list builder
  // and its layout checked here.
  srcuuid = dynamic_cast<arrow::FixedSizeBinaryBuilder*>(srcuuids.builder->value_builder());
  if (srcuuid == nullptr) return arrow::Status::Invalid("a ", find.what, " column of another layout: srcuuids");
  return arrow::Status::OK();
}

// A failure part way leaves the earlier columns a row longer than the later ones, so the caller
// has to give up the rows gathered so far.
arrow::Status IdentityWriters::append(const graph::ElementFacts& f) {
  ARROW_RETURN_NOT_OK(curruuid->Append(f.curruuid.data()));
  ARROW_RETURN_NOT_OK(crossuuid->Append(f.crossuuid.data()));
  if (f.crosscode.empty()) {
    crosscode.append_null();
  } else {
    // Owed nulls go in first to keep the value on its own row. After three rows without a code,
    // owed is 3; flush writes rows 0 to 2 and the text lands on row 3.
    ARROW_RETURN_NOT_OK(crosscode.flush());
    ARROW_RETURN_NOT_OK(crosscode.builder->Append(f.crosscode));
  }
  ARROW_RETURN_NOT_OK(currhashcode->Append(f.currhashcode));
  ARROW_RETURN_NOT_OK(crosshashcode->Append(f.crosshashcode));
  // No sources is written as a null list, not as an empty one, and identity_size counts nothing
  // for it.
  if (f.srcuuids.empty()) {
    srcuuids.append_null();
    return arrow::Status::OK();
  }
  ARROW_RETURN_NOT_OK(srcuuids.flush());
  // Opens the list's slot before its items: ids added to the item builder earlier would fall into
  // the preceding list.
  ARROW_RETURN_NOT_OK(srcuuids.builder->Append());
  for (const graph::Uuid& id : f.srcuuids) ARROW_RETURN_NOT_OK(srcuuid->Append(id.data()));
  return arrow::Status::OK();
}

arrow::Status IdentityWriters::flush() {
  ARROW_RETURN_NOT_OK(crosscode.flush());
  return srcuuids.flush();
}

uint64_t identity_size(const Sizes& s, const graph::ElementFacts& f) {
  return 2 * s.uuid + (f.crosscode.empty() ? 0 : s.text.of(f.crosscode.size())) + 2 * s.u64 +
         (f.srcuuids.empty() ? 0 : s.uuids + s.uuid * f.srcuuids.size());
}

arrow::Status MarketWriters::make(const Members& find) {
  ARROW_RETURN_NOT_OK(find.get("price", price.builder));
  ARROW_RETURN_NOT_OK(find.get("currency", currency));
  ARROW_RETURN_NOT_OK(find.get("quantity", quantity.builder));
  ARROW_RETURN_NOT_OK(find.get("unit", unit));
  ARROW_RETURN_NOT_OK(find.get("side", side));
  ARROW_RETURN_NOT_OK(find.get("securityids", securityids));
  ARROW_RETURN_NOT_OK(find.get("cficode", cficode));
  ARROW_RETURN_NOT_OK(find.get("miccode", miccode));
  // The order has to match the values array in append, since only the index ties a name to its
  // figure. Swapping two names here alone would write one figure into the other's column without
  // an error.
  constexpr std::array<std::string_view, 9> kFigures = {"lastpx", "lastqty", "avgpx",    "cumqty",       "leavesqty",
                                                        "prevpx", "prevqty", "spotrate", "forwardpoints"};
  for (std::size_t i = 0; i < kFigures.size(); ++i) ARROW_RETURN_NOT_OK(find.get(kFigures[i], figures[i].builder));
  ARROW_RETURN_NOT_OK(find.get("ticker", ticker));
  ARROW_RETURN_NOT_OK(find.get("metadata", metadata));
  return arrow::Status::OK();
}

arrow::Status MarketWriters::append(const graph::ElementFacts& f) {
  ARROW_RETURN_NOT_OK(price.append(f.price));
  ARROW_RETURN_NOT_OK(currency->Append(f.currency));
  ARROW_RETURN_NOT_OK(quantity.append(f.quantity));
  ARROW_RETURN_NOT_OK(unit->Append(f.unit));
  // The array index is not range-checked: codes 0 to 17 are valid, and 18 would read past the end.
  ARROW_RETURN_NOT_OK(side->Append(side_names()[f.side]));
  ARROW_RETURN_NOT_OK(append_map(securityids, f.securityids));
  ARROW_RETURN_NOT_OK(append_optional(cficode, f.cficode));
  ARROW_RETURN_NOT_OK(append_optional(miccode, f.miccode));
  const std::array<const std::optional<int128>*, 9> values = {&f.lastpx,  &f.lastqty,   &f.avgpx,
                                                              &f.cumqty,  &f.leavesqty, &f.prevpx,
                                                              &f.prevqty, &f.spotrate,  &f.forwardpoints};
  for (std::size_t i = 0; i < values.size(); ++i) ARROW_RETURN_NOT_OK(figures[i].append(*values[i]));
  ARROW_RETURN_NOT_OK(append_optional(ticker, f.ticker));
  return append_map(metadata, f.metadata);
}

// Settles the texts and the two maps as well as the decimals. Currency, unit and side take a value
// in every row and so never owe nulls.
arrow::Status MarketWriters::flush() {
  ARROW_RETURN_NOT_OK(price.flush());
  ARROW_RETURN_NOT_OK(quantity.flush());
  for (Decimals& d : figures) ARROW_RETURN_NOT_OK(d.flush());
  for (NullRuns<arrow::StringBuilder>* t : {&cficode, &miccode, &ticker}) ARROW_RETURN_NOT_OK(t->flush());
  ARROW_RETURN_NOT_OK(securityids.flush());
  return metadata.flush();
}

uint64_t market_size(const Sizes& s, const graph::ElementFacts& f) {
  uint64_t total = s.of(f.price) + s.currency.of(f.currency.size()) + s.of(f.quantity) + s.unit.of(f.unit.size());
  // A code past the table counts as 0 instead of reading outside it, as the book reader asks for a
  // row's size before it appends the row.
  total += f.side < s.side.size() ? s.side[f.side] : 0;
  total += map_size(s, f.securityids) + Sizes::of(s.cfi, f.cficode) + Sizes::of(s.mic, f.miccode);
  for (const std::optional<int128>* v : {&f.lastpx, &f.lastqty, &f.avgpx, &f.cumqty, &f.leavesqty, &f.prevpx,
                                         &f.prevqty, &f.spotrate, &f.forwardpoints})
    total += s.of(*v);
  return total + Sizes::of(s.text, f.ticker) + map_size(s, f.metadata);
}

arrow::Status EventWriters::make(const Members& find) {
  ARROW_RETURN_NOT_OK(find.get("currunix", currunix));
  // Same order as the optional array in append, which pairs the two by index.
  constexpr std::array<std::string_view, 6> kInstants = {"creaunix", "execunix", "recdunix",
                                                         "exprtime", "prevunix", "snapunix"};
  for (std::size_t i = 0; i < kInstants.size(); ++i) ARROW_RETURN_NOT_OK(find.get(kInstants[i], instants[i]));
  ARROW_RETURN_NOT_OK(identity.make(find));
  ARROW_RETURN_NOT_OK(find.get("prevuuid", prevuuid));
  ARROW_RETURN_NOT_OK(find.get("seqnum", seqnum));
  ARROW_RETURN_NOT_OK(find.get("state", state));
  return market.make(find);
}

arrow::Status EventWriters::append(const graph::EventHeader& e) {
  ARROW_RETURN_NOT_OK(currunix->Append(e.currunix));
  const std::array<const std::optional<int64_t>*, 6> optional = {&e.creaunix, &e.execunix,
                                                                 &e.recdunix, &e.exprtime, &e.prevunix, &e.snapunix};
  for (std::size_t i = 0; i < optional.size(); ++i) ARROW_RETURN_NOT_OK(append_optional(instants[i], *optional[i]));
  ARROW_RETURN_NOT_OK(identity.append(e));
  if (e.prevuuid) {
    ARROW_RETURN_NOT_OK(prevuuid.flush());
    ARROW_RETURN_NOT_OK(prevuuid.builder->Append(e.prevuuid->data()));
  } else {
    prevuuid.append_null();
  }
  // Zero stands for no sequence number and becomes a null; event_size leaves it out in the same
  // way.
  if (e.seqnum == 0) {
    seqnum.append_null();
  } else {
    ARROW_RETURN_NOT_OK(seqnum.flush());
    ARROW_RETURN_NOT_OK(seqnum.builder->Append(e.seqnum));
  }
  ARROW_RETURN_NOT_OK(state->Append(e.state));
  return market.append(e);
}

arrow::Status EventWriters::flush() {
  for (NullRuns<arrow::TimestampBuilder>& instant : instants) ARROW_RETURN_NOT_OK(instant.flush());
  ARROW_RETURN_NOT_OK(identity.flush());
  ARROW_RETURN_NOT_OK(prevuuid.flush());
  ARROW_RETURN_NOT_OK(seqnum.flush());
  return market.flush();
}

// Starts with currunix, which is always present, and adds an instant for each optional one set:
// with creaunix and execunix given, the instants come to 3 * s.instant. A change to what append
// writes as null needs the same change here, or the estimate drifts from the rows.
uint64_t event_size(const Sizes& s, const graph::EventHeader& e) {
  uint64_t total = s.instant;
  for (const std::optional<int64_t>* v : {&e.creaunix, &e.execunix, &e.recdunix, &e.exprtime, &e.prevunix, &e.snapunix})
    total += *v ? s.instant : 0;
  total += identity_size(s, e) + (e.prevuuid ? s.uuid : 0) + (e.seqnum == 0 ? 0 : s.u64) + s.state.of(e.state.size());
  return total + market_size(s, e);
}

}  // namespace kestrum::py::column_writes
