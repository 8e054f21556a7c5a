/*
 * Splits names like "Leg[12]x" into base "Leg" and number 12; text after the closing bracket is
 * ignored, and the base is a view that lives only as long as the caller's string.
 */
#include "kestrum/fix/pair_walks.h"

#include "kestrum/string/digits.h"

namespace kestrum::fix {

std::optional<BracketedNumber> bracketed_number(std::string_view name) noexcept {
  std::size_t open = name.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  std::size_t close = name.find(']', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view digits = name.substr(open + 1, close - open - 1);
  std::optional<uint64_t> number = string::read_decimal_u64(digits);
  if (!number) return std::nullopt;
  return BracketedNumber{name.substr(0, open), *number};
}

}  // namespace kestrum::fix
