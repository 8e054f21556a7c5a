/*
 * Reads integers out of scalars and refuses those of the wrong kind or range. The list reader
 * checks shape and length, then passes each item with its width's bounds to the single-value
 * reader, stopping at the first refusal.
 */
#include "kestrum/value/integer_components.h"

#include <fmt/format.h>

#include "kestrum/value/canonical/leaf.h"

namespace kestrum::value {

namespace {

std::unexpected<PathError> refuse(std::string_view what, const scalar::Scalar& value) {
  return std::unexpected(path_error(expected_kind_reason(what, value)));
}

}  // namespace

std::expected<int128, PathError> integer_in_range(const scalar::Scalar& value, int128 min, int128 max,
                                                  std::string_view what) {
  if (!scalar::is_integer_kind(value.kind())) return refuse(what, value);
  // An unsigned 128-bit value of 2^127 or more has no signed reading: it is
  // outside every range.
  if (value.kind() == scalar::ScalarKind::UInt128 && (value.as_u128() >> 127) != 0) return refuse(what, value);
  // Safe to read as signed only after the test above, since a large unsigned value could otherwise
  // turn negative and pass the range check.
  const int128 v = value.as_i128();
  if (v < min || v > max) return refuse(what, value);
  return v;
}

std::expected<std::vector<int128>, PathError> integer_components(const scalar::Scalar& value,
                                                                 std::span<const int> widths, std::string_view what) {
  if (!scalar::is_serie_kind(value.kind())) return refuse(what, value);
  std::span<const scalar::Scalar> items = value.serie_items();
  // Equal lengths keep widths[i] in bounds in the loop.
  if (items.size() != widths.size()) {
    return std::unexpected(
        path_error(fmt::format("{} requires {} integer components, got {}", what, widths.size(), items.size())));
  }
  std::vector<int128> out;
  out.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const int bits = widths[i] == 32 ? 32 : 64;
    // Computed in 128 bits so that 2^63 fits. Width 32 gives 2^31, hence -2147483648 to
    // 2147483647.
    const int128 limit = int128{1} << (bits - 1);
    std::expected<int128, PathError> v = integer_in_range(items[i], -limit, limit - 1, what);
    if (!v) {
      PathError e = std::move(v.error());
      // Goes in front because the item sits inside the list: a bad second component gets position
      // 1.
      e.steps.insert(e.steps.begin(), PathStep::position(static_cast<int64_t>(i)));
      return std::unexpected(std::move(e));
    }
    out.push_back(*v);
  }
  return out;
}

}  // namespace kestrum::value
