// The order of whole columns: it sees a column only through its row count
// and its rows as scalars, so two columns holding equal rows compare alike
// whatever their layouts.
#include <algorithm>

#include "kestrum/error/panic.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/serie/serie.h"

namespace kestrum::serie {
namespace {

// A run lends its stored row; a typed column reads it.
struct RowRef {
  const Scalar* lent = nullptr;
  std::optional<Scalar> read;
  const Scalar& get() const { return lent != nullptr ? *lent : *read; }
};

RowRef row_ref(const Serie& column, uint64_t row) {
  if (column.is_run()) return RowRef{&(*column.run_block())[row], std::nullopt};
  Result<Scalar> s = serie_get(column, row);
  if (!s) panic("a stored row is one its field accepts: the door proved it");
  return RowRef{nullptr, std::move(*s)};
}

}  // namespace

int compare_rows(uint64_t na, uint64_t nb, const std::function<Scalar(uint64_t)>& row_a,
                 const std::function<Scalar(uint64_t)>& row_b) {
  uint64_t n = std::min(na, nb);
  for (uint64_t i = 0; i < n; ++i) {
    int c = scalar::compare_scalars(row_a(i), row_b(i));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

int serie_cmp(const Serie& a, const Serie& b) {
  return compare_rows(
      serie_len(a), serie_len(b), [&](uint64_t i) { return row_ref(a, i).get(); },
      [&](uint64_t i) { return row_ref(b, i).get(); });
}

}  // namespace kestrum::serie
