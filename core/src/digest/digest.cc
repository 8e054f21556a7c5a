/*
 * Turns digests into text, canonical bytes and a stable hash, and reads the first two back. The
 * token table serves writing and the alias table serves reading, while the algorithm's width
 * decides how many hex digits or bytes are written and demanded. Both readers refuse a length that
 * differs from that width before they build the value, which keeps it within the algorithm's bits.
 */
#include "kestrum/digest/digest.h"

#include "kestrum/error/quoted.h"
#include "kestrum/error/try.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/fold.h"
#include "kestrum/string/trim.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::digest {
namespace {

// Indexed by the algorithm's code, so the order must follow the enum.
constexpr std::string_view kTokens[kDigestAlgorithmCount] = {"xxh32", "xxh64", "xxh3-64", "xxh3-128"};

struct Alias {
  std::string_view spelling;
  DigestAlgorithm algorithm;
};
// The canonical tokens are repeated because parsing looks them up in this table alone; a token
// added just to kTokens could be written but not read back.
constexpr Alias kAliases[] = {
    {"xxh32", DigestAlgorithm::Xxh32},      {"xxh64", DigestAlgorithm::Xxh64},
    {"xxh3-64", DigestAlgorithm::Xxh3_64},  {"xxh3", DigestAlgorithm::Xxh3_64},
    {"xxh3-128", DigestAlgorithm::Xxh3_128}, {"xxh128", DigestAlgorithm::Xxh3_128},
};

constexpr std::size_t kShownDigestText = 64;

Error digest_parse_error(uint64_t position, std::string reason) {
  return Error::parse("digest", position, Text::from_lossy(reason));
}


// "expected {count} {token} {what}, got {actual}".
std::string count_reason(std::size_t count, DigestAlgorithm algorithm, std::string_view what, std::size_t actual) {
  std::string reason = "expected ";
  write_decimal(reason, count);
  reason.push_back(' ');
  reason.append(algorithm_token(algorithm));
  reason.push_back(' ');
  reason.append(what);
  reason.append(", got ");
  write_decimal(reason, actual);
  return reason;
}

}  // namespace

std::string_view algorithm_token(DigestAlgorithm algorithm) noexcept {
  // The mask keeps the index inside the four-entry table whatever code is passed in.
  return kTokens[static_cast<uint8_t>(algorithm) & 3];
}

Result<DigestAlgorithm> parse_digest_algorithm(std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  for (const Alias& alias : kAliases) {
    if (string::equal_ignoring_ascii_case(trimmed, alias.spelling)) return alias.algorithm;
  }
  std::string reason = "expected one of ";
  for (int i = 0; i < kDigestAlgorithmCount; ++i) {
    if (i != 0) reason.append(", ");
    reason.append(kTokens[i]);
  }
  reason.append(", got ");
  write_quoted(reason, text);
  return Error::parse("digest algorithm", 0, Text::from_lossy(reason));
}

Digest digest_from_int(DigestAlgorithm algorithm, uint128 value) noexcept {
  unsigned bits = algorithm_bits(algorithm);
  // For xxh32 the mask is 2^32 - 1, so 0x100000005 becomes 5. The 128-bit algorithm skips it, as
  // the shift count must stay below 128.
  if (bits < 128) value &= (uint128{1} << bits) - 1;
  return Digest{algorithm, value};
}

void write_digest_text(std::string& out, const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append(algorithm_token(digest.algorithm));
  out.push_back(':');
  // Goes from the highest digit down: xxh32 has 8 digits, so i runs from 7 to 0 and the first
  // shift is 28 bits. Leading zeros are kept, which gives the fixed length parse_digest asks for.
  for (int i = static_cast<int>(algorithm_width(digest.algorithm) * 2) - 1; i >= 0; --i)
    out.push_back(kHex[static_cast<unsigned>(digest.value >> (4 * i)) & 0xF]);
}

std::string digest_text(const Digest& digest) {
  std::string out;
  write_digest_text(out, digest);
  return out;
}

Result<Digest> parse_digest(std::string_view text) {
  std::string_view trimmed = string::trim_unicode_white_space(text);
  std::size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos) {
    return digest_parse_error(0, "expected <algorithm>:<hex>, got " + messages::excerpt(trimmed, kShownDigestText));
  }
  KS_ASSIGN_OR_RETURN(DigestAlgorithm algorithm, parse_digest_algorithm(trimmed.substr(0, colon)));
  std::string_view hex = trimmed.substr(colon + 1);
  // Counted in the trimmed text, so the hex of an xxh32 digest starts at 6 however much white
  // space came before. A bad digit is reported at this start, not at its own place.
  uint64_t at = colon + 1;
  std::size_t digits = algorithm_width(algorithm) * 2;
  if (hex.size() != digits) return digest_parse_error(at, count_reason(digits, algorithm, "hex digits", hex.size()));
  if (!hex.empty() && hex[0] == '+') hex.remove_prefix(1);
  uint128 value = 0;
  for (char c : hex) {
    int v = string::hex_digit_value(c);
    if (v < 0) return digest_parse_error(at, "expected hexadecimal digits, got invalid digit found in string");
    value = (value << 4) | static_cast<unsigned>(v);
  }
  return Digest{algorithm, value};
}

std::array<uint8_t, 16> digest_bytes(const Digest& digest) noexcept {
  std::array<uint8_t, 16> out{};
  unsigned width = algorithm_width(digest.algorithm);
  // Byte 0 is the highest: for a width of 4 the shifts are 24, 16, 8 and 0, and the 12 bytes after
  // them stay zero.
  for (unsigned i = 0; i < width; ++i) out[i] = static_cast<uint8_t>(digest.value >> (8 * (width - 1 - i)));
  return out;
}

Result<Digest> digest_from_bytes(DigestAlgorithm algorithm, std::string_view bytes) {
  unsigned width = algorithm_width(algorithm);
  if (bytes.size() != width) return digest_parse_error(0, count_reason(width, algorithm, "bytes", bytes.size()));
  uint128 value = 0;
  for (char c : bytes) value = (value << 8) | static_cast<unsigned char>(c);
  return Digest{algorithm, value};
}

uint64_t digest_stable_hash(const Digest& digest) noexcept {
  char message[24];
  uint64_t code = static_cast<uint8_t>(digest.algorithm);
  // Shifting fixes the byte order whatever the machine's own is: bytes 0 to 7 hold the code, bytes
  // 8 to 23 the value.
  for (int i = 0; i < 8; ++i) message[i] = static_cast<char>(code >> (8 * i));
  for (int i = 0; i < 16; ++i) message[8 + i] = static_cast<char>(digest.value >> (8 * i));
  xxhash::HashState state = xxhash::HashState::pending(DigestAlgorithm::Xxh3_64);
  state.write(std::string_view(message, sizeof message));
  return xxhash::hash_state_finish64(state);
}

}  // namespace kestrum::digest
