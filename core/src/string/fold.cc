#include "kestrum/string/fold.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "kestrum/string/case.h"
#include "kestrum/string/unicode.h"

namespace kestrum::string {

namespace {

constexpr bool is_separator(char c) noexcept { return c == ' ' || c == '-' || c == '_'; }
constexpr char lower_ascii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// One folded character: up to two characters, or the source bytes kept as
// they stand (ASCII other than a capital, U+0080 to U+00BF, characters
// without a lower-case form, and bytes that are not UTF-8).
struct Folded {
  char32_t chars[2] = {};
  uint8_t count = 0;  // 0: a separator, dropped
  std::string_view raw = {};  // set when the source bytes stand for themselves
};

Folded fold_at(std::string_view text, std::size_t& pos) noexcept {
  const std::size_t from = pos;
  const auto byte = static_cast<unsigned char>(text[pos]);
  Folded f;
  if (byte < 0x80) {
    ++pos;
    if (is_separator(static_cast<char>(byte))) return f;
    f.chars[0] = static_cast<char32_t>(lower_ascii(static_cast<char>(byte)));
    f.count = 1;
    return f;
  }
  char32_t c = unicode::next_char(text, pos);
  const bool decoded = !(c == 0xFFFD && text.substr(from, pos - from) != "\xEF\xBF\xBD");
  f.count = 1;
  if (!decoded || c < 0xC0) {
    f.raw = text.substr(from, pos - from);
    return f;
  }
  if (c == 0x130) {  // capital I with dot above: "i" and the combining dot
    f.chars[0] = U'i';
    f.chars[1] = 0x307;
    f.count = 2;
    return f;
  }
  if (const char32_t lower = simple_lowercase(c); lower != c) {
    f.chars[0] = lower;
    return f;
  }
  f.raw = text.substr(from, pos - from);
  return f;
}

// A stream of folded units over one text: characters, or raw byte runs
// compared byte by byte.
class FoldedStream {
 public:
  explicit FoldedStream(std::string_view text) noexcept : text_(text) {}

  // The next unit as a small UTF-8 piece, or empty at the end.
  std::string_view next() noexcept {
    while (true) {
      if (pending_ < pending_count_) {
        std::string_view piece = encode(pending_chars_[pending_]);
        ++pending_;
        return piece;
      }
      if (pos_ >= text_.size()) return {};
      Folded f = fold_at(text_, pos_);
      if (f.count == 0) continue;
      if (!f.raw.empty()) return f.raw;
      pending_chars_[0] = f.chars[0];
      pending_chars_[1] = f.chars[1];
      pending_count_ = f.count;
      pending_ = 0;
    }
  }

 private:
  std::string_view encode(char32_t c) noexcept {
    std::size_t n = 0;
    if (c < 0x80) {
      buf_[n++] = static_cast<char>(c);
    } else if (c < 0x800) {
      buf_[n++] = static_cast<char>(0xC0 | (c >> 6));
      buf_[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      buf_[n++] = static_cast<char>(0xE0 | (c >> 12));
      buf_[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf_[n++] = static_cast<char>(0x80 | (c & 0x3F));
    } else {
      buf_[n++] = static_cast<char>(0xF0 | (c >> 18));
      buf_[n++] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      buf_[n++] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      buf_[n++] = static_cast<char>(0x80 | (c & 0x3F));
    }
    return std::string_view(buf_, n);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  char32_t pending_chars_[2] = {};
  uint8_t pending_count_ = 0;
  uint8_t pending_ = 0;
  char buf_[4] = {};
};

bool is_ascii(std::string_view text) noexcept {
  std::size_t i = 0;
  // Eight bytes at a time, then the tail.
  for (; i + 8 <= text.size(); i += 8) {
    uint64_t word = 0;
    for (std::size_t k = 0; k < 8; ++k) word |= static_cast<uint64_t>(static_cast<unsigned char>(text[i + k])) << (8 * k);
    if (word & 0x8080808080808080ull) return false;
  }
  for (; i < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  return true;
}

bool compare_ascii_loosely(std::string_view a, std::string_view b) noexcept {
  std::size_t i = 0, j = 0;
  while (true) {
    while (i < a.size() && is_separator(a[i])) ++i;
    while (j < b.size() && is_separator(b[j])) ++j;
    if (i == a.size() || j == b.size()) return i == a.size() && j == b.size();
    if (lower_ascii(a[i]) != lower_ascii(b[j])) return false;
    ++i;
    ++j;
  }
}

}  // namespace

Text fold_spelling(std::string_view name) {
  std::string folded;
  folded.reserve(name.size());
  if (is_ascii(name)) {
    // The ASCII fold of the loose comparison: separators dropped, letters lowered.
    for (char c : name)
      if (!is_separator(c)) folded.push_back(lower_ascii(c));
    return Text::copy_unchecked(folded);
  }
  FoldedStream stream(name);
  for (std::string_view piece = stream.next(); !piece.empty(); piece = stream.next()) folded.append(piece);
  // Characters are replaced by whole characters and other bytes kept, so the
  // result is valid UTF-8 whenever the name is.
  return Text::copy_unchecked(folded);
}

bool compare_names_loosely(std::string_view a, std::string_view b) noexcept {
  if (is_ascii(a) && is_ascii(b)) return compare_ascii_loosely(a, b);
  FoldedStream left(a), right(b);
  while (true) {
    std::string_view x = left.next();
    std::string_view y = right.next();
    if (x != y) return false;
    if (x.empty()) return true;
  }
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

std::string ascii_lowercase(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string fold_ascii_spelling(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ' || c == '-' || c == '_') continue;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace kestrum::string
