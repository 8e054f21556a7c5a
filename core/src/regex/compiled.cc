#include "kestrum/regex/compiled.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

namespace kestrum::regex {

CompiledRegex::CompiledRegex(std::unique_ptr<re2::RE2> re) noexcept : re_(std::move(re)) {}
CompiledRegex::CompiledRegex(CompiledRegex&&) noexcept = default;
CompiledRegex& CompiledRegex::operator=(CompiledRegex&&) noexcept = default;
CompiledRegex::~CompiledRegex() = default;

bool CompiledRegex::matches(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

namespace {

Error compile_error(std::string_view description) {
  std::string reason = "expected a valid bounded regular expression: ";
  reason += description;
  return Error::invalid_data_type("regex", Text::from_lossy(reason));
}

// How deep the printed text nests groups.
uint32_t group_depth(std::string_view text) {
  uint32_t depth = 0;
  uint32_t deepest = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '(') {
      deepest = std::max(deepest, ++depth);
    } else if (text[i] == ')') {
      --depth;
    }
  }
  return deepest;
}

// A floor under the engine's instruction count for the printed tree, so that
// a program far over the size limit is refused before the engine expands it
// (expanding counted repetitions of large classes costs seconds and
// gigabytes before the engine's own limit is reached). It never counts more
// than the engine builds: a literal byte and a class range are one
// instruction each, an alternation needs at least its largest alternative
// (the engine shares common prefixes), a repetition holds as many copies as
// the engine unrolls, captures are not kept and assertions count nothing.
struct SizeFloor {
  uint64_t instructions = 0;
  // The engine's product of nested repetition counts (its own bound of
  // 1000): past it the engine refuses the pattern at once in its words.
  bool repeats_refused = false;
};

constexpr uint64_t kSaturated = uint64_t{1} << 40;

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a == 0 || b == 0) return 0;
  return a > kSaturated / b ? kSaturated : a * b;
}

uint64_t class_floor(const Node& n) {
  if (n.ranges.empty()) return 1;
  if (n.class_kind == ClassKind::Bytes) return n.ranges.size();
  // Characters of different encoded lengths never share a byte sequence.
  static constexpr uint32_t kLengthEnds[] = {0x7F, 0x7FF, 0xFFFF};
  uint64_t pieces = 0;
  for (const ClassRange& r : n.ranges) {
    ++pieces;
    for (uint32_t end : kLengthEnds) pieces += r.lo <= end && r.hi > end ? 1 : 0;
  }
  return pieces;
}

uint64_t size_floor(const Node& n, int repeat_budget, SizeFloor& out) {
  switch (n.kind) {
    case NodeKind::Empty:
    case NodeKind::Look: return 0;
    case NodeKind::Literal: return n.bytes.size();
    case NodeKind::Class: return class_floor(n);
    case NodeKind::Capture: return size_floor(n.children.front(), repeat_budget, out);
    case NodeKind::Repetition: {
      const uint64_t counted = n.max == kUnbounded ? n.min : n.max;
      if (counted > 0) repeat_budget /= static_cast<int>(std::min<uint64_t>(counted, 1001));
      if (repeat_budget == 0) out.repeats_refused = true;
      const uint64_t child = size_floor(n.children.front(), repeat_budget, out);
      return saturating_mul(child, std::max<uint64_t>(counted, 1));
    }
    case NodeKind::Concat: {
      uint64_t sum = 0;
      for (const Node& c : n.children) sum = std::min(kSaturated, sum + size_floor(c, repeat_budget, out));
      return sum;
    }
    case NodeKind::Alternation: {
      uint64_t largest = 0;
      for (const Node& c : n.children) largest = std::max(largest, size_floor(c, repeat_budget, out));
      return largest;
    }
  }
  return 0;
}

uint64_t optional_pieces(const Node& n) {
  switch (n.kind) {
    case NodeKind::Capture: return optional_pieces(n.children.front());
    case NodeKind::Repetition: {
      const uint64_t child = optional_pieces(n.children.front());
      if (n.max == kUnbounded) return saturating_mul(child, std::max<uint64_t>(n.min, 1));
      return std::min(kSaturated, (n.max - n.min) + saturating_mul(child, n.max));
    }
    case NodeKind::Concat:
    case NodeKind::Alternation: {
      uint64_t sum = 0;
      for (const Node& c : n.children) sum = std::min(kSaturated, sum + optional_pieces(c));
      return sum;
    }
    default: return 0;
  }
}

SizeFloor compiled_size_floor(const Node& tree) {
  SizeFloor out;
  out.instructions = size_floor(tree, 1000, out);
  return out;
}

}  // namespace

uint64_t unrolled_optional_pieces(const Node& tree) { return optional_pieces(tree); }

Result<CompiledRegex> compile_anchored(const Node& tree, const CompileLimits& limits) {
  // The engine gives two thirds of its memory budget to the compiled program
  // and the rest to the lazy automata.
  const uint64_t max_mem = std::max(limits.program_bytes * 3 / 2, limits.program_bytes + limits.cache_bytes);
  // The engine's program holds at most a quarter of its share in
  // instructions of 8 bytes.
  const uint64_t instruction_cap = max_mem * 2 / 3 / 4 / 8;
  const SizeFloor floor = compiled_size_floor(tree);
  if (!floor.repeats_refused &&
      (floor.instructions > instruction_cap || unrolled_optional_pieces(tree) > kOptionalPieceLimit)) {
    return compile_error(fmt::format("Compiled regex exceeds size limit of {} bytes.", limits.program_bytes));
  }
  std::string text = "\\A(?:";
  text += print_pattern(tree);
  text += ")\\z";
  if (group_depth(text) > limits.nesting) {
    return compile_error(fmt::format("pattern nests deeper than the limit of {}", limits.nesting));
  }
  re2::RE2::Options options;
  // Latin-1: every byte is one character, so the printed pattern (which
  // spells Unicode classes as UTF-8 byte sequences) matches arbitrary bytes.
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  options.set_never_capture(true);
  options.set_max_mem(static_cast<int64_t>(max_mem));
  auto re = std::make_unique<re2::RE2>(re2::StringPiece(text), options);
  if (!re->ok()) {
    if (re->error_code() == re2::RE2::ErrorPatternTooLarge) {
      return compile_error(fmt::format("Compiled regex exceeds size limit of {} bytes.", limits.program_bytes));
    }
    return compile_error(re->error());
  }
  return CompiledRegex(std::move(re));
}

}  // namespace kestrum::regex
