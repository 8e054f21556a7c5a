#pragma once
// The rules of a Financial Instrument Global Identifier: twelve characters,
// a two-consonant prefix that is not reserved (BS, BM, GG, GB, GH, KY, VG),
// G as the third character, eight consonants or digits, and a closing check
// digit. Consonants are the upper-case letters other than A, E, I, O and U;
// lower case is refused. Pure functions; safe on any thread.
#include <optional>
#include <string_view>

namespace kestrum::enums {

inline constexpr std::size_t kFigiLength = 12;

// Nothing when `text` is a FIGI in canonical spelling, else the sentence of
// the first rule it breaks ("expected twelve characters", "expected a
// two-consonant prefix", "expected a non-reserved prefix", "expected G as the
// third character", "expected eight consonants or digits after the prefix and
// G", "expected a closing check digit", "the check digit does not close the
// identifier").
std::optional<std::string_view> check_figi_text(std::string_view text) noexcept;

// The check digit (0 to 9) of the eleven first characters of a FIGI; nothing
// when they are not eleven characters obeying the prefix, G and body rules.
// Each character's value (a digit itself, A = 10 to Z = 35) is doubled at the
// even positions 2 to 10, the decimal digits of all eleven numbers are added,
// and the digit is (10 - sum mod 10) mod 10.
std::optional<int> figi_check_digit(std::string_view body) noexcept;

}  // namespace kestrum::enums
