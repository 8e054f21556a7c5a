#pragma once
// A render sink that keeps no text, only the count of bytes written to it:
// run a display text through it to learn its length before building it.
#include <cstdint>
#include <string_view>

#include "kestrum/messages/diagnostic.h"

namespace kestrum::string {

class ByteCountSink final : public RenderSink {
 public:
  Status write(std::string_view piece) override {
    count_ += piece.size();
    return ok();
  }
  // One character, counted by its UTF-8 length.
  void write_char(char32_t c) noexcept { count_ += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }
  uint64_t count() const noexcept { return count_; }

 private:
  uint64_t count_ = 0;
};

}  // namespace kestrum::string
