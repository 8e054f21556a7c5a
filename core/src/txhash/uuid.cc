/*
 * Packs a txhash into the 16 bytes of a version 7 UUID, in two layouts. Both first refuse a digest
 * that is not 64 bits wide, restate the instant to their own unit and check its range, then build
 * two 64-bit halves that from_halves writes out. The microsecond layout carries the digest bits as
 * they are, while the sequenced one replaces them with a hash.
 */
#include "kestrum/txhash/uuid.h"

#include <string>

#include "kestrum/error/try.h"
#include "kestrum/string/expected_got.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::txhash {
namespace {

// The last microsecond of the last millisecond that 48 bits can hold: kLastMillisecond * 1000 +
// 999.
constexpr uint64_t kLastMicrosecond = 281'474'976'710'655'999ULL;
constexpr uint64_t kLastMillisecond = (uint64_t{1} << 48) - 1;
constexpr uint64_t kLow62 = (uint64_t{1} << 62) - 1;

Status check_64_bit_digest(const Digest& digest) {
  if (digest.algorithm == DigestAlgorithm::Xxh64 || digest.algorithm == DigestAlgorithm::Xxh3_64) return ok();
  std::string got(digest::algorithm_token(digest.algorithm));
  got.append(" (").append(std::to_string(digest::algorithm_bits(digest.algorithm))).append(" bits)");
  return Error::invalid_record(Text::from_static("$.digest"),
                               Text::from_lossy(string::expected_got_message("a 64-bit digest for UUIDv7", got)));
}

Error out_of_range(const char* what, uint64_t last, int64_t count) {
  std::string expected = std::string("a UUIDv7 Unix ") + what + " instant in 0..=" + std::to_string(last);
  return Error::invalid_record(Text::from_static("$"),
                               Text::from_lossy(string::expected_got_message(expected, std::to_string(count))));
}

// Writes both halves most significant byte first, so the leading timestamp bits make byte order
// follow time order.
uuid::UuidBytes from_halves(uint64_t high, uint64_t low) noexcept {
  uuid::UuidBytes out{};
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<uint8_t>(high >> (8 * (7 - i)));
    out[8 + i] = static_cast<uint8_t>(low >> (8 * (7 - i)));
  }
  return out;
}

}  // namespace

Result<uuid::UuidBytes> txhash_microsecond_uuid(const TxHash& value) {
  KS_TRY(check_64_bit_digest(value.digest));
  KS_ASSIGN_OR_RETURN(int64_t micros, restate_unix(value.unix, value.unit, TimeUnit::Microsecond));
  if (micros < 0 || static_cast<uint64_t>(micros) > kLastMicrosecond) return out_of_range("microsecond", kLastMicrosecond, micros);
  auto u = static_cast<uint64_t>(micros);
  auto d = static_cast<uint64_t>(value.digest.value);
  // From the top: 48 bits of milliseconds, the version 7 nibble, ten bits of microseconds within
  // the millisecond and the digest's top two bits. The largest tail is 999 * 4 + 3 = 3999, which
  // stays below 4096 and so never reaches the version.
  uint64_t high = ((u / 1000) << 16) | 0x7000 | ((u % 1000) * 4) | (d >> 62);
  // The fixed top bits 10 are the UUID variant; the digest's other 62 bits fill the rest.
  uint64_t low = (uint64_t{1} << 63) | (d & kLow62);
  return from_halves(high, low);
}

Result<uuid::UuidBytes> txhash_to_uuid_v7(const TxHash& value, uint64_t sequence, uint64_t seed) {
  KS_TRY(check_64_bit_digest(value.digest));
  KS_ASSIGN_OR_RETURN(int64_t millis, restate_unix(value.unix, value.unit, TimeUnit::Millisecond));
  if (millis < 0 || static_cast<uint64_t>(millis) > kLastMillisecond)
    return out_of_range("millisecond", kLastMillisecond, millis);
  char payload[16];
  auto d = static_cast<uint64_t>(value.digest.value);
  for (int i = 0; i < 8; ++i) {
    // Shifts fix the payload as little-endian, so the hash is the same on every host.
    payload[i] = static_cast<char>(d >> (8 * i));
    payload[8 + i] = static_cast<char>(sequence >> (8 * i));
  }
  Result<Digest> h = xxhash::digest_once(DigestAlgorithm::Xxh3_64, seed, std::nullopt, std::string_view(payload, 16));
  // The lane has 12 bits and stops at 4095. Sequences 5000 and 5001 share that lane, but the hash
  // still takes in the full sequence.
  uint64_t lane = sequence < 4095 ? sequence : 4095;
  uint64_t high = (static_cast<uint64_t>(millis) << 16) | 0x7000 | lane;
  uint64_t low = (uint64_t{1} << 63) | (static_cast<uint64_t>(h->value) & kLow62);
  return from_halves(high, low);
}

}  // namespace kestrum::txhash
