/*
 * Computes scratch sizes and charges them to a SizeBudget. Each entry point first multiplies count
 * by width in 64 bits, so a product that overflows fails before the budget is touched. The charge
 * follows, and the range buffer alone goes on to reserve memory.
 */
#include "kestrum/arrow/scratch.h"

#include <limits>
#include <new>
#include <string>

#include "kestrum/budget/arrow_accounting.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

namespace {

constexpr std::string_view kExceedsUsize = "masked Arrow source scratch allocation exceeds usize";

// n × width, or the refusal of a size past 64 bits.
ArrowResult<uint64_t> scratch_size(uint64_t n, uint64_t width) {
  uint64_t size = 0;
  // With 16-byte elements, n = 2^60 gives 2^64 and is refused here, while 2^60 - 1 passes this
  // step.
  if (__builtin_mul_overflow(n, width, &size)) return budget::incompatible(kExceedsUsize);
  return size;
}

template <class T>
ArrowResult<std::vector<T>> alloc_masked(budget::SizeBudget& budget, uint64_t n, std::string_view label) {
  ArrowResult<uint64_t> size = scratch_size(n, sizeof(T));
  if (!size) return std::move(size.error());
  KS_TRY(budget::add_bytes(budget, *size));
  std::vector<T> buffer;
  if (n == 0) return buffer;
  auto failed = [&](std::string_view why) {
    return budget::incompatible("masked Arrow " + std::string(label) + " allocation failed: memory allocation failed" +
                                std::string(why));
  };
  // reserve throws std::length_error past max_size(), which the catch below does not handle, so
  // such counts must become an error here.
  if (*size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) || n > buffer.max_size()) {
    return failed(" because the computed capacity exceeded the collection's maximum");
  }
  try {
    buffer.reserve(static_cast<std::size_t>(n));
  } catch (const std::bad_alloc&) {
    return failed(" because the memory allocator returned an error");
  }
  return buffer;
}

}  // namespace

ArrowResult<std::vector<budget::RowRange>> alloc_range_buffer(budget::SizeBudget& budget, uint64_t n,
                                                              std::string_view label) {
  // The charge is n × sizeof(RowRange), so a changed layout would shift what the budget counts;
  // this stops the build instead.
  static_assert(sizeof(budget::RowRange) == 16);
  return alloc_masked<budget::RowRange>(budget, n, label);
}

ArrowStatus charge_fixed_bytes(budget::SizeBudget& budget, uint64_t n, uint64_t width) {
  ArrowResult<uint64_t> size = scratch_size(n, width);
  if (!size) return std::move(size.error());
  return budget::add_bytes(budget, *size);
}

}  // namespace kestrum::arrow_bridge
