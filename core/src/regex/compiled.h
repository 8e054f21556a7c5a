#pragma once
// Compiled patterns: a pattern tree compiled for matching, under limits on
// the compiled program and the matcher's cache. Matching is over bytes: a
// text need not be valid UTF-8.
//
// Thread-safety: a compiled pattern may be matched from any number of threads.
#include <cstdint>
#include <memory>
#include <string_view>

#include "kestrum/error/error.h"
#include "kestrum/regex/pattern.h"

namespace re2 {
class RE2;
}

namespace kestrum::regex {

struct CompileLimits {
  uint64_t program_bytes = 10485760;  // 10 MiB
  uint64_t cache_bytes = 2097152;     // 2 MiB
  uint32_t nesting = 250;
};

class CompiledRegex {
 public:
  CompiledRegex(CompiledRegex&&) noexcept;
  CompiledRegex& operator=(CompiledRegex&&) noexcept;
  ~CompiledRegex();

  // Whether some match exists anywhere in `text`.
  bool matches(std::string_view text) const;

 private:
  friend Result<CompiledRegex> compile_anchored(const Node& tree, const CompileLimits& limits);
  explicit CompiledRegex(std::unique_ptr<re2::RE2> re) noexcept;
  std::unique_ptr<re2::RE2> re_;
};

// The engine's compile time grows with the square of the optional pieces it
// unrolls a pattern into (x? holds one, x{2,5} three, (?:x?){3} three), so a
// pattern of more than this many is refused as too large before compiling.
inline constexpr uint64_t kOptionalPieceLimit = 10000;

// The optional pieces of the tree, unrolled as the engine unrolls counted
// repetitions (saturating far above the limit).
uint64_t unrolled_optional_pieces(const Node& tree);

// Compiles the tree anchored at both ends, so that only a whole text matches.
// A refusal is InvalidDataType of kind "regex" with the reason "expected a
// valid bounded regular expression: " and the engine's description; a program
// over the size limit is described as "Compiled regex exceeds size limit of
// {limit} bytes."; so is a tree of more than kOptionalPieceLimit optional
// pieces, and one that cannot compile within the limit by a count of its
// instructions taken before the engine expands it.
Result<CompiledRegex> compile_anchored(const Node& tree, const CompileLimits& limits = {});

}  // namespace kestrum::regex
