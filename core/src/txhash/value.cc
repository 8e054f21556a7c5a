/*
 * Builds txhash values and moves them to and from text and bytes, and hashes them. Every way in
 * checks that the unit is a unix unit, so the other functions can rely on it. Parsing splits the
 * text at its separators and gives each piece to its own reader, shifting error positions back to
 * the whole text. The byte form leaves out the unit and the algorithm, so a reader must supply
 * both.
 */
#include "kestrum/txhash/value.h"

#include <charconv>

#include "kestrum/error/rep.h"
#include "kestrum/error/try.h"
#include "kestrum/messages/excerpt.h"
#include "kestrum/string/trim.h"
#include "kestrum/xxhash/state.h"

namespace kestrum::txhash {
namespace {

constexpr std::size_t kShownText = 64;

Error txhash_parse_error(uint64_t position, std::string reason) {
  return Error::parse("txhash", position, Text::from_lossy(reason));
}


// A Parse error moves by `offset` and takes the target "txhash"; any other
// error becomes the reason, whole, at `offset`.
Error retarget_txhash_error(Error error, uint64_t offset) {
  if (const auto* parse = error_as<errors::Parse>(error))
    return Error::parse("txhash", offset + parse->position, parse->reason);
  return txhash_parse_error(offset, error.message());
}

// An optional sign and one or more ASCII digits.
Result<int64_t> read_count(std::string_view text) {
  auto fail = [](const char* why) {
    return txhash_parse_error(0, std::string("expected a signed 64-bit unix count, got ") + why);
  };
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The whole text is tested before the digits, so an empty text and a lone sign get different
  // reasons.
  if (text.empty()) return fail("cannot parse integer from empty string");
  if (digits.empty()) return fail("invalid digit found in string");
  // from_chars stops quietly at the first character it cannot use, so this loop is what refuses
  // "12x". After it, a value out of range is the only failure left.
  for (char c : digits)
    if (c < '0' || c > '9') return fail("invalid digit found in string");
  // from_chars takes no plus sign, so only a minus is put back. It goes back before the conversion
  // because -9223372036854775808 has no positive 64-bit counterpart.
  std::string signed_digits = negative ? "-" + std::string(digits) : std::string(digits);
  int64_t value = 0;
  auto [end, ec] = std::from_chars(signed_digits.data(), signed_digits.data() + signed_digits.size(), value);
  if (ec == std::errc::result_out_of_range)
    return fail(negative ? "number too small to fit in target type" : "number too large to fit in target type");
  return value;
}

}  // namespace

Result<TxHash> txhash_from_parts(int64_t unix, const Digest& digest, TimeUnit unit) {
  KS_TRY(check_txhash_unit(unit));
  return TxHash{digest, unix, unit};
}

std::string txhash_text(const TxHash& value) {
  std::string out = std::to_string(value.unix);
  out.push_back('@');
  out.append(unit_word(value.unit));
  out.push_back(':');
  digest::write_digest_text(out, value.digest);
  return out;
}

Result<TxHash> parse_txhash(std::string_view text) {
  // Error positions count from the start of the trimmed text, not from the text passed in.
  std::string_view trimmed = string::trim_unicode_white_space(text);
  std::size_t at = trimmed.find('@');
  if (at == std::string_view::npos)
    return txhash_parse_error(0, "expected <unix>@<unit>:<algorithm>:<hex>, got " +
                                     messages::excerpt(trimmed, kShownText));
  KS_ASSIGN_OR_RETURN(int64_t unix, read_count(trimmed.substr(0, at)));
  std::string_view rest = trimmed.substr(at + 1);
  // Only the first colon after the instant splits; the one between algorithm and hex stays with
  // the digest text.
  std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos)
    return txhash_parse_error(at + 1, "expected <unit>:<algorithm>:<hex> after the instant");
  Result<TimeUnit> unit = parse_temporal_unit(rest.substr(0, colon));
  if (!unit) return retarget_txhash_error(std::move(unit.error()), at + 1);
  if (Status checked = check_txhash_unit(*unit); !checked) return retarget_txhash_error(std::move(checked.error()), at + 1);
  Result<Digest> digest = digest::parse_digest(rest.substr(colon + 1));
  // For "12@s:" followed by a digest, at is 2 and colon is 1, so the digest begins at 2 + 1 + 1 +
  // 1 = 5.
  if (!digest) return retarget_txhash_error(std::move(digest.error()), at + 1 + colon + 1);
  return TxHash{*digest, unix, *unit};
}

std::array<uint8_t, 24> txhash_bytes(const TxHash& value) noexcept {
  // Sized for the widest digest. A narrower one leaves zeros at the end, so callers must cut the
  // answer to coupled_width.
  std::array<uint8_t, 24> out{};
  auto unix = static_cast<uint64_t>(value.unix);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(unix >> (8 * (7 - i)));
  auto digest = digest::digest_bytes(value.digest);
  for (unsigned i = 0; i < digest::algorithm_width(value.digest.algorithm); ++i) out[8 + i] = digest[i];
  return out;
}

Result<TxHash> txhash_from_bytes(TimeUnit unit, DigestAlgorithm algorithm, std::string_view bytes) {
  KS_TRY(check_txhash_unit(unit));
  unsigned width = coupled_width(algorithm);
  // The exact size check is what keeps the fixed eight-byte read and the substr below in range.
  if (bytes.size() != width) {
    return txhash_parse_error(0, "expected " + std::to_string(width) + " bytes for " +
                                     std::string(digest::algorithm_token(algorithm)) + " after an instant, got " +
                                     std::to_string(bytes.size()));
  }
  uint64_t unix = 0;
  // Without the unsigned cast, a byte of 0x80 or more could sign-extend and overwrite the bytes
  // already gathered.
  for (int i = 0; i < 8; ++i) unix = (unix << 8) | static_cast<unsigned char>(bytes[i]);
  KS_ASSIGN_OR_RETURN(Digest digest, digest::digest_from_bytes(algorithm, bytes.substr(8)));
  return TxHash{digest, static_cast<int64_t>(unix), unit};
}

Result<TxHash> txhash_with_unit(const TxHash& value, TimeUnit unit) {
  // A coarser unit loses the remainder for good: 1500 ms becomes 1 s, and going back gives 1000
  // ms.
  KS_ASSIGN_OR_RETURN(int64_t unix, restate_unix(value.unix, value.unit, unit));
  return TxHash{value.digest, unix, unit};
}

uint64_t txhash_stable_hash(const TxHash& value) noexcept {
  // Five fields of eight bytes each. Changing their order or width changes every hash. The unit is
  // part of the message, so 1 s and 1000 ms feed different bytes, just as they compare unequal.
  char message[40];
  auto put = [&](int at, uint64_t v) {
    for (int i = 0; i < 8; ++i) message[at + i] = static_cast<char>(v >> (8 * i));
  };
  put(0, static_cast<uint8_t>(value.unit));
  put(8, static_cast<uint64_t>(value.unix));
  put(16, static_cast<uint8_t>(value.digest.algorithm));
  put(24, static_cast<uint64_t>(value.digest.value));
  put(32, static_cast<uint64_t>(value.digest.value >> 64));
  xxhash::HashState state = xxhash::HashState::pending(DigestAlgorithm::Xxh3_64);
  state.write(std::string_view(message, sizeof message));
  return xxhash::hash_state_finish64(state);
}

}  // namespace kestrum::txhash
