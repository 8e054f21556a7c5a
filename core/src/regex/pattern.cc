/*
 * Turns the text of a bounded regular expression into a simplified node tree, answers questions
 * about that tree and prints it back as a byte-level pattern for the matching engine. Parser reads
 * the text once by recursive descent and hands its atoms to the make_ builders, which flatten and
 * fold while the tree grows. Class sets are kept sorted and merged, and negation, comparison and
 * printing rely on that form. Position, capture count, group names and the first problem are state
 * shared by the whole parse, while flags are copied on entry to a group. The pattern_ functions
 * only read a finished tree.
 */
#include "kestrum/regex/pattern.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kestrum/error/panic.h"
#include "kestrum/string/digits.h"
#include "kestrum/string/unicode.h"

namespace kestrum::regex {
namespace {

struct CodeRange {
  uint32_t lo;
  uint32_t hi;
};
struct CasePair {
  uint32_t from;
  uint32_t to;
};
#include "unicode_classes.inc"

constexpr uint32_t kMaxScalar = 0x10FFFF;
constexpr uint32_t kSurrogateLo = 0xD800;
constexpr uint32_t kSurrogateHi = 0xDFFF;

// ---- Class sets ---------------------------------------------------------------

// Sorts and merges overlapping or adjacent ranges; a Unicode set loses the
// surrogate code points, which are no characters.
void canonicalize(std::vector<ClassRange>& ranges, ClassKind kind) {
  // Merging compares a range with the last merged one alone, which is enough only when the ranges
  // arrive in order of their lower ends.
  std::sort(ranges.begin(), ranges.end(),
            [](const ClassRange& a, const ClassRange& b) { return a.lo < b.lo || (a.lo == b.lo && a.hi < b.hi); });
  std::vector<ClassRange> merged;
  for (const ClassRange& r : ranges) {
    // The `+ 1` joins neighbours that touch without overlapping: a-c, b-f and g-g become a-g.
    // Bounds stop at 0x10FFFF, so the addition cannot wrap.
    if (!merged.empty() && r.lo <= merged.back().hi + 1) {
      merged.back().hi = std::max(merged.back().hi, r.hi);
    } else {
      merged.push_back(r);
    }
  }
  if (kind == ClassKind::Unicode) {
    std::vector<ClassRange> out;
    for (const ClassRange& r : merged) {
      // A range that spans the surrogates is cut in two: 0-10FFFF becomes 0-D7FF and E000-10FFFF.
      // A range lying wholly inside them disappears.
      if (r.hi < kSurrogateLo || r.lo > kSurrogateHi) {
        out.push_back(r);
        continue;
      }
      if (r.lo < kSurrogateLo) out.push_back({r.lo, kSurrogateLo - 1});
      if (r.hi > kSurrogateHi) out.push_back({kSurrogateHi + 1, r.hi});
    }
    merged = std::move(out);
  }
  ranges = std::move(merged);
}

// Collects the gaps between the ranges in one pass, so the input must be sorted and free of
// overlaps. For bytes, 0-9 (30-39) becomes 00-2F and 3A-FF. The result may be empty, as for
// `[^\s\S]`, where the remaining gap is the surrogate block and canonicalize removes it.
void negate(std::vector<ClassRange>& ranges, ClassKind kind) {
  const uint32_t top = kind == ClassKind::Unicode ? kMaxScalar : 0xFF;
  std::vector<ClassRange> out;
  uint32_t next = 0;
  for (const ClassRange& r : ranges) {
    if (r.lo > next) out.push_back({next, r.lo - 1});
    next = r.hi + 1;
  }
  // When the last range reaches the top, `next` is already top + 1 and no closing gap is added.
  if (next <= top) out.push_back({next, top});
  canonicalize(out, kind);
  ranges = std::move(out);
}

// Adds every case variant of the members.
void add_case_variants(std::vector<ClassRange>& ranges, ClassKind kind) {
  // Variants are gathered apart from `ranges`, because `contains` walks that vector while they are
  // found. A variant added here is not looked up again, so the result depends on the pairs in the
  // table and not on chains between them.
  std::vector<ClassRange> extra;
  auto contains = [&](uint32_t c) {
    for (const ClassRange& r : ranges) {
      if (c >= r.lo && c <= r.hi) return true;
    }
    return false;
  };
  if (kind == ClassKind::Bytes) {
    for (uint32_t c = 'A'; c <= 'Z'; ++c) {
      // Upper and lower case ASCII letters lie 32 apart. Bytes from 0x80 up get no variants, since
      // a lone byte has no case.
      if (contains(c)) extra.push_back({c + 32, c + 32});
      if (contains(c + 32)) extra.push_back({c, c});
    }
  } else {
    for (const CasePair& p : kCasePairs) {
      if (contains(p.from)) extra.push_back({p.to, p.to});
    }
  }
  ranges.insert(ranges.end(), extra.begin(), extra.end());
  canonicalize(ranges, kind);
}

template <std::size_t N>
std::vector<ClassRange> table_ranges(const CodeRange (&table)[N]) {
  std::vector<ClassRange> out;
  out.reserve(N);
  for (const CodeRange& r : table) out.push_back({r.lo, r.hi});
  return out;
}

// The lists are in ascending order without overlaps, which lets a negated name such as [:^digit:]
// go straight to negate. An unknown name yields an empty list, and the caller takes that as the
// error.
std::vector<ClassRange> ascii_class(std::string_view name) {
  using R = std::vector<ClassRange>;
  if (name == "alnum") return R{{'0', '9'}, {'A', 'Z'}, {'a', 'z'}};
  if (name == "alpha") return R{{'A', 'Z'}, {'a', 'z'}};
  if (name == "ascii") return R{{0, 0x7F}};
  if (name == "blank") return R{{'\t', '\t'}, {' ', ' '}};
  if (name == "cntrl") return R{{0, 0x1F}, {0x7F, 0x7F}};
  if (name == "digit") return R{{'0', '9'}};
  if (name == "graph") return R{{'!', '~'}};
  if (name == "lower") return R{{'a', 'z'}};
  if (name == "print") return R{{' ', '~'}};
  if (name == "punct") return R{{'!', '/'}, {':', '@'}, {'[', '`'}, {'{', '~'}};
  if (name == "space") return R{{'\t', '\r'}, {' ', ' '}};
  if (name == "upper") return R{{'A', 'Z'}};
  if (name == "word") return R{{'0', '9'}, {'A', 'Z'}, {'_', '_'}, {'a', 'z'}};
  if (name == "xdigit") return R{{'0', '9'}, {'A', 'F'}, {'a', 'f'}};
  return {};
}

// The members of \d, \s or \w (letter lower-case) in the given mode.
std::vector<ClassRange> perl_class(char letter, bool unicode) {
  std::vector<ClassRange> out;
  if (letter == 'd') {
    out = unicode ? table_ranges(kDigitRanges) : std::vector<ClassRange>{{'0', '9'}};
  } else if (letter == 's') {
    out = {{'\t', '\r'}, {' ', ' '}};
    if (unicode) {
      // The ASCII members are already listed, so the scan starts at 0x80 and asks for one code
      // point at a time. canonicalize later joins neighbouring hits into ranges.
      for (uint32_t c = 0x80; c <= 0x3000; ++c) {
        if (unicode::is_whitespace(c)) out.push_back({c, c});
      }
    }
  } else {
    out = unicode ? table_ranges(kWordRanges) : ascii_class("word");
  }
  canonicalize(out, unicode ? ClassKind::Unicode : ClassKind::Bytes);
  return out;
}

using unicode::append_utf8;

// ---- Tree builders ----------------------------------------------------------
// They keep the simplified form: literals merged, single-character
// alternations folded into a class, a common prefix of alternatives lifted,
// trivial repetitions removed.

Node empty_node() { return Node{}; }

Node literal_node(std::string bytes) {
  Node n;
  n.kind = NodeKind::Literal;
  n.bytes = std::move(bytes);
  return n;
}

Node class_node(ClassKind kind, std::vector<ClassRange> ranges) {
  Node n;
  n.kind = NodeKind::Class;
  n.class_kind = kind;
  n.ranges = std::move(ranges);
  return n;
}

Node look_node(Look look) {
  Node n;
  n.kind = NodeKind::Look;
  n.look = look;
  return n;
}

// Flattening one level is enough, because Concat nodes are built here alone and so never hold
// another Concat. Empty parts vanish and adjacent literals join, also across the edge of a former
// group: `a(?:bc)d` becomes the one literal abcd. No parts give Empty, and a single part is
// returned without a wrapper.
Node make_concat(std::vector<Node> parts) {
  std::vector<Node> flat;
  for (Node& part : parts) {
    if (part.kind == NodeKind::Empty) continue;
    std::vector<Node> inner;
    if (part.kind == NodeKind::Concat) {
      inner = std::move(part.children);
    } else {
      inner.push_back(std::move(part));
    }
    for (Node& x : inner) {
      if (x.kind == NodeKind::Literal && !flat.empty() && flat.back().kind == NodeKind::Literal) {
        flat.back().bytes += x.bytes;
      } else {
        flat.push_back(std::move(x));
      }
    }
  }
  if (flat.empty()) return empty_node();
  if (flat.size() == 1) return std::move(flat.front());
  Node n;
  n.kind = NodeKind::Concat;
  n.children = std::move(flat);
  return n;
}

// The one character a literal holds, when it holds exactly one valid UTF-8
// character.
std::optional<uint32_t> single_char(const Node& n) {
  if (n.kind != NodeKind::Literal || n.bytes.empty() || n.bytes.size() > 4) return std::nullopt;
  std::size_t pos = 0;
  char32_t c = unicode::next_char(n.bytes, pos);
  // Bytes left over mean more than one character, so ab is refused after its first letter.
  if (pos != n.bytes.size()) return std::nullopt;
  std::string again;
  append_utf8(again, c);
  if (again != n.bytes) return std::nullopt;  // a replacement for an invalid sequence
  return static_cast<uint32_t>(c);
}

// Replaces alternatives that each match exactly one character, or one byte, by a single class:
// `a|b|[x-z]` becomes the ranges a-b and x-z. One alternative that does not fit, such as an empty
// or a longer one, stops the folding. Order of preference is lost, which is harmless because the
// alternatives all have the same length.
std::optional<Node> fold_to_class(const std::vector<Node>& alts, ClassKind kind) {
  std::vector<ClassRange> ranges;
  for (const Node& a : alts) {
    if (a.kind == NodeKind::Class) {
      // Classes of characters and classes of bytes are never mixed, since their numbers mean
      // different things above 0x7F.
      if (a.class_kind != kind) return std::nullopt;
      ranges.insert(ranges.end(), a.ranges.begin(), a.ranges.end());
    } else if (kind == ClassKind::Unicode) {
      std::optional<uint32_t> c = single_char(a);
      if (!c) return std::nullopt;
      ranges.push_back({*c, *c});
    } else {
      if (a.kind != NodeKind::Literal || a.bytes.size() != 1) return std::nullopt;
      uint32_t b = static_cast<unsigned char>(a.bytes[0]);
      ranges.push_back({b, b});
    }
  }
  canonicalize(ranges, kind);
  return class_node(kind, std::move(ranges));
}

Node make_alternation(std::vector<Node> parts);

// Lifts the children that every alternative (each a concatenation) starts
// with out in front of the alternation.
std::optional<Node> lift_common_prefix(std::vector<Node>& alts) {
  if (alts.size() <= 1 || alts[0].kind != NodeKind::Concat) return std::nullopt;
  std::size_t len = alts[0].children.size();
  for (std::size_t i = 1; i < alts.size(); ++i) {
    if (alts[i].kind != NodeKind::Concat) return std::nullopt;
    std::size_t common = 0;
    const auto& a = alts[0].children;
    const auto& b = alts[i].children;
    while (common < len && common < b.size() && a[common] == b[common]) ++common;
    len = common;
    if (len == 0) return std::nullopt;
  }
  // Moving the prefix out of the first alternative leaves its later children intact, and the loop
  // below reads only those. The copies of the prefix in the other alternatives are dropped with
  // them.
  std::vector<Node> prefix(std::make_move_iterator(alts[0].children.begin()),
                           std::make_move_iterator(alts[0].children.begin() + static_cast<std::ptrdiff_t>(len)));
  std::vector<Node> suffixes;
  for (Node& alt : alts) {
    std::vector<Node> rest(std::make_move_iterator(alt.children.begin() + static_cast<std::ptrdiff_t>(len)),
                           std::make_move_iterator(alt.children.end()));
    // An alternative that consists of the prefix alone leaves Empty here, which keeps the rest
    // optional.
    suffixes.push_back(make_concat(std::move(rest)));
  }
  prefix.push_back(make_alternation(std::move(suffixes)));
  return make_concat(std::move(prefix));
}

// Simplifies in a fixed order: nested alternations are spliced in, a lone alternative is returned
// as it is, then folding and prefix lifting are tried. An Alternation node therefore has at least
// two children. Callers pass at least one part.
Node make_alternation(std::vector<Node> parts) {
  std::vector<Node> flat;
  for (Node& part : parts) {
    if (part.kind == NodeKind::Alternation) {
      for (Node& x : part.children) flat.push_back(std::move(x));
    } else {
      flat.push_back(std::move(part));
    }
  }
  if (flat.size() == 1) return std::move(flat.front());
  // Characters are tried before bytes, so plain ASCII alternatives become a Unicode class. The
  // byte attempt catches cases such as `(?-u)a|\xFF`, where FF is no valid UTF-8 character.
  if (auto c = fold_to_class(flat, ClassKind::Unicode)) return std::move(*c);
  if (auto c = fold_to_class(flat, ClassKind::Bytes)) return std::move(*c);
  if (auto lifted = lift_common_prefix(flat)) return std::move(*lifted);
  Node n;
  n.kind = NodeKind::Alternation;
  n.children = std::move(flat);
  return n;
}

// An exact count of zero drops the child altogether, with any capture inside it, and an exact
// count of one returns the child bare. Other counts, including {0,1}, make a node with one child.
Node make_repetition(uint32_t min, uint32_t max, bool greedy, Node child) {
  if (min == 0 && max == 0) return empty_node();
  if (min == 1 && max == 1) return child;
  Node n;
  n.kind = NodeKind::Repetition;
  n.min = min;
  n.max = max;
  n.greedy = greedy;
  n.children.push_back(std::move(child));
  return n;
}

// ---- Parser -----------------------------------------------------------------

struct Flags {
  bool case_insensitive = false;
  bool multi_line = false;
  bool dot_matches_newline = false;
  bool swap_greed = false;
  bool unicode = true;
  bool ignore_whitespace = false;
};

// A parser for one pattern and one run: neither the position nor the counters are reset. Methods
// returning bool report false on failure with the text left in problem_, and the caller must then
// stop at once, since the position and depth are not restored. The pattern text is only viewed and
// must outlive the parser.
class Parser {
 public:
  explicit Parser(std::string_view pattern) : p_(pattern) {}

  std::optional<Pattern> run() {
    Flags flags;
    Node root;
    if (!parse_body(flags, /*top=*/true, root)) return std::nullopt;
    return Pattern{std::move(root), captures_};
  }

  const std::string& problem() const { return problem_; }

 private:
  // The first message is kept, as it was raised closest to the cause. Returning false lets callers
  // fail in one statement.
  bool fail(std::string text) {
    if (problem_.empty()) problem_ = std::move(text);
    return false;
  }
  bool fail_at(std::string_view what, std::size_t at) { return fail(fmt::format("{} at byte {}", what, at)); }

  bool eof() const { return pos_ >= p_.size(); }
  char peek() const { return p_[pos_]; }
  bool starts_with(std::string_view s) const { return p_.substr(pos_).starts_with(s); }

  uint32_t next_char() {
    return static_cast<uint32_t>(unicode::next_char(p_, pos_));
  }

  // A sequence of alternatives up to the closing parenthesis of the group
  // (not consumed) or the end of the pattern.
  bool parse_body(Flags& flags, bool top, Node& out) {
    // `seq` holds the atoms of the current alternative unmerged until its end. That is why in
    // `ab*` the star takes b alone, while in `(?:ab)*` the group has already arrived as one
    // element.
    std::vector<Node> alts;
    std::vector<Node> seq;
    while (!eof()) {
      char c = peek();
      if (c == ')') {
        if (top) return fail_at("unopened group", pos_);
        break;
      }
      if (c == '|') {
        ++pos_;
        alts.push_back(make_concat(std::move(seq)));
        seq.clear();
        continue;
      }
      // Skipping happens between atoms only. Text inside brackets is read by parse_class, so a
      // space there still counts as a member.
      if (flags.ignore_whitespace) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
          ++pos_;
          continue;
        }
        if (c == '#') {
          while (!eof() && peek() != '\n') ++pos_;
          continue;
        }
      }
      if (c == '*' || c == '+' || c == '?' || c == '{') {
        if (!parse_repetition(flags, seq)) return false;
        continue;
      }
      std::optional<Node> atom;
      if (!parse_atom(flags, atom)) return false;
      // A group that merely changes flags yields no atom. It has altered `flags` instead, which
      // also holds for later alternatives: in `a(?i)b|c` both b and c ignore case.
      if (atom) seq.push_back(std::move(*atom));
    }
    // The last alternative has no bar behind it and is added here. An empty pattern, or an empty
    // side as in `a|`, thus becomes an Empty alternative.
    alts.push_back(make_concat(std::move(seq)));
    out = make_alternation(std::move(alts));
    return true;
  }

  // Replaces the last atom in `seq` by its repetition. The preset bounds are those of `*`, zero to
  // unbounded, and the other operators change what differs. `{3}` gives 3 to 3, `{3,}` gives 3 to
  // unbounded, and `{,3}` is refused because the minimum needs digits.
  bool parse_repetition(const Flags& flags, std::vector<Node>& seq) {
    const std::size_t start = pos_;
    const char op = peek();
    uint32_t min = 0;
    uint32_t max = kUnbounded;
    ++pos_;
    if (op == '+') {
      min = 1;
    } else if (op == '?') {
      max = 1;
    } else if (op == '{') {
      if (!parse_count(min)) return fail_at("invalid counted repetition", start);
      max = min;
      if (!eof() && peek() == ',') {
        ++pos_;
        max = kUnbounded;
        if (!eof() && peek() != '}' && !parse_count(max)) return fail_at("invalid counted repetition", start);
      }
      if (eof() || peek() != '}') return fail_at("unclosed counted repetition", start);
      ++pos_;
      if (max < min) return fail_at("invalid repetition range (minimum above maximum)", start);
    }
    // `seq` is empty at the start of an alternative. The flag covers the other case, `a(?i)*`,
    // where an atom exists but the operator stands behind a flag group.
    if (seq.empty() || !last_atom_repeatable_) return fail_at("repetition operator missing expression", start);
    if (depth_ + 1 > kNestingLimit) return fail_nesting(start);
    bool greedy = true;
    if (!eof() && peek() == '?') {
      ++pos_;
      greedy = false;
    }
    // Under the swap flag a plain `*` is lazy and `*?` is greedy.
    if (flags.swap_greed) greedy = !greedy;
    Node child = std::move(seq.back());
    seq.pop_back();
    seq.push_back(make_repetition(min, max, greedy, std::move(child)));
    return true;
  }

  bool parse_count(uint32_t& out) {
    std::size_t digits = 0;
    uint64_t value = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      value = value * 10 + static_cast<uint64_t>(peek() - '0');
      // Checked after each digit, so `value` is below 2^32 before it is multiplied and cannot
      // overflow 64 bits. The value kUnbounded itself is refused because it is reserved for a
      // missing maximum.
      if (value >= kUnbounded) return false;
      ++pos_;
      ++digits;
    }
    out = static_cast<uint32_t>(value);
    return digits > 0;
  }

  bool fail_nesting(std::size_t at) {
    return fail(fmt::format("pattern nests deeper than the limit of {} at byte {}", kNestingLimit, at));
  }

  // One atom, or nothing for a flag group that only changes the flags.
  bool parse_atom(Flags& flags, std::optional<Node>& out) {
    // Set ahead of the atom. Among the branches below, only a group that just changes flags clears
    // it.
    last_atom_repeatable_ = true;
    const char c = peek();
    switch (c) {
      case '(':
        return parse_group(flags, out);
      case '[': {
        Node n;
        if (!parse_class(flags, n)) return false;
        out = std::move(n);
        return true;
      }
      case '.': {
        ++pos_;
        ClassKind kind = flags.unicode ? ClassKind::Unicode : ClassKind::Bytes;
        std::vector<ClassRange> r;
        if (flags.dot_matches_newline) {
          r = {{0, kind == ClassKind::Unicode ? kMaxScalar : 0xFF}};
        } else {
          // Leaves out the newline, byte 0A, with the ranges 0-9 and B up to the top. In Unicode
          // mode canonicalize then cuts the surrogates out of the second one.
          r = {{0, '\n' - 1}, {'\n' + 1, kind == ClassKind::Unicode ? kMaxScalar : 0xFF}};
        }
        canonicalize(r, kind);
        out = class_node(kind, std::move(r));
        return true;
      }
      case '^':
        ++pos_;
        out = look_node(flags.multi_line ? Look::StartLine : Look::Start);
        return true;
      case '$':
        ++pos_;
        out = look_node(flags.multi_line ? Look::EndLine : Look::End);
        return true;
      case '\\':
        return parse_escape(flags, out);
      default:
        out = char_node(flags, next_char(), /*is_byte=*/false);
        return true;
    }
  }

  // A literal character (or, outside Unicode mode, a byte given by an
  // escape), as a class when case-insensitive matching gives it variants.
  Node char_node(const Flags& flags, uint32_t c, bool is_byte) {
    if (flags.case_insensitive) {
      ClassKind kind = flags.unicode && !is_byte ? ClassKind::Unicode : ClassKind::Bytes;
      // Outside Unicode mode a character from 0x80 up takes several bytes and cannot be a member
      // of a byte class, so it stays a literal without case variants.
      if (kind == ClassKind::Unicode || c < 0x80) {
        std::vector<ClassRange> r{{c, c}};
        add_case_variants(r, kind);
        // Variants next to each other merge into one range, so the width of the range is tested as
        // well as the number of ranges. A character without variants falls through and becomes a
        // literal.
        if (r.size() > 1 || r[0].lo != r[0].hi) return class_node(kind, std::move(r));
      }
    }
    std::string bytes;
    // A byte escape must stay one byte: `(?-u)\xE9` gives E9, while `\xE9` in Unicode mode is a
    // character and gives C3 A9.
    if (is_byte) {
      bytes.push_back(static_cast<char>(c));
    } else {
      append_utf8(bytes, c);
    }
    return literal_node(std::move(bytes));
  }

  // Handles named groups, plain captures, non-capturing groups with or without flags, and flag
  // groups without a body. The opening parenthesis is the current character on entry, and on
  // success the closing one has been consumed.
  bool parse_group(Flags& flags, std::optional<Node>& out) {
    const std::size_t open = pos_;
    ++pos_;
    std::string name;
    bool capture = true;
    bool named = false;
    Flags inner = flags;
    // `?<=` and `?<!` also start with `?<`, so they are excluded here and reach the look-around
    // refusal below.
    if (starts_with("?P<") || (starts_with("?<") && !starts_with("?<=") && !starts_with("?<!"))) {
      pos_ += starts_with("?P<") ? 3 : 2;
      const std::size_t name_start = pos_;
      while (!eof() && peek() != '>') ++pos_;
      if (eof()) return fail_at("unclosed capture group name", name_start);
      name = std::string(p_.substr(name_start, pos_ - name_start));
      ++pos_;
      if (!valid_group_name(name)) return fail_at(fmt::format("invalid capture group name \"{}\"", name), name_start);
      // Names are compared across the whole pattern, also between alternatives, because names_ is
      // never cut back.
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
        return fail_at(fmt::format("duplicate capture group name \"{}\"", name), name_start);
      }
      names_.push_back(name);
      named = true;
    } else if (starts_with("?")) {
      ++pos_;
      const std::size_t flags_start = pos_;
      if (starts_with("=") || starts_with("!") || starts_with("<=") || starts_with("<!")) {
        return fail_at("look-around is not supported", open);
      }
      bool negated = false;
      bool any = false;
      std::string seen;
      while (!eof() && peek() != ':' && peek() != ')') {
        char f = peek();
        if (f == '-') {
          if (negated) return fail_at("repeated negation in flags", pos_);
          // A minus switches the meaning of the letters behind it, so `(?i-s:` turns i on and s
          // off. Clearing `any` demands at least one flag after the minus, which makes `(?i-)` an
          // error.
          negated = true;
          any = false;
          ++pos_;
          continue;
        }
        // `seen` spans both sides of the minus, so `(?i-i)` is refused rather than resolved by
        // order.
        if (seen.find(f) != std::string::npos) return fail_at(fmt::format("duplicate flag '{}'", f), pos_);
        bool on = !negated;
        switch (f) {
          case 'i': inner.case_insensitive = on; break;
          case 'm': inner.multi_line = on; break;
          case 's': inner.dot_matches_newline = on; break;
          case 'U': inner.swap_greed = on; break;
          case 'u': inner.unicode = on; break;
          case 'x': inner.ignore_whitespace = on; break;
          default:
            return fail_at("unrecognized flag", pos_);
        }
        seen.push_back(f);
        any = true;
        ++pos_;
      }
      if (eof()) return fail_at("unclosed group", open);
      // `(?:` passes with no flags at all, while `(?)` and `(?-)` are refused.
      if ((!any && negated) || (peek() == ')' && pos_ == flags_start)) return fail_at("expected a flag", pos_);
      if (peek() == ')') {
        ++pos_;
        // Writes to the enclosing group's flags, so the change lasts until that group closes.
        // `out` stays empty, which tells parse_body that there is no atom.
        flags = inner;
        last_atom_repeatable_ = false;
        return true;
      }
      ++pos_;  // ':'
      capture = false;
    }
    // Tested before the body is parsed, which bounds the recursion through parse_body and
    // parse_atom as well as the depth of groups.
    if (depth_ + 1 > kNestingLimit) return fail_nesting(open);
    uint32_t index = 0;
    // Numbered before the body, so groups count by their opening parenthesis: in `((a)b)` the
    // outer group is 1 and the inner one 2.
    if (capture) index = ++captures_;
    ++depth_;
    Node body;
    if (!parse_body(inner, /*top=*/false, body)) return false;
    --depth_;
    // parse_body stops without error at either a closing parenthesis or the end of the pattern, so
    // the end has to be told apart here.
    if (eof()) return fail_at("unclosed group", open);
    ++pos_;  // ')'
    // The body may have ended in a flag group, which cleared the flag. Without this line
    // `(a(?i))*` would be refused.
    last_atom_repeatable_ = true;
    if (!capture) {
      // No node marks a non-capturing group. Its grouping survives because the body goes back as a
      // single atom.
      out = std::move(body);
      return true;
    }
    Node n;
    n.kind = NodeKind::Capture;
    n.index = index;
    n.named = named;
    n.name = std::move(name);
    n.children.push_back(std::move(body));
    out = std::move(n);
    return true;
  }

  static bool valid_group_name(std::string_view name) {
    if (name.empty()) return false;
    auto first_ok = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
    if (!first_ok(name[0])) return false;
    for (char c : name) {
      // The first character must be a letter or an underscore. Later ones may also be digits, dots
      // and square brackets, as in `a.b[0]`.
      if (!(first_ok(c) || (c >= '0' && c <= '9') || c == '.' || c == '[' || c == ']')) return false;
    }
    return true;
  }

  // A hexadecimal escape after \x, \u or \U; `fixed` digits, or braces.
  bool parse_hex(std::size_t fixed, std::size_t at, uint32_t& out) {
    using string::hex_digit_value;
    uint64_t value = 0;
    if (!eof() && peek() == '{') {
      ++pos_;
      std::size_t digits = 0;
      while (!eof() && peek() != '}') {
        int d = hex_digit_value(peek());
        // At most eight digits in braces, so the value fits 32 bits and the check against the last
        // character sees it undamaged. Leading zeros count as digits too.
        if (d < 0 || ++digits > 8) return fail_at("invalid hexadecimal escape", at);
        value = value * 16 + static_cast<uint64_t>(d);
        ++pos_;
      }
      if (eof() || digits == 0) return fail_at("invalid hexadecimal escape", at);
      ++pos_;
    } else {
      // The unbraced form takes exactly `fixed` digits, so `\x414` is the character 41 followed by
      // a literal 4.
      for (std::size_t i = 0; i < fixed; ++i) {
        int d = eof() ? -1 : hex_digit_value(peek());
        if (d < 0) return fail_at("invalid hexadecimal escape", at);
        value = value * 16 + static_cast<uint64_t>(d);
        ++pos_;
      }
    }
    if (value > kMaxScalar) return fail_at("hexadecimal escape beyond the last character", at);
    out = static_cast<uint32_t>(value);
    return true;
  }

  // What an escape stands for: a character (or byte), a class, or a look.
  struct Escape {
    enum class What { Char, Byte, Class, Look } what = What::Char;
    uint32_t c = 0;
    ClassKind class_kind = ClassKind::Unicode;
    std::vector<ClassRange> ranges;
    Look look = Look::Start;
  };

  // Shared by plain escapes and bracket classes; `in_class` matters for the look escapes, which
  // have no meaning as members of a set. On entry the position is at the backslash, and errors are
  // reported there.
  bool read_escape(const Flags& flags, bool in_class, Escape& e) {
    const std::size_t at = pos_;
    ++pos_;
    if (eof()) return fail_at("incomplete escape sequence", at);
    const char c = peek();
    ++pos_;
    switch (c) {
      case 't': e.c = '\t'; return true;
      case 'n': e.c = '\n'; return true;
      case 'r': e.c = '\r'; return true;
      case 'f': e.c = '\f'; return true;
      case 'v': e.c = '\v'; return true;
      case 'a': e.c = '\a'; return true;
      case 'x':
      case 'u':
      case 'U': {
        uint32_t v = 0;
        if (!parse_hex(c == 'x' ? 2 : c == 'u' ? 4 : 8, at, v)) return false;
        if (v >= kSurrogateLo && v <= kSurrogateHi) return fail_at("escape of a surrogate code point", at);
        if (!flags.unicode && c == 'x') {
          if (v > 0xFF) return fail_at("escape beyond a byte outside Unicode mode", at);
          e.what = v < 0x80 ? Escape::What::Char : Escape::What::Byte;
        }
        e.c = v;
        return true;
      }
      case 'd': case 'D': case 's': case 'S': case 'w': case 'W': {
        e.what = Escape::What::Class;
        e.class_kind = flags.unicode ? ClassKind::Unicode : ClassKind::Bytes;
        // Setting bit 0x20 lowers the letter, so D, S and W fetch the same set as d, s and w
        // before it is negated.
        e.ranges = perl_class(static_cast<char>(c | 0x20), flags.unicode);
        if (c == 'D' || c == 'S' || c == 'W') negate(e.ranges, e.class_kind);
        return true;
      }
      case 'p': case 'P':
        return fail_at("Unicode property classes are not supported", at);
      case 'b': case 'B': case 'A': case 'z':
        if (in_class) return fail_at("unrecognized escape sequence in a class", at);
        e.what = Escape::What::Look;
        if (c == 'A') e.look = Look::Start;
        else if (c == 'z') e.look = Look::End;
        else if (c == 'b') e.look = flags.unicode ? Look::WordBoundary : Look::WordBoundaryAscii;
        else e.look = flags.unicode ? Look::NotWordBoundary : Look::NotWordBoundaryAscii;
        return true;
      default:
        break;
    }
    if (c >= '0' && c <= '9') return fail_at("backreferences are not supported", at);
    const bool ascii_punct = (c >= '!' && c <= '/') || (c >= ':' && c <= '@') || (c >= '[' && c <= '`') ||
                             (c >= '{' && c <= '~') || c == ' ';
    // Escaped punctuation and the space stand for themselves. `\<` and `\>` are refused instead,
    // as are letters without a meaning of their own.
    if (ascii_punct && c != '<' && c != '>') {
      e.c = static_cast<unsigned char>(c);
      return true;
    }
    return fail_at("unrecognized escape sequence", at);
  }

  bool parse_escape(const Flags& flags, std::optional<Node>& out) {
    Escape e;
    if (!read_escape(flags, /*in_class=*/false, e)) return false;
    switch (e.what) {
      case Escape::What::Char: out = char_node(flags, e.c, false); break;
      case Escape::What::Byte: out = char_node(flags, e.c, true); break;
      case Escape::What::Class: out = class_node(e.class_kind, std::move(e.ranges)); break;
      case Escape::What::Look: out = look_node(e.look); break;
    }
    return true;
  }

  // One member of a bracket class that can end a range: a character or byte.
  // Returns false on error; `single` is cleared when the member is a class.
  bool parse_class_member(const Flags& flags, ClassKind kind, std::vector<ClassRange>& set,
                          std::optional<uint32_t>& single) {
    // An empty `single` on success means that the member was a class already added to `set`, which
    // therefore cannot open or close a range.
    single.reset();
    if (starts_with("[:")) {
      const std::size_t at = pos_;
      std::size_t end = p_.find(":]", pos_ + 2);
      if (end == std::string_view::npos) return fail_at("nested classes are not supported", at);
      std::string_view name = p_.substr(pos_ + 2, end - pos_ - 2);
      bool neg = name.starts_with('^');
      if (neg) name.remove_prefix(1);
      std::vector<ClassRange> r = ascii_class(name);
      if (r.empty()) return fail_at("unknown ASCII class name", at);
      // Negated within the class's own kind: [:^digit:] reaches up to FF in a byte class and up to
      // 10FFFF in a Unicode one.
      if (neg) negate(r, kind);
      set.insert(set.end(), r.begin(), r.end());
      pos_ = end + 2;
      return true;
    }
    if (peek() == '[') return fail_at("nested classes are not supported", pos_);
    if (starts_with("&&") || starts_with("--") || starts_with("~~")) {
      return fail_at("class set operations are not supported", pos_);
    }
    const std::size_t at = pos_;
    uint32_t c;
    bool is_byte = false;
    if (peek() == '\\') {
      Escape e;
      if (!read_escape(flags, /*in_class=*/true, e)) return false;
      if (e.what == Escape::What::Class) {
        set.insert(set.end(), e.ranges.begin(), e.ranges.end());
        return true;
      }
      c = e.c;
      is_byte = e.what == Escape::What::Byte;
    } else {
      c = next_char();
    }
    // A byte class matches a single byte, and such a character would need several. A byte escape
    // such as `\xE9` is still allowed.
    if (kind == ClassKind::Bytes && c >= 0x80 && !is_byte) {
      return fail_at("non-ASCII character in a byte class outside Unicode mode", at);
    }
    single = c;
    return true;
  }

  bool parse_class(const Flags& flags, Node& out) {
    const std::size_t open = pos_;
    ++pos_;
    const ClassKind kind = flags.unicode ? ClassKind::Unicode : ClassKind::Bytes;
    bool negated = false;
    if (!eof() && peek() == '^') {
      negated = true;
      ++pos_;
    }
    std::vector<ClassRange> set;
    bool first = true;
    while (true) {
      if (eof()) return fail_at("unclosed character class", open);
      if (peek() == ']' && !first) {
        ++pos_;
        break;
      }
      // A closing bracket in first place is a member, also after the caret: `[]a]` holds ] and a,
      // and `[^]a]` everything else. As a result no bracket class is written empty.
      if (first && peek() == ']') {
        ++pos_;
        set.push_back({']', ']'});
        first = false;
        continue;
      }
      first = false;
      // A dash met where a member would start is literal, as in `[-a]` or behind a finished range
      // in `[a-z-]`.
      if (peek() == '-' ) {
        ++pos_;
        set.push_back({'-', '-'});
        continue;
      }
      std::optional<uint32_t> lo;
      if (!parse_class_member(flags, kind, set, lo)) return false;
      if (!lo) continue;
      uint32_t hi = *lo;
      // A dash forms a range unless the closing bracket follows it, so `[a-]` holds a and the
      // dash. The length test also ensures that there is a character to read for the end.
      if (!eof() && peek() == '-' && pos_ + 1 < p_.size() && p_[pos_ + 1] != ']') {
        const std::size_t dash = pos_;
        ++pos_;
        std::optional<uint32_t> end;
        // Receives the members when the end turns out to be a class. They can be thrown away
        // because that case is refused right below.
        std::vector<ClassRange> ignored;
        if (!parse_class_member(flags, kind, ignored, end)) return false;
        if (!end) return fail_at("invalid class range (a class as its end)", dash);
        if (*end < *lo) return fail_at("invalid class range (start above end)", dash);
        hi = *end;
      }
      set.push_back({*lo, hi});
    }
    canonicalize(set, kind);
    // Case variants must come before negation. `(?i-u)[^a]` first grows to A and a and then leaves
    // 00-40, 42-60 and 62-FF. The other way round, the A left in the negated set would bring the a
    // back.
    if (flags.case_insensitive) add_case_variants(set, kind);
    if (negated) negate(set, kind);
    out = class_node(kind, std::move(set));
    return true;
  }

  std::string_view p_;
  std::size_t pos_ = 0;
  // Open groups around the current position.
  uint32_t depth_ = 0;
  uint32_t captures_ = 0;
  // Whether the item just read can take a repetition operator.
  bool last_atom_repeatable_ = false;
  std::vector<std::string> names_;
  std::string problem_;
};

// ---- Walks --------------------------------------------------------------------

template <class Visit>
bool any_node(const Node& tree, Visit visit) {
  std::vector<const Node*> stack{&tree};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (visit(*n)) return true;
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(&*it);
  }
  return false;
}

// Compares the sets themselves, as nothing in a node records that it was written as `\d`. Both
// sides must be in sorted, merged form for equal sets to compare equal.
bool same_class(const Node& a, const Node& b) {
  return a.kind == NodeKind::Class && b.kind == NodeKind::Class && a.class_kind == b.class_kind &&
         a.ranges == b.ranges;
}

constexpr std::size_t kFiniteTextLimit = 8;
constexpr std::size_t kFiniteTextBytes = 16;

// Lists the texts a pattern spells out, or gives nothing when a class or repetition is involved or
// a limit is passed. The limits of 8 texts and 16 bytes keep the combinations of a concatenation
// small. `(?:un)?x` gives nothing because of the repetition, and `(true|false)` gives both words.
std::optional<std::vector<std::string>> finite_texts(const Node* n, uint32_t depth) {
  while (n->kind == NodeKind::Capture) {
    n = &n->children.front();
    ++depth;
  }
  if (depth > kNestingLimit) return std::nullopt;
  switch (n->kind) {
    case NodeKind::Empty:
    case NodeKind::Look:
      // An assertion consumes nothing and so adds the empty text. Whether it can hold at that
      // place is not examined.
      return std::vector<std::string>{std::string()};
    case NodeKind::Literal:
      return std::vector<std::string>{n->bytes};
    case NodeKind::Class:
    case NodeKind::Repetition:
    case NodeKind::Capture:
      return std::nullopt;
    case NodeKind::Alternation: {
      std::vector<std::string> out;
      for (const Node& alt : n->children) {
        auto texts = finite_texts(&alt, depth + 1);
        if (!texts) return std::nullopt;
        for (std::string& t : *texts) out.push_back(std::move(t));
        if (out.size() > kFiniteTextLimit) return std::nullopt;
      }
      return out;
    }
    case NodeKind::Concat: {
      // Starts with one empty text, so that the first child's texts pass through the combination
      // unchanged.
      std::vector<std::string> out{std::string()};
      for (const Node& child : n->children) {
        auto texts = finite_texts(&child, depth + 1);
        if (!texts) return std::nullopt;
        // Tested before combining: three texts times three more would be nine, above the limit of
        // eight. Duplicates count as well.
        if (out.size() * texts->size() > kFiniteTextLimit) return std::nullopt;
        std::vector<std::string> next;
        for (const std::string& head : out) {
          for (const std::string& tail : *texts) {
            if (head.size() + tail.size() > kFiniteTextBytes) return std::nullopt;
            next.push_back(head + tail);
          }
        }
        out = std::move(next);
      }
      return out;
    }
  }
  return std::nullopt;
}

// ---- Printer ----------------------------------------------------------------

void print_byte(std::string& out, uint32_t b) {
  // Letters and digits are printed as they are and other bytes as two hex digits, so `.` becomes
  // `\x2e` and no byte of a literal can act as an operator in the printed pattern.
  if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z')) {
    out.push_back(static_cast<char>(b));
  } else {
    fmt::format_to(std::back_inserter(out), "\\x{:02x}", b);
  }
}

void print_byte_range(std::string& out, uint32_t lo, uint32_t hi) {
  print_byte(out, lo);
  if (hi != lo) {
    out.push_back('-');
    print_byte(out, hi);
  }
}

// The UTF-8 byte sequences of the characters lo..hi, as ranges of bytes per
// position; every character in the range has the same encoded length.
void utf8_sequences(uint32_t lo, uint32_t hi, std::vector<std::vector<ClassRange>>& out) {
  static constexpr uint32_t kLengthEnds[] = {0x7F, 0x7FF, 0xFFFF, 0x10FFFF};
  for (uint32_t end : kLengthEnds) {
    if (lo <= end && hi > end) {
      utf8_sequences(lo, end, out);
      utf8_sequences(end + 1, hi, out);
      return;
    }
  }
  if (hi < 0x80) {
    out.push_back({{lo, hi}});
    return;
  }
  for (uint32_t i = 1; i < 4; ++i) {
    // `m` covers the last `i` continuation bytes, six bits each. If the leading bits differ, those
    // bytes must run through their full range 80-BF, so a ragged low or high end is split off.
    const uint32_t m = (1u << (6 * i)) - 1;
    if ((lo & ~m) != (hi & ~m)) {
      if ((lo & m) != 0) {
        utf8_sequences(lo, lo | m, out);
        utf8_sequences((lo | m) + 1, hi, out);
        return;
      }
      if ((hi & m) != m) {
        utf8_sequences(lo, (hi & ~m) - 1, out);
        utf8_sequences(hi & ~m, hi, out);
        return;
      }
    }
  }
  std::string a;
  std::string b;
  append_utf8(a, lo);
  append_utf8(b, hi);
  std::vector<ClassRange> seq;
  // Both ends have the same encoded length at this point, so their bytes pair up position by
  // position.
  for (std::size_t k = 0; k < a.size(); ++k) {
    seq.push_back({static_cast<unsigned char>(a[k]), static_cast<unsigned char>(b[k])});
  }
  out.push_back(std::move(seq));
}

void print_node(std::string& out, const Node& n);

void print_class(std::string& out, const Node& n) {
  if (n.ranges.empty()) {
    // An empty set has to match nothing, and empty brackets would not be a valid class. Excluding
    // all 256 bytes says the same in valid syntax.
    out += "[^\\x00-\\xff]";
    return;
  }
  if (n.class_kind == ClassKind::Bytes) {
    out.push_back('[');
    for (const ClassRange& r : n.ranges) print_byte_range(out, r.lo, r.hi);
    out.push_back(']');
    return;
  }
  std::vector<std::vector<ClassRange>> seqs;
  // A character may take several bytes, so a Unicode class is printed as a group of alternatives.
  // 80-7FF, for example, becomes `(?:[\xc2-\xdf][\x80-\xbf])`.
  for (const ClassRange& r : n.ranges) utf8_sequences(r.lo, r.hi, seqs);
  out += "(?:";
  bool first = true;
  for (const auto& seq : seqs) {
    if (!first) out.push_back('|');
    first = false;
    for (const ClassRange& r : seq) {
      out.push_back('[');
      print_byte_range(out, r.lo, r.hi);
      out.push_back(']');
    }
  }
  out.push_back(')');
}

void print_node(std::string& out, const Node& n) {
  switch (n.kind) {
    case NodeKind::Empty:
      out += "(?:)";
      return;
    case NodeKind::Literal:
      for (char c : n.bytes) print_byte(out, static_cast<unsigned char>(c));
      return;
    case NodeKind::Class:
      print_class(out, n);
      return;
    case NodeKind::Look:
      switch (n.look) {
        case Look::Start: out += "\\A"; return;
        case Look::End: out += "\\z"; return;
        // Carries its own flag group, because the printed text is compiled as a whole and
        // multi-line mode must not spread to other assertions.
        case Look::StartLine: out += "(?m:^)"; return;
        case Look::EndLine: out += "(?m:$)"; return;
        case Look::WordBoundary:
        case Look::WordBoundaryAscii: out += "\\b"; return;
        case Look::NotWordBoundary:
        case Look::NotWordBoundaryAscii: out += "\\B"; return;
      }
      return;
    case NodeKind::Repetition:
      // The group makes the count apply to the whole child, such as a literal of several bytes.
      // Operators are always printed as counts: `a*` becomes `(?:a){0,}` and `a+?` becomes
      // `(?:a){1,}?`.
      out += "(?:";
      print_node(out, n.children.front());
      out.push_back(')');
      if (n.max == kUnbounded) {
        fmt::format_to(std::back_inserter(out), "{{{},}}", n.min);
      } else {
        fmt::format_to(std::back_inserter(out), "{{{},{}}}", n.min, n.max);
      }
      if (!n.greedy) out.push_back('?');
      return;
    case NodeKind::Capture:
      // The name is not printed. The order of the groups still follows their indexes.
      out.push_back('(');
      print_node(out, n.children.front());
      out.push_back(')');
      return;
    case NodeKind::Concat:
      out += "(?:";
      for (const Node& c : n.children) print_node(out, c);
      out.push_back(')');
      return;
    case NodeKind::Alternation: {
      out += "(?:";
      bool first = true;
      for (const Node& c : n.children) {
        if (!first) out.push_back('|');
        first = false;
        print_node(out, c);
      }
      out.push_back(')');
      return;
    }
  }
}

}  // namespace

// Runs the full parser and throws the tree away, so it accepts exactly what parse_bounded_regex
// accepts. Nothing returned means that the syntax is good.
std::optional<std::string> regex_syntax_problem(std::string_view pattern) {
  Parser parser(pattern);
  if (parser.run()) return std::nullopt;
  return parser.problem();
}

Result<Pattern> parse_bounded_regex(std::string_view pattern) {
  Parser parser(pattern);
  if (std::optional<Pattern> parsed = parser.run()) return std::move(*parsed);
  std::string reason = "expected a valid bounded regular expression: ";
  reason += parser.problem();
  return Error::invalid_data_type("regex", Text::from_lossy(reason));
}

// For a Unicode class the ranges are code points, so the answer describes a byte of the text only
// below 0x80. Callers ask about ASCII punctuation.
bool pattern_can_match_byte(const Node& tree, uint8_t byte) {
  return any_node(tree, [byte](const Node& n) {
    if (n.kind == NodeKind::Literal) return n.bytes.find(static_cast<char>(byte)) != std::string::npos;
    if (n.kind == NodeKind::Class) {
      for (const ClassRange& r : n.ranges) {
        if (r.lo <= byte && byte <= r.hi) return true;
      }
    }
    return false;
  });
}

bool pattern_can_match_digit(const Node& tree, const Node& digit_class) {
  return any_node(tree, [&digit_class](const Node& n) {
    if (n.kind == NodeKind::Literal) {
      return std::any_of(n.bytes.begin(), n.bytes.end(), [](char c) { return c >= '0' && c <= '9'; });
    }
    if (n.kind == NodeKind::Class) {
      // Equality with `digit_class` is a shortcut. Other classes count as soon as they overlap 0-9
      // at any point, so `[5-z]` can match a digit.
      if (same_class(n, digit_class)) return true;
      for (const ClassRange& r : n.ranges) {
        if (r.lo <= '9' && r.hi >= '0') return true;
      }
    }
    return false;
  });
}

// Searches for one offending node and inverts the answer, so a tree without literals and classes
// passes. `digit_class` itself is exempt, although in Unicode mode it contains digits outside
// ASCII that `pred` would refuse.
bool pattern_chars_within(const Node& tree, const Node& digit_class,
                          const std::function<bool(uint32_t)>& pred) {
  const bool outside = any_node(tree, [&](const Node& n) {
    if (n.kind == NodeKind::Literal) {
      return std::any_of(n.bytes.begin(), n.bytes.end(),
                         [&](char c) { return !pred(static_cast<unsigned char>(c)); });
    }
    if (n.kind != NodeKind::Class || same_class(n, digit_class)) return false;
    for (const ClassRange& r : n.ranges) {
      // Keeps the loop below to at most 128 steps for a Unicode range, and lets `.` fail without a
      // walk through the whole character set.
      if (n.class_kind == ClassKind::Unicode && r.hi > 127) return true;
      for (uint32_t c = r.lo; c <= r.hi; ++c) {
        if (!pred(c)) return true;
      }
    }
    return false;
  });
  return !outside;
}

std::optional<std::vector<std::string>> pattern_finite_texts(const Node& tree) {
  return finite_texts(&tree, 0);
}

// The characters of dates, times, fractions and zones, with the underscore as a digit separator.
// Lower-case t and z are allowed beside T and Z, so `[Tt]` as a separator does not rule a pattern
// out.
bool is_typed_text_char(uint32_t c) {
  switch (c) {
    case ' ': case '+': case ',': case '-': case '.': case ':': case 'T': case 'Z': case '_':
    case 't': case 'z':
      return true;
    default:
      return c >= '0' && c <= '9';
  }
}

// Admits the exponent letter in both cases, so `\d+[eE]\d+` still qualifies as a number.
bool is_number_char(uint32_t c) {
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'E' || c == 'e';
}

// The result is meant for an engine that treats each byte as one character, and it is not the
// source pattern: names are gone, classes are spelled as bytes and the simplifications of the
// builders show.
std::string print_pattern(const Node& tree) {
  std::string out;
  print_node(out, tree);
  return out;
}

}  // namespace kestrum::regex
