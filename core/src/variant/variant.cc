/*
 * Checks the metadata and value byte strings of a variant, and looks up object keys by field id.
 * Validation goes through the metadata front to back (header, dictionary size, offset table, key
 * bytes), each step relying on the sizes the one before it proved. It yields views into the
 * caller's bytes, and the key lookup asserts what was proved there instead of checking it again.
 * The builders run the same validation before they construct a Variant, but test the value bytes
 * only for being non-empty.
 */
#include "kestrum/variant/little_endian_internal.h"
#include "kestrum/variant/variant.h"

#include <string>

#include "kestrum/error/panic.h"
#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"

namespace kestrum::variant {
namespace {


// UTF-8 continuation bytes have the form 10xxxxxx: 0xA9 masks to 0x80 and matches, while the
// letter 0x61 masks to 0x40 and does not.
bool is_continuation(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

std::string number_text(uint64_t v) {
  std::string s;
  write_decimal(s, v);
  return s;
}

}  // namespace

Error variant_error(uint64_t position, std::string_view reason) {
  return Error::codec("variant", position, Text::from_lossy(reason));
}

Error error_variant_key_split(uint64_t key_start, uint64_t start, uint64_t index) {
  return variant_error(key_start + start,
                       "dictionary key " + number_text(index) + " offsets split UTF-8 text");
}

// The smallest input that passes is three bytes, 01 00 00: width 1, no keys, and one offset of
// zero that matches the empty key bytes.
Result<VariantMetadata> validate_variant_metadata(std::string_view b) {
  const uint64_t length = b.size();
  if (length == 0) return variant_error(0, "metadata of no bytes");
  const auto header = static_cast<unsigned char>(b[0]);
  const unsigned version = header & 0x0F;
  if (version != 1) {
    return variant_error(0, "version " + number_text(version) + " is not the 1 this reads");
  }
  // The top two bits hold 0 to 3 for widths 1 to 4, so header 0x41 means version 1 with two-byte
  // offsets.
  const uint8_t w = static_cast<uint8_t>((header >> 6) + 1);
  if (length <= w) return variant_error(1, "a dictionary size the metadata ends before");
  const uint64_t n = read_le(b, 1, w);
  // n < 2^32 and w <= 4, so the sizes below cannot overflow.
  const uint64_t table = w + 1;
  // With w = 1 and n = 2 the table starts at byte 2, holds three offsets and ends at 5, where the
  // key bytes begin.
  const uint64_t key_start = table + (n + 1) * w;
  if (length < key_start) {
    return variant_error(table, number_text(n + 1) + " dictionary offsets are not held");
  }
  if (read_le(b, table, w) != 0) return variant_error(table, "the first dictionary offset is not zero");
  uint64_t previous = 0;
  // Equal neighbours pass, since they describe an empty key.
  for (uint64_t i = 1; i <= n; ++i) {
    uint64_t offset = read_le(b, table + i * w, w);
    if (offset < previous) {
      return variant_error(table + i * w, "a dictionary offset before the one before it");
    }
    previous = offset;
  }
  const uint64_t held = length - key_start;
  // The last offset must land exactly on the end. As offsets never decrease, this also bounds the
  // earlier ones, so the indexing and substr calls below stay in range.
  if (previous != held) {
    return variant_error(key_start, number_text(previous) + " key bytes announced, " +
                                        number_text(held) + " held exactly");
  }
  std::string_view keys = b.substr(key_start);
  // Checking the key bytes once as a whole is enough: a slice of valid UTF-8 cut only at character
  // boundaries is itself valid, so the loop below tests just the cuts.
  std::size_t valid = valid_utf8_prefix(keys);
  if (valid != keys.size()) return variant_error(key_start + valid, "dictionary key bytes are not UTF-8");

  const bool sorted = (header & 0x10) != 0;
  auto splits = [&](uint64_t at) {
    return at != 0 && at != keys.size() && is_continuation(static_cast<unsigned char>(keys[at]));
  };
  std::string_view before;
  for (uint64_t i = 0; i < n; ++i) {
    uint64_t s = read_le(b, table + i * w, w);
    uint64_t e = read_le(b, table + (i + 1) * w, w);
    // Key bytes C3 A9 with offsets 0, 1, 2 fail at key 0, because its end falls on A9. The error
    // is placed at the key's start even when its end is the bad cut.
    if (splits(s) || splits(e)) return error_variant_key_split(key_start, s, i);
    std::string_view key = keys.substr(s, e - s);
    // Order and uniqueness are demanded only when the header claims them; string_view compares the
    // keys as unsigned bytes.
    if (sorted && i > 0) {
      if (key == before) {
        return variant_error(key_start + s,
                             "a dictionary claiming sorted strings has keys that are not unique");
      }
      if (key < before) {
        return variant_error(key_start + s,
                             "a dictionary claiming sorted strings has keys out of sorted order");
      }
    }
    before = key;
  }
  return VariantMetadata{keys, b.substr(table, (n + 1) * w), w, n, sorted};
}

Result<std::string_view> variant_dictionary_key(const VariantMetadata& metadata, uint64_t field_id,
                                                uint64_t position) {
  // The field id is input data, so a bad one is an ordinary error; the assertions below cover what
  // validation already established.
  if (field_id >= metadata.size) {
    return variant_error(position, "field id " + number_text(field_id) + " is past the " +
                                       number_text(metadata.size) + " keys the dictionary holds");
  }
  const uint8_t w = metadata.width;
  // The key's end offset is entry field_id + 1, whose last byte lies just before (field_id + 2) *
  // w.
  KS_ASSERT((field_id + 2) * w <= metadata.offsets.size(), "a validated dictionary holds every offset");
  uint64_t s = read_le(metadata.offsets, field_id * w, w);
  uint64_t e = read_le(metadata.offsets, (field_id + 1) * w, w);
  KS_ASSERT(s <= e && e <= metadata.key_bytes.size() &&
                (s == metadata.key_bytes.size() || !is_continuation(static_cast<unsigned char>(metadata.key_bytes[s]))) &&
                (e == metadata.key_bytes.size() || !is_continuation(static_cast<unsigned char>(metadata.key_bytes[e]))),
            "every dictionary offset was validated on a UTF-8 boundary");
  return metadata.key_bytes.substr(s, e - s);
}

Status check_variant_payload(std::string_view metadata, std::string_view value) {
  KS_TRY(validate_variant_metadata(metadata));
  if (value.empty()) return variant_error(0, "a value payload of no bytes");
  return {};
}

// Null pointers are a caller's bug and trip the assertion, while bad bytes come back as an Error.
// The references are moved only after the check has read through them.
Result<Variant> variant_from_shared(SharedBytes metadata, SharedBytes value) {
  KS_ASSERT(metadata && value, "a variant is built from two byte strings");
  KS_TRY(check_variant_payload(*metadata, *value));
  return Variant(std::move(metadata), std::move(value));
}

Result<Variant> variant_value_payload(std::string_view metadata, std::string_view value) {
  return variant_from_shared(std::make_shared<const std::string>(metadata),
                             std::make_shared<const std::string>(value));
}

}  // namespace kestrum::variant
