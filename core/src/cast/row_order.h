#pragma once
// Row comparators: built once for a pair of Arrow arrays of one layout, then
// called with a row of the left array and a row of the right array.
//
// The layout comparators leave nulls to their caller (they read the values
// under a null row as they lie); `compare_nulls_first` wraps one so that a
// null row orders before every value and two null rows are equal. Nested
// comparators compare their child rows through child comparators that order
// nulls first. A row past its array's end is a broken invariant (panic).
#include <arrow/type_fwd.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "kestrum/datatype/datatype.h"
#include "kestrum/error/record_error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::cast {

using RowComparator = std::function<std::strong_ordering(int64_t left, int64_t right)>;
using ArrayRef = std::shared_ptr<arrow::Array>;

// IEEE 754 total order after every NaN is made the canonical quiet NaN of its
// width: -0 before +0, every NaN after +infinity and equal to every other.
RowComparator compare_f16_rows(ArrayRef left, ArrayRef right);
RowComparator compare_f32_rows(ArrayRef left, ArrayRef right);
RowComparator compare_f64_rows(ArrayRef left, ArrayRef right);
// Numeric order of decimal256 values (of one scale), by their byte keys.
RowComparator compare_decimal256_rows(ArrayRef left, ArrayRef right);
// Element by element through `items` (over the two child arrays); the first
// difference decides, then the row with fewer elements orders first. An end
// offset before its start counts as no elements.
RowComparator compare_list_rows(ArrayRef left, ArrayRef right, RowComparator items);
RowComparator compare_large_list_rows(ArrayRef left, ArrayRef right, RowComparator items);
// As lists, each row's elements given by its offset and size.
RowComparator compare_list_view_rows(ArrayRef left, ArrayRef right, RowComparator items);
RowComparator compare_large_list_view_rows(ArrayRef left, ArrayRef right, RowComparator items);
// Child rows i·s+k against j·s+k for k below the list size s; equal at once
// when s is 0.
RowComparator compare_fixed_size_list_rows(ArrayRef left, ArrayRef right, RowComparator items);
// Type ids first; on one type id, that member's comparator on the rows' child
// positions (the rows themselves in a sparse union, their offsets in a dense
// one). Both arrays must be unions of one mode.
RowComparator compare_union_rows(ArrayRef left, ArrayRef right,
                                 std::unordered_map<int8_t, RowComparator> members);
// The rows mapped to their runs (the array's offset applied), then `values`
// on the two physical run indices.
RowComparator compare_run_end_rows(ArrayRef left, ArrayRef right, RowComparator values);
// Null rows (by each array's validity bitmap) first, two nulls equal; rows
// holding values go to `inner`.
RowComparator compare_nulls_first(ArrayRef left, ArrayRef right, RowComparator inner);

// The comparator of a pair of arrays of one Arrow type, nulls first at every
// level: integers, booleans, floats, decimals, byte and text layouts (byte
// order), temporals by their stored numbers, and the list, fixed-size list,
// list view, union and run-end layouts over them. Any other layout, or two
// arrays of different types, is refused.
ArrowResult<RowComparator> row_comparator(const ArrayRef& left, const ArrayRef& right);

// The order the cast kernels rank and match rows of two arrays of one value
// type by (the first and second arrays may be one array). The rows to
// compare are named once by `prepare`, one list per array, and then compared
// by their places in those lists. A value type whose Arrow rows order by
// their stored form exactly as its values do (booleans, integers, floats,
// decimals of the type's one scale, plain texts and bytes, UUIDs, temporals
// of one unit, and lists, fixed-size lists and run-end columns over those)
// is compared where its rows lie, through `row_comparator`. Any other (codes,
// versions, URLs, zones, media types, padded or re-encoded texts, intervals,
// records, maps, unions, dictionaries, or a layout `row_comparator` does not
// know) has the named rows read as values once, by `prepare`, and ordered by
// the scalar total order. On both roads a null row orders first and equals
// another.
class RowOrder {
 public:
  enum class Side : uint8_t { First, Second };

  static RowOrder make(const DataType& type, ArrayRef first, ArrayRef second);

  // Names the rows to compare; a row that cannot be read as a value of the
  // type fails here (only on the road that reads them).
  ArrowStatus prepare(std::span<const int64_t> first_rows, std::span<const int64_t> second_rows);

  // The a-th named row of side `as` against the b-th named row of side `bs`.
  std::strong_ordering operator()(Side as, std::size_t a, Side bs, std::size_t b) const;

 private:
  RowOrder(DataType type, ArrayRef first, ArrayRef second) noexcept;

  DataType type_;
  ArrayRef arrays_[2];
  // Stored road: the comparators by (side, side) and the named rows.
  bool stored_ = false;
  RowComparator compare_[2][2];
  std::vector<int64_t> rows_[2];
  // Value road: the named rows read as values.
  std::vector<scalar::Scalar> values_[2];
};

}  // namespace kestrum::cast
