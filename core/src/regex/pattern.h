#pragma once
// Bounded regular expressions: user patterns parsed once, under fixed bounds,
// into a pattern tree that the system examines without running it (which
// bytes and characters it can match, whether it can match a digit, which few
// fixed texts it matches). Matching itself goes through the compiled form in
// regex/compiled.h.
//
// The syntax is the usual Perl-like one: literals and escapes (\t \n \r \f \v
// \a, \xHH, \x{H..}), \d \s \w and their negations, bracket classes with
// ranges, negation and [:name:] ASCII classes, ".", "^", "$", \A, \z, \b, \B,
// groups (...), (?:...), (?P<name>...), (?<name>...), inline flags i m s U u x
// as (?flags) and (?flags:...), repetitions * + ? {n} {n,} {n,m} with a lazy
// "?" suffix, and alternation. With the flag u (on by default) literals and
// classes are Unicode characters; with it off they are bytes, so a pattern may
// match text that is not valid UTF-8.
//
// Thread-safety: parsing builds a new tree; a tree may be read from any number
// of threads.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrum/error/error.h"

namespace kestrum::regex {

// How deep groups and repetitions may nest.
inline constexpr uint32_t kNestingLimit = 64;

enum class NodeKind : uint8_t { Empty, Literal, Class, Look, Repetition, Capture, Concat, Alternation };

// A class is a set of Unicode scalar values or a set of byte values.
enum class ClassKind : uint8_t { Unicode, Bytes };

// The zero-width assertions.
enum class Look : uint8_t {
  Start,                 // start of text
  End,                   // end of text
  StartLine,             // start of a line ("\n" ends lines)
  EndLine,               // end of a line
  WordBoundary,          // Unicode word boundary
  NotWordBoundary,
  WordBoundaryAscii,     // ASCII word boundary
  NotWordBoundaryAscii,
};

// An inclusive range of code points (Unicode class) or byte values (byte class).
struct ClassRange {
  uint32_t lo;
  uint32_t hi;
  friend bool operator==(const ClassRange&, const ClassRange&) = default;
};

inline constexpr uint32_t kUnbounded = UINT32_MAX;

// One node of the pattern tree. Which members are meaningful depends on kind:
// Literal: bytes; Class: class_kind and ranges (sorted, disjoint, not
// adjacent); Look: look; Repetition: min, max (kUnbounded for no maximum),
// greedy and one child; Capture: index, name (empty for an unnamed group) and
// one child; Concat and Alternation: children.
struct Node {
  NodeKind kind = NodeKind::Empty;
  ClassKind class_kind = ClassKind::Unicode;
  Look look = Look::Start;
  bool greedy = true;
  bool named = false;
  uint32_t min = 0;
  uint32_t max = 0;
  uint32_t index = 0;
  std::string bytes;
  std::string name;
  std::vector<ClassRange> ranges;
  std::vector<Node> children;

  friend bool operator==(const Node&, const Node&) = default;
};

// A parsed pattern: its tree and the number of capture groups (group 0, the
// whole match, not counted).
struct Pattern {
  Node root;
  uint32_t capture_count = 0;
};

// Parses `pattern` under the fixed bounds (nesting limit 64, matching of
// arbitrary bytes allowed, "\n" as line terminator, no octal escapes,
// whitespace-insensitive mode off at the start, counted repetitions need their
// minimum). A refusal is InvalidDataType of kind "regex" whose reason is
// "expected a valid bounded regular expression: " and the parser's
// description.
Result<Pattern> parse_bounded_regex(std::string_view pattern);

// The parser's own description of why `pattern` is refused, without the
// lead; nullopt when it parses. Exposed for the compiled form.
std::optional<std::string> regex_syntax_problem(std::string_view pattern);

// Whether some literal in the tree holds `byte` or some class contains it
// (a character class compared by code point).
bool pattern_can_match_byte(const Node& tree, uint8_t byte);

// Whether the tree can match an ASCII digit; `digit_class` is the tree of the
// pattern "\d".
bool pattern_can_match_digit(const Node& tree, const Node& digit_class);

// Whether every character the tree can match satisfies `pred`. A class equal
// to the digit class counts as digits without looking at its members; any
// non-ASCII character in a character class fails.
bool pattern_chars_within(const Node& tree, const Node& digit_class,
                          const std::function<bool(uint32_t)>& pred);

// The complete list of texts the tree matches, in order with duplicates, when
// it holds at most 8 texts of at most 16 bytes each; nullopt otherwise.
std::optional<std::vector<std::string>> pattern_finite_texts(const Node& tree);

// The characters of typed texts: space + , - . 0-9 : T Z _ t z.
bool is_typed_text_char(uint32_t c);
// The characters of numbers: 0-9 + - . E e.
bool is_number_char(uint32_t c);

// The tree written back as pattern text for the compiled form: bytes are
// single characters (the compiled form runs in Latin-1 mode), Unicode classes
// are spelled as alternations of UTF-8 byte sequences, groups become
// unnamed.
std::string print_pattern(const Node& tree);

}  // namespace kestrum::regex
