#pragma once
// The security codes: ISIN, CUSIP, SEDOL, FIGI and Bloomberg identifiers, and
// the one reader of a code kind's text that every door into a code value
// shares (Python scalars, typed-value documents, canonical values, decoded
// Arrow cells), so they accept and refuse the same texts. The checks are pure
// and allocation-free; safe on any thread.
#include <cstdint>
#include <optional>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/scalar/scalar.h"

namespace kestrum::security_code {

// Nothing when the text is an ISIN in canonical spelling, else the sentence of
// the first broken rule: "expected twelve characters", "expected a two-letter
// prefix", "expected nine alphanumerics after the prefix", "expected a closing
// check digit", "the check digit does not close the number".
std::optional<std::string_view> check_isin(std::string_view text) noexcept;
// The ISO 6166 check digit of the first eleven bytes (letters expanded to
// 10..35); nothing when one of them is not a digit or an upper-case letter.
std::optional<int> isin_check_digit(std::string_view body) noexcept;
// Twelve bytes, no lower-case letter, and check_isin finds nothing.
bool is_canonical_isin(std::string_view text) noexcept;

// Nothing when the text is a CUSIP in canonical spelling, else "expected nine
// characters", "expected eight alphanumerics before the check digit",
// "expected a closing check digit" or "the check digit does not close the
// identifier". The punctuation `*`, `@` and `#` of the published rule is
// refused as not alphanumeric.
std::optional<std::string_view> check_cusip(std::string_view text) noexcept;
// Over exactly eight characters (digits and upper-case letters).
std::optional<int> cusip_check_digit(std::string_view body) noexcept;

// Nothing when the text is a SEDOL in canonical spelling, else "expected seven
// characters", "expected six alphanumerics before the check digit", "expected
// a closing check digit" or "the check digit does not close the identifier".
// Vowels pass like any letter.
std::optional<std::string_view> check_sedol(std::string_view text) noexcept;
// Over exactly six characters (digits and upper-case letters).
std::optional<int> sedol_check_digit(std::string_view body) noexcept;

// The FIGI rules (twelve characters, a non-reserved two-consonant prefix, G,
// eight consonants or digits, the check digit).
std::optional<std::string_view> check_figi(std::string_view text) noexcept;
bool is_canonical_figi(std::string_view text) noexcept;

// A code's text after the ASCII check (trailing NULs dropped, at most the
// kind's bytes), upper-cased and judged by the kind's check. A refused check
// is InvalidDataType "isin" / "cusip" / "sedol" / "figi" with the check's
// sentence and the text as given, quoted; the ASCII check's InvalidRecord
// passes unchanged. Answers the canonical text.
Result<Text> parse_isin(std::string_view text);
Result<Text> parse_cusip(std::string_view text);
Result<Text> parse_sedol(std::string_view text);
Result<Text> parse_figi(std::string_view text);
// At most 32 ASCII bytes, not empty, kept as given.
Result<Text> parse_bloomberg(std::string_view text);

// The code width of a code scalar kind (country 2 ... bloomberg and unit 32);
// nothing for a kind that is no code.
std::optional<std::size_t> code_kind_width(scalar::ScalarKind kind) noexcept;

// The value of code kind `kind` that a text states: the five securities
// identifiers through their parsers, a side through parse_side (every code,
// name and stored value), the other kinds (country, ccy, mic, cfi, state,
// timeinforce, unit) held to their code width as ASCII.
Result<scalar::Scalar> code_from_text(scalar::ScalarKind kind, std::string_view text);
// The value of code kind `kind` that a typed value's text states (a value
// given for a field of the kind, a typed-value document): as code_from_text
// reads it, except that a state, once held to its width as ASCII, is read by
// parse_state (a FIX code, a name or a stored value). Stored cells are read
// by code_from_text: a cast fills a state column with any text of the width.
Result<scalar::Scalar> typed_code_from_text(scalar::ScalarKind kind, std::string_view text);

}  // namespace kestrum::security_code
