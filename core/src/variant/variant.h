#pragma once
// Variant: a self-describing value held as two byte strings in the Variant
// binary encoding, version 1: the metadata, a dictionary of the object keys
// the value uses, and the value, a tree of typed nodes that name their keys by
// position in that dictionary.
//
// Metadata layout (numbers unsigned little-endian of the offset width W):
//   header byte: bits 0-3 version (1), bit 4 sorted strings, bit 5 unused,
//                bits 6-7 W - 1
//   dictionary size N (W bytes), N + 1 offsets (W bytes each), key bytes.
// Every failure is a Codec error of format "variant" at a byte position
// counted from the start of the byte string that holds the fault.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kestrum/error/error.h"

namespace kestrum::variant {

// A shared, immutable byte string.
using SharedBytes = std::shared_ptr<const std::string>;

// A validated key dictionary; it borrows the metadata bytes. Every offset 0
// to N lies inside the table and falls on a character boundary of the key
// bytes; lookups rely on both.
struct VariantMetadata {
  std::string_view key_bytes;  // valid UTF-8
  std::string_view offsets;    // (N + 1) * width bytes
  uint8_t width = 1;
  uint64_t size = 0;  // N
  bool sorted = false;
};

Result<VariantMetadata> validate_variant_metadata(std::string_view bytes);

// The key of `field_id`; `position` (the field id's byte offset in the value
// bytes) only places the error.
Result<std::string_view> variant_dictionary_key(const VariantMetadata& metadata, uint64_t field_id,
                                                uint64_t position);

// A pair of shared byte strings; copies share both. The metadata was
// validated when the value was built; the value bytes are checked whenever
// they are read.
class Variant {
 public:
  const SharedBytes& metadata() const noexcept { return metadata_; }
  const SharedBytes& value() const noexcept { return value_; }

 private:
  friend Result<Variant> variant_from_shared(SharedBytes metadata, SharedBytes value);
  Variant(SharedBytes metadata, SharedBytes value)
      : metadata_(std::move(metadata)), value_(std::move(value)) {}
  SharedBytes metadata_;
  SharedBytes value_;
};

// Checks the metadata (its error first), then that the value holds at least
// one byte: what every variant value read from its two byte strings passes.
Status check_variant_payload(std::string_view metadata, std::string_view value);
// Takes both references once check_variant_payload passes them.
Result<Variant> variant_from_shared(SharedBytes metadata, SharedBytes value);
// The same over copies of the two slices.
Result<Variant> variant_value_payload(std::string_view metadata, std::string_view value);

// The Codec error of format "variant".
Error variant_error(uint64_t position, std::string_view reason);
// "dictionary key {index} offsets split UTF-8 text" at key_start + start.
Error error_variant_key_split(uint64_t key_start, uint64_t start, uint64_t index);

}  // namespace kestrum::variant
