/*
 * Decides whether a text is a FIGI and computes its closing digit. Both entry points share
 * body_problem, which tests the eleven first characters in a fixed order, so the sentence returned
 * is that of the first broken rule. Both test the length before calling it, because it indexes its
 * argument without a bound check.
 */
#include "kestrum/enums/figi_text.h"

#include <array>

namespace kestrum::enums {
namespace {

bool is_consonant(char c) noexcept {
  return c >= 'A' && c <= 'Z' && c != 'A' && c != 'E' && c != 'I' && c != 'O' && c != 'U';
}
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

bool is_reserved_prefix(char first, char second) noexcept {
  static constexpr std::array<std::string_view, 7> kReserved = {"BS", "BM", "GG", "GB", "GH", "KY", "VG"};
  for (std::string_view reserved : kReserved) {
    if (reserved[0] == first && reserved[1] == second) return true;
  }
  return false;
}

// The first broken rule among those that bind the eleven first characters.
std::optional<std::string_view> body_problem(std::string_view body) noexcept {
  if (!is_consonant(body[0]) || !is_consonant(body[1])) return "expected a two-consonant prefix";
  if (is_reserved_prefix(body[0], body[1])) return "expected a non-reserved prefix";
  if (body[2] != 'G') return "expected G as the third character";
  for (std::size_t i = 3; i < kFigiLength - 1; ++i) {
    if (!is_consonant(body[i]) && !is_digit(body[i])) {
      return "expected eight consonants or digits after the prefix and G";
    }
  }
  return std::nullopt;
}

}  // namespace

// For BBG000BLNNH the characters add 2, 4, 7, 0, 0, 0, 2, 6, 5, 10 and 8, in all 44, so the digit
// is 6.
std::optional<int> figi_check_digit(std::string_view body) noexcept {
  if (body.size() != kFigiLength - 1 || body_problem(body)) return std::nullopt;
  int sum = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    int value = is_digit(body[i]) ? body[i] - '0' : body[i] - 'A' + 10;
    if (i % 2 == 1) value *= 2;  // positions 2, 4, ... counted from 1
    // The value is at most 70 (Z doubled), so two decimal digits cover it.
    sum += value / 10 + value % 10;
  }
  // The outer remainder turns 10 into 0 when the sum ends in 0.
  return (10 - sum % 10) % 10;
}

std::optional<std::string_view> check_figi_text(std::string_view text) noexcept {
  if (text.size() != kFigiLength) return "expected twelve characters";
  const std::string_view body = text.substr(0, kFigiLength - 1);
  if (auto problem = body_problem(body)) return problem;
  const char last = text[kFigiLength - 1];
  if (!is_digit(last)) return "expected a closing check digit";
  // The optional holds a value here: the body has eleven characters and has just passed
  // body_problem.
  if (*figi_check_digit(body) != last - '0') return "the check digit does not close the identifier";
  return std::nullopt;
}

}  // namespace kestrum::enums
