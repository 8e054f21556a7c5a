#pragma once
// `glob` patterns: the .gitignore path rules (the "gitwildmatch" dialect).
// A pattern without a slash matches at any depth ("*.py" matches
// "src/a.py"); a leading slash or an inner one anchors it at the root; a
// trailing slash matches only what lies beneath a directory of that name; a
// pattern matches a path and everything beneath it ("build" matches
// "build/x.o"); "**" spans any number of directories; "*", "?" and bracket
// expressions ("[a-z]", "[!0-9]") stay within one path segment; a backslash
// makes the next character literal; a blank pattern, a comment ("#..."),
// a negated one ("!...") and a malformed one (an unclosed bracket, a
// trailing backslash) match nothing. A leading "/" or "./" of the path is
// ignored.
//
// The pattern is compiled into a small automaton whose states are all
// advanced together, character by character, so a match costs at most the
// path's length times the pattern's, with no backtracking. Immutable once
// built; callable from any thread.
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrum::expression {

class GlobMatcher {
 public:
  explicit GlobMatcher(std::string_view pattern);

  bool matches(std::string_view path) const;

  // One step of the automaton: Char, NotSlash, AnyChar and Class consume
  // one character; Split and Jump branch; End passes at the end of the path;
  // Accept ends the search with a match (a prefix of the path suffices).
  enum class Op : uint8_t { Char, NotSlash, AnyChar, Class, Split, Jump, End, Accept };
  struct Instruction {
    Op op;
    char32_t c = 0;       // Char; the class index for Class
    uint32_t next = 0;    // Jump and the first branch of Split
    uint32_t other = 0;   // the second branch of Split
    // The run of one path segment's pattern the step belongs to (0: none):
    // within a run every step matches only characters other than "/", so a
    // thread inside a later `*` loop of the run accepts every path an
    // earlier thread of the run does, and the earlier one is dropped.
    uint32_t run = 0;
    bool star = false;  // the step that repeats inside a `*` loop
  };
  struct CharClass {
    bool negated = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool contains(char32_t c) const noexcept;
  };

 private:
  enum class Whole : uint8_t { Never, Program, AnyChar, AnySlash };
  Whole whole_ = Whole::Never;
  std::vector<Instruction> program_;
  std::vector<CharClass> classes_;
  uint32_t runs_ = 0;

  friend class GlobCompiler;
};

bool glob_match(std::string_view path, std::string_view pattern);

}  // namespace kestrum::expression
