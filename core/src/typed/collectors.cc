/*
 * Reads byte values and struct items out of scalar rows, with refused_kind wording the error for
 * both. The results are views, so the rows must outlive them.
 */
#include "kestrum/typed/collectors.h"

#include <utility>

#include "kestrum/scalar/views.h"

namespace kestrum::typed {
namespace {

ArrowRecordError refused_kind(std::string_view label, const Scalar& value) {
  return ArrowRecordError::invalid_value(Text::from_static("$"), Text::copy_unchecked(label),
                                         Text::copy_unchecked(scalar::scalar_kind_name(value)));
}

}  // namespace

Collected<std::string_view> collect_bytes(std::span<const Scalar> rows) {
  std::vector<std::optional<std::string_view>> out;
  out.reserve(rows.size());
  for (const Scalar& row : rows) {
    // Null is tested before the kind, so a null row is taken whatever kind it reports.
    if (row.is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (!scalar::is_byte_kind(row.kind())) return refused_kind("bytes", row);
    out.emplace_back(row.byte_payload());
  }
  return out;
}

ArrowResult<std::span<const Scalar>> struct_row_items(const Scalar& row) {
  if (!scalar::is_serie_kind(row.kind())) return refused_kind("a sequence for a struct column", row);
  return row.serie_items();
}

}  // namespace kestrum::typed
