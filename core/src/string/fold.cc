#include "kestrum/string/fold.h"

#include <string>

namespace kestrum::string {

Text fold_spelling(std::string_view spelling) {
  std::string folded;
  folded.reserve(spelling.size());
  for (char c : spelling) {
    if (c == ' ' || c == '-' || c == '_') continue;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    folded.push_back(c);
  }
  // Only ASCII bytes were dropped or changed, so UTF-8 validity is kept.
  return Text::copy_unchecked(folded);
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace kestrum::string
