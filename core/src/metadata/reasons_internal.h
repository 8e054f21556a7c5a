#pragma once
// Shared pieces of the metadata refusal texts.
#include <cstddef>
#include <string>
#include <string_view>

namespace kestrum::metadata::internal {

// The longest prefix of `text` of at most `limit` bytes that ends on a
// character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t limit) noexcept;

// `text` in quoted form; a text longer than `limit` bytes is cut back to a
// character boundary and an ellipsis is written before the closing quote.
std::string cut_quoted(std::string_view text, std::size_t limit);

// `text` cut to at most `limit` bytes with an ellipsis after it when cut.
std::string cut_plain(std::string_view text, std::size_t limit);

}  // namespace kestrum::metadata::internal
