#pragma once
// The validity of a column whose rows are replaced, inserted, removed or
// appended. A column without a null row carries no bitmap: the answer is
// absent exactly when no row after the splice is null, else a fresh bitmap
// at bit 0 covering exactly the new row count. The old bitmap is only read,
// so arrays sharing it keep their bits.
#include <arrow/type_fwd.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace kestrum::typed {

// A validity bitmap (a set bit is a present row) with its null count.
struct Validity {
  std::shared_ptr<arrow::Buffer> bitmap;
  int64_t offset = 0;  // in bits
  int64_t length = 0;  // rows
  int64_t null_count = 0;
};

// Rows 0..start keep their bits, then one row per flag (true: present), then
// the old rows end..old_len. Requires start <= end <= old_len and an old
// validity of exactly old_len rows.
std::optional<Validity> splice_validity(std::optional<Validity> old, uint64_t old_len, uint64_t start, uint64_t end,
                                        const std::vector<bool>& flags);

}  // namespace kestrum::typed
