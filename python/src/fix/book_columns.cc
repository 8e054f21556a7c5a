/*
 * Turns market operations into rows of one Arrow struct array, with a builder for each column.
 * make creates the tree of builders from the type and binds typed pointers into it, append writes
 * one row across them, and finish closes the rows into array data. Optional columns can owe nulls,
 * so a column's builder may lag behind the row count between appends; the owed nulls have to be
 * written before a direct append to that builder and before the finish. byte_size reads only the
 * operation and leaves the builders untouched.
 */
#include "kspy/fix/book_columns.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_decimal.h>
#include <arrow/array/builder_nested.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kspy/fix/column_writes.h"

namespace kestrum::py {

using column_writes::append_optional;
using column_writes::Decimals;
using column_writes::NullRuns;

// root owns the whole tree of builders. The other pointers look into that tree, so they are good
// only while root lives.
struct OperationColumns::Builders {
  std::unique_ptr<arrow::ArrayBuilder> root;
  arrow::StructBuilder* row = nullptr;
  arrow::StringBuilder* kind = nullptr;
  column_writes::EventWriters event;
  NullRuns<arrow::Int32Builder> marketoperationid;
  NullRuns<arrow::StringBuilder> tif;
  NullRuns<arrow::BooleanBuilder> tradable;
  std::array<NullRuns<arrow::MapBuilder>, 3> ids{};  // accountids, userids, altids
  struct Lane {
    arrow::StructBuilder* lane = nullptr;
    Decimals price, spotrate, forwardpoints, quantity;
    NullRuns<arrow::StringBuilder> currency, unit;
  };
  std::array<Lane, 2> lanes{};  // bid, ask
  NullRuns<arrow::StringBuilder> mdupdateaction, bookscope;
  NullRuns<arrow::UInt32Builder> mdentrypositionno;
  Decimals mdentrypx, mdentrysize;
  NullRuns<arrow::ListBuilder> executions;

  // Every column's owed nulls written.
  arrow::Status flush() {
    // The row, the operation kind and the lane structs are missing from this list because append
    // writes them directly for every row, so they never owe a null. A new column that can owe
    // nulls has to be added here, or it would come out shorter than the row.
    ARROW_RETURN_NOT_OK(event.flush());
    ARROW_RETURN_NOT_OK(marketoperationid.flush());
    ARROW_RETURN_NOT_OK(tif.flush());
    ARROW_RETURN_NOT_OK(tradable.flush());
    for (NullRuns<arrow::MapBuilder>& m : ids) ARROW_RETURN_NOT_OK(m.flush());
    for (Lane& l : lanes) {
      for (Decimals* d : {&l.price, &l.spotrate, &l.forwardpoints, &l.quantity}) ARROW_RETURN_NOT_OK(d->flush());
      for (NullRuns<arrow::StringBuilder>* t : {&l.currency, &l.unit}) ARROW_RETURN_NOT_OK(t->flush());
    }
    for (NullRuns<arrow::StringBuilder>* t : {&mdupdateaction, &bookscope}) ARROW_RETURN_NOT_OK(t->flush());
    ARROW_RETURN_NOT_OK(mdentrypositionno.flush());
    for (Decimals* d : {&mdentrypx, &mdentrysize}) ARROW_RETURN_NOT_OK(d->flush());
    return executions.flush();
  }
};

// Defined after Builders, since creating one needs its full definition.
OperationColumns::OperationColumns() : builders_(std::make_unique<Builders>()) {}
OperationColumns::~OperationColumns() = default;

arrow::Result<std::unique_ptr<OperationColumns>> OperationColumns::make(const std::shared_ptr<arrow::DataType>& type) {
  std::unique_ptr<OperationColumns> out(new OperationColumns());
  Builders& b = *out->builders_;
  const std::shared_ptr<arrow::DataType> storage = column_writes::storage_of(type);
  // The cast below checks nothing at run time, so a type that is not a struct has to be turned
  // away first.
  if (storage->id() != arrow::Type::STRUCT) return arrow::Status::Invalid("a market operation row is a struct");
  ARROW_RETURN_NOT_OK(arrow::MakeBuilder(arrow::default_memory_pool(), storage, &b.root));
  b.row = static_cast<arrow::StructBuilder*>(b.root.get());
  const arrow::DataType& t = *storage;
  const auto find = column_writes::Members::of_struct("market operation", *b.row, t);
  ARROW_RETURN_NOT_OK(find.get("operationkind", b.kind));
  ARROW_RETURN_NOT_OK(b.event.make(find));
  ARROW_RETURN_NOT_OK(find.get("marketoperationid", b.marketoperationid));
  ARROW_RETURN_NOT_OK(find.get("tif", b.tif));
  ARROW_RETURN_NOT_OK(find.get("tradable", b.tradable));
  // append fills these maps by position, so slots 0, 1 and 2 must keep the same meaning in both
  // places.
  ARROW_RETURN_NOT_OK(find.get("accountids", b.ids[0]));
  ARROW_RETURN_NOT_OK(find.get("userids", b.ids[1]));
  ARROW_RETURN_NOT_OK(find.get("altids", b.ids[2]));
  // bid goes to slot 0 and ask to slot 1, the order append relies on when it picks a lane.
  for (auto [name, at] : {std::pair<std::string_view, std::size_t>{"bid", 0}, {"ask", 1}}) {
    Builders::Lane& lane = b.lanes[at];
    ARROW_RETURN_NOT_OK(find.get(name, lane.lane));
    const arrow::DataType& lt =
        *t.field(static_cast<const arrow::StructType&>(t).GetFieldIndex(std::string(name)))->type();
    const auto in_lane = column_writes::Members::of_struct("market operation", *lane.lane, lt);
    // Decimal columns are bound through their inner builder, the text columns as a whole.
    ARROW_RETURN_NOT_OK(in_lane.get("price", lane.price.builder));
    ARROW_RETURN_NOT_OK(in_lane.get("spotrate", lane.spotrate.builder));
    ARROW_RETURN_NOT_OK(in_lane.get("forwardpoints", lane.forwardpoints.builder));
    ARROW_RETURN_NOT_OK(in_lane.get("currency", lane.currency));
    ARROW_RETURN_NOT_OK(in_lane.get("quantity", lane.quantity.builder));
    ARROW_RETURN_NOT_OK(in_lane.get("unit", lane.unit));
    // The six members bound above are the ones append fills. A seventh would get no values and
    // fall behind its lane, so such a layout is refused.
    if (lt.num_fields() != 6) return arrow::Status::Invalid("a lane of another layout");
  }
  ARROW_RETURN_NOT_OK(find.get("mdupdateaction", b.mdupdateaction));
  ARROW_RETURN_NOT_OK(find.get("bookscope", b.bookscope));
  ARROW_RETURN_NOT_OK(find.get("mdentrypositionno", b.mdentrypositionno));
  ARROW_RETURN_NOT_OK(find.get("mdentrypx", b.mdentrypx.builder));
  ARROW_RETURN_NOT_OK(find.get("mdentrysize", b.mdentrysize.builder));
  ARROW_RETURN_NOT_OK(find.get("executions", b.executions));
  // Every column is written: none is left without its row.
  if (t.num_fields() != 50) return arrow::Status::Invalid("a market operation row of another layout");
  return out;
}

arrow::Status OperationColumns::append(const graph::MarketOperation& op) {
  Builders& b = *builders_;
  const graph::OperationEventData& e = op.event;
  // Checked before the first write, so an operation refused here leaves no column a row ahead of
  // the others.
  ARROW_RETURN_NOT_OK(column_writes::check_side(e));
  // A struct builder's Append marks only the row itself. Each child column has to get its own
  // value or null below, or the lengths no longer agree.
  ARROW_RETURN_NOT_OK(b.row->Append());
  ARROW_RETURN_NOT_OK(b.kind->Append(graph::kind_name(op.kind)));
  // The event and market columns.
  ARROW_RETURN_NOT_OK(b.event.append(e));
  // The operation columns.
  ARROW_RETURN_NOT_OK(append_optional(b.marketoperationid, e.marketoperationid));
  ARROW_RETURN_NOT_OK(append_optional(b.tif, e.tif));
  ARROW_RETURN_NOT_OK(append_optional(b.tradable, e.tradable));
  ARROW_RETURN_NOT_OK(column_writes::append_map(b.ids[0], e.accountids));
  ARROW_RETURN_NOT_OK(column_writes::append_map(b.ids[1], e.userids));
  ARROW_RETURN_NOT_OK(column_writes::append_map(b.ids[2], e.altids));
  for (std::size_t at = 0; at < 2; ++at) {
    const std::optional<graph::Lane>& lane = at == 0 ? e.bid : e.ask;
    Builders::Lane& l = b.lanes[at];
    if (!lane) {
      // A missing lane holds a null in every member, as a null row does
      // (the struct's own null would give them valid empty values).
      ARROW_RETURN_NOT_OK(l.lane->Append(false));
      for (Decimals* d : {&l.price, &l.spotrate, &l.forwardpoints, &l.quantity}) d->append_null();
      l.currency.append_null();
      l.unit.append_null();
      continue;
    }
    // As with the row, this marks only the lane as present; its six members follow one by one.
    ARROW_RETURN_NOT_OK(l.lane->Append());
    ARROW_RETURN_NOT_OK(l.price.append(lane->price));
    ARROW_RETURN_NOT_OK(l.spotrate.append(lane->spotrate));
    ARROW_RETURN_NOT_OK(l.forwardpoints.append(lane->forwardpoints));
    ARROW_RETURN_NOT_OK(append_optional(l.currency, lane->currency));
    ARROW_RETURN_NOT_OK(l.quantity.append(lane->quantity));
    ARROW_RETURN_NOT_OK(append_optional(l.unit, lane->unit));
  }
  // The book entry columns.
  const std::optional<graph::BookFacts>& entry = op.book;
  // An operation without a book entry and an entry without an action both end as a null in this
  // column.
  if (entry && entry->mdupdateaction) {
    // The value goes straight to the builder, so nulls owed by earlier rows must land first. If
    // two rows owe a null and the third has an action, the flush fills indexes 0 and 1 and the
    // action takes index 2; without the flush it would land at index 0.
    ARROW_RETURN_NOT_OK(b.mdupdateaction.flush());
    ARROW_RETURN_NOT_OK(b.mdupdateaction.builder->Append(graph::update_action_text(*entry->mdupdateaction)));
  } else {
    b.mdupdateaction.append_null();
  }
  if (entry) {
    ARROW_RETURN_NOT_OK(append_optional(b.bookscope, entry->bookscope));
    ARROW_RETURN_NOT_OK(append_optional(b.mdentrypositionno, entry->mdentrypositionno));
    ARROW_RETURN_NOT_OK(b.mdentrypx.append(entry->mdentrypx));
    ARROW_RETURN_NOT_OK(b.mdentrysize.append(entry->mdentrysize));
  } else {
    b.bookscope.append_null();
    b.mdentrypositionno.append_null();
    b.mdentrypx.append_null();
    b.mdentrysize.append_null();
  }
  // An operation's own row lists no executions.
  b.executions.append_null();
  // Counted last, once every column has its value or null for this row.
  ++length_;
  return arrow::Status::OK();
}

// Follows the columns append writes and adds up a size for each. An absent marketoperationid,
// tradable flag, update action or position number adds nothing, although append still records a
// null for it. A column added to append needs its term here too, or the sum leaves it out.
uint64_t OperationColumns::byte_size(const graph::MarketOperation& op) const {
  using column_writes::Sizes;
  const Sizes& s = column_writes::sizes();
  const graph::OperationEventData& e = op.event;
  uint64_t total = s.row + s.text.of(graph::kind_name(op.kind).size()) + column_writes::event_size(s, e);
  total += e.marketoperationid ? s.i32 : 0;
  total += Sizes::of(s.tif, e.tif);
  total += e.tradable ? s.boolean : 0;
  // The maps are sized for every operation, with no test for an empty one here.
  for (const graph::IdentifierMap* ids : {&e.accountids, &e.userids, &e.altids})
    total += column_writes::map_size(s, *ids);
  for (const std::optional<graph::Lane>* lane : {&e.bid, &e.ask}) {
    // A missing lane adds nothing to the sum, and a present one adds s.list on top of its six
    // members.
    if (!*lane) continue;
    const graph::Lane& l = **lane;
    total += s.list + s.of(l.price) + s.of(l.spotrate) + s.of(l.forwardpoints) + Sizes::of(s.currency, l.currency) +
             s.of(l.quantity) + Sizes::of(s.unit, l.unit);
  }
  if (const std::optional<graph::BookFacts>& entry = op.book) {
    total += entry->mdupdateaction ? s.text.of(graph::update_action_text(*entry->mdupdateaction).size()) : 0;
    total += Sizes::of(s.text, entry->bookscope);
    total += entry->mdentrypositionno ? s.u32 : 0;
    total += s.of(entry->mdentrypx) + s.of(entry->mdentrysize);
  }
  return total;
}

arrow::Result<std::shared_ptr<arrow::ArrayData>> OperationColumns::finish() {
  std::shared_ptr<arrow::ArrayData> out;
  // Owed nulls come first: after three rows without a tif, that builder may still be empty while
  // the row builder holds three, and a struct's children must match its length.
  ARROW_RETURN_NOT_OK(builders_->flush());
  ARROW_RETURN_NOT_OK(builders_->root->FinishInternal(&out));
  // Finishing resets the builders, so the count starts again with them and the same object can
  // take further rows. When a step above fails, the count stays as it was.
  length_ = 0;
  return out;
}

}  // namespace kestrum::py
