#pragma once
// Statistics certainty: what a container's per-column statistics (a row
// group's, a data file's, a partition's) settle about a bound predicate
// before any row is read. Always: every row matches; never: no row does;
// undecided otherwise. Never is a proof, so a container judged never can be
// skipped.
//
// Parquet and Iceberg leave NaN out of a float column's minimum and maximum,
// and NaN orders above +infinity, so on float columns a judgement that a NaN
// row would contradict is not made, unless the statistics know the column
// holds no NaN (an Iceberg file whose NaN count is zero).
//
// Pure values and functions; any thread.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kestrum/expression/bind.h"
#include "kestrum/scalar/scalar.h"
#include "kestrum/string/text.h"

namespace kestrum::expression {

struct ColumnBounds {
  std::optional<Scalar> minimum;
  std::optional<Scalar> maximum;
  std::optional<uint64_t> nulls;
  // The container is known to hold no NaN in this column.
  bool no_nan = false;
};

struct Bounds {
  std::vector<std::pair<Text, ColumnBounds>> columns;
  std::optional<uint64_t> rows;

  // The first entry named `name`, ASCII case ignored.
  const ColumnBounds* find(std::string_view name) const noexcept;
  // A new value with one more entry after the others.
  Bounds with_column(Text name, ColumnBounds column) const;
};

enum class Certainty : uint8_t { Always, Never, Undecided };

// The judgement of one bound node against the bounds of the root it reads.
Certainty statistics_certainty(const BoundTerm& node, const Field& root, const Bounds& bounds);
// The whole predicate: never at once when the bounds record no rows.
Certainty bound_statistics_certainty(const Bound& bound, const Bounds& bounds);

// The bounds a path's partition values imply under a schema: each value
// cast to its column's data type, minimum and maximum that value, no nulls.
Bounds bounds_from_partitions(const Field& schema, const std::vector<std::pair<Text, Text>>& partitions);

// "Bounds { columns: [...], rows: Some(n) }".
std::string bounds_debug_text(const Bounds& bounds);

}  // namespace kestrum::expression
