/*
 * Removes child values that no valid parent row can reach from list-like Arrow data, or marks the
 * ones that can be reached. For offset lists and list views, the drop functions first look whether
 * there is anything to do, check the ranges of valid rows, and then gather the kept values in
 * stretches while writing new offsets. Each stretch has a budget of its own, and the caller's
 * budget is charged only for values gathered beyond the child's length. The two type walks at the
 * end only look at Arrow types, not at data.
 */
#include "kestrum/arrow/hidden.h"

#include <arrow/array.h>
#include <arrow/array/concatenate.h>
#include <arrow/buffer.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "kestrum/arrow/gather.h"
#include "kestrum/arrow/scratch.h"
#include "kestrum/arrow/values.h"
#include "kestrum/budget/selection.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

namespace {

// Without a bitmap every row counts as valid. The row number is relative to the parent's slice, so
// the bitmap's own offset is added.
bool row_valid(const ParentValidity& v, int64_t row) {
  return v.bits == nullptr || arrow::bit_util::GetBit(v.bits, v.offset + row);
}

// Builds a bitmap over the `p` child values, with a set bit for each value some valid row reads.
// Offsets 0, 2, 5, 6 with the middle row null set bits 0, 1 and 5. A null pointer as the result
// means there is nothing to hide: the parent has no nulls, or its valid rows reach every value.
template <class Offset>
ArrowResult<std::shared_ptr<arrow::Buffer>> exposed_values(std::span<const Offset> offsets, uint64_t p,
                                                           const ParentValidity* validity,
                                                           budget::SizeBudget& budget) {
  // Offsets hold one entry more than there are rows, so an empty span must leave here, before the
  // row count becomes -1.
  if (validity == nullptr || validity->null_count == 0 || offsets.empty()) return nullptr;
  const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
  if (validity->length != n) {
    return budget::incompatible("nested Arrow range exposure has the wrong parent length");
  }
  // Keeps the rounding in the next step from wrapping: a length within 7 of the 64-bit maximum
  // would otherwise come out as a tiny byte count.
  if (p > UINT64_MAX - 7) {
    return ArrowRecordError::physical_limit(budget::label::bitmap_bytes, budget::BYTE_BUDGET, p);
  }
  uint64_t bytes = (p + 7) / 8;
  KS_TRY(budget::add_bytes(budget, bytes));
  arrow::Result<std::unique_ptr<arrow::Buffer>> made = arrow::AllocateBuffer(static_cast<int64_t>(bytes));
  if (!made.ok()) return ArrowRecordError::arrow(made.status());
  std::shared_ptr<arrow::Buffer> bitmap = std::move(made).ValueUnsafe();
  uint8_t* bits = bitmap->mutable_data();
  // A fresh buffer has undefined contents. The loop only sets bits, so those of hidden values are
  // right only if they start at zero.
  std::memset(bits, 0, bytes);
  uint64_t set = 0;
  for (int64_t r = 0; r < n; ++r) {
    if (!row_valid(*validity, r)) continue;
    uint64_t start = static_cast<uint64_t>(offsets[r]);
    uint64_t end = static_cast<uint64_t>(offsets[r + 1]);
    // Negative offsets are covered as well, since the cast to unsigned turns them into huge
    // numbers. The offsets are tested only for valid rows; a null row's range is skipped unread.
    if (end < start || end > p) {
      return budget::incompatible("nested Arrow offsets select values outside their child array");
    }
    for (uint64_t i = start; i < end; ++i) {
      // Rows may read the same values, so a bit is counted only when it is first set. Otherwise
      // the comparison with `p` after the loop could take a bitmap with gaps for a full one.
      if (!arrow::bit_util::GetBit(bits, static_cast<int64_t>(i))) {
        arrow::bit_util::SetBit(bits, static_cast<int64_t>(i));
        ++set;
      }
    }
  }
  // Also taken when the null rows hold no values, because then the valid rows alone cover the
  // child.
  if (set == p) return nullptr;
  return bitmap;
}

// Rows of the first stretch tried when dropping hidden values; a stretch its
// budget refuses is halved, and a single row it refuses fails the intake.
constexpr int64_t kStretchRows = int64_t{1} << 18;

// The child values the valid rows in [first, last) expose, gathered under a
// budget of their own from the child values between the first and the last
// they reach, with the new offsets of those rows charged beside them; the
// caller checked the offsets.
// `span_of(r)` answers the child values [start, end) row r reads; `row_bytes`
// is what each row's new offsets (and sizes) take.
template <class SpanOf>
ArrowResult<std::shared_ptr<arrow::Array>> kept_values(const SpanOf& span_of, uint64_t row_bytes, int64_t first,
                                                       int64_t last, const std::shared_ptr<arrow::Array>& child,
                                                       const DataType& child_type, const ParentValidity& validity) {
  // Starts fresh on each call, so each stretch is measured by itself and a long column is not
  // refused for the sum of its stretches.
  budget::SizeBudget budget;
  // Stays empty until a valid row with values turns up. Zero could not serve as the marker,
  // because it is a proper start.
  std::optional<uint64_t> low;
  uint64_t high = 0;
  uint64_t count = 0;
  // Two walks over the valid rows: count the kept ranges, then fill them.
  auto walk = [&](auto&& emit) {
    bool any = false;
    // `last_end` starts at 0, so a first range starting at 0 would look like the continuation of
    // an earlier one. `any` prevents that; without it the fill walk would call `back()` on an
    // empty list.
    uint64_t last_end = 0;
    for (int64_t r = first; r < last; ++r) {
      // Skipped rows leave `last_end` untouched, so two ranges that meet are still merged when an
      // empty or null row lies between them.
      if (!row_valid(validity, r)) continue;
      const auto [start, end] = span_of(r);
      if (start == end) continue;
      emit(start, end, any && last_end == start);
      any = true;
      last_end = end;
    }
  };
  // Say the valid rows read [4, 6), [8, 9) and [9, 12). The third extends the second, so the count
  // is 2, `low` is 4 and `high` is 12. The fill walk then stores [0, 2) and [4, 8), relative to
  // `low`, and 6 of the 8 values in the window are kept.
  walk([&](uint64_t start, uint64_t end, bool extends) {
    if (!extends) ++count;
    low = low ? std::min(*low, start) : start;
    high = std::max(high, end);
  });
  // No valid row in this stretch reads a value. The empty slice still has the child's type, and
  // the caller leaves it out of the join.
  if (!low) return child->Slice(0, 0);
  ArrowResult<std::vector<budget::RowRange>> kept = alloc_range_buffer(budget, count, "range scratch");
  if (!kept) return std::move(kept.error());
  walk([&](uint64_t start, uint64_t end, bool extends) {
    if (extends) {
      kept->back().end = end - *low;
    } else {
      kept->push_back({start - *low, end - *low});
    }
  });
  KS_TRY(charge_fixed_bytes(budget, static_cast<uint64_t>(last - first), row_bytes));
  // The slice starts at `low`, which is why the ranges were stored relative to it. If all of them
  // merged into one, gather_runs returns a slice of this window and copies nothing.
  std::shared_ptr<arrow::Array> reached = child->Slice(static_cast<int64_t>(*low), static_cast<int64_t>(high - *low));
  return gather_runs(reached, child_type, *kept, budget);
}

}  // namespace

// The 32-bit and 64-bit offsets share one template, so both widths follow the same checks and
// return a null pointer in the same cases.
ArrowResult<std::shared_ptr<arrow::Buffer>> child_validity_from_parent(std::span<const int32_t> offsets,
                                                                       uint64_t child_length,
                                                                       const ParentValidity* validity,
                                                                       budget::SizeBudget& budget) {
  return exposed_values(offsets, child_length, validity, budget);
}

ArrowResult<std::shared_ptr<arrow::Buffer>> child_validity_from_parent(std::span<const int64_t> offsets,
                                                                       uint64_t child_length,
                                                                       const ParentValidity* validity,
                                                                       budget::SizeBudget& budget) {
  return exposed_values(offsets, child_length, validity, budget);
}

namespace {

// The values the valid rows read, gathered stretch by stretch (each under a
// budget of its own) and joined; `each_row(first, last)` runs after a
// stretch is gathered, for the new offsets of its rows. Values read more
// than once (views may share them) count against the call's budget past the
// child's own length, so that overlapping rows cannot multiply a small child.
template <class SpanOf, class EachRow>
ArrowResult<std::shared_ptr<arrow::Array>> gather_in_stretches(const SpanOf& span_of, uint64_t row_bytes, int64_t n,
                                                               const std::shared_ptr<arrow::Array>& child,
                                                               const DataType& child_type,
                                                               const ParentValidity& validity,
                                                               budget::SizeBudget& call_budget, EachRow&& each_row) {
  arrow::ArrayVector stretches;
  uint64_t total = 0;
  const uint64_t m = static_cast<uint64_t>(child->length());
  int64_t stretch = std::min(kStretchRows, n);
  // The loop head has no step of its own: `first` moves only after a stretch succeeds, so a
  // refused one is tried again from the same row with fewer rows.
  for (int64_t first = 0; first < n;) {
    const int64_t rows = std::min(stretch, n - first);
    ArrowResult<std::shared_ptr<arrow::Array>> gathered =
        kept_values(span_of, row_bytes, first, first + rows, child, child_type, validity);
    if (!gathered) {
      // Only a physical-limit refusal can be cured by a smaller stretch; other errors end the
      // call. Halving the rows just tried, not the stretch size, makes the retry smaller even for
      // a short last stretch. From 262144 rows the next try takes 131072, and that size then holds
      // for the stretches after it. With more than one row, half is at least 1, so the loop keeps
      // moving.
      if (gathered.error().kind() == RecordErrorKind::PhysicalLimit && rows > 1) {
        stretch = rows / 2;
        continue;
      }
      return std::move(gathered.error());
    }
    const uint64_t got = static_cast<uint64_t>((*gathered)->length());
    // Charges just the part that goes past the child's length. With a child of 10 values and 8
    // gathered so far, a stretch of 5 charges 8 + 5 - 10 = 3; once the total has passed 10, each
    // further stretch is charged in full.
    if (total + got > m) KS_TRY(budget::add_slots(call_budget, total >= m ? got : total + got - m));
    total += got;
    if (got != 0) stretches.push_back(std::move(*gathered));
    // Runs only after its stretch succeeded, so a retry never handles a row twice. The callbacks
    // carry a running position from row to row and depend on getting each row once, in ascending
    // order.
    each_row(first, first + rows);
    first += rows;
  }
  if (stretches.empty()) return child->Slice(0, 0);
  // A single stretch is returned as gathered, which saves the copy that joining would make.
  if (stretches.size() == 1) return std::move(stretches.front());
  arrow::Result<std::shared_ptr<arrow::Array>> joined = arrow::Concatenate(stretches);
  if (!joined.ok()) return ArrowRecordError::arrow(joined.status());
  return std::move(joined).ValueUnsafe();
}

// Rebuilds offsets and child so that null rows hold no values. Offsets 0, 2, 5, 6 with the middle
// row null become 0, 2, 2, 3 over a child of the old values 0, 1 and 5. An empty optional tells
// the caller to keep its own offsets and child. The validity must cover every row the offsets
// describe.
template <class Offset>
ArrowResult<std::optional<HiddenDrop>> drop_hidden(std::span<const Offset> offsets,
                                                   const std::shared_ptr<arrow::Array>& child,
                                                   const DataType& child_type, const ParentValidity* validity,
                                                   budget::SizeBudget& call_budget) {
  // Nothing can be hidden without nulls, and fewer than two offsets describe no row. Child types
  // for which is_unchecked_layout answers true are left as they are.
  if (validity == nullptr || is_unchecked_layout(child_type) || validity->null_count == 0 || offsets.size() < 2) {
    return std::optional<HiddenDrop>();
  }
  const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
  bool hides = false;
  // A null row matters only if its two offsets differ. The search stops at the first such row, and
  // without one nothing is allocated or copied.
  for (int64_t r = 0; r < n && !hides; ++r) hides = !row_valid(*validity, r) && offsets[r] != offsets[r + 1];
  if (!hides) return std::optional<HiddenDrop>();
  const uint64_t m = static_cast<uint64_t>(child->length());
  for (int64_t r = 0; r < n; ++r) {
    if (!row_valid(*validity, r)) continue;
    // The ranges are turned into unsigned numbers for gathering, so negative or falling offsets
    // must be refused here. Null rows are left out, because their values are never read.
    if (offsets[r] < 0 || offsets[r + 1] < offsets[r] || static_cast<uint64_t>(offsets[r + 1]) > m) {
      return budget::incompatible("masked Arrow nested source range exceeds its child array");
    }
  }
  // Offsets from outside were checked to never step back, so the kept values
  // are at most the child the caller already holds, and the new offsets as
  // long as the offsets they replace; each stretch charges its share of both.
  arrow::Result<std::unique_ptr<arrow::Buffer>> made =
      arrow::AllocateBuffer((n + 1) * static_cast<int64_t>(sizeof(Offset)));
  if (!made.ok()) {
    return budget::incompatible("masked Arrow offsets allocation failed: memory allocation failed because the memory "
                                "allocator returned an error");
  }
  auto* out = reinterpret_cast<Offset*>((*made)->mutable_data());
  // The new offsets are a running sum and need this start. They begin at 0 even if the old ones
  // did not, because the gathered child holds nothing in front of the first kept value.
  out[0] = 0;
  auto span_of = [&](int64_t r) {
    return std::pair{static_cast<uint64_t>(offsets[r]), static_cast<uint64_t>(offsets[r + 1])};
  };
  ArrowResult<std::shared_ptr<arrow::Array>> kept = gather_in_stretches(
      span_of, sizeof(Offset), n, child, child_type, *validity, call_budget, [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) {
          // Each offset builds on the one before it. A null row repeats the previous end and so
          // becomes empty, while a valid row keeps its length.
          out[r + 1] = out[r] + (row_valid(*validity, r) ? offsets[r + 1] - offsets[r] : 0);
        }
      });
  if (!kept) return std::move(kept.error());
  return std::optional<HiddenDrop>(HiddenDrop{std::shared_ptr<arrow::Buffer>(std::move(made).ValueUnsafe()),
                                              std::move(*kept)});
}

// Whether list views already lie as a view column keeps them: each row
// starting where the one before it ends (null rows included), and no null
// row holding items.
template <class Offset>
bool views_are_contiguous(std::span<const Offset> offsets, std::span<const Offset> sizes, int64_t n,
                          const ParentValidity& validity) noexcept {
  // Offsets 4, 6, 6 with sizes 2, 0, 3 pass: each view starts at the end of the one before it, the
  // empty one included. The first view may start anywhere. A null row with items fails even as the
  // first row, because that test comes before the skip.
  for (int64_t r = 0; r < n; ++r) {
    if (sizes[r] != 0 && !row_valid(validity, r)) return false;
    if (r == 0) continue;
    Offset end = 0;
    // An end that does not fit the offset type cannot be the start of a next view, so an overflow
    // counts as not contiguous.
    if (__builtin_add_overflow(offsets[r - 1], sizes[r - 1], &end) || offsets[r] != end) return false;
  }
  return true;
}

// List views brought into that form: the valid rows' items gathered in row
// order (rows read out of order or over one another each get their own
// copy), each view starting where the one before it ends and a null row
// empty there; nothing when the views already lie so.
template <class Offset>
ArrowResult<std::optional<HiddenViewDrop>> drop_hidden_view_ranges(std::span<const Offset> offsets,
                                                                   std::span<const Offset> sizes,
                                                                   const std::shared_ptr<arrow::Array>& child,
                                                                   const DataType& child_type,
                                                                   const ParentValidity* own,
                                                                   budget::SizeBudget& call_budget) {
  const auto n = static_cast<int64_t>(std::min(offsets.size(), sizes.size()));
  // Stands in when the parent has no validity: without a bitmap row_valid answers true for every
  // row. Unlike drop_hidden, this path cannot stop there, since views without nulls may still
  // overlap or lie out of order.
  const ParentValidity every_row{nullptr, 0, n, 0};
  const ParentValidity& validity = own != nullptr ? *own : every_row;
  if (n == 0 || views_are_contiguous(offsets, sizes, n, validity)) return std::optional<HiddenViewDrop>();
  const uint64_t m = static_cast<uint64_t>(child->length());
  for (int64_t r = 0; r < n; ++r) {
    // Null and empty views are passed over, so their offsets may hold anything; the gathering
    // reads no values through them.
    if (!row_valid(validity, r) || sizes[r] == 0) continue;
    // Written without adding offset and size, which could overflow. Once the size is known to be
    // at most `m`, the subtraction cannot wrap. In a child of 10 values, a view at 8 with size 3
    // is refused, because 8 is above 10 - 3 = 7.
    if (offsets[r] < 0 || sizes[r] < 0 || static_cast<uint64_t>(sizes[r]) > m ||
        static_cast<uint64_t>(offsets[r]) > m - static_cast<uint64_t>(sizes[r])) {
      return budget::incompatible("masked Arrow nested source range exceeds its child array");
    }
  }
  const auto bytes = n * static_cast<int64_t>(sizeof(Offset));
  arrow::Result<std::unique_ptr<arrow::Buffer>> made_offsets = arrow::AllocateBuffer(bytes);
  arrow::Result<std::unique_ptr<arrow::Buffer>> made_sizes = arrow::AllocateBuffer(bytes);
  if (!made_offsets.ok() || !made_sizes.ok()) {
    return budget::incompatible("masked Arrow offsets allocation failed: memory allocation failed because the memory "
                                "allocator returned an error");
  }
  auto* out_offsets = reinterpret_cast<Offset*>((*made_offsets)->mutable_data());
  auto* out_sizes = reinterpret_cast<Offset*>((*made_sizes)->mutable_data());
  Offset at = 0;
  // Gathering asks for the span of valid rows only, and those were checked above. An empty view
  // gives equal start and end, which the walk skips, whatever its offset was.
  auto span_of = [&](int64_t r) {
    const auto start = static_cast<uint64_t>(offsets[r]);
    return std::pair{start, sizes[r] == 0 ? start : start + static_cast<uint64_t>(sizes[r])};
  };
  ArrowResult<std::shared_ptr<arrow::Array>> gathered = gather_in_stretches(
      span_of, 2 * sizeof(Offset), n, child, child_type, validity, call_budget, [&](int64_t first, int64_t last) {
        for (int64_t r = first; r < last; ++r) {
          // Views at 5, 0, 2 with sizes 2, 4, 3 and the middle row null become offsets 0, 2, 2
          // with sizes 2, 0, 3. The new child holds the old values 5, 6, 2, 3, 4. `at` lives
          // outside the callback, so positions carry on from one stretch to the next.
          out_offsets[r] = at;
          out_sizes[r] = row_valid(validity, r) ? sizes[r] : Offset{0};
          at = static_cast<Offset>(at + out_sizes[r]);
        }
      });
  if (!gathered) return std::move(gathered.error());
  return std::optional<HiddenViewDrop>(
      HiddenViewDrop{std::shared_ptr<arrow::Buffer>(std::move(made_offsets).ValueUnsafe()),
                     std::shared_ptr<arrow::Buffer>(std::move(made_sizes).ValueUnsafe()), std::move(*gathered)});
}

}  // namespace

ArrowResult<std::optional<HiddenDrop>> drop_hidden_values(std::span<const int32_t> offsets,
                                                          const std::shared_ptr<arrow::Array>& child,
                                                          const DataType& child_type, const ParentValidity* validity,
                                                          budget::SizeBudget& budget) {
  return drop_hidden(offsets, child, child_type, validity, budget);
}

ArrowResult<std::optional<HiddenDrop>> drop_hidden_values(std::span<const int64_t> offsets,
                                                          const std::shared_ptr<arrow::Array>& child,
                                                          const DataType& child_type, const ParentValidity* validity,
                                                          budget::SizeBudget& budget) {
  return drop_hidden(offsets, child, child_type, validity, budget);
}

ArrowResult<std::optional<HiddenViewDrop>> drop_hidden_views(std::span<const int32_t> offsets,
                                                             std::span<const int32_t> sizes,
                                                             const std::shared_ptr<arrow::Array>& child,
                                                             const DataType& child_type, const ParentValidity* validity,
                                                             budget::SizeBudget& budget) {
  return drop_hidden_view_ranges(offsets, sizes, child, child_type, validity, budget);
}

ArrowResult<std::optional<HiddenViewDrop>> drop_hidden_views(std::span<const int64_t> offsets,
                                                             std::span<const int64_t> sizes,
                                                             const std::shared_ptr<arrow::Array>& child,
                                                             const DataType& child_type, const ParentValidity* validity,
                                                             budget::SizeBudget& budget) {
  return drop_hidden_view_ranges(offsets, sizes, child, child_type, validity, budget);
}

// Searches the type tree depth first and stops at the first union without fields. A union that has
// fields is not an answer yet, so it leaves the switch and its fields are searched like those of
// other types.
bool has_empty_union(const arrow::DataType& type) {
  switch (type.id()) {
    case arrow::Type::SPARSE_UNION:
    case arrow::Type::DENSE_UNION:
      if (type.num_fields() == 0) return true;
      break;
    case arrow::Type::DICTIONARY: {
      const auto& d = static_cast<const arrow::DictionaryType&>(type);
      // A dictionary type keeps its index and value types outside its field list, so the loop
      // below would not see them.
      return has_empty_union(*d.index_type()) || has_empty_union(*d.value_type());
    }
    default:
      break;
  }
  for (const std::shared_ptr<arrow::Field>& child : type.fields()) {
    if (has_empty_union(*child->type())) return true;
  }
  return false;
}

// Finds a dictionary at any depth of nested fields. What a dictionary's values hold needs no look,
// because the dictionary itself already settles the answer.
bool has_dictionary(const arrow::DataType& type) {
  if (type.id() == arrow::Type::DICTIONARY) return true;
  for (const std::shared_ptr<arrow::Field>& child : type.fields()) {
    if (has_dictionary(*child->type())) return true;
  }
  return false;
}

}  // namespace kestrum::arrow_bridge
