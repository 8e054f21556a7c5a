/*
 * Turns positional reads of a shared store into one sequential stream that stops at the range's
 * end.
 */
#include "kestrum/holder/range_reader.h"

#include <algorithm>

#include "kestrum/error/try.h"

namespace kestrum::holder {

Result<uint64_t> SharedRangeReader::read(std::span<char> out) {
  if (out.empty() || remaining_ == 0) return uint64_t{0};
  const uint64_t wanted = std::min<uint64_t>(out.size(), remaining_);
  KS_ASSIGN_OR_RETURN(const uint64_t got, store_->locked_pread(position_, out.first(static_cast<std::size_t>(wanted))));
  // Moves by got, not wanted: a read of 3 out of 8 bytes leaves the other 5 for the next call.
  position_ += got;
  remaining_ -= got;
  return got;
}

}  // namespace kestrum::holder
