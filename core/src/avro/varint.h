#pragma once
// The Avro long as its binary encoding spells it: a zig-zag varint of at most
// ten bytes. Every Avro read of a long decodes it here, datums and container
// framing alike, so that both answer one value for one run of bytes.
//
// Thread-safety: a pure function.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrum::avro {

// How one Avro long ended: complete, cut short by the end of the bytes, or
// still continued after its tenth byte.
enum class AvroLongEnd : uint8_t { Complete, Truncated, TooLong };
struct AvroLong {
  int64_t value = 0;
  // Bytes taken: the long's own, all the bytes when cut short, 11 when too long.
  uint32_t used = 0;
  AvroLongEnd end = AvroLongEnd::Complete;
};
// The most bytes a long is read from: its ten, and one more to tell a long
// that goes on from one cut at the end.
inline constexpr uint64_t kAvroLongWindow = 11;

// One zig-zag long from the start of `bytes`. A tenth byte keeps only
// bit 63 and its other bits are ignored, as other Avro readers do; a long
// that goes on past ten bytes is too long once its eleventh byte is read.
inline AvroLong decode_avro_long(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const std::size_t n = bytes.size() < 10 ? bytes.size() : 10;
  uint64_t acc = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const uint8_t b = p[k];
    if (k == 9) {
      if (b & 0x80) break;
      acc |= static_cast<uint64_t>(b & 1) << 63;
    } else {
      acc |= static_cast<uint64_t>(b & 0x7F) << (7 * k);
      if (b & 0x80) continue;
    }
    const int64_t value = static_cast<int64_t>(acc >> 1) ^ -static_cast<int64_t>(acc & 1);
    return AvroLong{value, static_cast<uint32_t>(k + 1), AvroLongEnd::Complete};
  }
  if (bytes.size() <= 10) return AvroLong{0, static_cast<uint32_t>(bytes.size()), AvroLongEnd::Truncated};
  return AvroLong{0, 11, AvroLongEnd::TooLong};
}

}  // namespace kestrum::avro
