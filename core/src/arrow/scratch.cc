#include "kestrum/arrow/scratch.h"

#include <arrow/array.h>
#include <arrow/type.h>
#include <arrow/util/bit_util.h>

#include <limits>
#include <new>
#include <string>
#include <typeinfo>

#include "kestrum/budget/arrow_accounting.h"
#include "kestrum/error/try.h"

namespace kestrum::arrow_bridge {

namespace {

constexpr std::string_view kExceedsUsize = "masked Arrow source scratch allocation exceeds usize";

ArrowRecordError wrong_array(const arrow::Array& array) {
  return budget::incompatible("Arrow array implementation does not match datatype " + array.type()->ToString());
}

// n × width, or the refusal of a size past 64 bits.
ArrowResult<uint64_t> scratch_size(uint64_t n, uint64_t width) {
  uint64_t size = 0;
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

template <class A>
ArrowStatus sum_present_values(budget::SizeBudget& budget, const A& array) {
  const auto* offsets = array.raw_value_offsets();
  const uint8_t* validity = array.null_bitmap_data();
  int64_t bit_offset = array.offset();
  uint64_t total = 0;
  for (int64_t i = 0; i < array.length(); ++i) {
    if (validity != nullptr && !arrow::bit_util::GetBit(validity, bit_offset + i)) continue;
    uint64_t length = static_cast<uint64_t>(offsets[i + 1]) - static_cast<uint64_t>(offsets[i]);
    if (__builtin_add_overflow(total, length, &total)) return budget::incompatible("Arrow payload bytes exceed usize");
  }
  return budget::add_bytes(budget, total);
}

}  // namespace

ArrowResult<std::vector<budget::RowRange>> alloc_range_buffer(budget::SizeBudget& budget, uint64_t n,
                                                              std::string_view label) {
  static_assert(sizeof(budget::RowRange) == 16);
  return alloc_masked<budget::RowRange>(budget, n, label);
}

ArrowResult<std::vector<uint64_t>> alloc_index_buffer(budget::SizeBudget& budget, uint64_t n, std::string_view label) {
  return alloc_masked<uint64_t>(budget, n, label);
}

ArrowStatus charge_fixed_bytes(budget::SizeBudget& budget, uint64_t n, uint64_t width) {
  ArrowResult<uint64_t> size = scratch_size(n, width);
  if (!size) return std::move(size.error());
  return budget::add_bytes(budget, *size);
}

ArrowStatus charge_value_bytes(budget::SizeBudget& budget, const arrow::Array& array, ValueLayout layout) {
  // The exact class: a string array is a binary array to the type system but
  // not to this check.
  const std::type_info& kind = typeid(array);
  switch (layout) {
    case ValueLayout::Binary:
      if (kind != typeid(arrow::BinaryArray)) return wrong_array(array);
      return sum_present_values(budget, static_cast<const arrow::BinaryArray&>(array));
    case ValueLayout::LargeBinary:
      if (kind != typeid(arrow::LargeBinaryArray)) return wrong_array(array);
      return sum_present_values(budget, static_cast<const arrow::LargeBinaryArray&>(array));
    case ValueLayout::Utf8:
      if (kind != typeid(arrow::StringArray)) return wrong_array(array);
      return sum_present_values(budget, static_cast<const arrow::StringArray&>(array));
    case ValueLayout::LargeUtf8:
      if (kind != typeid(arrow::LargeStringArray)) return wrong_array(array);
      return sum_present_values(budget, static_cast<const arrow::LargeStringArray&>(array));
  }
  return wrong_array(array);
}

ArrowStatus charge_view_buffers(budget::SizeBudget& budget, const arrow::Array& array, const arrow::Array& reference,
                                ViewLayout layout) {
  const std::type_info& want = layout == ViewLayout::Binary ? typeid(arrow::BinaryViewArray) : typeid(arrow::StringViewArray);
  if (typeid(array) != want) return wrong_array(array);
  if (typeid(reference) != want) return wrong_array(reference);
  auto data_buffers = [](const arrow::Array& a) {
    const auto& buffers = a.data()->buffers;
    return std::span<const std::shared_ptr<arrow::Buffer>>(buffers).subspan(std::min<std::size_t>(2, buffers.size()));
  };
  return budget::charge_byte_view_buffers(budget, data_buffers(array), data_buffers(reference));
}

}  // namespace kestrum::arrow_bridge
