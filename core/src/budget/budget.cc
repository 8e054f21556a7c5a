/*
 * Turns row counts and buffer layouts into slot and byte totals and refuses them once they pass a
 * cap. charge_level_layout picks the formula for a level's shape; the sizes then run through
 * add_offsets, add_buffer or add_bytes into add_counted, where the running total meets its cap.
 * The only state is the SizeBudget the caller passes in, and steps charged before a failure stay
 * in it. The child-row and run-end helpers take no budget: they compute or check a number, and
 * charging it is left to the caller.
 */
#include "kestrum/budget/budget.h"

#include <fmt/format.h>

#include "kestrum/error/panic.h"

namespace kestrum::budget {

namespace {

ArrowRecordError limit(Word kind, uint64_t cap, uint64_t actual) {
  return ArrowRecordError::physical_limit(kind, cap, actual);
}

// The total is stored before the cap check, so after a charge that passes the cap every later
// charge to that counter fails too, even one of 0. A sum that wraps leaves the counter as it was.
ArrowStatus add_counted(uint64_t& counter, uint64_t n, Word kind, uint64_t cap) {
  uint64_t total;
  if (__builtin_add_overflow(counter, n, &total)) return limit(kind, cap, OVERFLOWED);
  counter = total;
  if (total > cap) return limit(kind, cap, total);
  return {};
}

// 4(n + 1) and 8(n + 1): offsets have one entry more than rows.
ArrowStatus add_offsets(SizeBudget& budget, uint64_t rows, uint64_t offset_width) {
  // Without this check UINT64_MAX rows would wrap to 0 entries and cost nothing.
  uint64_t entries;
  if (__builtin_add_overflow(rows, uint64_t{1}, &entries))
    return limit(label::fixed_buffer_bytes, BYTE_BUDGET, OVERFLOWED);
  return add_buffer(budget, entries, offset_width);
}

ArrowRecordError bytes_width_error(std::string reason) {
  return ArrowRecordError::core(Error::invalid_data_type("bytes", Text::copy_unchecked(reason)));
}

}  // namespace

ArrowStatus add_slots(SizeBudget& budget, uint64_t n) {
  return add_counted(budget.slots, n, label::expanded_slots, SLOT_BUDGET);
}

ArrowStatus add_bytes(SizeBudget& budget, uint64_t n) {
  return add_counted(budget.bytes, n, label::fixed_bytes, BYTE_BUDGET);
}

// Only a product beyond 64 bits fails here. One that fits but is too large is caught later by
// add_bytes, as "fixed bytes" with the real total.
ArrowResult<uint64_t> buffer_size(uint64_t count, uint64_t element_size) {
  uint64_t size;
  if (__builtin_mul_overflow(count, element_size, &size))
    return limit(label::fixed_buffer_bytes, BYTE_BUDGET, OVERFLOWED);
  return size;
}

ArrowStatus add_buffer(SizeBudget& budget, uint64_t count, uint64_t element_size) {
  auto size = buffer_size(count, element_size);
  if (!size) return std::move(size).error();
  return add_bytes(budget, *size);
}

ArrowStatus charge_bitmap(SizeBudget& budget, uint64_t rows) {
  if (rows > UINT64_MAX - 7) return limit(label::bitmap_bytes, BYTE_BUDGET, rows);
  return add_bytes(budget, (rows + 7) / 8);
}

ArrowStatus charge_byte_layout(SizeBudget& budget, uint64_t rows, ByteLayout layout, uint64_t width) {
  // Both width checks run before any charge, so a refused width leaves the budget untouched.
  if ((layout == ByteLayout::FixedBinary || layout == ByteLayout::SizedBinary) && width == 0)
    return bytes_width_error("expected a width of at least one byte, got 0");
  if (layout == ByteLayout::FixedBinary && width >= (uint64_t{1} << 31))
    return bytes_width_error(fmt::format("fixed width {} is outside the i32 range Arrow counts in", width));
  switch (layout) {
    case ByteLayout::Binary:
    case ByteLayout::SizedBinary:
      // The maximum size does not enter the sum: 1,000 rows cost 4 × 1,001 = 4,004 bytes whatever
      // it is. Called directly with 0 rows, this still charges one offset.
      return add_offsets(budget, rows, 4);
    case ByteLayout::LargeBinary:
      return add_offsets(budget, rows, 8);
    case ByteLayout::BinaryView:
    case ByteLayout::LargeBinaryView:
      return add_buffer(budget, rows, 16);
    case ByteLayout::FixedBinary:
      return add_buffer(budget, rows, width);
  }
  panic("a byte layout is one of the six layouts of the binary kinds");
}

ArrowStatus charge_union_buffers(SizeBudget& budget, uint64_t rows, bool dense) {
  // Once the type ids have passed the byte cap, rows is at most 67,108,864, so the product with 4
  // below cannot overflow.
  if (auto st = add_bytes(budget, rows); !st) return st;
  if (dense) return add_buffer(budget, rows, 4);
  return {};
}

ArrowStatus charge_level_layout(SizeBudget& budget, const LevelLayout& layout, uint64_t rows,
                                bool count_slots) {
  // Returning here keeps the n + 1 offsets from charging 4 or 8 bytes for an empty level. It also
  // skips the width checks further down.
  if (rows == 0) return {};
  if (count_slots) {
    if (auto st = add_slots(budget, rows); !st) return st;
  }
  // The validity bitmap runs first, so an oversized level meets the byte cap
  // long before any product of its own buffers could overflow.
  if (auto st = charge_bitmap(budget, rows); !st) return st;
  switch (layout.shape) {
    case LevelShape::None:
      return {};
    case LevelShape::Bits:
      // The addition needs no guard of its own, as charge_bitmap has already refused row counts
      // that would wrap.
      return add_bytes(budget, (rows + 7) / 8);
    case LevelShape::Fixed:
      return add_buffer(budget, rows, layout.width);
    case LevelShape::Offsets32:
      return add_offsets(budget, rows, 4);
    case LevelShape::Offsets64:
      return add_offsets(budget, rows, 8);
    case LevelShape::Views:
      return add_buffer(budget, rows, 16);
    case LevelShape::CodeOffsets:
      // For 10 rows with 2-byte codes: 2 bytes of bitmap, 44 of offsets and 20 of codes, 66 in
      // all.
      if (auto st = add_offsets(budget, rows, 4); !st) return st;
      return add_buffer(budget, rows, layout.width);
    case LevelShape::TwoOffsets32:
      if (auto st = add_offsets(budget, rows, 4); !st) return st;
      return add_offsets(budget, rows, 4);
    case LevelShape::Bytes:
      return charge_byte_layout(budget, rows, layout.bytes, layout.width);
    case LevelShape::Union:
      return charge_union_buffers(budget, rows, layout.dense);
    case LevelShape::DictionaryKeys:
      KS_ASSERT(layout.width == 1 || layout.width == 2 || layout.width == 4 || layout.width == 8,
                "a dictionary key width is 1, 2, 4 or 8 bytes");
      return add_buffer(budget, rows, layout.width);
  }
  panic("a level shape is one of the shapes of the kind table");
}

ArrowResult<uint64_t> fixed_size_child_rows(uint64_t rows, int32_t size) {
  // Must come before the cast, which would turn -1 into the largest 64-bit value.
  if (size < 0)
    return ArrowRecordError::invalid_value(Text::from_static("$"),
                                           Text::from_static("a fixed serie size within usize"),
                                           Text::copy_unchecked(fmt::format("{}", size)));
  uint64_t child;
  if (__builtin_mul_overflow(rows, static_cast<uint64_t>(size), &child))
    return limit(label::fixed_size_serie_slots, SLOT_BUDGET, OVERFLOWED);
  return child;
}

std::optional<uint64_t> run_end_limit(RunEndWidth width) noexcept {
  switch (width) {
    case RunEndWidth::Int16:
      return 32'767;
    case RunEndWidth::Int32:
      return 2'147'483'647;
    case RunEndWidth::Int64:
      return std::nullopt;
  }
  // A value outside the enumerators counts as having no limit, where the layout switches above
  // panic.
  return std::nullopt;
}

ArrowStatus check_run_end_rows(RunEndWidth width, uint64_t rows) {
  auto cap = run_end_limit(width);
  // The limit itself passes: with int16 run ends 32,767 rows are accepted and 32,768 refused.
  if (cap && rows > *cap) return limit(label::run_end_value, *cap, rows);
  return {};
}

ArrowRecordError invalid_run_end(uint64_t run_end) {
  return ArrowRecordError::invalid_value(Text::from_static("$"), Text::from_static("a run end within the run-end type"),
                                         Text::copy_unchecked(fmt::format("{}", run_end)));
}

ArrowRecordError invalid_run_end_type(Word kind) {
  return ArrowRecordError::unsupported(kind, Text::from_static("invalid run-end type"));
}

ArrowRecordError invalid_interval_layout() {
  return ArrowRecordError::unsupported("interval", Text::from_static("invalid interval layout"));
}

}  // namespace kestrum::budget
