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

// Compiles the tree anchored at both ends, so that only a whole text matches.
// A refusal is InvalidDataType of kind "regex" with the reason "expected a
// valid bounded regular expression: " and the engine's description; a program
// over the size limit is described as "Compiled regex exceeds size limit of
// {limit} bytes.".
Result<CompiledRegex> compile_anchored(const Node& tree, const CompileLimits& limits = {});

}  // namespace kestrum::regex
