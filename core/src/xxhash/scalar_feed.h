#pragma once
// The canonical feed of a value (the bytes hash_scalar writes) written into a
// sink whose type the caller names: a sink the compiler sees through takes
// the common families (texts, bytes, integers, decimals, sequences, null,
// booleans) without a call per piece, each piece in one write. Every other
// family, and a value at the depth limit, goes through hash_scalar itself.
#include <bit>
#include <cstring>
#include <string_view>

#include "kestrum/xxhash/scalar.h"

namespace kestrum::xxhash {

// The decimal body feed_decimal_body writes (the reduced coefficient, 32
// bytes, then the reduced scale), at `out`.
void decimal_body_bytes(const int256::I256& coefficient, int8_t scale, char out[33]) noexcept;

namespace feed_detail {

inline void put_u64_le(char* out, uint64_t value) noexcept {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, 8);
  } else {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(value >> (8 * i));
  }
}

// A tag and a count, then the bytes.
template <class Sink>
void tagged_counted(Sink& sink, uint8_t tag, std::string_view bytes) {
  char header[9];
  header[0] = static_cast<char>(tag);
  put_u64_le(header + 1, bytes.size());
  sink.write(std::string_view(header, sizeof header));
  if (!bytes.empty()) sink.write(bytes);
}

}  // namespace feed_detail

// hash_scalar's bytes for `value` at nesting `depth`. `Sink` is a HashSink.
template <class Sink>
void feed_scalar_into(const Scalar& value, Sink& sink, uint32_t depth = 0) {
  using scalar::ScalarKind;
  ScalarKind kind = value.kind();
  if (depth >= kFeedDepthLimit) {
    hash_scalar(value, static_cast<HashSink&>(sink), depth);
    return;
  }
  if (scalar::is_string_kind(kind)) {
    feed_detail::tagged_counted(sink, feed_tag::kText, value.text_payload().view());
    return;
  }
  if (scalar::is_byte_kind(kind)) {
    feed_detail::tagged_counted(sink, feed_tag::kBinary, value.byte_payload());
    return;
  }
  if (scalar::is_integer_kind(kind)) {
    bool negative = value.is_negative_integer();
    int256::uint128 magnitude =
        negative ? int256::uint128{0} - static_cast<int256::uint128>(value.as_i128()) : value.as_u128();
    char bytes[17];
    bytes[0] = static_cast<char>(negative ? feed_tag::kNegative : feed_tag::kNonNegative);
    feed_detail::put_u64_le(bytes + 1, static_cast<uint64_t>(magnitude));
    feed_detail::put_u64_le(bytes + 9, static_cast<uint64_t>(magnitude >> 64));
    sink.write(std::string_view(bytes, sizeof bytes));
    return;
  }
  if (scalar::is_decimal_kind(kind)) {
    char bytes[34];
    bytes[0] = static_cast<char>(feed_tag::kDecimal);
    decimal_body_bytes(value.decimal_coefficient(), value.decimal_scale(), bytes + 1);
    sink.write(std::string_view(bytes, sizeof bytes));
    return;
  }
  if (scalar::is_serie_kind(kind)) {
    std::span<const Scalar> items = value.serie_items();
    char header[9];
    header[0] = static_cast<char>(feed_tag::kSerie);
    feed_detail::put_u64_le(header + 1, items.size());
    sink.write(std::string_view(header, sizeof header));
    for (const Scalar& item : items) feed_scalar_into(item, sink, depth + 1);
    return;
  }
  if (kind == ScalarKind::Null) {
    sink.write(std::string_view("\0", 1));
    return;
  }
  if (kind == ScalarKind::Boolean) {
    const char bytes[2] = {static_cast<char>(feed_tag::kBoolean), static_cast<char>(value.as_bool() ? 1 : 0)};
    sink.write(std::string_view(bytes, 2));
    return;
  }
  hash_scalar(value, static_cast<HashSink&>(sink), depth);
}

}  // namespace kestrum::xxhash
