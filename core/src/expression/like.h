#pragma once
// SQL `like` and `ilike` patterns: `%` matches any run of characters, `_`
// exactly one, and an optional escape character makes the character after
// it stand for itself. Matching keeps one backtracking point (the last
// unescaped `%`), so it costs at most the text's length times the pattern's,
// whatever the pattern holds.
//
// `ilike` folds both sides with the full Unicode lower-case mapping, the
// pattern one character at a time, so a text always ilike-matches itself.
// Thread-safe: a LikeMatcher is immutable once built.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrum::expression {

// One pattern read once and matched against many texts.
class LikeMatcher {
 public:
  LikeMatcher(std::string_view pattern, bool fold_case, std::optional<char32_t> escape);

  // Whether `text` (UTF-8) matches; `scratch` holds the folded text of an
  // `ilike` between calls, so a caller matching many texts allocates once.
  bool matches(std::string_view text, std::string& scratch) const;
  bool matches(std::string_view text) const;

  bool fold_case() const noexcept { return fold_case_; }

  // Patterns of literal characters with `%` only at their ends compare
  // bytes: the whole text, a prefix, a suffix or a piece anywhere (of the
  // folded text, for `ilike`, against the folded literal).
  enum class Shape : uint8_t { General, Exact, Prefix, Suffix, Contains };
  Shape shape() const noexcept { return shape_; }
  // The literal bytes a pattern of any shape but General compares, folded
  // for `ilike`.
  const std::string& literal() const noexcept { return literal_; }

 private:
  struct Item {
    char32_t c;
    bool escaped;
  };
  bool match_chars(std::string_view text) const noexcept;

  std::vector<Item> items_;
  bool fold_case_;
  Shape shape_ = Shape::General;
  std::string literal_;
};

// Whether the pattern holds an unescaped `%` or `_`.
bool like_has_wildcards(std::string_view pattern, std::optional<char32_t> escape) noexcept;

// The pattern's literal text with every escape character removed (one at the
// very end is dropped too).
std::string like_unescape(std::string_view pattern, std::optional<char32_t> escape);

}  // namespace kestrum::expression
