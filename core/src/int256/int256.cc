/*
 * Implements signed 256-bit integers on four 64-bit words, least significant word first, in two's
 * complement. Addition and subtraction work on the words directly, while multiplication, division,
 * remainder and text output take unsigned magnitudes and handle the sign apart, with
 * from_magnitude deciding whether a signed result exists. The checked operations answer nullopt
 * instead of wrapping. Reading text collects digits into a magnitude and applies the sign last, so
 * that the smallest value, whose magnitude has no positive I256, can be read.
 */
#include "kestrum/int256/int256.h"

#include <algorithm>
#include <charconv>

#include "kestrum/error/panic.h"
#include "kestrum/int256/digits_internal.h"
#include "kestrum/string/unicode.h"

namespace kestrum::int256 {
namespace {

using Words = std::array<uint64_t, 4>;

// Inverts the words and adds one, which turns a negative value into its magnitude and a magnitude
// into its negative. Zero maps to zero and 2^255 to itself. For 1, the low word becomes all ones
// without a carry and the inverted upper words stay all ones, which is -1.
U256 negate_words(const Words& w) noexcept {
  U256 out;
  uint64_t carry = 1;
  for (int i = 0; i < 4; ++i) {
    const uint64_t inv = ~w[i];
    out.words[i] = inv + carry;
    // The carry moves on just when adding it wrapped the word to zero, which happens when the
    // input word was zero.
    carry = (carry != 0 && out.words[i] == 0) ? 1 : 0;
  }
  return out;
}

// The most significant word that differs decides, so the scan runs from the top down.
int compare_u256(const U256& a, const U256& b) noexcept {
  for (int i = 3; i >= 0; --i) {
    if (a.words[i] != b.words[i]) return a.words[i] < b.words[i] ? -1 : 1;
  }
  return 0;
}

// a - b for a >= b.
U256 sub_u256(const U256& a, const U256& b) noexcept {
  U256 out;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    // When the word difference is negative, the 128-bit result wraps and its upper half is
    // non-zero, which signals the borrow. For 0 - 1 the word becomes all ones and the borrow is 1.
    const uint128 d = static_cast<uint128>(a.words[i]) - b.words[i] - borrow;
    out.words[i] = static_cast<uint64_t>(d);
    borrow = (d >> 64) != 0 ? 1 : 0;
  }
  return out;
}

int bit_length(const U256& a) noexcept {
  for (int i = 3; i >= 0; --i) {
    // The zero test is needed because __builtin_clzll is undefined for 0. For 5 the word has 61
    // leading zeros, so the length is 3.
    if (a.words[i] != 0) return i * 64 + (64 - __builtin_clzll(a.words[i]));
  }
  return 0;
}

// Divides a magnitude by a single word in place, answering the remainder.
uint64_t divmod_word(U256& a, uint64_t d) noexcept {
  // Long division from the top word down. The running remainder is below d, so each partial
  // quotient fits in 64 bits. The divisor must not be zero.
  uint128 rem = 0;
  for (int i = 3; i >= 0; --i) {
    const uint128 cur = (rem << 64) | a.words[i];
    a.words[i] = static_cast<uint64_t>(cur / d);
    rem = cur % d;
  }
  return static_cast<uint64_t>(rem);
}

// Unsigned division of magnitudes; the divisor is not zero.
void divmod_u256(const U256& a, const U256& b, U256& quotient, U256& remainder) noexcept {
  // A divisor that fits in one word takes the quicker word-by-word path.
  if (b.words[1] == 0 && b.words[2] == 0 && b.words[3] == 0) {
    quotient = a;
    remainder = U256{};
    remainder.words[0] = divmod_word(quotient, b.words[0]);
    return;
  }
  quotient = U256{};
  remainder = U256{};
  // Binary long division, starting at the highest set bit of a; a zero a skips the loop. Callers
  // pass magnitudes of I256 values, so b is at most 2^255 and the remainder, being smaller, can be
  // doubled and given one more bit without leaving 256 bits.
  for (int bit = bit_length(a) - 1; bit >= 0; --bit) {
    // remainder = remainder * 2 + bit; the remainder stays below b < 2^256.
    for (int i = 3; i > 0; --i) remainder.words[i] = (remainder.words[i] << 1) | (remainder.words[i - 1] >> 63);
    // The low word shifts last, after its old top bit has moved into the word above.
    remainder.words[0] = (remainder.words[0] << 1) | ((a.words[bit / 64] >> (bit % 64)) & 1);
    // The doubled remainder plus one bit is below 2b, so a single subtraction brings it back under
    // b.
    if (compare_u256(remainder, b) >= 0) {
      remainder = sub_u256(remainder, b);
      quotient.words[bit / 64] |= uint64_t{1} << (bit % 64);
    }
  }
}

// The signed value of a magnitude and a sign, when it is an I256.
std::optional<I256> from_magnitude(const U256& m, bool negative) noexcept {
  // A set top bit means the magnitude is 2^255 or more, beyond the largest positive I256.
  const bool top = (m.words[3] >> 63) != 0;
  if (!negative) {
    if (top) return std::nullopt;
    return I256::from_words(m.words);
  }
  if (top) {
    // Only 2^255 itself has a negative form.
    if (m.words[3] != (uint64_t{1} << 63) || m.words[2] != 0 || m.words[1] != 0 || m.words[0] != 0) {
      return std::nullopt;
    }
    return I256::min();
  }
  return I256::from_words(negate_words(m.words).words);
}

}  // namespace

// Unsigned, so that even I256::min() has a magnitude: 2^255 fits in U256 though not in a positive
// I256.
U256 I256::magnitude() const noexcept {
  if (!is_negative()) return U256{words_};
  return negate_words(words_);
}

std::optional<int64_t> I256::to_i64() const noexcept {
  const auto v = to_i128();
  if (!v || *v < INT64_MIN || *v > INT64_MAX) return std::nullopt;
  return static_cast<int64_t>(*v);
}

std::optional<int128> I256::to_i128() const noexcept {
  // The value fits in 128 bits when both upper words merely repeat bit 127, the sign of the narrow
  // result. For 2^127 that bit is set while the upper words are zero, so it is refused.
  const uint64_t fill = (words_[1] >> 63) != 0 ? ~uint64_t{0} : 0;
  if (words_[2] != fill || words_[3] != fill) return std::nullopt;
  return static_cast<int128>((static_cast<uint128>(words_[1]) << 64) | words_[0]);
}

std::strong_ordering operator<=>(const I256& a, const I256& b) noexcept {
  // Mixed signs are settled first, because a negative value has its top bit set and would look
  // larger in the word comparison.
  if (a.is_negative() != b.is_negative()) {
    return a.is_negative() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Same sign: two's-complement words order like unsigned words.
  for (int i = 3; i >= 0; --i) {
    if (a.words()[i] != b.words()[i]) {
      return a.words()[i] < b.words()[i] ? std::strong_ordering::less : std::strong_ordering::greater;
    }
  }
  return std::strong_ordering::equal;
}

std::optional<I256> checked_add(const I256& a, const I256& b) noexcept {
  Words out;
  uint64_t carry = 0;
  for (int i = 0; i < 4; ++i) {
    const uint128 s = static_cast<uint128>(a.words()[i]) + b.words()[i] + carry;
    out[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  const I256 r = I256::from_words(out);
  // Overflow is possible just when both operands have the same sign, and then it shows as a result
  // of the other sign. The largest value plus 1 turns negative and is refused.
  if (a.is_negative() == b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}

std::optional<I256> checked_neg(const I256& a) noexcept {
  // The smallest value has no positive counterpart; negating its words would give it back
  // unchanged.
  if (a == I256::min()) return std::nullopt;
  return I256::from_words(negate_words(a.words()).words);
}

std::optional<I256> checked_sub(const I256& a, const I256& b) noexcept {
  Words out;
  uint64_t borrow = 0;
  for (int i = 0; i < 4; ++i) {
    const uint128 d = static_cast<uint128>(a.words()[i]) - b.words()[i] - borrow;
    out[i] = static_cast<uint64_t>(d);
    borrow = (d >> 64) != 0 ? 1 : 0;
  }
  const I256 r = I256::from_words(out);
  // Here overflow needs operands of different signs, and the result should keep the sign of a. For
  // 0 minus the smallest value the words come out negative, so the answer is nullopt.
  if (a.is_negative() != b.is_negative() && r.is_negative() != a.is_negative()) return std::nullopt;
  return r;
}

// Schoolbook multiplication into eight words; the product is accepted when the upper four are
// zero.
std::optional<U256> u256_checked_mul(const U256& a, const U256& b) noexcept {
  std::array<uint64_t, 8> product{};
  for (int i = 0; i < 4; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < 4; ++j) {
      // This sum cannot overflow: the largest word product plus two further full words is exactly
      // 2^128 - 1.
      const uint128 cur = static_cast<uint128>(a.words[i]) * b.words[j] + product[i + j] + carry;
      product[i + j] = static_cast<uint64_t>(cur);
      carry = static_cast<uint64_t>(cur >> 64);
    }
    product[i + 4] = carry;
  }
  if ((product[4] | product[5] | product[6] | product[7]) != 0) return std::nullopt;
  return U256{{product[0], product[1], product[2], product[3]}};
}

// Two range checks apply: the product must fit in 256 bits, and then in the signed range. 2^254
// times 2 is refused, but -2^254 times 2 gives the smallest value.
std::optional<I256> checked_mul(const I256& a, const I256& b) noexcept {
  const auto m = u256_checked_mul(a.magnitude(), b.magnitude());
  if (!m) return std::nullopt;
  if (m->is_zero()) return I256();
  return from_magnitude(*m, a.is_negative() != b.is_negative());
}

// Dividing magnitudes rounds toward zero, so -7 / 2 is -3. The smallest value divided by -1 has
// the quotient 2^255, which from_magnitude refuses.
std::optional<I256> checked_div(const I256& a, const I256& b) noexcept {
  if (b.is_zero()) return std::nullopt;
  U256 q, r;
  divmod_u256(a.magnitude(), b.magnitude(), q, r);
  if (q.is_zero()) return I256();
  return from_magnitude(q, a.is_negative() != b.is_negative());
}

// The remainder takes the sign of a, which matches division toward zero: -7 and 2 give -1, since
// -3 * 2 - 1 is -7.
std::optional<I256> checked_rem(const I256& a, const I256& b) noexcept {
  if (b.is_zero()) return std::nullopt;
  U256 q, r;
  divmod_u256(a.magnitude(), b.magnitude(), q, r);
  if (r.is_zero()) return I256();
  // |r| < |b| <= 2^255, so it always has a form of either sign.
  return from_magnitude(r, a.is_negative());
}

// Refuses rather than rounds: -120 gives -12, while 125 leaves a remainder of 5 and gives nullopt.
std::optional<I256> div10_exact(const I256& a) noexcept {
  U256 m = a.magnitude();
  if (divmod_word(m, 10) != 0) return std::nullopt;
  if (m.is_zero()) return I256();
  return from_magnitude(m, a.is_negative());
}

std::optional<I256> mul10(const I256& a) noexcept { return checked_mul(a, I256::from_i64(10)); }

I256 gcd_i256(const I256& a, const I256& b) noexcept {
  // Euclid on magnitudes gives the same divisor as on signed values.
  U256 x = a.magnitude();
  U256 y = b.magnitude();
  // For 12 and 18 the pairs run (12, 18), (18, 12), (12, 6), (6, 0), giving 6. If one argument is
  // zero the result is the other's magnitude, and two zeros give zero.
  while (!y.is_zero()) {
    U256 q, r;
    divmod_u256(x, y, q, r);
    x = y;
    y = r;
  }
  // 2^255 reads back as -2^255, the only form it has.
  return I256::from_words(x.words);
}

Stripped strip_factor(const I256& x, uint64_t d) {
  // Both asserts keep the loop below finite: zero divides evenly forever, and so does any number
  // by 1.
  KS_ASSERT(!x.is_zero(), "a factor is stripped from a non-zero number only");
  KS_ASSERT(d >= 2, "a stripped factor is at least 2");
  const bool negative = x.is_negative();
  U256 m = x.magnitude();
  uint16_t count = 0;
  for (;;) {
    // The division overwrites its argument even when a remainder is left, so it runs on a copy and
    // m changes after an exact division only. For 1200 and 10 the result is 12 with a count of 2.
    U256 q = m;
    if (divmod_word(q, d) != 0) break;
    m = q;
    ++count;
  }
  // Dividing never grows the magnitude, so the signed form exists.
  return {*from_magnitude(m, negative), count};
}

// At most one of the two loops runs. 1250 at scale 3 becomes 12500 at scale 4 or 125 at scale 2,
// but scale 1 is refused because 125 does not divide by 10. Zero passes at any scale.
std::optional<I256> rescale_exact(const I256& coefficient, int8_t from_scale, int8_t to_scale) noexcept {
  I256 value = coefficient;
  for (int s = from_scale; s < to_scale; ++s) {
    const auto next = mul10(value);
    if (!next) return std::nullopt;
    value = *next;
  }
  for (int s = from_scale; s > to_scale; --s) {
    const auto next = div10_exact(value);
    if (!next) return std::nullopt;
    value = *next;
  }
  return value;
}

// Handles divisors 1 and -1 alone. nullopt stands both for another divisor and for negating the
// smallest value.
std::optional<I256> divide_by_unit(const I256& x, const I256& divisor) noexcept {
  if (divisor == I256::from_i64(1)) return x;
  if (divisor == I256::from_i64(-1)) return checked_neg(x);
  return std::nullopt;
}

// ---- Digits ------------------------------------------------------------------

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t pos = 0;
  std::size_t start = text.size();
  std::size_t end = 0;
  // Walks whole characters, since Unicode white space can take several bytes. The start is fixed
  // at the first other character, with text.size() meaning none seen yet, and the end moves past
  // each later one. For " 42 " they become 1 and 3.
  while (pos < text.size()) {
    const std::size_t at = pos;
    if (!unicode::is_whitespace(unicode::next_char(text, pos))) {
      if (start == text.size()) start = at;
      end = pos;
    }
  }
  if (start >= end) return {};
  return text.substr(start, end - start);
}

// When this returns false, the magnitude already holds just the low 256 bits of the result, so the
// caller has to discard it.
bool accumulate_digit(U256& magnitude, unsigned digit) noexcept {
  uint64_t carry = digit;
  for (int i = 0; i < 4; ++i) {
    const uint128 cur = static_cast<uint128>(magnitude.words[i]) * 10 + carry;
    magnitude.words[i] = static_cast<uint64_t>(cur);
    carry = static_cast<uint64_t>(cur >> 64);
  }
  return carry == 0;
}

// On OutOfRange, out is left untouched. Magnitudes with a clear top bit fit with either sign and
// skip from_magnitude.
DigitsResult signed_from_magnitude(const U256& magnitude, bool negative, I256& out) noexcept {
  if ((magnitude.words[3] >> 63) != 0) {
    const auto v = from_magnitude(magnitude, negative);
    if (!v) return DigitsResult::OutOfRange;
    out = *v;
    return DigitsResult::Ok;
  }
  out = I256::from_words(magnitude.words);
  if (negative && !magnitude.is_zero()) out = I256::from_words(negate_words(magnitude.words).words);
  return DigitsResult::Ok;
}

Result<I256> parse_i256(std::string_view text) {
  auto fail = [](Text reason) { return Error::parse("i256", 0, std::move(reason)); };
  std::string_view body = trim_white_space(text);
  bool negative = false;
  // One sign is consumed; a second one, or a space after it, then fails the digit check. A lone
  // sign leaves an empty body and is refused too.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return fail(Text::from_static("expected base-10 digits"));
  U256 magnitude;
  // All characters are checked before any is accumulated, so a very long text with a stray letter
  // is reported as bad digits and not as too large.
  for (const char c : body) {
    if (c < '0' || c > '9') return fail(Text::from_static("expected base-10 digits"));
  }
  for (const char c : body) {
    if (!accumulate_digit(magnitude, static_cast<unsigned>(c - '0'))) {
      return fail(Text::from_static("integer exceeds 256 bits"));
    }
  }
  I256 out;
  if (signed_from_magnitude(magnitude, negative, out) != DigitsResult::Ok) {
    return fail(Text::from_static("integer is outside the signed 256-bit range"));
  }
  return out;
}

void int256_to_decimal_text(const U256& magnitude, std::string& sink) {
  if ((magnitude.words[1] | magnitude.words[2] | magnitude.words[3]) == 0) {
    // The largest 64-bit value has 20 digits, so this buffer is large enough for any single word.
    char digits[20];
    std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, magnitude.words[0]);
    sink.append(digits, r.ptr);
    return;
  }
  // 2^256 has 78 decimal digits.
  char buffer[78];
  int count = 0;
  U256 m = magnitude;
  do {
    // Remainders yield the lowest digit first, which is why the buffer is reversed before it is
    // appended.
    buffer[count++] = static_cast<char>('0' + divmod_word(m, 10));
  } while (!m.is_zero());
  std::reverse(buffer, buffer + count);
  sink.append(buffer, static_cast<std::size_t>(count));
}

void write_i256(std::string& sink, const I256& value) {
  // The sign is written apart and the digits come from the magnitude, so the smallest value prints
  // correctly without being negated as an I256.
  if (value.is_negative()) sink.push_back('-');
  int256_to_decimal_text(value.magnitude(), sink);
}

std::string i256_text(const I256& value) {
  std::string out;
  write_i256(out, value);
  return out;
}

}  // namespace kestrum::int256
