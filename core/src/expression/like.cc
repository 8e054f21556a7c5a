/*
 * Reads a like pattern once into items, each a character and whether it was escaped, and picks the
 * cheapest comparison that decides it. The constructor strips the outer `%` signs; if no wildcard
 * remains inside, matches() only compares bytes with literal_, otherwise match_chars walks items_
 * over the text. For a folding matcher the pattern is folded at construction and each text at the
 * call. The two free functions read escapes by the same rule as the constructor.
 */
#include "kestrum/expression/like.h"

#include "kestrum/string/case.h"
#include "kestrum/string/unicode.h"

namespace kestrum::expression {

LikeMatcher::LikeMatcher(std::string_view pattern, bool fold_case, std::optional<char32_t> escape)
    : fold_case_(fold_case) {
  items_.reserve(pattern.size());
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    char32_t c = unicode::next_char(pattern, pos);
    bool escaped = false;
    // Compared before folding, so the escape character is matched exactly as given. With "\" as
    // escape, "50\%" yields an escaped "%" and the literal "50%".
    if (escape && c == *escape) {
      if (pos >= pattern.size()) break;  // a trailing escape ends the pattern
      c = unicode::next_char(pattern, pos);
      escaped = true;
    }
    if (!fold_case) {
      items_.push_back({c, escaped});
      continue;
    }
    // One character at a time: A to Z, and from U+00C0 on the simple
    // (one-character) mapping, so U+0130 stands for "i" alone while the
    // text lowers it to two characters.
    if (c >= U'A' && c <= U'Z') {
      c += U'a' - U'A';
    } else if (c >= 0xC0) {
      c = string::simple_lowercase(c);
    }
    items_.push_back({c, escaped});
  }
  auto wild = [&](std::size_t i, char32_t w) { return items_[i].c == w && !items_[i].escaped; };
  // For "%ab%" this leaves first = 1 and last = 3. A pattern of only `%` is used up by the first
  // loop and becomes a Suffix with an empty literal, which every text ends with; an empty pattern
  // becomes Exact and matches only empty text.
  std::size_t first = 0;
  std::size_t last = items_.size();
  while (first < last && wild(first, U'%')) ++first;
  while (last > first && wild(last - 1, U'%')) --last;
  for (std::size_t i = first; i < last; ++i) {
    // The shape stays General, and literal_ may hold a partial piece ("a" for "a_b"), so it means
    // something only for the other shapes.
    if (wild(i, U'%') || wild(i, U'_')) return;
    unicode::append_utf8(literal_, items_[i].c);
  }
  const bool leading = first > 0;
  const bool trailing = last < items_.size();
  shape_ = leading && trailing ? Shape::Contains : leading ? Shape::Suffix : trailing ? Shape::Prefix : Shape::Exact;
}

bool LikeMatcher::match_chars(std::string_view text) const noexcept {
  const std::size_t n = items_.size();
  std::size_t t = 0, p = 0;
  bool starred = false;
  std::size_t star_p = 0, star_t = 0;
  while (t < text.size()) {
    // Tested before the plain comparison; otherwise a "%" in the text would use up the wildcard as
    // a literal.
    if (p < n && items_[p].c == U'%' && !items_[p].escaped) {
      starred = true;
      star_p = p;
      star_t = t;
      ++p;
      continue;
    }
    std::size_t next = t;
    const char32_t c = unicode::next_char(text, next);
    if (p < n && ((items_[p].c == U'_' && !items_[p].escaped) || items_[p].c == c)) {
      t = next;
      ++p;
      continue;
    }
    // "a%bc" on "abbc": "b" matches, then "b" fails against "c", so the `%` takes the first "b"
    // and the retry from the second one succeeds.
    if (!starred) return false;
    // Let the last `%` take one more character and retry from just after it.
    unicode::next_char(text, star_t);
    t = star_t;
    p = star_p + 1;
  }
  // The text is used up, so what remains of the pattern may only be unescaped `%`.
  for (; p < n; ++p)
    if (items_[p].c != U'%' || items_[p].escaped) return false;
  return true;
}

bool LikeMatcher::matches(std::string_view text, std::string& scratch) const {
  if (fold_case_) {
    // `text` must not point into `scratch`, which is emptied before `text` is read.
    scratch.clear();
    string::append_lowercase_full(scratch, text);
    text = scratch;
  }
  switch (shape_) {
    case Shape::Exact: return text == literal_;
    case Shape::Prefix: return text.starts_with(literal_);
    case Shape::Suffix: return text.ends_with(literal_);
    case Shape::Contains: return text.find(literal_) != std::string_view::npos;
    case Shape::General: break;
  }
  return match_chars(text);
}

bool LikeMatcher::matches(std::string_view text) const {
  std::string scratch;
  return matches(text, scratch);
}

bool like_has_wildcards(std::string_view pattern, std::optional<char32_t> escape) noexcept {
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const char32_t c = unicode::next_char(pattern, pos);
    if (escape && c == *escape) {
      // A trailing escape has nothing to act on and is no wildcard.
      if (pos >= pattern.size()) return false;
      unicode::next_char(pattern, pos);
      continue;
    }
    if (c == U'%' || c == U'_') return true;
  }
  return false;
}

std::string like_unescape(std::string_view pattern, std::optional<char32_t> escape) {
  if (!escape) return std::string(pattern);
  std::string out;
  out.reserve(pattern.size());
  std::size_t pos = 0;
  while (pos < pattern.size()) {
    const std::size_t from = pos;
    const char32_t c = unicode::next_char(pattern, pos);
    if (c == *escape) {
      if (pos >= pattern.size()) break;
      const std::size_t kept = pos;
      unicode::next_char(pattern, pos);
      // Copies the original bytes, even when the character is the escape itself: "\\" becomes "\".
      out.append(pattern.substr(kept, pos - kept));
      continue;
    }
    out.append(pattern.substr(from, pos - from));
  }
  return out;
}

}  // namespace kestrum::expression
