// The text and the order of whole columns: they see a column only through
// its row count and its rows as scalars, so two columns holding equal rows
// print and compare alike whatever their layouts.
#include <algorithm>

#include "kestrum/error/panic.h"
#include "kestrum/datatype/field_text.h"
#include "kestrum/scalar/containers.h"
#include "kestrum/scalar/render.h"
#include "kestrum/messages/diagnostic.h"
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

void write_serie_text(const Serie& column, std::string& out) {
  if (!column.is_run()) out += column.typed()->field.name().view();
  out += '[';
  uint64_t n = serie_len(column);
  for (uint64_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += scalar::scalar_compact_text(row_ref(column, i).get());
  }
  out += ']';
}

std::string serie_text(const Serie& column) {
  std::string out;
  write_serie_text(column, out);
  return out;
}

std::string serie_debug_text(const Serie& column, bool alternate) {
  std::string out;
  string::StringRenderSink sink(out);
  string::DiagnosticWriter w(sink, alternate ? string::RenderForm::Alternate : string::RenderForm::Compact);
  if (column.is_run()) {
    std::vector<string::RenderItem> rows;
    for (const Scalar& s : *column.run_block()) {
      rows.push_back([&s](string::DiagnosticWriter& inner) { scalar::render_scalar(inner, s); });
    }
    w.tuple1("Run", [&rows](string::DiagnosticWriter& inner) { inner.list(rows); });
    return out;
  }
  const Field& field = column.typed()->field;
  uint64_t len = serie_len(column);
  uint64_t nulls = serie_null_count(column);
  const string::RenderField entries[] = {
      {"field", [&](string::DiagnosticWriter& inner) { inner.write(datatype::field_display(field, inner.alternate())); }},
      {"len", [len](string::DiagnosticWriter& inner) { inner.unsigned_integer(len); }},
      {"nulls", [nulls](string::DiagnosticWriter& inner) { inner.unsigned_integer(nulls); }},
  };
  w.record(serie_structure_name(column.variant()), entries);
  return out;
}

int compare_rows(uint64_t na, uint64_t nb, const std::function<Scalar(uint64_t)>& row_a,
                 const std::function<Scalar(uint64_t)>& row_b) {
  uint64_t n = std::min(na, nb);
  for (uint64_t i = 0; i < n; ++i) {
    int c = scalar::compare_scalars(row_a(i), row_b(i));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  return na < nb ? -1 : na > nb ? 1 : 0;
}

void serie_hash_feed(const Serie& column, hash::HashSink& sink) noexcept {
  if (column.is_run()) {
    scalar::scalar_run_hash_feed(*column.run_block(), sink);
    return;
  }
  const uint64_t n = serie_len(column);
  scalar::hash_feed_count(n, sink);
  for (uint64_t i = 0; i < n; ++i) scalar::scalar_hash_feed(row_ref(column, i).get(), sink);
}

int serie_cmp(const Serie& a, const Serie& b) {
  return compare_rows(
      serie_len(a), serie_len(b), [&](uint64_t i) { return row_ref(a, i).get(); },
      [&](uint64_t i) { return row_ref(b, i).get(); });
}

}  // namespace kestrum::serie
