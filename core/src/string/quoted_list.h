#pragma once
// Reading a list of double-quoted items separated by single commas, with no
// spaces: `"a","b\"c"`. Each item is answered raw, as the text between its
// quotes (a backslash escape is skipped over, not decoded). The list ends at
// the end of the text, at anything but a comma between items, at an item
// that does not start with a quote, and at an item without a closing quote.
#include <cstddef>
#include <optional>
#include <string_view>

namespace kestrum {

struct QuotedListReader {
  std::string_view text;
  std::size_t position = 0;
  bool started = false;
};

// The next item, or none once the list has ended.
std::optional<std::string_view> next_quoted_item(QuotedListReader& reader) noexcept;

}  // namespace kestrum
