#pragma once
// The canonical codes the wire texts of coded fields resolve to, kept at
// two levels: per thread with no lock, and per memo (one for each codec
// index, shared by every thread reading with it) behind one lock. A capture
// resolves the same few texts of the same fields over and over.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrum::fix {

// A resolved code; none when the text stands for no code of the set.
using CodeAnswer = std::optional<std::string>;

struct CodeTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using CodeAnswers = std::unordered_map<std::string, CodeAnswer, CodeTextHash, std::equal_to<>>;

class CodeMemo {
 public:
  // Each field's map holds at most this many texts; a text past them is
  // resolved and answered, not kept.
  static constexpr std::size_t kFieldBound = 65535;
  // A thread keeps the answers of at most this many memos; a new one evicts
  // the one of the smallest identity with everything under it.
  static constexpr std::size_t kThreadMemos = 8;

  // How a wire text is resolved in the document of a code set.
  using Resolve = CodeAnswer (*)(std::string_view codeset, std::string_view text);
  // A fresh identity no other memo of the process bears; texts are resolved
  // by `resolve`, resolve_code_value when none is given.
  explicit CodeMemo(Resolve resolve = nullptr);
  CodeMemo(const CodeMemo&) = delete;
  CodeMemo& operator=(const CodeMemo&) = delete;

  uint64_t identity() const noexcept { return identity_; }
  // The code `text` stands for in the set `codeset` that the field
  // `field` (an identity: the address of its definition) reads by; none
  // without a set. Never fails.
  CodeAnswer memo_code_value(const void* field, const std::string* codeset, std::string_view text);
 private:
  uint64_t identity_;
  Resolve resolve_;
  std::mutex lock_;
  std::unordered_map<const void*, CodeAnswers> shared_;
};

}  // namespace kestrum::fix
