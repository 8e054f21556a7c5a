/*
 * Turns the exposure of a nested Arrow array into the exposure of its child, and counts or maps
 * nulls the way the data type reads them. The child functions share one path: start from a zeroed
 * bitmap, set the bit of a child row once an exposed parent row reaches it, then drop the bitmap
 * if it turns out full. Positions that would fall outside the child come back as errors, since the
 * bit writes themselves check no bounds. The union, dictionary and run-end functions charge the
 * budget before they allocate. The null readers rest on is_logically_null, which follows keys,
 * runs and union members down to a layout with its own validity bitmap.
 */
#include "kestrum/cast/exposure.h"

#include <arrow/array.h>
#include <arrow/buffer.h>
#include <arrow/type_traits.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>
#include <vector>

namespace kestrum::cast {
namespace {

namespace bit_util = arrow::bit_util;

// The zeroes matter: callers only set bits for the rows they reach and leave the others untouched,
// so a bit left over from earlier memory would expose a row by accident.
ArrowResult<std::shared_ptr<arrow::Buffer>> zeroed_bits(int64_t rows) {
  auto buffer = arrow::AllocateEmptyBitmap(rows);
  if (!buffer.ok()) return ArrowRecordError::arrow(buffer.status());
  return std::shared_ptr<arrow::Buffer>(std::move(*buffer));
}

ArrowRecordError implementation_mismatch(const arrow::Array& array) {
  return ArrowRecordError::incompatible_schema(
      Text::copy_unchecked("Arrow array implementation does not match datatype " + array.type()->ToString()));
}

// The bits as an exposure, or none when every one of `rows` bits is set.
Exposure exposure_of(std::shared_ptr<arrow::Buffer> bits, int64_t rows) {
  // Callers build their masks from bit 0, so the count starts there too. With zero rows the count
  // equals `rows`, and an empty child therefore gets no mask.
  if (arrow::internal::CountSetBits(bits->data(), 0, rows) == rows) return std::nullopt;
  return ExposureMask{std::move(bits), 0, rows};
}

// The key of `row` as a signed 64-bit number: signed keys keep their sign,
// unsigned ones are zero-extended (a 64-bit pattern past the signed range
// reads as negative and so as outside every dictionary).
int64_t dictionary_key(const arrow::Array& indices, int64_t row) {
  // The raw buffer is not moved by a slice, so the slice's offset is added here. With offset 3,
  // row 2 reads element 5. The caller must have checked that the type is an integer and that
  // buffer 1 exists.
  const int64_t at = indices.offset() + row;
  const uint8_t* raw = indices.data()->buffers[1]->data();
  switch (indices.type_id()) {
    case arrow::Type::INT8: return reinterpret_cast<const int8_t*>(raw)[at];
    case arrow::Type::UINT8: return raw[at];
    case arrow::Type::INT16: return reinterpret_cast<const int16_t*>(raw)[at];
    case arrow::Type::UINT16: return reinterpret_cast<const uint16_t*>(raw)[at];
    case arrow::Type::INT32: return reinterpret_cast<const int32_t*>(raw)[at];
    case arrow::Type::UINT32: return reinterpret_cast<const uint32_t*>(raw)[at];
    case arrow::Type::INT64: return reinterpret_cast<const int64_t*>(raw)[at];
    // Only UINT64 should arrive here, as callers admit integer types alone and the other seven
    // have their own case.
    default: return static_cast<int64_t>(reinterpret_cast<const uint64_t*>(raw)[at]);
  }
}

ArrowRecordError outside_child() {
  return ArrowRecordError::incompatible_schema(
      Text::from_static("nested Arrow selection points outside its child array"));
}

// Marks the child rows that exposed, valid rows cover; a range outside the
// child's `child_rows` rows is refused before anything is marked past it.
template <class Offsets>
ArrowStatus cover_ranges(const arrow::Array& array, const Offsets* offsets, const Exposure& mask, uint8_t* out,
                         int64_t child_rows) {
  for (int64_t row = 0; row < array.length(); ++row) {
    // A hidden or null row may carry arbitrary offsets, so it is passed over before they are read
    // and cannot cause a refusal.
    if (!is_exposed_row(mask, row) || array.IsNull(row)) continue;
    auto from = static_cast<int64_t>(offsets[row]);
    auto to = static_cast<int64_t>(offsets[row + 1]);
    // A row without items covers nothing, so its offsets are not held against the child's length.
    if (to <= from) continue;
    // `to` is exclusive and may equal `child_rows`. Offsets [0, 2, 5] over 5 child rows pass,
    // while over 4 rows the second row is refused. The bits of earlier rows are already set by
    // then, but the caller drops the buffer with the error.
    if (from < 0 || to > child_rows) return outside_child();
    bit_util::SetBitsTo(out, from, to - from, true);
  }
  return {};
}

// The same over a list view: each row covers its own offset and size.
template <class Offsets>
ArrowStatus cover_views(const arrow::Array& array, const Offsets* offsets, const Offsets* sizes, const Exposure& mask,
                        uint8_t* out, int64_t child_rows) {
  for (int64_t row = 0; row < array.length(); ++row) {
    if (!is_exposed_row(mask, row) || array.IsNull(row)) continue;
    auto from = static_cast<int64_t>(offsets[row]);
    auto size = static_cast<int64_t>(sizes[row]);
    if (size <= 0) continue;
    // The bound is tested by subtraction because `from + size` could overflow with 64-bit views.
    // Testing `size > child_rows` first keeps the difference from going negative. With 10 child
    // rows and size 4, `from` may be at most 6. Views may overlap or come in any order, as setting
    // a bit twice changes nothing.
    if (from < 0 || size > child_rows || from > child_rows - size) return outside_child();
    bit_util::SetBitsTo(out, from, size, true);
  }
  return {};
}

// Run ends are exclusive and ascending, so the run holding a row is the first whose end is greater
// than it. With ends [3, 5, 9], row 2 is in run 0 and row 3 is already in run 1. The result equals
// the number of runs when no end lies past the row.
template <class T>
int64_t first_end_past(const arrow::Array& run_ends, int64_t logical) {
  const T* ends = run_ends.data()->GetValues<T>(1);
  return std::upper_bound(ends, ends + run_ends.length(), static_cast<T>(logical)) - ends;
}

// The run (values index) that holds logical row `logical` of a run-end array.
ArrowResult<int64_t> run_of_row(const arrow::Array& run_ends, int64_t logical) {
  // `logical` counts from the start of the unsliced array, as the run ends do, so callers add the
  // array's offset first.
  int64_t run = 0;
  switch (run_ends.type_id()) {
    case arrow::Type::INT16: run = first_end_past<int16_t>(run_ends, logical); break;
    case arrow::Type::INT32: run = first_end_past<int32_t>(run_ends, logical); break;
    case arrow::Type::INT64: run = first_end_past<int64_t>(run_ends, logical); break;
    default: return implementation_mismatch(run_ends);
  }
  // A row past the last run end has no run. Refusing it here keeps callers from indexing the
  // values out of bounds; an array without runs ends up here as well.
  if (run >= run_ends.length()) return implementation_mismatch(run_ends);
  return run;
}

}  // namespace

bool is_exposed_row(const Exposure& mask, int64_t row) noexcept {
  if (!mask) return true;
  // The row is not checked against the mask's length, so functions that loop over an array need a
  // mask exactly as long as that array.
  return bit_util::GetBit(mask->bits->data(), mask->offset + row);
}

int64_t exposed_count(const Exposure& mask, int64_t rows) noexcept {
  if (!mask) return rows;
  // This counts over the mask's own length and ignores `rows`, so the two must agree for the
  // result to be a count of the array's rows.
  return arrow::internal::CountSetBits(mask->bits->data(), mask->offset, mask->length);
}

ArrowResult<Exposure> struct_child_exposure(const arrow::Array& array, const Exposure& mask) {
  // With no nulls the children are exposed just as the parent is, so the caller's mask is handed
  // on, sharing its buffer and keeping its offset. This return also guarantees that a validity
  // bitmap exists for the code below.
  if (array.null_count() == 0) return mask;
  int64_t n = array.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, zeroed_bits(n));
  const uint8_t* validity = array.null_bitmap_data();
  // Parent validity and mask may start at different bit offsets; both are realigned so that bit 0
  // of the result is the array's first row.
  if (mask) {
    arrow::internal::BitmapAnd(validity, array.offset(), mask->bits->data(), mask->offset, n, 0,
                               bits->mutable_data());
  } else {
    arrow::internal::CopyBitmap(validity, array.offset(), n, bits->mutable_data(), 0);
  }
  return exposure_of(std::move(bits), n);
}

ArrowResult<Exposure> list_child_exposure(const arrow::Array& array, const Exposure& mask) {
  std::shared_ptr<arrow::Array> values;
  const arrow::Type::type id = array.type_id();
  if (id == arrow::Type::LIST || id == arrow::Type::MAP) {
    // MapArray derives from ListArray, so one cast serves both. In all these branches values() is
    // the whole child, not cut to the parent's slice, which is why the mask is sized by it and the
    // offsets can index it directly.
    values = static_cast<const arrow::ListArray&>(array).values();
  } else if (id == arrow::Type::LARGE_LIST) {
    values = static_cast<const arrow::LargeListArray&>(array).values();
  } else if (id == arrow::Type::FIXED_SIZE_LIST) {
    values = static_cast<const arrow::FixedSizeListArray&>(array).values();
  } else if (id == arrow::Type::LIST_VIEW) {
    values = static_cast<const arrow::ListViewArray&>(array).values();
  } else if (id == arrow::Type::LARGE_LIST_VIEW) {
    values = static_cast<const arrow::LargeListViewArray&>(array).values();
  } else {
    return implementation_mismatch(array);
  }
  int64_t n = values->length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, zeroed_bits(n));
  uint8_t* out = bits->mutable_data();
  if (id == arrow::Type::LIST_VIEW) {
    const auto& views = static_cast<const arrow::ListViewArray&>(array);
    // The raw offset and size pointers already account for the array's slice, so row 0 there is
    // the array's first row.
    KS_TRY(cover_views(array, views.raw_value_offsets(), views.raw_value_sizes(), mask, out, n));
  } else if (id == arrow::Type::LARGE_LIST_VIEW) {
    const auto& views = static_cast<const arrow::LargeListViewArray&>(array);
    KS_TRY(cover_views(array, views.raw_value_offsets(), views.raw_value_sizes(), mask, out, n));
  } else if (id == arrow::Type::LARGE_LIST) {
    KS_TRY(cover_ranges(array, static_cast<const arrow::LargeListArray&>(array).raw_value_offsets(), mask, out, n));
  } else if (id == arrow::Type::FIXED_SIZE_LIST) {
    const auto& fixed = static_cast<const arrow::FixedSizeListArray&>(array);
    int64_t size = fixed.list_type()->list_size();
    if (size < 0) return ArrowRecordError::incompatible_schema(Text::from_static("fixed-list size is negative"));
    for (int64_t row = 0; row < array.length(); ++row) {
      if (!is_exposed_row(mask, row) || array.IsNull(row) || size == 0) continue;
      // A fixed-size list stores no offsets, so the slice's offset is added by hand. With array
      // offset 2 and size 3, row 1 starts at child row 9 and covers 9 to 11, which needs a child
      // of at least 12 rows.
      int64_t from = (array.offset() + row) * size;
      if (from + size > n) return outside_child();
      bit_util::SetBitsTo(out, from, size, true);
    }
  } else {
    KS_TRY(cover_ranges(array, static_cast<const arrow::ListArray&>(array).raw_value_offsets(), mask, out, n));
  }
  return exposure_of(std::move(bits), n);
}

// The exposure of one member's child: the child rows that exposed union
// rows of that type id select; none when that is every child row in order.
ArrowResult<Exposure> union_member_exposure(const arrow::Array& union_array, int8_t code, const arrow::Array& child,
                                            const Exposure& mask, budget::SizeBudget& budget) {
  // The caller passes the whole, unsliced child: positions below are worked out against it, with
  // `base` standing in for the slice of a sparse union.
  const auto& u = static_cast<const arrow::UnionArray&>(union_array);
  int64_t rows = u.length();
  int64_t c = child.length();
  bool dense = u.mode() == arrow::UnionMode::DENSE;
  const int8_t* codes = u.raw_type_codes();
  const int32_t* offsets = dense ? static_cast<const arrow::DenseUnionArray&>(u).raw_value_offsets() : nullptr;
  // A sparse union's children are not sliced with it.
  int64_t base = dense ? 0 : u.offset();
  // If union row j selects child row j throughout, no mask is needed, and returning here spares
  // both the budget charge and the allocation. The walk stops at the first row that breaks the
  // order.
  if (!mask && rows == c && base == 0) {
    bool in_order = true;
    for (int64_t j = 0; j < rows && in_order; ++j) {
      in_order = codes[j] == code && (!dense || offsets[j] == j);
    }
    if (in_order) return Exposure();
  }
  KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(c)));
  auto bits = arrow::AllocateEmptyBitmap(c);
  if (!bits.ok()) return ArrowRecordError::arrow(bits.status());
  uint8_t* out = (*bits)->mutable_data();
  int64_t set = 0;
  for (int64_t j = 0; j < rows; ++j) {
    // The type code is tested first, so offsets belonging to other members are not held against
    // this child.
    if (codes[j] != code || !is_exposed_row(mask, j)) continue;
    // A dense row names its child row, while a sparse one shares its position with it. In a sparse
    // union sliced at 4, row 2 selects child row 6.
    int64_t k = dense ? offsets[j] : base + j;
    if (k < 0 || k >= c) {
      return ArrowRecordError::incompatible_schema(
          Text::from_static("nested Arrow selection points outside its child array"));
    }
    // Dense rows may share a child row, so only a newly set bit is counted. Offsets 0, 0, 1 over
    // three child rows give `set` 2, not 3; counting rows instead would wrongly report a full
    // child and drop the mask.
    if (!bit_util::GetBit(out, k)) {
      bit_util::SetBit(out, k);
      ++set;
    }
  }
  if (set == c) return Exposure();
  return Exposure(ExposureMask{std::shared_ptr<arrow::Buffer>(std::move(*bits)), 0, c});
}

ArrowResult<Exposure> dictionary_value_exposure(const arrow::Array& array, const Exposure& mask,
                                                budget::SizeBudget& budget) {
  if (array.type_id() != arrow::Type::DICTIONARY) return implementation_mismatch(array);
  const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
  const int64_t n = dictionary.dictionary()->length();
  const int64_t rows = array.length();
  // is_exposed_row reads bits without a bounds check, so a mask of another length is refused
  // before the loops.
  if (mask && mask->length != rows) {
    return ArrowRecordError::incompatible_schema(
        Text::from_static("nested Arrow selection exposure has the wrong parent length"));
  }
  const arrow::Array& indices = *dictionary.indices();
  // dictionary_key reads buffer 1 without looking, so the key type and the buffer are settled here
  // once for all rows.
  if (!arrow::is_integer(indices.type_id()) || indices.data()->buffers.size() < 2 ||
      indices.data()->buffers[1] == nullptr) {
    return implementation_mismatch(array);
  }
  const bool is_signed = arrow::is_signed_integer(indices.type_id());
  // Keys 0, 1, 2, ... over as many values, none null: every value is used.
  if (!mask && rows == n) {
    bool in_order = true;
    for (int64_t row = 0; row < rows && in_order; ++row) {
      in_order = indices.IsValid(row) && dictionary_key(indices, row) == row;
    }
    if (in_order) return Exposure();
  }
  KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(n)));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, zeroed_bits(n));
  for (int64_t row = 0; row < rows; ++row) {
    if (!is_exposed_row(mask, row) || indices.IsNull(row)) continue;
    const int64_t key = dictionary_key(indices, row);
    // A negative key marks no value; the rebuilt dictionary refuses it.
    if (is_signed && key < 0) continue;
    // A negative number left at this point is an unsigned 64-bit key of 2^63 or more, which is
    // refused like any other key past the dictionary.
    if (key < 0 || key >= n) return outside_child();
    bit_util::SetBit(bits->mutable_data(), key);
  }
  return exposure_of(std::move(bits), n);
}

ArrowResult<Exposure> run_end_value_exposure(const arrow::Array& array, const Exposure& mask,
                                             budget::SizeBudget& budget) {
  if (array.type_id() != arrow::Type::RUN_END_ENCODED) return implementation_mismatch(array);
  const auto& ree = static_cast<const arrow::RunEndEncodedArray&>(array);
  const arrow::Array& run_ends = *ree.run_ends();
  int64_t values = ree.values()->length();
  int64_t n = array.length();
  // An empty slice has no last row to look up. Its values need an all-zero mask, because returning
  // none would expose them all.
  if (n == 0) {
    if (values == 0) return Exposure();
    KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(values)));
    KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> none, zeroed_bits(values));
    return Exposure(ExposureMask{std::move(none), 0, values});
  }
  KS_ASSIGN_OR_RETURN(int64_t first, run_of_row(run_ends, array.offset()));
  // Slices need not start or end on a run boundary. With ends [3, 5, 9], offset 2 and 4 rows,
  // logical rows 2 to 5 run from run 0 to run 2, so all three values are reached and no mask is
  // needed.
  KS_ASSIGN_OR_RETURN(int64_t last, run_of_row(run_ends, array.offset() + n - 1));
  if (!mask && first == 0 && last == values - 1) return Exposure();
  KS_TRY(budget::charge_bitmap(budget, static_cast<uint64_t>(values)));
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, zeroed_bits(values));
  if (!mask) {
    // Without a mask the rows are contiguous, so the runs between the first and the last are all
    // reached and can be set in one step.
    bit_util::SetBitsTo(bits->mutable_data(), first, last - first + 1, true);
  } else {
    for (int64_t row = 0; row < n; ++row) {
      if (!is_exposed_row(mask, row)) continue;
      // Each exposed row costs a binary search over the run ends; rows of the same run set the
      // same bit again.
      KS_ASSIGN_OR_RETURN(int64_t run, run_of_row(run_ends, array.offset() + row));
      bit_util::SetBit(bits->mutable_data(), run);
    }
  }
  return exposure_of(std::move(bits), values);
}

ArrowResult<bool> is_logically_null(const arrow::Array& array, int64_t row) {
  switch (array.type_id()) {
    case arrow::Type::NA:
      return true;
    case arrow::Type::DICTIONARY: {
      const auto& dictionary = static_cast<const arrow::DictionaryArray&>(array);
      if (dictionary.indices()->IsNull(row)) return true;
      int64_t key = dictionary.GetValueIndex(row);
      if (key < 0 || key >= dictionary.dictionary()->length()) {
        return ArrowRecordError::incompatible_schema(Text::from_static("dictionary key is past its dictionary"));
      }
      // The value may itself be encoded, so the question is put to the dictionary again rather
      // than to its validity bitmap.
      return is_logically_null(*dictionary.dictionary(), key);
    }
    case arrow::Type::RUN_END_ENCODED: {
      const auto& ree = static_cast<const arrow::RunEndEncodedArray&>(array);
      // `physical` is an index into the values, so the recursive call takes it without the array's
      // offset.
      KS_ASSIGN_OR_RETURN(int64_t physical, run_of_row(*ree.run_ends(), array.offset() + row));
      return is_logically_null(*ree.values(), physical);
    }
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION: {
      const auto& u = static_cast<const arrow::UnionArray&>(array);
      // A negative type code is caught before child_id, which uses the code as an index into a
      // table.
      int child_id = u.type_code(row) < 0 ? -1 : u.child_id(row);
      if (child_id < 0 || child_id >= u.num_fields()) {
        return ArrowRecordError::incompatible_schema(
            Text::copy_unchecked("union row holds undeclared type ID " + std::to_string(u.type_code(row))));
      }
      // For a sparse union, field() returns the child already cut to the union's slice, so `row`
      // serves as it is. A dense child is not cut, and its position comes from the row's offset.
      std::shared_ptr<arrow::Array> member = u.field(child_id);
      int64_t at = row;
      if (array.type_id() == arrow::Type::DENSE_UNION) {
        at = static_cast<const arrow::DenseUnionArray&>(array).value_offset(row);
      }
      return is_logically_null(*member, at);
    }
    default:
      return array.IsNull(row);
  }
}

ArrowResult<uint64_t> exposed_logical_null_count(const arrow::Array& array, const Exposure& mask) {
  switch (array.type_id()) {
    // These layouts do not record all their nulls in a validity bitmap of their own, so their rows
    // are resolved one by one. Hidden rows are skipped before the lookup, so a bad key or type
    // code there raises no error.
    case arrow::Type::NA: case arrow::Type::DICTIONARY: case arrow::Type::RUN_END_ENCODED:
    case arrow::Type::SPARSE_UNION: case arrow::Type::DENSE_UNION: {
      uint64_t count = 0;
      for (int64_t row = 0; row < array.length(); ++row) {
        if (!is_exposed_row(mask, row)) continue;
        KS_ASSIGN_OR_RETURN(bool null, is_logically_null(array, row));
        count += null ? 1 : 0;
      }
      return count;
    }
    default:
      break;
  }
  // Past this line the array has nulls, hence a validity bitmap for BitmapAnd to read.
  if (array.null_count() == 0) return uint64_t{0};
  if (!mask) return static_cast<uint64_t>(array.null_count());
  // Exposed and not valid: exposed minus exposed-and-valid.
  int64_t n = array.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> both, zeroed_bits(n));
  arrow::internal::BitmapAnd(array.null_bitmap_data(), array.offset(), mask->bits->data(), mask->offset, n, 0,
                             both->mutable_data());
  int64_t valid_exposed = arrow::internal::CountSetBits(both->data(), 0, n);
  // For example, with 8 rows of which 5 are exposed and 3 of those valid, the count is 2. The
  // subtraction holds only if the mask is as long as the array.
  return static_cast<uint64_t>(exposed_count(mask, n) - valid_exposed);
}

ArrowResult<std::shared_ptr<arrow::Buffer>> present_bits(const arrow::Array& array) {
  int64_t n = array.length();
  KS_ASSIGN_OR_RETURN(std::shared_ptr<arrow::Buffer> bits, zeroed_bits(n));
  switch (array.type_id()) {
    // No mask is taken here, so every row is resolved and one bad key, run or type code fails the
    // whole call.
    case arrow::Type::NA: case arrow::Type::DICTIONARY: case arrow::Type::RUN_END_ENCODED:
    case arrow::Type::SPARSE_UNION: case arrow::Type::DENSE_UNION:
      for (int64_t row = 0; row < n; ++row) {
        KS_ASSIGN_OR_RETURN(bool null, is_logically_null(array, row));
        if (!null) bit_util::SetBit(bits->mutable_data(), row);
      }
      return bits;
    default:
      break;
  }
  // An array without a validity bitmap holds no nulls in these layouts, so all bits are set.
  // Otherwise the bits are copied to start at 0, and callers can use them without the array's
  // offset. The buffer is new, so a caller may change it without touching the array.
  if (array.null_bitmap_data() == nullptr) {
    bit_util::SetBitsTo(bits->mutable_data(), 0, n, true);
  } else {
    arrow::internal::CopyBitmap(array.null_bitmap_data(), array.offset(), n, bits->mutable_data(), 0);
  }
  return bits;
}

bool first_row_is_null(const arrow::Array& array) {
  auto null = is_logically_null(array, 0);
  // A lookup that fails counts as not null, so the error itself is lost to the caller.
  return null && *null;
}

}  // namespace kestrum::cast
