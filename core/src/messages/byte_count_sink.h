#pragma once
// A render sink that keeps no text, only the count of bytes written to it:
// run a display text through it to learn its length before building it.
#include <cstdint>
#include <string_view>

#include "kestrum/messages/diagnostic.h"

namespace kestrum::string {

class ByteCountSink final : public RenderSink {
 public:
  // A write whose bytes would carry the count past 2^64 - 1 is refused and
  // leaves the count as it was; every other write succeeds.
  Status write(std::string_view piece) override { return add(piece.size()); }
  uint64_t count() const noexcept { return count_; }
  // Starts the count again, before each value that is measured.
  void set_count(uint64_t count) noexcept { count_ = count; }

 private:
  Status add(uint64_t n) {
    if (n > UINT64_MAX - count_) return Error::arithmetic_overflow(Word::from_static("count"), Word::from_static("u64"));
    count_ += n;
    return ok();
  }
  uint64_t count_ = 0;
};

}  // namespace kestrum::string
