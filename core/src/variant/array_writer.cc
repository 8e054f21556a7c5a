/*
 * Writes scalars as one variant array by encoding the elements into a side buffer and noting where
 * each begins. Header, count, offsets and buffer then reach the output in that order, once the
 * total has settled the offset width.
 */
#include "kestrum/variant/array_writer.h"

#include "kestrum/error/try.h"

namespace kestrum::variant {

uint8_t variant_width_of(uint64_t value) noexcept {
  if (value < (uint64_t{1} << 8)) return 1;
  if (value < (uint64_t{1} << 16)) return 2;
  if (value < (uint64_t{1} << 24)) return 3;
  return 4;
}

void append_variant_le(std::string& out, uint64_t value, uint8_t width) {
  for (uint8_t i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

Status write_variant_array(std::span<const Scalar> elements, const VariantDictionary& dictionary,
                           uint64_t depth, std::string& out) {
  const uint64_t n = elements.size();
  // The offset width depends on the values' total, known only at the end,
  // and the offsets come before the values: collect the values apart.
  std::string values;
  values.reserve(4 * n);
  std::vector<uint64_t> offsets;
  offsets.reserve(n + 1);
  for (const Scalar& element : elements) {
    offsets.push_back(values.size());
    KS_TRY(encode_variant_value(element, dictionary, depth + 1, values));
  }
  KS_ASSIGN_OR_RETURN(uint32_t total, check_variant_size(values.size(), "an array payload"));
  // One offset more than there are elements: the last marks the end, so values of 2 and 3 bytes
  // give 0, 2, 5.
  offsets.push_back(total);
  const uint8_t width = variant_width_of(total);
  const bool large = n > 255;
  // The low two bits are 3, the next two hold the width minus one, and the bit above marks the
  // large form. 300 elements totalling 700 bytes need width 2, giving ((1 | 4) << 2) | 3, or 0x17.
  out.push_back(static_cast<char>((((width - 1) | (large ? 4 : 0)) << 2) | 3));
  append_variant_le(out, n, large ? 4 : 1);
  for (uint64_t offset : offsets) append_variant_le(out, offset, width);
  out.append(values);
  return ok();
}

}  // namespace kestrum::variant
