#pragma once
// A validity bitmap for tests: `n` rows, all set but the rows given.
#include <arrow/util/bit_util.h>

#include <cstdint>
#include <vector>

#include "kestrum/arrow/hidden.h"

namespace kestrum::arrow_bridge::fixtures {

struct Bits {
  std::vector<uint8_t> bytes;
  ParentValidity view;
  Bits(int64_t n, std::vector<int64_t> clear) : bytes((n + 7) / 8, 0xFF) {
    for (int64_t r : clear) arrow::bit_util::ClearBit(bytes.data(), r);
    view = ParentValidity{bytes.data(), 0, n, static_cast<int64_t>(clear.size())};
  }
};

}  // namespace kestrum::arrow_bridge::fixtures
