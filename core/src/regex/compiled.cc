#include "kestrum/regex/compiled.h"

#include <fmt/format.h>
#include <re2/re2.h>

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

}  // namespace

Result<CompiledRegex> compile_anchored(const Node& tree, const CompileLimits& limits) {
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
  // The engine gives two thirds of its memory budget to the compiled program
  // and the rest to the lazy automata.
  options.set_max_mem(static_cast<int64_t>(std::max(limits.program_bytes * 3 / 2,
                                                    limits.program_bytes + limits.cache_bytes)));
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
