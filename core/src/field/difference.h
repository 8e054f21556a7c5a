#pragma once
// Schema differences: a lazy walk over two fields (or two data types) that
// describes every difference as one line, in a stable, depth-first order.
//
// Every line names the property that differs by its path from the root "$":
//   "≠ " path ": " left " → " right    a change
//   "+ " path ": " right               present only on the right
//   "− " path ": " left                present only on the left
// A walk that finds nothing may give the marker "✓ equal" instead.
//
// The walk keeps a stack of pending comparisons and a queue of finished
// lines; pulling a line does only the work that line needs. Its items own
// copies of the compared nodes (children, lists and metadata maps are shared
// blocks, so copies are cheap), so a walk outlives the values it was started
// from. Thread-safety: one walk is used by one thread at a time.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/field/field.h"
#include "kestrum/metadata/metadata.h"
#include "kestrum/mem/arc.h"

namespace kestrum::field {

inline constexpr std::string_view kEqualMarker = "✓ equal";

struct DifferenceItem;

struct DifferenceWalk {
  DifferenceWalk();
  DifferenceWalk(DifferenceWalk&&) noexcept;
  DifferenceWalk& operator=(DifferenceWalk&&) noexcept;
  ~DifferenceWalk();

  std::vector<DifferenceItem> stack;  // taken last in, first out
  std::deque<std::string> queue;      // finished lines, first in, first out
  bool with_metadata = true;
  bool return_equal = false;
  bool yielded = false;
};

// A walk over two fields: empty when they agree by field_shallow_eq, else one
// comparison at "$". The caller sets `return_equal`.
DifferenceWalk start_field_differences(const Field& left, const Field& right, bool with_metadata);
// The same over two data types.
DifferenceWalk start_datatype_differences(const DataType& left, const DataType& right, bool with_metadata);

// The next line, or nothing when the walk is over.
std::optional<std::string> next_difference(DifferenceWalk& walk);
// The next line of an iterator over the walk: the lines, then the equal
// marker once when the walk gave nothing and `return_equal` is set.
std::optional<std::string> next_difference_or_marker(DifferenceWalk& walk);
// Every line joined with "\n"; without any, the marker when `return_equal`,
// else the empty text.
std::string join_differences(DifferenceWalk walk);

// The label of an added or removed child: the full field text when
// `verbose`, else field(name=…,dtype=…,nullable=…[,dictionary options]).
std::string field_label(const Field& field, bool verbose);

// The same object, or the same kind holding the very same children (for
// fixed_size_serie the same size, for union the same mode); other kinds
// compare in full.
bool datatype_shallow_eq(const DataType& a, const DataType& b);
// The same object, or equal names, nullability and dictionary options, data
// types that agree by datatype_shallow_eq and, when `with_metadata`, the very
// same metadata map.
bool field_shallow_eq(const Field& a, const Field& b, bool with_metadata);

// path + "." + name.
std::string path_child(std::string_view path, std::string_view name);

}  // namespace kestrum::field
