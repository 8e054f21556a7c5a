/*
 * Turns scalar values into tagged, self-delimiting byte streams for hashing, and separately
 * exposes the raw payload bytes of a value. hash_scalar picks a branch by kind, the feed_ writers
 * push bytes into a HashSink, and containers recurse with a growing depth. scalar_stable_hash and
 * scalar_digest run that stream into a HashState and then finish it. Numbers are reduced to one
 * form first, so equal values of different widths, units or decimal scales feed the same bytes.
 * value_payload_bytes takes a separate path, with no tags and no reduction.
 */
#include "kestrum/xxhash/scalar.h"
#include "kestrum/xxhash/scalar_feed.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "kestrum/error/panic.h"
#include "kestrum/scalar/value_forms.h"
#include "kestrum/timezone/timezone.h"
#include "kestrum/valuestream/text_forms.h"
#include "kestrum/variant/decode.h"
#include "kestrum/wire/hash_feed.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::xxhash {
namespace {

using datatype::TimeUnit;
using int256::I256;
using int256::int128;
using int256::uint128;
using scalar::ScalarKind;

// The little-endian bytes of an unsigned integer at `out`.
template <class T>
void put_le(char* out, T value) noexcept {
  // Both branches yield the same bytes, so a digest does not depend on the host's byte order;
  // 0x0102 gives 02 01 either way.
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, &value, sizeof value);
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<char>(value >> (8 * i));
  }
}

template <class T>
void feed_le(HashSink& sink, T value) {
  char bytes[sizeof(T)];
  put_le(bytes, value);
  sink.write(std::string_view(bytes, sizeof bytes));
}

void feed_u128(HashSink& sink, uint128 value) {
  char bytes[16];
  put_le(bytes, value);
  sink.write(std::string_view(bytes, sizeof bytes));
}

// A short payload goes to the sink in one write with its tag and count:
// every sink reads one stream however it is cut.
constexpr std::size_t kGatheredPayload = 64;

// The layout is one tag byte, an eight-byte little-endian count, then the payload. A 3-byte text
// is one 12-byte write and a 64-byte one still fits the buffer; from 65 bytes on the pieces are
// written separately, giving the same stream.
void feed_tagged_counted(HashSink& sink, uint8_t tag, std::string_view bytes) {
  if (bytes.size() > kGatheredPayload) {
    feed_byte(sink, tag);
    feed_counted_bytes(sink, bytes);
    return;
  }
  char gathered[9 + kGatheredPayload];
  gathered[0] = static_cast<char>(tag);
  put_le(gathered + 1, static_cast<uint64_t>(bytes.size()));
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!bytes.empty()) std::memcpy(gathered + 9, bytes.data(), bytes.size());
  sink.write(std::string_view(gathered, 9 + bytes.size()));
}

// The calendar units also land on the default of 1, but feed_temporal_body handles those itself
// and never asks for them.
int64_t nanoseconds_per(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::Day: return 86'400'000'000'000;
    case TimeUnit::Second: return 1'000'000'000;
    case TimeUnit::Millisecond: return 1'000'000;
    case TimeUnit::Microsecond: return 1'000;
    default: return 1;
  }
}

uint8_t interval_layout_byte(TimeUnit unit) noexcept {
  switch (unit) {
    case TimeUnit::YearMonth: return 5;
    case TimeUnit::DayTime: return 6;
    default: return 7;
  }
}

// Handles exactly the kinds is_numeric_kind admits. The tag names the family and not the width, so
// an Int8 and an Int64 holding 5 feed the same bytes.
void feed_numeric(const Scalar& value, HashSink& sink) {
  ScalarKind kind = value.kind();
  if (scalar::is_integer_kind(kind)) {
    bool negative = value.is_negative_integer();
    // Negating in unsigned arithmetic keeps the smallest 128-bit integer defined: its magnitude,
    // 2^127, fits uint128 but not int128.
    uint128 magnitude = negative ? uint128{0} - static_cast<uint128>(value.as_i128()) : value.as_u128();
    feed_integer(sink, negative, magnitude);
    return;
  }
  if (scalar::is_float_kind(kind)) {
    feed_float(sink, value.float_value());
    return;
  }
  if (scalar::is_decimal_kind(kind)) {
    feed_byte(sink, feed_tag::kDecimal);
    feed_decimal_body(sink, value.decimal_coefficient(), value.decimal_scale());
    return;
  }
  if (kind == ScalarKind::Interval) {
    scalar::Interval v = value.interval_value();
    feed_byte(sink, feed_tag::kInterval);
    feed_le<uint32_t>(sink, static_cast<uint32_t>(v.months));
    feed_le<uint32_t>(sink, static_cast<uint32_t>(v.days));
    feed_le<uint64_t>(sink, static_cast<uint64_t>(v.nanoseconds));
    // The layout byte keeps intervals with equal months, days and nanoseconds apart when their
    // units differ.
    feed_byte(sink, interval_layout_byte(v.unit));
    return;
  }
  // The 32-bit and 64-bit kinds of a family share one tag, so the storage width does not reach the
  // digest.
  uint8_t tag = 0;
  switch (kind) {
    case ScalarKind::DateTime64: tag = feed_tag::kDateTime; break;
    case ScalarKind::Date32:
    case ScalarKind::Date64: tag = feed_tag::kDate; break;
    case ScalarKind::Time32:
    case ScalarKind::Time64: tag = feed_tag::kTime; break;
    case ScalarKind::Duration32:
    case ScalarKind::Duration64: tag = feed_tag::kDuration; break;
    // Reached only if is_numeric_kind admits a kind that has no branch or case here, so the two
    // must be changed together.
    default: panic("every temporal family fed above");
  }
  scalar::TemporalValue t = value.temporal();
  feed_byte(sink, tag);
  feed_temporal_body(sink, t.count, t.unit, t.timezone);
}

bool is_numeric_kind(ScalarKind kind) noexcept {
  return scalar::is_integer_kind(kind) || scalar::is_float_kind(kind) || scalar::is_decimal_kind(kind) ||
         scalar::is_temporal_count_kind(kind) || kind == ScalarKind::DateTime64 || kind == ScalarKind::Interval;
}

}  // namespace

// ---- Primitive writers ---------------------------------------------------------

void feed_byte(HashSink& sink, uint8_t byte) {
  char c = static_cast<char>(byte);
  sink.write(std::string_view(&c, 1));
}
void feed_u64(HashSink& sink, uint64_t value) { feed_le<uint64_t>(sink, value); }
void feed_zero_byte(HashSink& sink) { feed_byte(sink, 0); }
// The count comes first so that neighbouring strings cannot run together: "ab" then "c" differs
// from "a" then "bc". An empty string still feeds its eight zero count bytes.
void feed_counted_bytes(HashSink& sink, std::string_view bytes) {
  feed_u64(sink, bytes.size());
  if (!bytes.empty()) sink.write(bytes);
}
void feed_bool(HashSink& sink, bool value) {
  const char bytes[2] = {static_cast<char>(feed_tag::kBoolean), static_cast<char>(value ? 1 : 0)};
  sink.write(std::string_view(bytes, 2));
}
void feed_float(HashSink& sink, double value) {
  // All NaN bit patterns collapse to one, so NaNs hash alike whatever their sign or payload. Other
  // values keep their exact bits, which leaves 0.0 and -0.0 distinct.
  uint64_t bits = std::isnan(value) ? uint64_t{0x7FF8000000000000ULL} : std::bit_cast<uint64_t>(value);
  char bytes[9];
  bytes[0] = static_cast<char>(feed_tag::kFloat);
  for (int i = 0; i < 8; ++i) bytes[1 + i] = static_cast<char>(bits >> (8 * i));
  sink.write(std::string_view(bytes, sizeof bytes));
}
void feed_binary(HashSink& sink, std::string_view bytes) { feed_tagged_counted(sink, feed_tag::kBinary, bytes); }
void feed_text(HashSink& sink, std::string_view text) { feed_tagged_counted(sink, feed_tag::kText, text); }
// The sign lives in the tag and the magnitude always takes 16 bytes: -5 feeds kNegative, then 05
// and fifteen zero bytes.
void feed_integer(HashSink& sink, bool negative, uint128 magnitude) {
  char bytes[17];
  bytes[0] = static_cast<char>(negative ? feed_tag::kNegative : feed_tag::kNonNegative);
  put_le(bytes + 1, magnitude);
  sink.write(std::string_view(bytes, sizeof bytes));
}
void feed_geometry(HashSink& sink, std::string_view wkb) { feed_tagged_counted(sink, feed_tag::kGeometry, wkb); }
void feed_sequence_header(HashSink& sink, uint64_t count) {
  feed_byte(sink, feed_tag::kSerie);
  feed_u64(sink, count);
}
void feed_struct(HashSink& sink, std::span<const std::pair<Text, Scalar>> fields, uint32_t depth) {
  feed_byte(sink, feed_tag::kStruct);
  feed_u64(sink, fields.size());
  // Fields are fed in the positions NameOrder derives from their names, not simply in stored
  // order. Each name is counted and placed before its value, so renaming a field changes the
  // digest.
  NameOrder order(fields.size(), [&](uint32_t i) { return fields[i].first.view(); });
  for (uint32_t i : order.positions()) {
    feed_counted_bytes(sink, fields[i].first.view());
    hash_scalar(fields[i].second, sink, depth + 1);
  }
}

// Clock units are scaled to nanoseconds, so 2 seconds and 2000 milliseconds both feed
// 2,000,000,000. The calendar units keep their raw count and are told apart by a nonzero class
// byte.
void feed_temporal_body(HashSink& sink, int64_t count, TimeUnit unit, uint32_t timezone) {
  int128 nanoseconds = 0;
  uint8_t class_byte = 0;
  switch (unit) {
    case TimeUnit::YearMonth: class_byte = 1; nanoseconds = count; break;
    case TimeUnit::DayTime: class_byte = 2; nanoseconds = count; break;
    case TimeUnit::MonthDayNano: class_byte = 3; nanoseconds = count; break;
    // The product is taken in 128 bits because a 64-bit count of days times 86.4 trillion
    // overflows int64; the widest case, about 8e32, fits int128 easily.
    default: nanoseconds = static_cast<int128>(count) * nanoseconds_per(unit); break;
  }
  feed_byte(sink, class_byte);
  feed_u128(sink, static_cast<uint128>(nanoseconds));
  // The zone's name is fed rather than its numeric id, so the digest does not hang on how ids are
  // assigned.
  feed_counted_bytes(sink, timezone::timezone_name(timezone::Timezone(timezone)));
}

// Strips trailing zeros and lowers the scale by one for each, so equal decimals share one form:
// 1500 at scale 2 and 15 at scale 0 both give 15 at scale 0. The scale may go negative but stops
// at -128, the lowest int8_t, even if zeros remain.
void decimal_body_bytes(const I256& coefficient, int8_t scale, char bytes[33]) noexcept {
  I256 c = coefficient;
  int s = scale;
  // Zero is settled first: it is divisible by ten forever, so the loops below would drag its scale
  // down to -128.
  if (c.is_zero()) {
    s = 0;
  } else if (std::optional<int128> narrow = c.to_i128()) {
    // The common coefficient fits two machine words: its trailing zeros
    // come off without the wide division, in runs while the scale allows a
    // whole run (the same zeros one at a time would take).
    bool negative = *narrow < 0;
    uint128 m = negative ? uint128{0} - static_cast<uint128>(*narrow) : static_cast<uint128>(*narrow);
    constexpr uint128 kRun16 = 10'000'000'000'000'000ULL;
    // The scale test leaves room for the whole run of 16, so s cannot pass -128. Once m fits 64
    // bits the cheaper loops take over.
    while (m > UINT64_MAX && s >= -128 + 16 && m % kRun16 == 0) {
      m /= kRun16;
      s -= 16;
    }
    if (m <= UINT64_MAX) {
      uint64_t w = static_cast<uint64_t>(m);
      // Runs of eight go first, then single digits. For 1,200,000,000 at scale 3, one run leaves
      // 12 at scale -5, and the next loop stops at once because 12 ends in 2.
      while (s >= -128 + 8 && w % 100'000'000 == 0) {
        w /= 100'000'000;
        s -= 8;
      }
      while (s > -128 && w % 10 == 0) {
        w /= 10;
        --s;
      }
      m = w;
    } else {
      // Here m is still wider than 64 bits and no run of 16 applies, so the remaining zeros come
      // off singly.
      while (s > -128 && m % 10 == 0) {
        m /= 10;
        --s;
      }
    }
    // The sign is put back in unsigned arithmetic for the same reason it was removed that way: a
    // magnitude of 2^127 has no positive int128.
    c = I256::from_i128(static_cast<int128>(negative ? uint128{0} - m : m));
  } else {
    // Coefficients beyond 128 bits take this path to the end, even if they shrink on the way;
    // div10_exact giving no value means the last digit is not zero.
    while (s > -128) {
      std::optional<I256> q = int256::div10_exact(c);
      if (!q) break;
      c = *q;
      --s;
    }
  }
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(bytes, c.words().data(), 32);
  } else {
    for (int w = 0; w < 4; ++w)
      for (int i = 0; i < 8; ++i) bytes[8 * w + i] = static_cast<char>(c.words()[w] >> (8 * i));
  }
  // The scale closes the 33 bytes in two's complement, so -2 is stored as FE.
  bytes[32] = static_cast<char>(static_cast<int8_t>(s));
}

void feed_decimal_body(HashSink& sink, const I256& coefficient, int8_t scale) {
  char bytes[33];
  decimal_body_bytes(coefficient, scale, bytes);
  sink.write(std::string_view(bytes, sizeof bytes));
}

// ---- Values --------------------------------------------------------------------

void hash_scalar(const Scalar& value, HashSink& sink, uint32_t depth) {
  // The check comes before any look at the value, so at the limit a single cut byte stands for the
  // whole subtree and recursion ends.
  if (depth >= kFeedDepthLimit) {
    feed_byte(sink, feed_tag::kCut);
    return;
  }
  ScalarKind kind = value.kind();
  if (is_numeric_kind(kind)) {
    feed_numeric(value, sink);
    return;
  }
  if (scalar::is_string_kind(kind)) {
    feed_text(sink, value.text_payload().view());
    return;
  }
  if (scalar::is_byte_kind(kind)) {
    feed_binary(sink, value.byte_payload());
    return;
  }
  if (scalar::is_serie_kind(kind)) {
    std::span<const Scalar> items = value.serie_items();
    feed_sequence_header(sink, items.size());
    for (const Scalar& item : items) hash_scalar(item, sink, depth + 1);
    return;
  }
  if (scalar::is_mapping_kind(kind)) {
    std::span<const std::pair<Scalar, Scalar>> pairs = value.mapping_pairs();
    feed_byte(sink, feed_tag::kMap);
    feed_u64(sink, pairs.size());
    // Pairs are fed in the order mapping_pairs gives, without sorting, so unlike struct fields
    // their order counts.
    for (const auto& [k, v] : pairs) {
      hash_scalar(k, sink, depth + 1);
      hash_scalar(v, sink, depth + 1);
    }
    return;
  }
  switch (kind) {
    case ScalarKind::Null: feed_zero_byte(sink); return;
    case ScalarKind::Boolean: feed_bool(sink, value.as_bool()); return;
    case ScalarKind::Uuid: {
      uuid::UuidBytes bytes = value.uuid_bytes();
      feed_byte(sink, feed_tag::kUuid);
      sink.write(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case ScalarKind::Version: wire::hash_version(value.version_value(), sink); return;
    case ScalarKind::Geometry:
    case ScalarKind::Geography: feed_geometry(sink, value.byte_payload()); return;
    case ScalarKind::Struct: feed_struct(sink, value.record_entries(), depth); return;
    case ScalarKind::Variant: {
      // A decodable variant is fed as the value it holds, with no variant tag and at the same
      // depth, so wrapping a value in a variant does not change its digest.
      Result<Scalar> decoded = variant::decode_variant_exact(value.variant_metadata(), value.variant_value());
      if (decoded) {
        hash_scalar(*decoded, sink, depth);
        return;
      }
      // Bytes that decode to no value still identify themselves: their own
      // tag and both byte strings, never the bytes of a null.
      feed_byte(sink, feed_tag::kVariant);
      feed_counted_bytes(sink, value.variant_metadata());
      feed_counted_bytes(sink, value.variant_value());
      return;
    }
    default: break;
  }
  // Version-like texts: url, urn, timezone, mimetype, mediatype and the codes.
  feed_tagged_counted(sink, static_cast<uint8_t>(scalar::scalar_datatype_id(value)),
                      valuestream::value_text_form(value));
}

uint64_t scalar_stable_hash(const Scalar& value) {
  HashState state = HashState::pending(digest::DigestAlgorithm::Xxh3_64);
  StateSink<HashState> sink(state);
  hash_scalar(value, sink, 0);
  return hash_state_finish64(state);
}

digest::Digest scalar_digest(const Scalar& value, digest::DigestAlgorithm algorithm) {
  HashState state = HashState::pending(algorithm);
  StateSink<HashState> sink(state);
  hash_scalar(value, sink, 0);
  return hash_state_digest(state);
}

// ---- Payload bytes ---------------------------------------------------------------

PayloadBytes PayloadBytes::borrowed(std::string_view bytes) noexcept {
  // Only a view is kept, so the bytes behind it must outlive the returned object.
  PayloadBytes p;
  p.borrowed_ = true;
  p.borrowed_view_ = bytes;
  return p;
}

PayloadBytes PayloadBytes::inline_copy(const void* bytes, std::size_t size) noexcept {
  PayloadBytes p;
  // The size is clamped to the inline array, so memcpy cannot run past it; the largest copy asked
  // for below is the 32 bytes of Decimal256.
  p.size_ = size <= p.inline_.size() ? size : p.inline_.size();
  std::memcpy(p.inline_.data(), bytes, p.size_);
  return p;
}

// Gives a value's bytes at its own width in native byte order, unlike hash_scalar: an Int32 of 5
// yields 4 bytes and an Int64 of 5 yields 8. NaNs keep their bits, and decimals keep their
// coefficient unreduced with the scale left out.
std::optional<PayloadBytes> value_payload_bytes(const Scalar& value) {
  // The argument's static type sets the length, so the casts in the cases below matter: without
  // the int8_t cast, an Int8 would yield as many bytes as as_i128 returns.
  auto number = [](auto v) { return PayloadBytes::inline_copy(&v, sizeof v); };
  ScalarKind kind = value.kind();
  if (scalar::is_string_kind(kind)) return PayloadBytes::borrowed(value.text_payload().view());
  if (scalar::is_byte_kind(kind)) return PayloadBytes::borrowed(value.byte_payload());
  switch (kind) {
    case ScalarKind::Boolean: return number(static_cast<uint8_t>(value.as_bool() ? 1 : 0));
    case ScalarKind::Int8: return number(static_cast<int8_t>(value.as_i128()));
    case ScalarKind::UInt8: return number(static_cast<uint8_t>(value.as_u128()));
    case ScalarKind::Int16: return number(static_cast<int16_t>(value.as_i128()));
    case ScalarKind::UInt16: return number(static_cast<uint16_t>(value.as_u128()));
    case ScalarKind::Float16: return number(value.f16_bits());
    case ScalarKind::Int32: return number(static_cast<int32_t>(value.as_i128()));
    case ScalarKind::UInt32: return number(static_cast<uint32_t>(value.as_u128()));
    case ScalarKind::Float32: return number(value.as_f32());
    case ScalarKind::Int64: return number(static_cast<int64_t>(value.as_i128()));
    case ScalarKind::UInt64: return number(static_cast<uint64_t>(value.as_u128()));
    case ScalarKind::Float64: return number(value.as_f64());
    case ScalarKind::Int128: return number(value.as_i128());
    case ScalarKind::UInt128: return number(value.as_u128());
    // The lowest word is enough, since truncating two's complement keeps the sign: -5 becomes
    // FFFFFFFB in 32 bits.
    case ScalarKind::Decimal32: return number(static_cast<int32_t>(value.decimal_coefficient().words()[0]));
    case ScalarKind::Decimal64: return number(static_cast<int64_t>(value.decimal_coefficient().words()[0]));
    case ScalarKind::Decimal128: {
      // words() answers into the coefficient: keep the coefficient alive.
      const int256::I256 coefficient = value.decimal_coefficient();
      const auto& w = coefficient.words();
      uint64_t both[2] = {w[0], w[1]};
      return PayloadBytes::inline_copy(both, sizeof both);
    }
    case ScalarKind::Decimal256: {
      const int256::I256 coefficient = value.decimal_coefficient();
      return PayloadBytes::inline_copy(coefficient.words().data(), 32);
    }
    case ScalarKind::Date32:
    case ScalarKind::Time32:
    // Only the count is given; the unit and timezone are not part of these bytes.
    case ScalarKind::Duration32: return number(static_cast<int32_t>(value.temporal().count));
    case ScalarKind::Date64:
    case ScalarKind::Time64:
    case ScalarKind::DateTime64:
    case ScalarKind::Duration64: return number(value.temporal().count);
    case ScalarKind::Interval: {
      scalar::Interval v = value.interval_value();
      // The fields are copied one by one to fixed offsets 0, 4 and 8, which keeps the unit and any
      // struct padding out of the result.
      char bytes[16];
      std::memcpy(bytes, &v.months, 4);
      std::memcpy(bytes + 4, &v.days, 4);
      std::memcpy(bytes + 8, &v.nanoseconds, 8);
      return PayloadBytes::inline_copy(bytes, sizeof bytes);
    }
    case ScalarKind::Uuid: {
      uuid::UuidBytes bytes = value.uuid_bytes();
      return PayloadBytes::inline_copy(bytes.data(), bytes.size());
    }
    case ScalarKind::Geometry:
    case ScalarKind::Geography: return PayloadBytes::borrowed(value.byte_payload());
    case ScalarKind::MimeType: return PayloadBytes::borrowed(value.text_payload().view());
    case ScalarKind::Timezone:
      return PayloadBytes::borrowed(timezone::timezone_name(timezone::Timezone(value.timezone_id())));
    default: break;
  }
  // Kinds without a case above still yield bytes if scalar_text has a text for them; otherwise the
  // caller gets an empty optional, which is distinct from an empty payload.
  if (std::optional<std::string_view> code = scalar::scalar_text(value)) return PayloadBytes::borrowed(*code);
  return std::nullopt;
}

}  // namespace kestrum::xxhash
