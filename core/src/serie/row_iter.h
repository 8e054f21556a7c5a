#pragma once
// RowIter: the one forward walk over the values held inside a column or a
// nested value. Stored scalars (a run's rows, a sequence's items, a map's
// keys, a record's field values in ascending name order) are lent, never
// copied; only the rows of a typed column are read out as new scalars.
//
// The iterator borrows its source, which must outlive it and stay unchanged
// while it is walked. One thread at a time.
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "kestrum/serie/serie.h"

namespace kestrum::serie {

// One step: a lent scalar, an owned one, or the end (neither).
struct RowItem {
  const Scalar* borrowed = nullptr;
  std::optional<Scalar> owned;

  bool is_end() const noexcept { return borrowed == nullptr && !owned.has_value(); }
  const Scalar& get() const noexcept { return borrowed != nullptr ? *borrowed : *owned; }
  // The item as a value of the caller's own (a lent one is copied).
  Scalar take() && { return borrowed != nullptr ? *borrowed : std::move(*owned); }
};

class RowIter {
 public:
  // A run lends its rows; a typed column reads them from 0 to its length.
  static RowIter over_serie(const Serie& column) noexcept;
  // A sequence's items, a mapping's keys, a record's field values; no
  // children for every other kind.
  static RowIter over_scalar(const Scalar& value) noexcept;

  RowItem next();

 private:
  enum class Kind : uint8_t { StoredScalars, MapKeys, StructValues, TypedRows };
  Kind kind_ = Kind::StoredScalars;
  const Scalar* scalars_ = nullptr;
  const std::pair<Scalar, Scalar>* pairs_ = nullptr;
  const std::pair<Text, Scalar>* entries_ = nullptr;
  const Serie* column_ = nullptr;
  uint64_t position_ = 0;
  uint64_t end_ = 0;
};

// An optional leading item, then rows start..end of a column read one by
// one (each read's failure is an item of its own, and the rows after it are
// still read); with no column, a null value for each row.
class SerieValueSequence {
 public:
  SerieValueSequence(std::optional<Scalar> leading, std::optional<Serie> column, uint64_t start, uint64_t end);
  // The next item, or nothing at the end (and ever after).
  std::optional<Result<Scalar>> next();

 private:
  enum class Slot : uint8_t { Holding, Empty, Finished };
  Slot slot_;
  std::optional<Scalar> leading_;
  std::optional<Serie> column_;
  bool rows_finished_ = false;
  uint64_t next_;
  uint64_t end_;
};

inline RowIter serie_row_iter(const Serie& column) noexcept { return RowIter::over_serie(column); }
inline RowIter scalar_child_iter(const Scalar& value) noexcept { return RowIter::over_scalar(value); }

}  // namespace kestrum::serie
