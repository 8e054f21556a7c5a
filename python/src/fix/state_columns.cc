/*
 * Turns book states into rows of one Arrow struct array, writing each fact through builders looked
 * up once by column name. make builds and checks the writers, append adds one row per state, and
 * finish hands over the rows and leaves the builders ready for the next batch. Executions take
 * another path: they go flat into an operation appender, and finish wraps its columns as a list,
 * using offsets recorded state by state. Nulls can be held back in runs, so finish has to flush
 * them before it closes the builders.
 */
#include "kspy/fix/state_columns.h"

#include <arrow/array/builder_binary.h>
#include <arrow/array/builder_nested.h>
#include <arrow/array/builder_primitive.h>
#include <arrow/buffer_builder.h>
#include <arrow/builder.h>
#include <arrow/memory_pool.h>
#include <arrow/type.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kspy/fix/book_columns.h"
#include "kspy/fix/column_writes.h"

// Named apart from the other sources built in the same unit.
namespace kestrum::py::state_layout {

using column_writes::IdentityWriters;
using column_writes::MarketWriters;
using column_writes::Members;

// One side's own columns; its live lists and deltas stay empty.
struct SideWriters {
  // Borrowed from the builder tree that Writers::columns owns, so valid only while those builders
  // are kept.
  arrow::StructBuilder* side = nullptr;
  IdentityWriters identity;
  MarketWriters market;
  arrow::ListBuilder *live = nullptr, *deltas = nullptr;

  // Binds the writers to one side's child builders by name. The field count checked at the end
  // must change together with the columns written here, since a child that gets no value would
  // fall behind its siblings.
  arrow::Status make(arrow::ArrayBuilder* builder, const arrow::DataType& type) {
    side = dynamic_cast<arrow::StructBuilder*>(builder);
    if (side == nullptr || type.id() != arrow::Type::STRUCT) return arrow::Status::Invalid("a book side is a struct");
    const auto find = Members::of_struct("book", *side, type);
    ARROW_RETURN_NOT_OK(identity.make(find));
    ARROW_RETURN_NOT_OK(market.make(find));
    ARROW_RETURN_NOT_OK(find.get("live", live));
    ARROW_RETURN_NOT_OK(find.get("deltas", deltas));
    // Every column is written: none is left without its row.
    if (type.num_fields() != 27) return arrow::Status::Invalid("a book side of another layout");
    return arrow::Status::OK();
  }
  // A struct builder's Append marks only the struct's own row, so each child needs its one entry
  // too. A list builder's Append with no values after it gives the empty list.
  arrow::Status append(const graph::BookSide& s) {
    ARROW_RETURN_NOT_OK(side->Append());
    ARROW_RETURN_NOT_OK(identity.append(s.facts));
    ARROW_RETURN_NOT_OK(market.append(s.facts));
    ARROW_RETURN_NOT_OK(live->Append());
    return deltas->Append();
  }
  // Every column's owed nulls written.
  arrow::Status flush() {
    ARROW_RETURN_NOT_OK(identity.flush());
    return market.flush();
  }
};

}  // namespace kestrum::py::state_layout

namespace kestrum::py {

// `columns` owns the builders, and the event, side, partition, symbol and scope members point into
// them. Replacing a builder would mean binding those again.
struct StateColumns::Writers {
  std::shared_ptr<arrow::DataType> type;  // the storage layout of the book struct
  // The builders of the book's columns, one per column but the executions.
  std::vector<std::unique_ptr<arrow::ArrayBuilder>> columns;
  // The slot of `columns` at this index holds no builder; finish fills that child from the
  // operation appender.
  std::size_t executions_at = 0;
  column_writes::EventWriters event;
  std::array<state_layout::SideWriters, 2> sides{};  // bid, ask
  column_writes::NullRuns<arrow::ListBuilder> partitions;
  arrow::StructBuilder* partition = nullptr;
  column_writes::NullRuns<arrow::StringBuilder> symbol;
  arrow::StringBuilder* scope = nullptr;
  // The executions are market operations' rows without their kind and
  // their own executions: laid out as operations, those two columns left
  // out.
  std::unique_ptr<OperationColumns> executions;
  // Running ends of the execution lists, with a leading 0: states with 2, 0 and 3 executions give
  // 0, 2, 2, 5.
  arrow::TypedBufferBuilder<int32_t> execution_offsets;
};

StateColumns::StateColumns() : writers_(std::make_unique<Writers>()) {}
StateColumns::~StateColumns() = default;

arrow::Result<std::unique_ptr<StateColumns>> StateColumns::make(const std::shared_ptr<arrow::DataType>& type,
                                                              const std::shared_ptr<arrow::DataType>& operation_type) {
  std::unique_ptr<StateColumns> out(new StateColumns());
  Writers& w = *out->writers_;
  // Kept in Writers because finish needs the layout again; `st` below refers into it.
  w.type = column_writes::storage_of(type);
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
  // Gives null for a name the struct lacks, and also for "executions", which has no builder.
  const column_writes::Members find{"book", [&st, &w](std::string_view name) -> arrow::ArrayBuilder* {
                                       const int at = st.GetFieldIndex(std::string(name));
                                       return at < 0 ? nullptr : w.columns[std::size_t(at)].get();
                                     }};
  ARROW_RETURN_NOT_OK(w.event.make(find));
  // The index fixes the order append relies on: sides[0] is the bid, sides[1] the ask.
  for (auto [name, at] : {std::pair<std::string_view, std::size_t>{"bid", 0}, {"ask", 1}}) {
    const int column = st.GetFieldIndex(std::string(name));
    if (column < 0) return arrow::Status::Invalid("a book column is missing: ", name);
    ARROW_RETURN_NOT_OK(w.sides[at].make(w.columns[std::size_t(column)].get(), *st.field(column)->type()));
  }
  ARROW_RETURN_NOT_OK(find.get("snapshotpartitions", w.partitions));
  // The list's element struct is read by position: field 0 is the symbol, which can be null, and
  // field 1 the scope.
  w.partition = dynamic_cast<arrow::StructBuilder*>(w.partitions.builder->value_builder());
  if (w.partition == nullptr || w.partition->num_fields() != 2)
    return arrow::Status::Invalid("a book column of another layout: snapshotpartitions");
  w.symbol.builder = dynamic_cast<arrow::StringBuilder*>(w.partition->field_builder(0));
  w.scope = dynamic_cast<arrow::StringBuilder*>(w.partition->field_builder(1));
  if (w.symbol.builder == nullptr || w.scope == nullptr)
    return arrow::Status::Invalid("a book column of another layout: snapshotpartitions");
  // The executions' columns are those of the market operations the sides
  // list, bar the first (the kind) and the last (their executions).
  ARROW_ASSIGN_OR_RAISE(w.executions, OperationColumns::make(operation_type));
  const std::shared_ptr<arrow::DataType> operation = column_writes::storage_of(operation_type);
  const std::shared_ptr<arrow::DataType>& execution_list = st.field(executions_at)->type();
  if (execution_list->id() != arrow::Type::LIST) return arrow::Status::Invalid("the executions are a list");
  const std::shared_ptr<arrow::DataType>& execution = execution_list->field(0)->type();
  // An execution of n fields needs an operation of n + 2, with execution field i equal to
  // operation field i + 1 in type and name. finish moves the columns across by position without
  // converting them, so a mismatch has to be caught here.
  if (operation->num_fields() != execution->num_fields() + 2)
    return arrow::Status::Invalid("an execution of another layout");
  for (int i = 0; i < execution->num_fields(); ++i)
    if (!operation->field(i + 1)->type()->Equals(*execution->field(i)->type()) ||
        operation->field(i + 1)->name() != execution->field(i)->name())
      return arrow::Status::Invalid("an execution of another layout: ", execution->field(i)->name());
  ARROW_RETURN_NOT_OK(w.execution_offsets.Append(0));
  return out;
}

// A step that fails returns at once and can leave columns of unequal length; length_ grows only
// after every column has its entry.
arrow::Status StateColumns::append(const graph::Book& book) {
  Writers& w = *writers_;
  const graph::EventHeader& e = book.event;
  // Checked ahead of the first write, so a refusal here leaves the columns level.
  for (const graph::ElementFacts* f : {static_cast<const graph::ElementFacts*>(&e), &book.bid.facts, &book.ask.facts})
    ARROW_RETURN_NOT_OK(column_writes::check_side(*f));
  // The event and market columns.
  ARROW_RETURN_NOT_OK(w.event.append(e));
  ARROW_RETURN_NOT_OK(w.sides[0].append(book.bid));
  ARROW_RETURN_NOT_OK(w.sides[1].append(book.ask));
  for (const graph::MarketOperation& op : book.executions) ARROW_RETURN_NOT_OK(w.executions->append(op));
  // Tested before the narrowing cast: the largest end an offset can hold is 2147483647.
  if (w.executions->length() > std::numeric_limits<int32_t>::max())
    return arrow::Status::CapacityError("book executions past a list's 32-bit offsets");
  ARROW_RETURN_NOT_OK(w.execution_offsets.Append(int32_t(w.executions->length())));
  // No partitions means a null list, not an empty one; the null is only noted as owed for now.
  if (book.partitions.empty()) {
    w.partitions.append_null();
  } else {
    // Owed nulls belong to earlier rows, so they go in first; otherwise this list would land on
    // one of those rows.
    ARROW_RETURN_NOT_OK(w.partitions.flush());
    ARROW_RETURN_NOT_OK(w.partitions.builder->Append());
    for (const graph::Partition& p : book.partitions) {
      ARROW_RETURN_NOT_OK(w.partition->Append());
      ARROW_RETURN_NOT_OK(column_writes::append_optional(w.symbol, p.first));
      ARROW_RETURN_NOT_OK(w.scope->Append(p.second));
    }
  }
  ++length_;
  return arrow::Status::OK();
}

// Follows the same columns as append without writing, so a change to what a row holds has to be
// made in both.
uint64_t StateColumns::byte_size(const graph::Book& book) const {
  const column_writes::Sizes& s = column_writes::sizes();
  const graph::EventHeader& e = book.event;
  uint64_t total = s.row + column_writes::event_size(s, e);
  // A side: its own facts and its two lists, empty here.
  for (const graph::BookSide* side : {&book.bid, &book.ask})
    total += s.list + column_writes::identity_size(s, side->facts) + column_writes::market_size(s, side->facts) +
             2 * s.list;
  // An execution's row is an operation's without its kind.
  total += s.list;
  // The kind's text is taken off again: an operation counted as 100 whose kind counts as 12 adds
  // 88.
  for (const graph::MarketOperation& op : book.executions)
    total += writers_->executions->byte_size(op) - s.text.of(graph::kind_name(op.kind).size());
  // Without partitions the column is null and adds nothing; a missing symbol likewise adds nothing
  // to its partition.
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
  // Every owed null must be in its builder before FinishInternal, or the children would come out
  // shorter than their parent.
  ARROW_RETURN_NOT_OK(w.event.flush());
  for (state_layout::SideWriters& side : w.sides) ARROW_RETURN_NOT_OK(side.flush());
  ARROW_RETURN_NOT_OK(w.partitions.flush());
  ARROW_RETURN_NOT_OK(w.symbol.flush());
  std::vector<std::shared_ptr<arrow::ArrayData>> children(w.columns.size());
  for (std::size_t i = 0; i < w.columns.size(); ++i)
    if (w.columns[i]) ARROW_RETURN_NOT_OK(w.columns[i]->FinishInternal(&children[i]));
  // The executions: the operations' columns but the first and the last,
  // every row valid, listed state by state.
  ARROW_ASSIGN_OR_RAISE(std::shared_ptr<arrow::ArrayData> operations, w.executions->finish());
  const std::shared_ptr<arrow::DataType>& execution_list = st.field(int(w.executions_at))->type();
  // Drops the first and last columns: of five, those at 1, 2 and 3 stay. The column data is
  // shared, not copied.
  std::vector<std::shared_ptr<arrow::ArrayData>> members(operations->child_data.begin() + 1,
                                                         operations->child_data.end() - 1);
  auto executions = arrow::ArrayData::Make(execution_list->field(0)->type(), operations->length, {nullptr},
                                           std::move(members), 0);
  std::shared_ptr<arrow::Buffer> offsets;
  // Finish empties the offset builder, so the leading 0 is put back for the next batch.
  ARROW_RETURN_NOT_OK(w.execution_offsets.Finish(&offsets));
  ARROW_RETURN_NOT_OK(w.execution_offsets.Append(0));
  // length_ lists take length_ + 1 offsets. There is no validity buffer, as a state without
  // executions has an empty list, not a null.
  children[w.executions_at] =
      arrow::ArrayData::Make(execution_list, length_, {nullptr, std::move(offsets)}, {std::move(executions)}, 0);
  auto out = arrow::ArrayData::Make(w.type, length_, {nullptr}, std::move(children), 0);
  length_ = 0;
  return out;
}

}  // namespace kestrum::py
