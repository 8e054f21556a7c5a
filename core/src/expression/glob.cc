/*
 * Turns a path pattern into a small program of steps and runs it over paths. The constructor has
 * GlobCompiler cut the pattern at "/", express depth and directory rules as "**" segments, and
 * write steps straight into the matcher; a few very broad patterns set whole_ and need no program.
 * matches() then reads the path once, carrying the set of step positions still alive. Both halves
 * rely on step order: a consuming step continues at the position after it, and within a run a
 * higher position counts as later.
 */
#include "kestrum/expression/glob.h"

#include <string>

#include "kestrum/string/unicode.h"

namespace kestrum::expression {

namespace {

using Op = GlobMatcher::Op;
using Instruction = GlobMatcher::Instruction;
using CharClass = GlobMatcher::CharClass;

// Decoding first lets the compiler index whole characters, so "?" takes one character and not one
// byte. The byte count is an upper bound for the reserve.
std::vector<char32_t> glob_decode_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) out.push_back(unicode::next_char(text, pos));
  return out;
}

// The white space a pattern line loses at its end: White_Space and the
// information separators U+001C to U+001F.
bool glob_trailing_space(char32_t c) noexcept { return unicode::is_whitespace(c) || (c >= 0x1C && c <= 0x1F); }

using GlobSegment = std::vector<char32_t>;

// Exactly two stars, nothing else: "***" or "a**" is an ordinary segment whose stars stay between
// slashes.
bool glob_double_star(const GlobSegment& s) noexcept { return s.size() == 2 && s[0] == U'*' && s[1] == U'*'; }
bool glob_single_star(const GlobSegment& s) noexcept { return s.size() == 1 && s[0] == U'*'; }

}  // namespace

bool GlobMatcher::CharClass::contains(char32_t c) const noexcept {
  bool hit = false;
  for (const auto& [lo, hi] : ranges)
    if (c >= lo && c <= hi) {
      hit = true;
      break;
    }
  // The comparison flips the answer for a negated class: "[!0-9]" hits on "7" and returns false,
  // misses on "x" and returns true.
  return hit != negated;
}

class GlobCompiler {
 public:
  explicit GlobCompiler(GlobMatcher& out) : out_(out) {}

  // False when the pattern is malformed (it then matches nothing).
  bool compile(std::string_view text) {
    std::vector<char32_t> chars = glob_decode_chars(text);
    const std::size_t n = chars.size();
    const bool escaped_space_end = n >= 2 && chars[n - 1] == U' ' && chars[n - 2] == U'\\';
    if (!escaped_space_end)
      while (!chars.empty() && glob_trailing_space(chars.back())) chars.pop_back();
    // Tested after the trimming, so a line of spaces ends here too. "\#a" begins with a backslash,
    // passes, and matches a literal "#a".
    if (chars.empty() || chars[0] == U'#') return false;
    if (chars.size() == 1 && chars[0] == U'/') return false;
    if (chars[0] == U'!') return false;  // a re-inclusion: it includes nothing by itself

    // The cut comes before escapes and brackets are read, so "[a/b]" becomes "[a" and "b]", and
    // the unclosed bracket rejects the pattern.
    std::vector<GlobSegment> segs(1);
    for (char32_t c : chars) {
      if (c == U'/') {
        segs.emplace_back();
      } else {
        segs.back().push_back(c);
      }
    }
    const bool dir_pattern = segs.back().empty();
    // A leading slash only anchors, so its empty segment goes. A lone name, with or without a
    // trailing slash, gets "**" in front: "build/" becomes "**", "build", "**". With an inner
    // slash, as in "a/b", nothing is added and the pattern stays anchored.
    if (segs.front().empty()) {
      segs.erase(segs.begin());
    } else if (segs.size() == 1 || (segs.size() == 2 && segs[1].empty())) {
      if (!glob_double_star(segs[0])) segs.insert(segs.begin(), GlobSegment{U'*', U'*'});
    }
    if (segs.empty()) return false;
    if (segs.back().empty()) segs.back() = GlobSegment{U'*', U'*'};
    // Neighbouring "**" segments mean the same as one. Going from the back keeps the indexes still
    // to be visited valid after an erase.
    for (std::size_t i = segs.size() - 1; i > 0; --i)
      if (glob_double_star(segs[i - 1]) && glob_double_star(segs[i])) segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));

    const std::size_t count = segs.size();
    if (count == 1 && glob_double_star(segs[0])) {
      out_.whole_ = dir_pattern ? GlobMatcher::Whole::AnySlash : GlobMatcher::Whole::AnyChar;
      return true;
    }
    if (count == 2 && glob_double_star(segs[0]) && glob_single_star(segs[1])) {
      out_.whole_ = GlobMatcher::Whole::AnyChar;
      return true;
    }
    if (count == 3 && glob_double_star(segs[0]) && glob_single_star(segs[1]) && glob_double_star(segs[2])) {
      out_.whole_ = GlobMatcher::Whole::AnySlash;
      return true;
    }

    // Whether the next segment must first match a "/". It stays false after a leading "**", whose
    // steps take their own slash.
    bool need_slash = false;
    const std::size_t end = count - 1;
    for (std::size_t i = 0; i < count; ++i) {
      const GlobSegment& seg = segs[i];
      if (glob_double_star(seg)) {
        if (i == 0) {
          // (?:.+/)? : any leading directories.
          const uint32_t split = emit({Op::Split});
          // For the pattern "b" the steps are: 0 splits to 1 or 4, 1 takes any character, 2 splits
          // back to 1 or on to 3, 3 takes "/", 4 takes "b". Branch targets are filled in once the
          // later positions are known.
          const uint32_t loop = emit({Op::AnyChar});
          emit({Op::Split, 0, loop, 0});
          program()[size() - 1].other = size();
          emit({Op::Char, U'/'});
          program()[split].next = loop;
          program()[split].other = size();
        } else if (i < end) {
          // (?:/.+)? then the next segment's slash.
          const uint32_t split = emit({Op::Split});
          emit({Op::Char, U'/'});
          const uint32_t loop = emit({Op::AnyChar});
          emit({Op::Split, 0, loop, 0});
          program()[size() - 1].other = size();
          program()[split].next = split + 1;
          program()[split].other = size();
          need_slash = true;
        } else {
          emit({Op::Char, U'/'});
          emit({Op::Accept});
        }
        continue;
      }
      if (need_slash) emit({Op::Char, U'/'});
      // A segment that is only "*" needs at least one character, unlike a "*" inside a longer
      // segment, which may match none.
      if (glob_single_star(seg)) {
        // [^/]+
        const uint32_t loop = emit({Op::NotSlash});
        emit({Op::Split, 0, loop, 0});
        program()[size() - 1].other = size();
      } else if (!segment_glob(seg)) {
        return false;
      }
      if (i == end) {
        // (?:/|$) and the rest of the path, whatever it is.
        const uint32_t split = emit({Op::Split});
        emit({Op::Char, U'/'});
        emit({Op::Accept});
        program()[split].next = split + 1;
        program()[split].other = size();
        emit({Op::End});
        emit({Op::Accept});
      }
      need_slash = true;
    }
    out_.whole_ = GlobMatcher::Whole::Program;
    return true;
  }

 private:
  std::vector<Instruction>& program() { return out_.program_; }
  uint32_t size() const { return static_cast<uint32_t>(out_.program_.size()); }
  // Returns the step's position so that callers can patch its branches later. Positions stay valid
  // while the vector grows; references into it would not.
  uint32_t emit(Instruction ins) {
    if (ins.run == 0) ins.run = run_;
    out_.program_.push_back(ins);
    return size() - 1;
  }

  bool segment_glob(const GlobSegment& seg) {
    // Run numbers start at 1 because 0 means no run. run_ goes back to 0 afterwards, so the
    // slashes and "**" steps between segments belong to none.
    run_ = ++out_.runs_;
    const std::size_t first = size();
    const bool ok = segment_glob_steps(seg);
    run_ = 0;
    for (std::size_t pc = first; pc < size(); ++pc)
      if (program()[pc].run == kNoRun) program()[pc].run = 0;
    return ok;
  }

  static constexpr uint32_t kNoRun = ~uint32_t{0};

  bool segment_glob_steps(const GlobSegment& seg) {
    const std::size_t n = seg.size();
    std::size_t i = 0;
    bool escape = false;
    while (i < n) {
      const char32_t c = seg[i++];
      if (escape) {
        escape = false;
        emit({Op::Char, c});
      } else if (c == U'\\') {
        escape = true;
      } else if (c == U'*') {
        // [^/]*
        const uint32_t split = emit({Op::Split});
        const uint32_t loop = emit({Op::NotSlash});
        program()[loop].star = true;
        emit({Op::Jump, 0, split, 0});
        program()[split].next = split + 1;
        program()[split].other = size();
      } else if (c == U'?') {
        emit({Op::NotSlash});
      } else if (c == U'[') {
        // Finds the closing bracket. A "]" directly after "[", "[!" or "[^" is a member, so "[]a]"
        // holds "]" and "a". A backslash has no special meaning in here.
        std::size_t j = i;
        if (j < n && (seg[j] == U'!' || seg[j] == U'^')) ++j;
        if (j < n && seg[j] == U']') ++j;
        while (j < n && seg[j] != U']') ++j;
        if (j >= n) return false;  // an unclosed bracket discards the pattern
        CharClass cls;
        std::size_t k = i;
        if (seg[k] == U'!' || seg[k] == U'^') {
          cls.negated = true;
          ++k;
        }
        // Members up to the closing bracket at j; "x-y" is a range, a "-"
        // first or last stands for itself.
        while (k < j) {
          const char32_t lo = seg[k];
          // "[a-c]" gives one range and "[a-]" gives "a" and "-". A reversed range such as "[c-a]"
          // rejects the whole pattern.
          if (k + 2 < j && seg[k + 1] == U'-') {
            const char32_t hi = seg[k + 2];
            if (hi < lo) return false;
            cls.ranges.emplace_back(lo, hi);
            k += 3;
          } else {
            cls.ranges.emplace_back(lo, lo);
            ++k;
          }
        }
        const bool negated = cls.negated;
        out_.classes_.push_back(std::move(cls));
        const uint32_t at = emit({Op::Class, static_cast<char32_t>(out_.classes_.size() - 1)});
        if (negated) {
          // A negated bracket matches "/" too: it ends the run.
          program()[at].run = kNoRun;
          // In "a*[!b]*c" on "ax/c", the second star is already active after "x" but cannot take
          // "/". Only the thread waiting at the bracket can, and with a shared run it would have
          // been dropped.
          run_ = ++out_.runs_;
        }
        i = j + 1;
      } else {
        emit({Op::Char, c});
      }
    }
    // An escape with nothing left in its segment to act on makes the pattern malformed.
    return !escape;
  }

  GlobMatcher& out_;
  uint32_t run_ = 0;  // the run new steps join; 0 outside segment patterns
};

GlobMatcher::GlobMatcher(std::string_view pattern) {
  GlobCompiler compiler(*this);
  // The compiler writes into the members as it goes, so a rejected pattern can leave half a
  // program behind to clear.
  if (!compiler.compile(pattern)) {
    whole_ = Whole::Never;
    program_.clear();
    classes_.clear();
  }
}

bool GlobMatcher::matches(std::string_view path) const {
  // Removes one prefix only. Patterns lose their leading slash too, so "/a" as a pattern meets "a"
  // as a path.
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  } else if (path.starts_with("./")) {
    path.remove_prefix(2);
  }
  switch (whole_) {
    case Whole::Never:
      return false;
    case Whole::AnyChar:
      // An empty path, or one of newlines only, does not match.
      return path.find_first_not_of('\n') != std::string_view::npos;
    case Whole::AnySlash:
      return path.find('/') != std::string_view::npos;
    case Whole::Program:
      break;
  }
  const uint32_t size = static_cast<uint32_t>(program_.size());
  // Two sparse sets of program positions: the threads at this character and
  // at the next one.
  std::vector<uint32_t> dense_a, dense_b, mark(size, 0), stack;
  // Per run: the last step of the run's latest active `*` loop, stamped with
  // the character position it was found at.
  std::vector<uint32_t> latest_star(runs_ + 1, 0), star_stamp(runs_ + 1, 0);
  dense_a.reserve(size);
  dense_b.reserve(size);
  // Raised before each fill of a list, so old marks expire without being cleared. Marks start at
  // 0, a value no fill uses.
  uint32_t generation = 0;
  bool accepted = false;
  // Adds `pc` and everything it reaches without consuming a character at
  // byte position `at`.
  auto add = [&](std::vector<uint32_t>& list, uint32_t start, std::size_t at) {
    stack.clear();
    stack.push_back(start);
    while (!stack.empty()) {
      const uint32_t pc = stack.back();
      stack.pop_back();
      // Lists each position at most once per character and stops the cycles that star loops form.
      if (mark[pc] == generation) continue;
      mark[pc] = generation;
      const Instruction& ins = program_[pc];
      switch (ins.op) {
        case Op::Split:
          stack.push_back(ins.other);
          stack.push_back(ins.next);
          break;
        case Op::Jump:
          stack.push_back(ins.next);
          break;
        case Op::End:
          // The end also counts as reached just before one final newline, so "build" matches
          // "build\n".
          if (at == path.size() || (at + 1 == path.size() && path[at] == '\n')) stack.push_back(pc + 1);
          break;
        case Op::Accept:
          accepted = true;
          break;
        default:
          list.push_back(pc);
      }
    }
  };
  ++generation;
  add(dense_a, 0, 0);
  std::size_t pos = 0;
  while (!accepted && !dense_a.empty() && pos < path.size()) {
    std::size_t next = pos;
    const char32_t c = unicode::next_char(path, next);
    ++generation;
    dense_b.clear();
    for (uint32_t pc : dense_a) {
      const Instruction& ins = program_[pc];
      bool pass = false;
      switch (ins.op) {
        case Op::Char:
          pass = ins.c == c;
          break;
        case Op::NotSlash:
          pass = c != U'/';
          break;
        case Op::AnyChar:
          pass = c != U'\n';
          break;
        case Op::Class:
          pass = classes_[ins.c].contains(c);
          break;
        default:
          break;
      }
      // The position after a consuming step exists because every compiled program ends in Accept.
      // Passing `next` lets End succeed on the last character, so nothing is left to do after the
      // loop.
      if (pass) add(dense_b, pc + 1, next);
      if (accepted) return true;
    }
    // Keep, in each run, only the threads from its latest active `*` on.
    const uint32_t stamp = generation;
    bool any_star = false;
    for (uint32_t pc : dense_b) {
      const Instruction& ins = program_[pc];
      if (!ins.star || ins.run == 0) continue;
      any_star = true;
      if (star_stamp[ins.run] != stamp || latest_star[ins.run] < pc) {
        star_stamp[ins.run] = stamp;
        latest_star[ins.run] = pc;
      }
    }
    // For "*a*b" after an "a", counted from the segment's first step, positions 1, 3, 5 and 7 are
    // alive. The latest star is 5, so 1 and 3 go. Threads without a run always stay.
    if (any_star) {
      std::size_t kept = 0;
      for (uint32_t pc : dense_b) {
        const uint32_t run = program_[pc].run;
        if (run != 0 && star_stamp[run] == stamp && pc < latest_star[run]) continue;
        // Compacts in place; the write index never passes the read index.
        dense_b[kept++] = pc;
      }
      dense_b.resize(kept);
    }
    dense_a.swap(dense_b);
    pos = next;
  }
  return accepted;
}

// Compiles the pattern on every call. To test many paths against one pattern, keep a GlobMatcher.
bool glob_match(std::string_view path, std::string_view pattern) { return GlobMatcher(pattern).matches(path); }

}  // namespace kestrum::expression
