#include "kestrum/datatype/checks.h"

#include <string>

#include <fmt/format.h>

#include "kestrum/error/quoted.h"
#include "kestrum/messages/excerpt.h"

namespace kestrum::datatype {

namespace {
// The code point starting at `i` and its length; a byte that starts no valid
// sequence counts as one character of its own value.
std::pair<char32_t, std::size_t> next_char(std::string_view s, std::size_t i) noexcept {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return {b, 1};
  if (n == 1) return {b, 1};
  char32_t c = b & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, n};
}
}  // namespace

Status check_enum_text(std::string_view what, std::string_view text) {
  if (text.empty()) {
    return Error::invalid_data_type("string-enum", Text::copy_unchecked(fmt::format("expected a non-empty {}", what)));
  }
  std::size_t index = 0;
  for (std::size_t i = 0; i < text.size(); ++index) {
    auto [c, n] = next_char(text, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      return Error::invalid_data_type(
          "string-enum",
          Text::copy_unchecked(fmt::format("expected a {} with no control character, got one at {}", what, index)));
    }
    i += n;
  }
  return ok();
}

}  // namespace kestrum::datatype
