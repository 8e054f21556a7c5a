/*
 * Reads a field address into name and bracket segments plus an optional alias, and writes single
 * segments back as text. One PathReader serves one parse: its read, read_name and read_bracket
 * share a cursor, and each leaves it just past what it consumed. A failure is reported wherever
 * the cursor stands, so code that has scanned ahead moves it back before failing. The writer
 * quotes names that the identifier and reserved word checks do not accept as bare.
 */
#include "kestrum/string/fold.h"
#include "kestrum/datatype/field_path.h"

#include <charconv>

#include <fmt/format.h>

namespace kestrum::datatype {

namespace {

constexpr std::string_view kReservedWords[] = {
    "and",  "or",   "not",  "is",   "null",     "true", "false",    "in",   "between",
    "like", "ilike", "glob", "escape", "case",  "when", "then",     "else", "end",
    "cast", "try_cast", "as", "distinct", "from", "select", "where"};


// Only ASCII letters count, whatever the locale, so a name with other characters has to be
// double-quoted in a path.
constexpr bool ident_start(char c) noexcept {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
constexpr bool ident_char(char c) noexcept { return ident_start(c) || (c >= '0' && c <= '9'); }

class PathReader {
 public:
  explicit PathReader(std::string_view text) : text_(text) {}

  // The first segment may be a name or a bracket; later ones need "." or "[" in front. A blank
  // after a segment ends the path or introduces the alias, so "a. b" is read but "a .b" is
  // refused.
  Result<FieldPath> read() {
    FieldPath path;
    skip_blanks();
    if (at_end()) return fail("expected a field path");
    bool first = true;
    while (!at_end()) {
      char c = text_[pos_];
      if (c == '[') {
        auto seg = read_bracket();
        if (!seg) return std::move(seg).error();
        path.segments.push_back(std::move(*seg));
      } else if (c == '.' && !first) {
        // A leading dot never gets here: with `first` still set it goes to the name branch, where
        // read_name refuses it.
        ++pos_;
        skip_blanks();
        auto name = read_name();
        if (!name) return std::move(name).error();
        path.segments.emplace_back(NameSegment{std::move(*name)});
      } else if (first) {
        auto name = read_name();
        if (!name) return std::move(name).error();
        path.segments.emplace_back(NameSegment{std::move(*name)});
      } else if (c == ' ' || c == '\t') {
        skip_blanks();
        if (at_end()) break;
        // The only thing after a blank is the alias.
        std::size_t word = pos_;
        while (!at_end() && ident_char(text_[pos_])) ++pos_;
        // The whole word is compared, so "x asy" is refused instead of giving the alias "y". The
        // cursor goes back to the word's start so the error points there.
        if (!kestrum::string::equal_ignoring_ascii_case(text_.substr(word, pos_ - word), "as")) {
          pos_ = word;
          return fail("expected \".\", \"[\" or `as`");
        }
        skip_blanks();
        auto alias = read_name();
        if (!alias) return std::move(alias).error();
        path.alias = std::move(*alias);
        skip_blanks();
        if (!at_end()) return fail("expected the end of the path after the alias");
        break;
      } else {
        return fail("expected \".\", \"[\" or `as`");
      }
      first = false;
    }
    return path;
  }

 private:
  bool at_end() const noexcept { return pos_ >= text_.size(); }
  void skip_blanks() noexcept {
    while (!at_end() && (text_[pos_] == ' ' || text_[pos_] == '\t')) ++pos_;
  }
  Error fail(std::string_view reason) const {
    return Error::parse("field path", pos_, Text::copy_unchecked(reason));
  }

  // A bare identifier or a double-quoted name with doubled inner quotes.
  Result<Text> read_name() {
    if (at_end()) return fail("expected a field name");
    if (text_[pos_] == '"') {
      std::string name;
      ++pos_;
      while (true) {
        if (at_end()) return fail("expected a closing double quote");
        char c = text_[pos_++];
        if (c == '"') {
          // Two quotes in a row stand for one quote in the name: "a""b" between its outer quotes
          // reads as a"b. A single one ends the name.
          if (!at_end() && text_[pos_] == '"') {
            name += '"';
            ++pos_;
            continue;
          }
          break;
        }
        name += c;
      }
      return Text::copy_unchecked(name);
    }
    std::size_t start = pos_;
    if (!ident_start(text_[pos_])) return fail("expected a field name");
    while (!at_end() && ident_char(text_[pos_])) ++pos_;
    return Text::copy_unchecked(text_.substr(start, pos_ - start));
  }

  // Gives nullopt unless the whole text is an int64, including when the value overflows.
  // from_chars accepts a minus sign but no plus, hence the strip.
  static std::optional<int64_t> integer_of(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
    return v;
  }

  static std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  Result<PathSegment> read_bracket() {
    std::size_t open = pos_++;
    std::size_t start = pos_;
    // Counts brackets opened inside this one, so [a[0] = 1] ends at the last "]". Brackets inside
    // quotes are not counted.
    int depth = 0;
    char quote = 0;
    while (true) {
      if (at_end()) {
        // Points the error at the opening bracket instead of the end of the text.
        pos_ = open;
        return fail("expected a closing \"]\"");
      }
      char c = text_[pos_];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '[') {
        ++depth;
      } else if (c == ']') {
        if (depth == 0) break;
        --depth;
      }
      ++pos_;
    }
    std::string_view inner = trim(text_.substr(start, pos_ - start));
    ++pos_;  // past "]"
    // The tests run from the narrowest form to the widest, and a predicate is what remains.
    // Integers must come first, because the numeric key test further down would accept them too.
    if (auto n = integer_of(inner)) return PathSegment{PositionSegment{*n}};
    // An inner quote rules out a key: 'a' = 'b' also starts and ends with quotes but must become a
    // predicate.
    if (inner.size() >= 2 && inner.front() == '\'' && inner.back() == '\'' &&
        inner.substr(1, inner.size() - 2).find('\'') == std::string_view::npos) {
      return PathSegment{KeySegment{Text::copy_unchecked(inner.substr(1, inner.size() - 2)),
                                    Text::copy_unchecked(inner)}};
    }
    if (auto colon = inner.find(':'); colon != std::string_view::npos) {
      std::string_view a = trim(inner.substr(0, colon));
      std::string_view b = trim(inner.substr(colon + 1));
      auto sa = integer_of(a);
      auto sb = integer_of(b);
      // An absent bound and a bound that is no integer both give nullopt, so the emptiness check
      // tells them apart. "1:" has only a start, ":" has neither bound, and "a:b" goes on to be a
      // predicate.
      if ((a.empty() || sa) && (b.empty() || sb)) return PathSegment{RangeSegment{sa, sb}};
    }
    // Has to precede the numeric loop, which would leave `numeric` true for an empty text.
    if (inner.empty()) {
      pos_ = open;
      return fail("expected a position, key, range or predicate between brackets");
    }
    // A number that is no integer is a key without text.
    bool numeric = true;
    for (char c : inner) {
      bool ok = (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E';
      numeric = numeric && ok;
    }
    // Besides values like 1.5, this takes integers too large for int64, which integer_of refused.
    if (numeric) return PathSegment{KeySegment{std::nullopt, Text::copy_unchecked(inner)}};
    return PathSegment{PredicateSegment{Text::copy_unchecked(inner)}};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

bool is_plain_identifier(std::string_view text) noexcept {
  if (text.empty() || !ident_start(text[0])) return false;
  for (char c : text) {
    if (!ident_char(c)) return false;
  }
  return !is_reserved_word(text);
}

bool is_reserved_word(std::string_view word) noexcept {
  // The listed words run from 2 to 8 letters ("or" to "distinct"), so other lengths skip the loop.
  // A longer word added to the list needs this bound raised.
  if (word.size() < 2 || word.size() > 8) return false;
  for (std::string_view r : kReservedWords) {
    if (kestrum::string::equal_ignoring_ascii_case(word, r)) return true;
  }
  return false;
}

Result<FieldPath> parse_field_path(std::string_view text) { return PathReader(text).read(); }

void write_path_segment(std::string& out, const PathSegment& segment) {
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, NameSegment>) {
          out += '.';
          // Reserved words are quoted as well: the name select is written as ."select", although
          // read_name would also take it bare.
          if (is_plain_identifier(s.name.view())) {
            out += s.name.view();
          } else {
            out += '"';
            for (char c : s.name.view()) {
              if (c == '"') out += '"';
              out += c;
            }
            out += '"';
          }
        } else if constexpr (std::is_same_v<S, PositionSegment>) {
          out += fmt::format("[{}]", s.position);
        } else if constexpr (std::is_same_v<S, KeySegment>) {
          out += '[';
          // Uses the spelling kept from the source, so a quoted key gets its quotes back and 1.50
          // keeps its last zero.
          out += s.written.view();
          out += ']';
        } else if constexpr (std::is_same_v<S, RangeSegment>) {
          out += '[';
          if (s.start) out += fmt::format("{}", *s.start);
          out += ':';
          if (s.end) out += fmt::format("{}", *s.end);
          out += ']';
        } else {
          out += '[';
          out += s.expression.view();
          out += ']';
        }
      },
      segment);
}

}  // namespace kestrum::datatype
