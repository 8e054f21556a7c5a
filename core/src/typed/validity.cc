/*
 * Rebuilds a validity bitmap around a replaced window of rows. It first works out from bit counts
 * whether a null can remain and returns before allocating if none does; otherwise it joins the old
 * prefix, the flags and the old suffix in a new buffer.
 */
#include "kestrum/typed/validity.h"

#include <arrow/buffer.h>
#include <arrow/util/bit_util.h>
#include <arrow/util/bitmap_ops.h>

#include <algorithm>

#include "kestrum/error/panic.h"

namespace kestrum::typed {

std::optional<Validity> splice_validity(std::optional<Validity> old, uint64_t old_len, uint64_t start, uint64_t end,
                                        const std::vector<bool>& flags) {
  // Checked before a bit is read, since the counts and copies below take their offsets from these
  // values.
  if (start > end || end > old_len || (old && static_cast<uint64_t>(old->length) != old_len)) {
    panic("a validity splice stays inside the validity it rewrites");
  }
  const auto s = static_cast<int64_t>(start);
  const auto e = static_cast<int64_t>(end);
  const auto len = static_cast<int64_t>(old_len);
  const uint8_t* old_bits = old ? old->bitmap->data() : nullptr;
  // Nothing to build when every old null lies in the replaced window and
  // every new row is present.
  bool outside_nulls = false;
  if (old) {
    int64_t window_set = arrow::internal::CountSetBits(old_bits, old->offset + s, e - s);
    // With 3 old nulls and a window of 4 rows holding 2 set bits, 2 nulls lie inside and 1
    // outside, so a bitmap is needed even if the flags are all true.
    outside_nulls = (e - s) - window_set != old->null_count;
  }
  if (!outside_nulls && std::all_of(flags.begin(), flags.end(), [](bool f) { return f; })) return std::nullopt;

  // Replacing rows 2..5 of 10 with one flag gives 10 - 3 + 1 = 8 rows.
  const int64_t rows = len - (e - s) + static_cast<int64_t>(flags.size());
  auto allocated = arrow::AllocateEmptyBitmap(rows);
  if (!allocated.ok()) panic("out of memory for a validity bitmap");
  std::shared_ptr<arrow::Buffer> bitmap = std::move(allocated).ValueUnsafe();
  uint8_t* bits = bitmap->mutable_data();
  if (old) {
    arrow::internal::CopyBitmap(old_bits, old->offset, s, bits, 0);
  } else {
    // No old bitmap means the old rows were all present, so their bits must be set here; left at
    // zero they would read as null.
    arrow::bit_util::SetBitsTo(bits, 0, s, true);
  }
  int64_t at = s;
  for (bool f : flags) arrow::bit_util::SetBitTo(bits, at++, f);
  if (old) {
    arrow::internal::CopyBitmap(old_bits, old->offset + e, len - e, bits, at);
  } else {
    arrow::bit_util::SetBitsTo(bits, at, len - e, true);
  }
  int64_t nulls = rows - arrow::internal::CountSetBits(bits, 0, rows);
  return Validity{std::move(bitmap), 0, rows, nulls};
}

}  // namespace kestrum::typed
