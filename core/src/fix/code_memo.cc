/*
 * Answers which code a field's wire text stands for, looking first in the calling thread's map,
 * then in the memo's shared map under its lock, and last asking the resolver. Answers found
 * further down are copied up, and "no code" is kept like any other answer.
 */
#include "kestrum/fix/code_memo.h"

#include <atomic>
#include <map>

#include "kestrum/fix/codeset.h"

namespace kestrum::fix {
namespace {

// Thread maps outlive memos, so they are keyed by this number, not by an address a later memo
// could reuse.
std::atomic<uint64_t> next_identity{1};

using FieldAnswers = std::unordered_map<const void*, CodeAnswers>;

// The thread's level: by memo identity, then by field, then by text.
FieldAnswers& thread_answers(uint64_t memo) {
  thread_local std::map<uint64_t, FieldAnswers> held;
  if (auto at = held.find(memo); at != held.end()) [[likely]]
    return at->second;
  // Evicting before inserting keeps the new memo's own map from being the one erased.
  if (held.size() >= CodeMemo::kThreadMemos) held.erase(held.begin());
  return held[memo];
}

void insert_bounded(CodeAnswers& answers, std::string_view text, const CodeAnswer& answer) {
  if (auto at = answers.find(text); at != answers.end()) {
    at->second = answer;
    return;
  }
  // A full map still updates texts it holds.
  if (answers.size() < CodeMemo::kFieldBound) answers.emplace(std::string(text), answer);
}

}  // namespace

CodeMemo::CodeMemo(Resolve resolve)
    : identity_(next_identity.fetch_add(1, std::memory_order_relaxed)),
      resolve_(resolve != nullptr ? resolve : &resolve_code_value) {}

CodeAnswer CodeMemo::memo_code_value(const void* field, const std::string* codeset, std::string_view text) {
  if (codeset == nullptr) return std::nullopt;
  FieldAnswers& mine = thread_answers(identity_);
  auto own = mine.find(field);
  if (own != mine.end())
    if (auto hit = own->second.find(text); hit != own->second.end()) return hit->second;
  {
    std::lock_guard<std::mutex> held(lock_);
    if (auto shared = shared_.find(field); shared != shared_.end())
      if (auto hit = shared->second.find(text); hit != shared->second.end()) {
        CodeAnswer answer = hit->second;
        insert_bounded(mine[field], text, answer);
        return answer;
      }
  }
  // Runs without the lock, so two threads may resolve the same text; the later insert overwrites
  // the earlier.
  CodeAnswer answer = resolve_(*codeset, text);
  {
    std::lock_guard<std::mutex> held(lock_);
    insert_bounded(shared_[field], text, answer);
  }
  insert_bounded(mine[field], text, answer);
  return answer;
}

}  // namespace kestrum::fix
