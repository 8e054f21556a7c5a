#pragma once
// Size budgets: what one operation may materialise before it reserves memory.
//
// An operation that builds Arrow data from a description (null or default
// columns, expanded nested layouts, the arrays of a cast or of the Arrow
// bridge) first charges what it is about to build against its own SizeBudget.
// A budget counts slots (array positions at every nesting level) and buffer
// bytes. As soon as a total passes its cap the charge fails with a
// PhysicalLimit record naming the quantity, the cap and the amount. All size
// arithmetic is overflow-checked; an overflow is reported as exceeding the cap
// with the largest 64-bit value as the amount.
//
// Ownership and threads: a budget belongs to one operation on one thread and
// holds no lock. After a failed charge the operation is abandoned with its
// budget: the counters keep the total that failed.
#include <cstdint>
#include <optional>

#include "kestrum/error/record_error.h"
#include "kestrum/string/word.h"

namespace kestrum::budget {

struct SizeBudget {
  uint64_t slots = 0;
  uint64_t bytes = 0;
};

inline constexpr uint64_t SLOT_BUDGET = 1'000'000;
inline constexpr uint64_t BYTE_BUDGET = 67'108'864;
// The amount reported when computing a size overflowed 64 bits.
inline constexpr uint64_t OVERFLOWED = UINT64_MAX;

// The quantity labels, the complete set the system puts into PhysicalLimit.
namespace label {
inline constexpr Word expanded_slots{"expanded slots"};
inline constexpr Word fixed_size_serie_slots{"fixed-size-serie slots"};
inline constexpr Word union_child_rows{"union child rows"};
inline constexpr Word fixed_bytes{"fixed bytes"};
inline constexpr Word fixed_buffer_bytes{"fixed buffer bytes"};
inline constexpr Word bitmap_bytes{"bitmap bytes"};
inline constexpr Word run_end_value{"run-end value"};
}  // namespace label

// ---- Counters ------------------------------------------------------------------

// Adds `n` slots: fails with "expanded slots" when the total passes
// SLOT_BUDGET (exactly the cap passes). On an overflowing sum the counter is
// left unchanged and the amount is OVERFLOWED; otherwise the counter keeps the
// new total even when it failed.
[[nodiscard]] ArrowStatus add_slots(SizeBudget& budget, uint64_t n);
// The same for bytes, with "fixed bytes" and BYTE_BUDGET.
[[nodiscard]] ArrowStatus add_bytes(SizeBudget& budget, uint64_t n);

// count × element_size, or "fixed buffer bytes" with OVERFLOWED when the
// product does not fit 64 bits.
[[nodiscard]] ArrowResult<uint64_t> buffer_size(uint64_t count, uint64_t element_size);
// Adds the bytes of a buffer of `count` elements of `element_size` bytes;
// an overflowing product adds nothing.
[[nodiscard]] ArrowStatus add_buffer(SizeBudget& budget, uint64_t count, uint64_t element_size);

// The validity bitmap of `rows` rows: ceil(rows / 8) bytes, or "bitmap bytes"
// with the row count as amount when rows + 7 would overflow.
[[nodiscard]] ArrowStatus charge_bitmap(SizeBudget& budget, uint64_t rows);

// ---- Own buffers of one level ------------------------------------------------------

// The six byte layouts of the binary kinds.
enum class ByteLayout : uint8_t { Binary, LargeBinary, BinaryView, LargeBinaryView, FixedBinary, SizedBinary };

// The own buffers of a byte layout for `rows` rows: 32-bit offsets for binary
// and sized_binary, 64-bit offsets for large_binary, one 16-byte view per row
// for the view layouts, rows × width for fixed_binary. `width` is the fixed
// width of fixed_binary or the maximum size of sized_binary (ignored for the
// others); 0 is refused for both, and a fixed width of 2^31 or more too,
// as InvalidDataType of kind "bytes".
[[nodiscard]] ArrowStatus charge_byte_layout(SizeBudget& budget, uint64_t rows, ByteLayout layout,
                                             uint64_t width);

// A union's own buffers: one 8-bit type id per row and, when dense, 32-bit
// offsets.
[[nodiscard]] ArrowStatus charge_union_buffers(SizeBudget& budget, uint64_t rows, bool dense);

// The shapes of a level's own buffers, one per row of the kind table. The
// data type layer maps each kind onto one of these; the charges themselves
// need nothing else of the type.
enum class LevelShape : uint8_t {
  None,          // null, fixed_size_serie, struct, run_end_encoded
  Bits,          // boolean: ceil(n / 8)
  Fixed,         // width bytes per row (numbers, temporal kinds, fixed text, interval)
  Offsets32,     // 4(n + 1): 32-bit offsets (text kinds, the list-like kinds)
  Offsets64,     // 8(n + 1): 64-bit offsets
  Views,         // 16n: one view per row
  CodeOffsets,   // 4(n + 1), then n × the code width (the code kinds)
  TwoOffsets32,  // 4(n + 1) twice (variant)
  Bytes,         // the binary kinds: charge_byte_layout
  Union,         // charge_union_buffers
  DictionaryKeys // n × key width (1, 2, 4 or 8)
};

struct LevelLayout {
  LevelShape shape = LevelShape::None;
  // Fixed: bytes per row; CodeOffsets: code width; DictionaryKeys: key width;
  // Bytes: the fixed width or maximum size (see charge_byte_layout).
  uint64_t width = 0;
  ByteLayout bytes = ByteLayout::Binary;  // Bytes only
  bool dense = false;                     // Union only
};

// One level of a data type for `rows` rows, without descending into child
// fields: `rows` slots (when count_slots), the validity bitmap (at every level,
// whatever the kind), then the level's own buffers. 0 rows charge nothing.
[[nodiscard]] ArrowStatus charge_level_layout(SizeBudget& budget, const LevelLayout& layout,
                                              uint64_t rows, bool count_slots);

// ---- Nested arithmetic --------------------------------------------------------------

// The rows of a fixed_size_serie's child: rows × size. A negative size is
// InvalidValue at "$"; an overflowing product "fixed-size-serie slots" with
// OVERFLOWED.
[[nodiscard]] ArrowResult<uint64_t> fixed_size_child_rows(uint64_t rows, int32_t size);

// The widths of run ends that a run-end encoded level can have.
enum class RunEndWidth : uint8_t { Int16, Int32, Int64 };

// The largest row count a run-end encoded level can hold (its last run end):
// 32,767 for int16 run ends, 2,147,483,647 for int32, none for int64.
std::optional<uint64_t> run_end_limit(RunEndWidth width) noexcept;
// Refuses `rows` beyond the run-end limit with "run-end value".
[[nodiscard]] ArrowStatus check_run_end_rows(RunEndWidth width, uint64_t rows);

// A run end the run-end type cannot hold: InvalidValue at "$".
ArrowRecordError invalid_run_end(uint64_t run_end);
// A run-ends type other than int16, int32 or int64, named by its kind name.
ArrowRecordError invalid_run_end_type(Word kind);
// An interval layout other than year_month, day_time and month_day_nano.
ArrowRecordError invalid_interval_layout();

}  // namespace kestrum::budget
