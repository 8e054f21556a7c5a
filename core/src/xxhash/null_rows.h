#pragma once
// The null rows of a column among the rows a selection picks, found one at
// a time by a cursor, so column hashing can feed the null marker in row
// order without building a list of them.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace kestrum::xxhash {

// A cursor over a selection (one byte per row, nonzero = selected) and the
// column's validity bitmap: `bits` read from bit `bit_offset`, `bit_len` bits
// long; no bitmap (`bits` null) means no row is null. `next` is the row the
// walk resumes at.
struct NullRowCursor {
  std::span<const uint8_t> selection;
  const uint8_t* bits = nullptr;
  int64_t bit_offset = 0;
  int64_t bit_len = 0;
  std::size_t next = 0;
};

// The next selected row whose validity bit is 0, the cursor left just past
// it; none at the end of the selection. A selected row at or past the
// bitmap's length breaks the cursor's invariant and panics.
std::optional<std::size_t> next_null_selected_row(NullRowCursor& cursor);

}  // namespace kestrum::xxhash
