/*
 * Walks the values inside a column or a nested value, one per call. The factories choose the walk
 * once by setting a kind, the pointer that kind reads through and an end, and each step then only
 * indexes by position. The sequence further down owns its column instead of borrowing it, and
 * hands a failed read to its caller where the borrowing walk panics.
 */
#include "kestrum/serie/row_iter.h"

#include "kestrum/error/panic.h"

namespace kestrum::serie {

RowIter RowIter::over_serie(const Serie& column) noexcept {
  RowIter it;
  if (column.is_run()) {
    it.scalars_ = column.run_block()->data();
    it.end_ = column.run_block()->size();
  } else {
    it.kind_ = Kind::TypedRows;
    it.column_ = &column;
    it.end_ = serie_len(column);
  }
  return it;
}

RowIter RowIter::over_scalar(const Scalar& value) noexcept {
  RowIter it;
  scalar::ScalarKind kind = value.kind();
  if (scalar::is_serie_kind(kind)) {
    std::span<const Scalar> items = value.serie_items();
    it.scalars_ = items.data();
    it.end_ = items.size();
  } else if (scalar::is_mapping_kind(kind)) {
    std::span<const std::pair<Scalar, Scalar>> pairs = value.mapping_pairs();
    it.kind_ = Kind::MapKeys;
    it.pairs_ = pairs.data();
    it.end_ = pairs.size();
  } else if (kind == scalar::ScalarKind::Struct) {
    // Record entries are kept ascending by name bytes.
    std::span<const std::pair<Text, Scalar>> entries = value.record_entries();
    it.kind_ = Kind::StructValues;
    it.entries_ = entries.data();
    it.end_ = entries.size();
  }
  // A kind without children leaves end_ at 0, so the first step already answers the end.
  return it;
}

RowItem RowIter::next() {
  if (position_ >= end_) return {};
  uint64_t at = position_++;
  switch (kind_) {
    case Kind::StoredScalars: return RowItem{&scalars_[at], std::nullopt};
    case Kind::MapKeys: return RowItem{&pairs_[at].first, std::nullopt};
    case Kind::StructValues: return RowItem{&entries_[at].second, std::nullopt};
    case Kind::TypedRows: {
      Result<Scalar> row = serie_get(*column_, at);
      if (!row) panic("a stored row is one its field accepts: the door proved it");
      return RowItem{nullptr, std::move(*row)};
    }
  }
  return {};
}

SerieValueSequence::SerieValueSequence(std::optional<Scalar> leading, std::optional<Serie> column, uint64_t start,
                                       uint64_t end)
    : slot_(leading ? Slot::Holding : Slot::Empty),
      leading_(std::move(leading)),
      column_(std::move(column)),
      next_(start),
      end_(end) {}

std::optional<Result<Scalar>> SerieValueSequence::next() {
  if (slot_ == Slot::Holding) {
    slot_ = Slot::Empty;
    return Result<Scalar>(std::move(*leading_));
  }
  slot_ = Slot::Finished;
  if (!rows_finished_ && next_ < end_) {
    // The position moves before the read, so a refused row is passed over and not tried again.
    // With start 2 and end 4 the calls give rows 2 and 3, then nothing.
    uint64_t row = next_++;
    if (!column_) return Result<Scalar>(Scalar::null());
    return serie_get(*column_, row);
  }
  rows_finished_ = true;
  // The column is released when the end is first reported, not when the sequence is destroyed.
  column_.reset();
  return std::nullopt;
}

}  // namespace kestrum::serie
