#include "kestrum/holder/range_reader.h"

#include "kestrum/parallel/blocking.h"
#include "kestrum/error/try.h"

namespace kestrum::holder {

Result<uint64_t> SharedRangeReader::read(std::span<char> out) {
  if (out.empty() || remaining_ == 0) return uint64_t{0};
  const uint64_t wanted = std::min<uint64_t>(out.size(), remaining_);
  Result<uint64_t> got = uint64_t{0};
  {
    auto lock = parallel::lock_blocking(shared_->mutex);
    ++shared_->operations;
    got = shared_->handle.pread(position_, out.first(wanted));
  }
  KS_TRY(got);
  position_ += *got;
  remaining_ -= *got;
  return *got;
}

}  // namespace kestrum::holder
