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

}  // namespace kestrum::string
