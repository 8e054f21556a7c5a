/*
 * Steps through a quoted list one item per call, keeping its place in the caller's reader; items
 * are views into the reader's text, so nothing is allocated.
 */
#include "kestrum/string/quoted_list.h"

namespace kestrum {

std::optional<std::string_view> next_quoted_item(QuotedListReader& reader) noexcept {
  const std::string_view text = reader.text;
  std::size_t at = reader.position;
  if (reader.started) {
    if (at >= text.size() || text[at] != ',') return std::nullopt;
    ++at;
  }
  reader.started = true;
  // Were the position left alone, `,"a"` would answer none first and then `a`.
  if (at >= text.size() || text[at] != '"') {
    // The list has ended; it stays ended.
    reader.position = text.size();
    return std::nullopt;
  }
  const std::size_t start = at + 1;
  for (std::size_t i = start; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      reader.position = i + 1;
      return text.substr(start, i - start);
    }
  }
  reader.position = text.size();
  return std::nullopt;
}

}  // namespace kestrum
