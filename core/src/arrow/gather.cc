/*
 * Collects several row ranges of an Arrow array into one array, charging a size budget before it
 * copies. gather_runs is the entry: it answers zero or one range with a slice, sends run-end
 * encoded arrays to gather_run_ends and concatenates slices for other layouts. gather_run_ends
 * works out which physical runs each range touches, calls gather_runs again for their values and
 * writes new run ends. The same budget object is passed down through this recursion, so nested
 * layers add to one running total.
 */
#include "kestrum/arrow/gather.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <vector>

#include "kestrum/arrow/scratch.h"
#include "kestrum/budget/arrow_accounting.h"
#include "kestrum/datatype/children.h"
#include "kestrum/datatype/params.h"
#include "kestrum/datatype/words.h"
#include "kestrum/error/panic.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

namespace {

using Tag = datatype::DataTypeKindTag;

// These two texts name the place in the internal errors raised below: this one for a run-end type
// that is not a 16, 32 or 64-bit integer, the next one for an array that does not match its
// declared type.
constexpr std::string_view kGatherSite = "serie::arrow::gather_runs";
constexpr std::string_view kHeldSite = "serie::arrow::held";

void walk_traits(const DataType& t, RunEndTraits& traits) {
  if (t.tag() == Tag::RunEndEncoded) traits.run_end = true;
  if (t.tag() == Tag::FixedSizeSerie && t.width_word() == 0) traits.empty_fixed_size = true;
  // The walk stops at a dictionary, so a run-end layer or a zero-size sequence inside its values
  // does not set a flag. The dictionary itself has been tested by then.
  if (t.tag() == Tag::Dictionary) return;
  for (std::size_t i = 0; i < datatype::child_count(t); ++i) {
    const Field* child = datatype::child_at(t, i);
    KS_ASSERT(child != nullptr, "a declared child");
    walk_traits(child->dtype(), traits);
  }
}

ArrowRecordError range_past_array() { return budget::incompatible("source range exceeds its array"); }

// The total length of the ranges, each checked against the array's length.
ArrowResult<uint64_t> checked_total(std::span<const budget::RowRange> ranges, uint64_t length) {
  uint64_t total = 0;
  for (const budget::RowRange& r : ranges) {
    // Testing start against end first keeps the subtraction below from wrapping. Ranges may
    // overlap or repeat, and each one counts in full: [0, 3) given twice adds 6.
    if (r.start > r.end || r.end > length) return range_past_array();
    total += r.end - r.start;
  }
  return total;
}

// Charges `delta` bytes twice more, so that the budget carries it three times.
ArrowStatus charge_twice_more(budget::SizeBudget& budget, uint64_t delta) {
  uint64_t twice = 0;
  // A product that does not fit 64 bits becomes the largest value, so a huge charge cannot wrap
  // round to a small one.
  if (__builtin_mul_overflow(delta, uint64_t{2}, &twice)) twice = std::numeric_limits<uint64_t>::max();
  return budget::add_bytes(budget, twice);
}

// The logical slices of the ranges, concatenated.
ArrowResult<std::shared_ptr<arrow::Array>> concatenated(const std::shared_ptr<arrow::Array>& array,
                                                        std::span<const budget::RowRange> ranges) {
  arrow::ArrayVector slices;
  for (const budget::RowRange& r : ranges) {
    if (r.end > r.start) {
      slices.push_back(array->Slice(static_cast<int64_t>(r.start), static_cast<int64_t>(r.end - r.start)));
    }
  }
  // Concatenate refuses an empty list, so a selection made only of empty ranges gives a
  // zero-length slice, which keeps the array's type.
  if (slices.empty()) return array->Slice(0, 0);
  arrow::Result<std::shared_ptr<arrow::Array>> joined = arrow::Concatenate(slices);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  return std::move(joined).ValueUnsafe();
}

// Gathers ranges of a run-end encoded array and leaves it encoded. With ends 3, 5, 9 and ranges
// [1, 4) and [6, 8), the first range touches runs 0 and 1 and the second touches run 2. The values
// are gathered from run ranges [0, 2) and [2, 3), and the new ends are 2, 3 and 5, for 5 rows in
// all. Neighbouring runs with equal values are not merged.
template <class RunEnd>
ArrowResult<std::shared_ptr<arrow::Array>> gather_run_ends(const std::shared_ptr<arrow::Array>& array,
                                                           const DataType& dtype,
                                                           std::span<const budget::RowRange> ranges,
                                                           budget::SizeBudget& budget) {
  using ArrowRunEnd = typename arrow::CTypeTraits<RunEnd>::ArrowType;
  const uint64_t length = static_cast<uint64_t>(array->length());
  ArrowResult<uint64_t> total = checked_total(ranges, length);
  if (!total) return std::move(total.error());
  const auto* ree = dynamic_cast<const arrow::RunEndEncodedArray*>(array.get());
  // The run ends must have exactly the width this template was instantiated for, because they are
  // cast and read as raw values of that type below.
  if (ree == nullptr || ree->run_ends()->type_id() != ArrowRunEnd::type_id) {
    return ArrowRecordError::internal(Word::from_static(kHeldSite));
  }
  const datatype::RunEndEncodedType& layout = *dtype.run_end_type();
  // The last new end equals the total, so the total must fit the run-end type. With 16-bit ends,
  // 32767 selected rows pass and 32768 are refused, even if they fall into few runs.
  if (*total > static_cast<uint64_t>(std::numeric_limits<RunEnd>::max())) {
    std::string run_end_text;
    datatype::datatype_to_text(run_end_text, layout.run_ends.dtype());
    return budget::incompatible(fmt::format("run-end logical length {} does not fit {}", *total, run_end_text));
  }
  const auto& ends_array = static_cast<const arrow::NumericArray<ArrowRunEnd>&>(*ree->run_ends());
  const RunEnd* ends = ends_array.raw_values();
  const int64_t run_count = ends_array.length();
  // Run ends count from the start of the unsliced array, so a logical row of a slice has to be
  // shifted by the array's offset before it is looked up.
  const uint64_t offset = static_cast<uint64_t>(ree->offset());
  // The physical runs covering the logical rows [offset + start, offset + end).
  auto covering = [&](const budget::RowRange& r) {
    // A run's end is exclusive, so the run holding a row is the first whose end lies above it:
    // with ends 3, 5, 9, row 3 belongs to run 1. Callers skip empty ranges first, since `r.end -
    // 1` names a last row only if there is one.
    const RunEnd* first = std::upper_bound(ends, ends + run_count, static_cast<RunEnd>(offset + r.start));
    const RunEnd* last = std::upper_bound(ends, ends + run_count, static_cast<RunEnd>(offset + r.end - 1));
    return std::pair<uint64_t, uint64_t>(static_cast<uint64_t>(first - ends), static_cast<uint64_t>(last - ends));
  };
  uint64_t runs = 0;
  uint64_t non_empty = 0;
  for (const budget::RowRange& r : ranges) {
    if (r.end == r.start) continue;
    auto [first, last] = covering(r);
    // A run cut by two ranges is counted, and later written, once for each of them. The sum fixes
    // the size of the output buffer.
    if (__builtin_add_overflow(runs, last - first + 1, &runs)) {
      return budget::incompatible("selected run count exceeds usize");
    }
    ++non_empty;
  }
  ArrowResult<std::vector<budget::RowRange>> value_ranges = alloc_range_buffer(budget, non_empty, "run value ranges");
  if (!value_ranges) return std::move(value_ranges.error());
  for (const budget::RowRange& r : ranges) {
    if (r.end == r.start) continue;
    auto [first, last] = covering(r);
    // `covering` names the last run inclusively, while a row range is half-open, hence the added
    // one.
    value_ranges->push_back({first, last + 1});
  }
  ArrowResult<std::shared_ptr<arrow::Array>> values =
      gather_runs(ree->values(), layout.values.dtype(), *value_ranges, budget);
  if (!values) return std::move(values.error());
  // The output's descriptors: the array, its two children and their buffers.
  KS_TRY(budget::add_bytes(budget, 272));
  KS_TRY(budget::add_bytes(budget, 24));
  KS_TRY(budget::charge_arrow_array(budget, **values, layout.values.dtype()));
  arrow::Result<std::unique_ptr<arrow::Buffer>> buffer =
      arrow::AllocateBuffer(static_cast<int64_t>(runs * sizeof(RunEnd)));
  if (!buffer.ok()) {
    return budget::incompatible("run-end output allocation failed: memory allocation failed because the memory "
                                "allocator returned an error");
  }
  RunEnd* out = reinterpret_cast<RunEnd*>((*buffer)->mutable_data());
  uint64_t base = 0;
  uint64_t at = 0;
  for (const budget::RowRange& r : ranges) {
    if (r.end == r.start) continue;
    uint64_t n = r.end - r.start;
    auto [first, last] = covering(r);
    int64_t slice_start = static_cast<int64_t>(offset + r.start);
    for (uint64_t run = first; run <= last; ++run) {
      // Measures the run's end from the start of this range and clips it to the range's length.
      // For range [1, 4), the run ending at 5 gives 4, which is clipped to 3, so the rows behind
      // the range are not counted.
      int64_t relative = static_cast<int64_t>(ends[run]) - slice_start;
      uint64_t clipped = std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(relative, 0)), n);
      uint64_t end = base + clipped;
      KS_ASSERT(end <= static_cast<uint64_t>(std::numeric_limits<RunEnd>::max()),
                "the whole selected length fits the run-end type");
      out[at++] = static_cast<RunEnd>(end);
    }
    // Moves on by the full length of the range, so the ends of the next range continue where this
    // one stopped and keep rising over the whole output.
    base += n;
  }
  auto run_ends = std::make_shared<arrow::NumericArray<ArrowRunEnd>>(
      static_cast<int64_t>(runs), std::shared_ptr<arrow::Buffer>(std::move(buffer).ValueUnsafe()));
  arrow::Result<std::shared_ptr<arrow::RunEndEncodedArray>> made =
      arrow::RunEndEncodedArray::Make(array->type(), static_cast<int64_t>(*total), run_ends, *values);
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  return std::shared_ptr<arrow::Array>(std::move(made).ValueUnsafe());
}

}  // namespace

RunEndTraits run_end_layout_traits(const DataType& dtype) {
  RunEndTraits traits;
  walk_traits(dtype, traits);
  return traits;
}

ArrowResult<std::shared_ptr<arrow::Array>> gather_runs(const std::shared_ptr<arrow::Array>& array,
                                                       const DataType& dtype,
                                                       std::span<const budget::RowRange> ranges,
                                                       budget::SizeBudget& budget) {
  if (ranges.empty()) return array->Slice(0, 0);
  if (ranges.size() == 1) {
    return array->Slice(static_cast<int64_t>(ranges[0].start), static_cast<int64_t>(ranges[0].end - ranges[0].start));
  }
  if (dtype.tag() == Tag::RunEndEncoded) {
    // Picks the template that matches the declared width of the run ends. The array's actual width
    // is compared with it inside gather_run_ends.
    switch (dtype.run_end_type()->run_ends.dtype().tag()) {
      case Tag::Int16:
        return gather_run_ends<int16_t>(array, dtype, ranges, budget);
      case Tag::Int32:
        return gather_run_ends<int32_t>(array, dtype, ranges, budget);
      case Tag::Int64:
        return gather_run_ends<int64_t>(array, dtype, ranges, budget);
      default:
        return ArrowRecordError::internal(Word::from_static(kGatherSite));
    }
  }
  ArrowResult<uint64_t> total = checked_total(ranges, static_cast<uint64_t>(array->length()));
  if (!total) return std::move(total.error());
  budget::Selection selection = budget::Selection::ranges(std::vector<budget::RowRange>(ranges.begin(), ranges.end()));
  // Remembered so that the charges of the next steps can be measured as a difference, whatever the
  // budget already held from earlier calls.
  const uint64_t before = budget.bytes;
  KS_TRY(budget::charge_selected_rows(budget, *array, selection, dtype, false));
  RunEndTraits traits = run_end_layout_traits(dtype);
  // The array itself is charged too, except for a type with a run-end layer and no zero-size
  // sequence. That excepted case pays for row indices further down.
  if (!(traits.run_end && !traits.empty_fixed_size)) {
    KS_TRY(budget::charge_arrow_array(budget, *array, dtype));
  }
  // Triples what was charged since `before`: 100 bytes of charges add 200 more. The index charge
  // comes after this step and so counts only once.
  KS_TRY(charge_twice_more(budget, budget.bytes - before));
  if (traits.run_end && !traits.empty_fixed_size) {
    // One 64-bit index per selected row, as a take over the rows would need.
    KS_TRY(charge_fixed_bytes(budget, *total, 8));
  }
  return concatenated(array, ranges);
}

}  // namespace kestrum::arrow_bridge
